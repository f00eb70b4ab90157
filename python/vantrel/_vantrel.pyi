"""The native core of vantrel: model banks, the refresh-time sampler and the
functions that read specs and durations."""

import os
from _typeshed import structseq
from collections.abc import Sequence
from typing import Any, Final, final

import polars as pl

# In the order the module adds them: the classes, then the functions.
__all__ = [
    "ModelBank", "ArrowStruct", "RefreshTime", "native_version", "schema_version", "thread_pool_size", "model_kinds",
    "validate_spec", "parse_duration", "format_duration", "spec_clock_fields", "format_of_path", "default_chunk_rows",
    "spec_output_fields", "spec_output_index", "spec_coef_fields",
]

# A group key: its text, or None for the null group.
_Key = str | None
# One accumulator block of `ModelBank.gram`: three parts, each a tuple whose
# items are also read by name (the types are not attributes of the module).
@final
class _GramHead(
    structseq[Any],
    tuple[
        _Key, str, int, float, float | None, list[float], list[float], list[list[float]], list[float],
        list[float] | None, list[float] | None, list[float | None] | None,
    ],
):
    __match_args__: Final = (
        "group", "instance", "k", "n_eff", "n_kish", "means", "comoments", "cross_moments", "target_weights",
        "target_means", "target_vars", "target_n_kish",
    )
    @property
    def group(self) -> _Key: ...
    @property
    def instance(self) -> str: ...
    @property
    def k(self) -> int: ...
    @property
    def n_eff(self) -> float: ...
    @property
    def n_kish(self) -> float | None: ...
    @property
    def means(self) -> list[float]: ...
    @property
    def comoments(self) -> list[float]: ...
    @property
    def cross_moments(self) -> list[list[float]]: ...
    @property
    def target_weights(self) -> list[float]: ...
    @property
    def target_means(self) -> list[float] | None: ...
    @property
    def target_vars(self) -> list[float] | None: ...
    @property
    def target_n_kish(self) -> list[float | None] | None: ...

@final
class _GramLags(structseq[Any], tuple[list[int], list[float]]):
    __match_args__: Final = ("lags", "lag_comoments")
    @property
    def lags(self) -> list[int]: ...
    @property
    def lag_comoments(self) -> list[float]: ...

@final
class _GramTargets(structseq[Any], tuple[list[int], list[list[float]], list[list[float]]]):
    __match_args__: Final = ("targets", "means_by_target", "cross_centred")
    @property
    def targets(self) -> list[int]: ...
    @property
    def means_by_target(self) -> list[list[float]]: ...
    @property
    def cross_centred(self) -> list[list[float]]: ...

_Gram = tuple[_GramHead, _GramLags | None, _GramTargets]

@final
class ModelBank:
    """A bank of incremental models, built from a JSON list of specs and fed ordered chunks of a data frame."""

    def __new__(cls, specs_json: str) -> ModelBank: ...
    def fit_predict(self, df: Any, row_base: int = 0) -> list[pl.Series]:
        """Learns a chunk of rows, in order, and returns one struct Series per spec, named after it, holding each row's outputs scored before the row was learned."""
    def predict(self, df: Any, row_base: int = 0) -> list[pl.Series]:
        """Scores a chunk of rows with the bank as it stands, changing nothing, and returns one struct Series per spec."""
    def fit_predict_arrow(self, df: Any) -> list[ArrowStruct]:
        """As fit_predict, returning one ArrowStruct per spec, read once through the Arrow PyCapsule interface."""
    def predict_arrow(self, df: Any) -> list[ArrowStruct]:
        """As predict, returning one ArrowStruct per spec, read once through the Arrow PyCapsule interface."""
    def save(self, path: str | os.PathLike[str]) -> None:
        """Writes the bank's whole state to the file at path, whole or not at all: a failed save leaves the file as it was."""
    def save_bytes(self) -> bytes:
        """The bank's whole state as versioned MessagePack bytes."""
    def save_json_string(self, pretty: bool = True) -> str:
        """The bank's whole state as JSON text, indented by two spaces a level, or on one line when pretty is False; for reading, as no loader takes it."""
    @staticmethod
    def load_bytes(bytes: bytes, specs_json: str | None = None) -> ModelBank:
        """A new bank from the bytes of a saved state."""
    def __reduce__(self) -> tuple[Any, tuple[bytes]]:
        """Pickles the bank as its saved state, restored by ModelBank.load_bytes."""
    def take_notices(self) -> list[str]:
        """The readiness notices queued since the last call, oldest first; the queue is left empty."""
    def output_fields(self) -> list[list[str]]:
        """Per spec, the field names of its output struct column, in order."""
    def solve_failures(self) -> list[list[tuple[_Key, int]]]:
        """Per spec, a list of (group, count) in key order: the solves of each group's models that needed a jitter or failed."""
    def gram(self, spec: int, group: str | None = None) -> list[_Gram]:
        """The accumulators behind each model instance of spec (its index) now, per group in key order (one group by its text, or all): one tuple per accumulator block, ((group, instance, k, n_eff, n_kish, means, comoments, cross_moments, target_weights, target_means, target_vars, target_n_kish), (lags, lag_comoments) or None, (targets, means_by_target, cross_centred)), each part a tuple whose items are also read by name, as row[0].n_eff. instance is "" for a spec of one halflife (or lam), and "@h" and the halflife, as "@h30", for each member of a halflife list. A pickled part is a plain tuple: its names do not cross to another process."""
    def coef(self, spec: int, group: str | None = None) -> list[tuple[_Key, str, float, list[float] | None]]:
        """The coefficients each model instance of spec (its index) holds now: a list of (group, instance, n_eff, coefficients or None), groups in key order (one group by its text, or all). instance is "" for a spec of one halflife (or lam), and "@h" and the halflife, as "@h30", for each member of a halflife list."""
    def last_row(self, spec: int, group: str | None = None) -> tuple[list[_Key], pl.Series]:
        """The outputs of the last row each group of spec (its index) learned from: (group keys in key order, a struct Series named after the spec with one row per key)."""
    def summary(self, spec: int, group: str | None = None) -> pl.DataFrame:
        """A DataFrame with one row per group of spec (its index), in key order: rows fed, processed, skipped and learned, weight, clock range, session changes, resets and readiness figures."""
    def describe(self, spec: int, group: str | None = None) -> pl.DataFrame:
        """A DataFrame with one row per group of spec (its index) and input column: its role, count, nulls, mean, standard deviation, minimum and maximum over the rows fed."""
    def closed_groups(self, spec: int | None = None, drop: bool = True) -> pl.DataFrame:
        """The closed groups queued in the bank (of one spec, by its index, or of all) as one DataFrame, a row per closed model instance."""
    def marginal(self, spec: int, group: str | None = None) -> pl.DataFrame:
        """A DataFrame of a marginal spec's feature-target statistics now, one row per group, instance, target and feature."""
    def spec_names(self) -> list[str]:
        """The specs' names, in the bank's order."""
    def specs_json(self) -> str:
        """The specs as one compact JSON array, every field of every spec given."""
    def groups(self) -> list[list[tuple[_Key, int, float | None]]]:
        """Per spec, a list of (group, rows processed, last clock) in key order; a temporal clock in seconds since the epoch."""
    def last_clocks(self) -> list[list[tuple[_Key, float | None, int | None]]]:
        """Per spec, a list of (group, numeric clock, temporal clock in nanoseconds) in key order; at most one of the two is set."""
    def drop_groups(self, keys: Sequence[str | None], spec: int | None = None) -> int:
        """Removes the groups named in keys (texts, None for the null group) from spec (its index), or from every spec, with all they learned; returns how many were removed."""
    def rows_seen(self) -> int:
        """The number of rows the bank has learned from."""

