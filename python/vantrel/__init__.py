"""vantrel: banks of incremental statistical models over ordered chunks of polars data frames."""

from . import _vantrel
from ._vantrel import *  # noqa: F401,F403


def warn_notices(bank):
    """Turns every notice the bank has queued since the last call into a warning.

    A bank queues a notice for each spec and group when a model's readiness needs
    the caller's attention (a coefficient the data do not determine, a
    max_error_inflation that cannot be met); ``take_notices`` hands each over
    once. Every notice becomes one ``UserWarning`` attributed to the
    caller. Returns the notices, oldest first.
    """
    import warnings  # only when there is something to say: importing the package loads nothing else

    notices = bank.take_notices()
    for text in notices:
        warnings.warn(text, UserWarning, stacklevel=2)
    return notices


__all__ = list(_vantrel.__all__) + ["warn_notices"]
