"""vantrel: banks of incremental statistical models over ordered chunks of polars data frames."""

from . import _vantrel as _vantrel
from ._vantrel import *
from ._vantrel import ModelBank

__all__ = [
    "ModelBank", "ArrowStruct", "RefreshTime", "native_version", "schema_version", "thread_pool_size", "model_kinds",
    "validate_spec", "parse_duration", "format_duration", "spec_clock_fields", "format_of_path", "default_chunk_rows",
    "spec_output_fields", "spec_output_index", "spec_coef_fields", "warn_notices",
]

def warn_notices(bank: ModelBank) -> list[str]:
    """Turns every notice the bank has queued since the last call into a warning."""