@final
class ArrowStruct:
    """One spec's output struct column for one chunk, named after the spec, read once through the Arrow PyCapsule interface (for instance by polars.Series)."""

    @property
    def name(self) -> str:
        """The name of the spec whose output this is."""
    def __arrow_c_array__(self, requested_schema: object | None = None) -> tuple[object, object]:
        """The output as the two capsules of the Arrow PyCapsule interface, "arrow_schema" and "arrow_array"."""

@final
class RefreshTime:
    """Samples long-format input onto a refresh-time grid, per group and chunk by chunk: a grid point is complete when every series of its grid has been observed since the grid's previous point, and carries each series' latest value and its count of observations."""

    def __new__(
        cls, names: Sequence[str], series: str, clock: str, value: str, group: str | None = None,
        pairs: bool = False, keep: Sequence[str] | None = None,
    ) -> RefreshTime: ...
    def feed(self, df: Any) -> pl.DataFrame:
        """Feeds a chunk of long-format rows (one observation of one series each), in clock order within each group, and returns the refresh-time grid points the chunk completed, one row per point, in order."""
    def save(self, path: str | os.PathLike[str]) -> None:
        """The state, written to `path` whole or not at all."""
    @staticmethod
    def load_bytes(
        state: bytes, names: Sequence[str], series: str, clock: str, value: str, group: str | None = None,
        pairs: bool = False, keep: Sequence[str] | None = None,
    ) -> RefreshTime:
        """A sampler that goes on from the bytes of a saved state."""

def native_version() -> str:
    """The version of the native module, as text."""

def schema_version() -> int:
    """The state schema version a saved bank carries."""

def thread_pool_size() -> int:
    """The number of threads of the pool every bank runs its chunks on, sized once from VANTREL_MAX_THREADS (unset or 0: one per core); builds the pool on the first call."""

def model_kinds() -> list[str]:
    """The model kinds a spec can name as its type, in their fixed order."""

def validate_spec(spec_json: str) -> None:
    """None when the spec (one JSON object) is valid; otherwise ValueError with the first fault."""

def parse_duration(text: str) -> int:
    """The length of duration text such as "1h30m", in nanoseconds."""

def format_duration(ns: int) -> str:
    """The duration text of a number of nanoseconds, such as "1h30m"."""

def spec_clock_fields() -> tuple[list[tuple[str, list[str]]], list[tuple[str, list[str]]]]:
    """The spec parameters measured in clock units, and those given per clock unit, each as (spec type or "*", parameter names) pairs."""

def format_of_path(path: str | os.PathLike[str]) -> str:
    """The table file format a path names by its extension: "parquet", "ipc", "csv" or "ndjson"."""

def default_chunk_rows() -> int:
    """The number of rows per chunk when none is given."""

def spec_output_fields(spec_json: str) -> list[str]:
    """The names of the fields of the spec's output struct column, in order."""

def spec_output_index(spec_json: str) -> str:
    """The spec's output index as compact JSON: one object per output field, with its kind, target, decay, grid point, quantile, lag, input columns and dtype."""

def spec_coef_fields(spec_json: str) -> str:
    """What each position of the spec's coefficient lists means, as compact JSON: one object per coefficient."""
