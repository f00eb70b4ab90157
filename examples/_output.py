"""What the examples share: where they write their files, and matplotlib when
it is installed (it is not a dependency of vantrel)."""
import os
import pathlib
import sys
import tempfile


def output_dir():
    """The folder an example writes to: the first command-line argument, else
    VANTREL_EXAMPLES_OUT, else a new temporary folder."""
    given = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("VANTREL_EXAMPLES_OUT")
    path = pathlib.Path(given) if given else pathlib.Path(tempfile.mkdtemp(prefix="vantrel-example-"))
    path.mkdir(parents=True, exist_ok=True)
    return path


def pyplot():
    """matplotlib.pyplot drawing to files only, or None (and a line saying
    so) when matplotlib is not installed."""
    try:
        import matplotlib
    except ImportError:
        print("matplotlib is not installed; skipping the plot")
        return None
    matplotlib.use("Agg")  # files, never a window
    import matplotlib.pyplot as plt
    return plt
