"""vantrel: banks of incremental statistical models over ordered chunks of polars data frames."""

from . import _vantrel
from ._vantrel import *  # noqa: F401,F403

__all__ = list(_vantrel.__all__)
