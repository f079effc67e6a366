"""An iterator whose freeing a test can see: loops of compiled semantics must let go of it
where Python's do."""

LOG = []


class Logged:
    """An iterator of 1..n that notes in LOG when it is freed."""

    def __init__(self, n):
        self.n = n
        self.i = 0

    def __iter__(self):
        return self

    def __next__(self):
        self.i += 1
        if self.i > self.n:
            raise StopIteration
        return self.i

    def __del__(self):
        LOG.append("freed")
