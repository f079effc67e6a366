"""The facts files of the cache as tests read and spoil them: the key's 64 hex digits, the
SHA-256 of the rest, then the value as marshal writes it."""
import hashlib
import marshal

HEAD = 96  # the key's hex digits and the digest


def read_fact(path):
    """The fact's value, or None when marshal can't read it."""
    try:
        return marshal.loads(path.read_bytes()[HEAD:])
    except Exception:
        return None


def write_fact(path, value=None, payload=None):
    """The fact file as the cache holds one: its key, the SHA-256 of the rest, the rest."""
    if payload is None:
        payload = marshal.dumps(value)
    path.write_bytes(path.stem.encode() + hashlib.sha256(payload).digest() + payload)


def damaged(path):
    """The file with its last byte flipped: its digest no longer matches."""
    data = bytearray(path.read_bytes())
    data[-1] ^= 0xFF
    path.write_bytes(bytes(data))
