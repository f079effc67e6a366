"""Running a program for a test that compares what the modes print and raise."""
import wuna


def error_of(program, mode, **options):
    """Runs the program: the text of the wuna.Error it ends with, or None when it ends well.
    Any other exception is the test's failure and goes on."""
    try:
        program.run(mode, **options)
    except wuna.Error as caught:
        return str(caught)
    return None
