"""The counts that size a model's memory or a row's work in rcov, corrchange,
ew_cov and marginal: a stride, a bandwidth, a jitter, a window, a span, a
number of draws, a lag. Past its bound each is refused with its rule when a
spec is checked (validate_spec and ModelBank) and when a saved bank is
loaded, whether the count sits in the saved spec or in a saved model, and
before anything is built. The refusals run in a child interpreter held to
2 GiB of address space and a timeout, so a count that slips through fails the
test instead of exhausting the machine or hanging the suite."""
import copy
import json
import math

import msgpack
import polars as pl
import pytest

import vantrel
from bank_data import spec, unpack
from child_python import SANITIZED, address_cap, calls_in_capped_child, run_python

TOP = 2**64 - 1
# One pool thread each in the capped children: the address space they are
# held to is the model's, not that of thread stacks and their arenas.
ONE_THREAD = {"VANTREL_MAX_THREADS": "1", "POLARS_MAX_THREADS": "1"}

STRIDES = "a running sum per column and stride cannot be held in memory past that"
LAG_SUMS = "the lag sums, a columns × columns block per lag, cannot be held in memory past that"
JITTER = "the run's first returns, jitter rows of every column, cannot be held in memory past that"
PREAVG = "the window's latest returns cannot be held in memory past that"
DRAWS = "the draws of one refresh, each a pass over the window, cannot be made in a row's time past that"
WINDOW = "a window of twice that many rows cannot be held in memory past that"
SPAN = ("the statistic at a span's end takes span_rows² steps per pair of columns, which cannot be made in a row's "
        "time past that")
PAIR_DRAWS = ("the draws of one refresh, each a pass over the window for every pair of columns, cannot be made in a "
              "row's time past that")
RING = "the ring of the last rows, the largest lag's rows of every column, cannot be held in memory past that"
MARGINAL_RING = ("the ring of the last rows, the largest lag's rows of every feature and target, cannot be held in "
                 "memory past that")


def names(n, stem="c"):
    return [f"{stem}{i}" for i in range(n)]


def rcov(n_features=2, **options):
    return spec("s", {"type": "rcov", "block_rows": 100, **options}, features=names(n_features), group="g",
                group_close="session", session="d")


def corrchange(n_features=2, **options):
    return spec("s", {"type": "corrchange", "kind": "window", "span_rows": 12, **options},
                features=names(n_features))


def ew_cov(n_features=2, **options):
    return spec("s", {"type": "ew_cov", "stats": ["lagcorr"], **options}, features=names(n_features), halflife=10)


def marginal(n_features=2, n_targets=1, **options):
    return spec("s", {"type": "marginal", **options}, features=names(n_features),
                targets=names(n_targets, "y"), halflife=10)


def automatic_bandwidth(block_rows):
    # ceil((144 / 0.269)^(1/5) × block_rows^(3/5)), the kernel's lag count
    return math.ceil(3.5133550645833593 * float(block_rows) ** 0.6)


def refused_in_child(folder, cases, timeout=120):
    """Each case's ValueError text, or None when it was accepted, from a child
    held to 2 GiB of address space (see calls_in_capped_child)."""
    return [text for text, _ in calls_in_capped_child(folder, cases, timeout=timeout)]


SPEC_CASES = [
    ("rcov noise_stride 2^32", rcov(noise_stride=2**32),
     f"rcov: noise_stride must be <= 1048576 (got 4294967296); {STRIDES}"),
    ("rcov noise_stride 2^64-1", rcov(noise_stride=TOP),
     f"rcov: noise_stride must be <= 1048576 (got {TOP}); {STRIDES}"),
    ("rcov iv_stride 2^31", rcov(iv_stride=2**31),
     f"rcov: iv_stride must be <= 1048576 (got 2147483648); {STRIDES}"),
    ("rcov iv_stride x columns", rcov(20, iv_stride=2**24 // 20 + 1),
     f"rcov: iv_stride must be <= {2**24 // 20} for 20 columns (got {2**24 // 20 + 1}); {STRIDES}"),
    ("rcov jitter 2^64-1", rcov(jitter=TOP), f"rcov: jitter must be <= 1048576 (got {TOP}); {JITTER}"),
    ("rcov bandwidth 2^31", rcov(bandwidth=2**31),
     f"rcov: bandwidth must be <= 1048576 (got 2147483648); {LAG_SUMS}"),
    ("rcov bandwidth x columns²", rcov(40, bandwidth=2**24 // 1600 + 1),
     f"rcov: bandwidth must be <= {2**24 // 1600} for 40 columns (got {2**24 // 1600 + 1}); {LAG_SUMS}"),
    ("rcov max_bandwidth 2^64-1", rcov(kind="plain", max_bandwidth=TOP),
     f"rcov: max_bandwidth must be <= 1048576 (got {TOP}); {LAG_SUMS}"),
    ("rcov block_rows 2^64-1", rcov(block_rows=TOP),
     f"rcov: the automatic bandwidth of block_rows = {TOP} must be <= 1048576 "
     f"(got {automatic_bandwidth(TOP)}); {LAG_SUMS}"),
    ("rcov preavg_rows 2^31", rcov(kind="preavg", preavg_rows=2**31),
     f"rcov: preavg_rows must be <= 1048576 (got 2147483648); {PREAVG}"),
    ("rcov theta", rcov(kind="preavg", block_rows=10**6, theta=2e6),
     "rcov: the pre-averaging window of block_rows = 1000000 and theta = 2000000 must be <= 1048576 "
     f"(got {math.ceil(2e6 * 1e6 ** 0.6)}); {PREAVG}"),
    ("corrchange n_perm 2^64-1", corrchange(n_perm=TOP),
     f"corrchange: n_perm must be <= 1048576 (got {TOP}); {DRAWS}"),
    ("corrchange n_perm 2^31", corrchange(n_perm=2**31),
     f"corrchange: n_perm must be <= 1048576 (got 2147483648); {DRAWS}"),
    ("corrchange n_perm x span_rows", corrchange(span_rows=65536, n_perm=10000),
     f"corrchange: n_perm must be <= 8192 for span_rows = 65536 (got 10000); {DRAWS}"),
    # The row of 7.1 s: counts each within its bound, redrawing on
    # every row.
    ("corrchange draws of every row", corrchange(span_rows=1024, n_perm=524288, permute_every=1),
     f"corrchange: n_perm × span_rows × column pairs must be <= 1048576 (got 524288 × 1024 × 1); {PAIR_DRAWS}"),
    ("corrchange draws over many pairs", corrchange(32, span_rows=1024, n_perm=200),
     f"corrchange: n_perm × span_rows × column pairs must be <= 1048576 (got 200 × 1024 × 496); {PAIR_DRAWS}"),
    ("corrchange statistic over many pairs", corrchange(100, span_rows=1695, crit=2.0),
     "corrchange: span_rows × column pairs must be <= 8388608 (got 1695 × 4950); every row's statistic, a pass "
     "over the window for each pair of columns, cannot be made in a row's time past that"),
    ("corrchange scalar bandwidth", corrchange(3, kind="monitor", scalar=True, span_rows=65536, bandwidth=513),
     "corrchange: span_rows × bandwidth must be <= 33554432 (got 65536 × 513); the long-run variance at a span's "
     "end takes span_rows steps per lag, which cannot be made in a row's time past that"),
    ("corrchange window span_rows 2^31", corrchange(span_rows=2**31),
     f"corrchange: span_rows must be <= 65536 (got 2147483648); {WINDOW}"),
    ("corrchange window span_rows x columns", corrchange(200, span_rows=41944),
     f"corrchange: span_rows must be <= 41943 for 200 columns (got 41944); {WINDOW}"),
    ("corrchange monitor span_rows 2^64-1", corrchange(kind="monitor", span_rows=TOP),
     f"corrchange: span_rows must be <= 65536 (got {TOP}); {SPAN}"),
    ("ew_cov lag 2^40", ew_cov(lags=[1, 2**40]),
     f"spec \"s\": ew_cov lags must be <= 1048576 (got 1099511627776); {RING}"),
    ("ew_cov lag 2^64-1", ew_cov(lags=[TOP]), f"spec \"s\": ew_cov lags must be <= 1048576 (got {TOP}); {RING}"),
    ("ew_cov lag x columns", ew_cov(32, lags=[1, 2**19 + 1]),
     f"spec \"s\": ew_cov lags must be <= 524288 for 32 columns (got 524289); {RING}"),
    ("ew_cov lags x columns²", ew_cov(1024, lags=list(range(1, 18))),
     "spec \"s\": ew_cov number of lags must be <= 16 for 1024 columns (got 17); a block of columns × columns "
     "co-moments per lag cannot be held in memory past that"),
    ("marginal lag 2^31", marginal(lags=[1, 2**31]),
     f"marginal: lags must be <= 1048576 (got 2147483648); {MARGINAL_RING}"),
    ("marginal lag 2^64-1", marginal(lags=[TOP]),
     f"marginal: lags must be <= 1048576 (got {TOP}); {MARGINAL_RING}"),
    ("marginal lag x columns", marginal(100, 2, lags=[2**25 // 102 + 1]),
     f"marginal: lags must be <= {2**25 // 102} for 100 features and 2 targets (got {2**25 // 102 + 1}); "
     f"{MARGINAL_RING}"),
    # The bins were bounded already, by their budget.
    ("marginal bins 2^64-1", marginal(bins=TOP),
     f"marginal: bin_warm_rows (1000) must be at least bins ({TOP}); the edges are quantiles of the held rows and "
     "cannot be found from fewer"),
    ("marginal bin_warm_rows 2^31", marginal(bins=2**31, bin_warm_rows=2**31),
     "marginal: the bin warm-up hold would need 192.00 GiB (bin_warm_rows 2147483648 of 2 features and 1 targets), "
     "over the 256 MiB each group's model is held to; raise bin_budget, or ask for fewer bins, targets or features"),
    # At the bound, and where the kind does not use the count.
    ("rcov noise_stride at the bound", rcov(noise_stride=2**20), None),
    ("rcov iv_stride at the bound", rcov(20, iv_stride=2**24 // 20), None),
    ("rcov bandwidth at the bound", rcov(40, bandwidth=2**24 // 1600), None),
    # At their own bounds the counts still make a row's work with the pairs
    # of columns, which is bounded in turn.
    ("corrchange n_perm at the bound", corrchange(span_rows=65536, n_perm=8192),
     f"corrchange: n_perm × span_rows × column pairs must be <= 1048576 (got 8192 × 65536 × 1); {PAIR_DRAWS}"),
    ("corrchange span_rows at the bound of a row's fewest draws", corrchange(span_rows=52428, n_perm=20), None),
    ("corrchange n_perm with crit", corrchange(n_perm=TOP, crit=2.0), None),
    ("corrchange n_perm of the monitor", corrchange(kind="monitor", n_perm=TOP), None),
    ("corrchange span_rows at the bound", corrchange(kind="monitor", span_rows=65536),
     f"corrchange: span_rows × span_rows × column pairs must be <= 8388608 (got 65536 × 65536 × 1); {SPAN}"),
    ("corrchange span_rows at the bound of a row's work", corrchange(kind="monitor", span_rows=2896), None),
    ("corrchange window span_rows at the bound", corrchange(200, span_rows=41943),
     f"corrchange: n_perm × span_rows × column pairs must be <= 1048576 (got 200 × 41943 × 19900); {PAIR_DRAWS}"),
    ("corrchange window span_rows at the bound of a row's work", corrchange(200, span_rows=421, crit=2.0), None),
    ("ew_cov lag at the bound", ew_cov(lags=[2**20]), None),
    # The most lags for 1024 columns is the native tests' to build: the outputs
    # of so many columns' lagged correlations take more than the child's cap.
    ("ew_cov lag at the bound for 32 columns", ew_cov(32, lags=[1, 2**19]), None),
    ("marginal lag at the bound", marginal(lags=[2**20]), None),
    ("marginal lag at the bound for 100 features", marginal(100, 2, lags=[2**25 // 102]), None),
]


@pytest.fixture(scope="module")
def spec_results(tmp_path_factory):
    cases = []
    for _, given, _ in SPEC_CASES:
        text = json.dumps(given)
        cases += [("validate", text), ("bank", f"[{text}]")]
    got = refused_in_child(tmp_path_factory.mktemp("specs"), cases)
    return {case[0]: (got[2 * i], got[2 * i + 1]) for i, case in enumerate(SPEC_CASES)}


# The capped child takes seconds: the cases that read it run on one worker,
# which runs it once.
@pytest.mark.xdist_group("cov_spec_results")
@pytest.mark.parametrize("name, message", [(c[0], c[2]) for c in SPEC_CASES], ids=[c[0] for c in SPEC_CASES])
def test_a_spec_count_past_its_bound_is_refused(spec_results, name, message):
    validated, banked = spec_results[name]
    assert validated == message
    assert banked == message


def test_a_fit_with_the_largest_draws_allowed_returns(tmp_path):
    # The fault: n_perm near 2^64 passed, and twelve rows never came back.
    # The most draws a window of three rows a half allows, on every other row.
    text = json.dumps([corrchange(span_rows=3, n_perm=349525, permute_every=1)])
    script = (
        "import resource\n"
        + address_cap(2 << 30) +
        "import polars as pl, vantrel\n"
        f"bank = vantrel.ModelBank({text!r})\n"
        "rows = 8\n"
        "frame = pl.DataFrame({'c0': [float((i * 7) % 5) for i in range(rows)],\n"
        "                      'c1': [float((i * 3) % 4) for i in range(rows)]})\n"
        "out = bank.fit_predict(frame)[0].struct.unnest()\n"
        "print(out['crit'].drop_nulls().len())\n"
    )
    assert run_python("-c", script, env=ONE_THREAD, timeout=300).strip() == "2"


# The child: each spec's bank fed its warm-up rows, then one row at a time;
# the slowest of those rows, in seconds of processor time: the row's work,
# which other programs on a busy machine stretch on the wall clock, not here.
_SLOWEST_ROW = r"""
import json, sys, time
import numpy as np, polars as pl, vantrel
out = []
for spec, warm, timed in json.load(open(sys.argv[1])):
    rng = np.random.default_rng(0)
    frame = pl.DataFrame({c: rng.normal(size=warm + timed) for c in spec["features"]})
    bank = vantrel.ModelBank(json.dumps([spec]))
    bank.fit_predict(frame.slice(0, warm))
    slowest = 0.0
    for i in range(timed):
        start = time.process_time()
        bank.fit_predict(frame.slice(warm + i, 1))
        slowest = max(slowest, time.process_time() - start)
    out.append(slowest)
print(json.dumps(out))
"""


@pytest.mark.skipif(SANITIZED, reason="times a row, which a sanitized debug build makes many times slower")
def test_a_row_at_the_bound_of_its_work_takes_well_under_half_a_second(tmp_path):
    # The row took 7.1 s. At the largest work accepted, a window
    # redrawing its critical value (on every other row: a drawn value serves
    # permute_every rows after its own) and a monitor at the end of its span
    # each take well under 0.5 s (they measure 20 to 70 ms).
    cases = [
        (corrchange(span_rows=1024, n_perm=1024, permute_every=1), 2048, 4),
        (corrchange(32, span_rows=64, n_perm=33, permute_every=1), 128, 4),
        (corrchange(kind="monitor", span_rows=2896, bandwidth=2896), 2890, 10),
    ]
    path = tmp_path / "rows.json"
    path.write_text(json.dumps(cases))
    slowest = json.loads(run_python("-c", _SLOWEST_ROW, str(path), env=ONE_THREAD, timeout=600))
    assert all(seconds < 0.5 for seconds in slowest), slowest


# Small banks whose saved states are tampered with below: one spec each,
# fed a few rows.
BANKS = {
    "rcov": rcov(block_rows=6, noise_stride=2, iv_stride=3),
    "rcovpre": rcov(kind="preavg", preavg_rows=3, block_rows=None),
    "corrchange": corrchange(span_rows=3, n_perm=20),
    "ew_cov": ew_cov(lags=[1]),
    "marginal": marginal(lags=[1, 2]),
    "marginal_bins": marginal(bins=3, bin_warm_rows=5),
}


@pytest.fixture(scope="module")
def saved():
    rows = 16
    frame = pl.DataFrame({
        "c0": [((i * 7) % 11) / 3.0 for i in range(rows)],
        "c1": [((i * 5) % 7) / 2.0 for i in range(rows)],
        "y0": [((i * 3) % 13) / 4.0 for i in range(rows)],
        "g": ["a"] * rows,
        "d": [str(i // 8) for i in range(rows)],
    })
    out = {}
    for name, given in BANKS.items():
        bank = vantrel.ModelBank(json.dumps([{k: v for k, v in given.items()}]))
        bank.fit_predict(frame)
        out[name] = unpack(bank.save_bytes())
    return out


def in_spec(**options):
    def change(doc):
        doc["specs"][0]["model"].update(options)
    return change


def in_model(change_record):
    def change(doc):
        model = doc["states"][0][0][1]["models"][0]["model"]
        change_record(model[next(iter(model))])
    return change


def lags_of_both(lags):
    def change(record):
        record["cfg"]["lags"] = lags
        record["lag"]["lags"] = lags
    return change


def cfg_update(**fields):
    return lambda record: record["cfg"].update(fields)


def no_lag_record(lags):
    def change(record):
        record["cfg"]["lags"] = lags
        record["lag"] = None
    return change


def bins_update(**fields):
    return lambda record: record["cfg"]["bins"].update(fields)


LOAD_CASES = [
    ("rcov spec noise_stride", "rcov", in_spec(noise_stride=2**32),
     f"rcov: noise_stride must be <= 1048576 (got 4294967296); {STRIDES}"),
    ("corrchange spec n_perm", "corrchange", in_spec(n_perm=TOP),
     f"corrchange: n_perm must be <= 1048576 (got {TOP}); {DRAWS}"),
    ("ew_cov spec lags", "ew_cov", in_spec(lags=[2**40]),
     f"spec \"s\": ew_cov lags must be <= 1048576 (got 1099511627776); {RING}"),
    ("marginal spec lags", "marginal", in_spec(lags=[1, TOP]),
     f"marginal: lags must be <= 1048576 (got {TOP}); {MARGINAL_RING}"),
    ("rcov jitter", "rcov", in_model(cfg_update(jitter=TOP)),
     f"invalid state: rcov: jitter must be <= 1048576 (got {TOP}); {JITTER}"),
    ("rcov preavg_rows", "rcovpre", in_model(cfg_update(preavg_rows=2**40)),
     f"invalid state: rcov: preavg_rows must be <= 1048576 (got 1099511627776); {PREAVG}"),
    ("corrchange n_perm", "corrchange", in_model(cfg_update(n_perm=TOP)),
     f"invalid state: corrchange: n_perm must be <= 1048576 (got {TOP}); {DRAWS}"),
    ("corrchange draws of a row", "corrchange", in_model(cfg_update(n_perm=2**20, span_rows=5)),
     f"invalid state: corrchange: n_perm × span_rows × column pairs must be <= 1048576 (got 1048576 × 5 × 1); "
     f"{PAIR_DRAWS}"),
    ("corrchange span_rows", "corrchange", in_model(cfg_update(span_rows=2**31)),
     f"invalid state: corrchange: span_rows must be <= 65536 (got 2147483648); {WINDOW}"),
    ("ew_cov lags", "ew_cov", in_model(lags_of_both([2**40])),
     f"invalid state: ew_cov: lags must be <= 1048576 (got 1099511627776); {RING}"),
    ("ew_cov lags without their record", "ew_cov", in_model(no_lag_record([TOP])),
     f"invalid state: ew_cov: lags must be <= 1048576 (got {TOP}); {RING}"),
    ("marginal lags", "marginal", in_model(lags_of_both([1, 2**40])),
     f"invalid state: marginal: lags must be <= 1048576 (got 1099511627776); {MARGINAL_RING}"),
    ("marginal bins", "marginal_bins", in_model(bins_update(n_bins=2**40)),
     "invalid state: marginal: bin_warm_rows (5) must be at least bins (1099511627776); the edges are quantiles "
     "of the held rows and cannot be found from fewer"),
    ("marginal bin budget", "marginal_bins", in_model(bins_update(n_bins=2**31, warm_rows=2**31)),
     "invalid state: marginal: the bin warm-up hold would need 192.00 GiB (bin_warm_rows 2147483648 of 2 "
     "features and 1 targets), over the 256 MiB each group's model is held to; raise bin_budget, or ask for "
     "fewer bins, targets or features"),
]


def tampered(saved, bank, change):
    doc = copy.deepcopy(saved[bank])
    change(doc)
    return msgpack.packb(doc)


@pytest.fixture(scope="module")
def load_results(saved, tmp_path_factory):
    cases = [("load", tampered(saved, bank, change)) for _, bank, change, _ in LOAD_CASES]
    got = refused_in_child(tmp_path_factory.mktemp("states"), cases)
    return {case[0]: got[i] for i, case in enumerate(LOAD_CASES)}


@pytest.mark.xdist_group("cov_load_results")
@pytest.mark.parametrize("name, message", [(c[0], c[3]) for c in LOAD_CASES], ids=[c[0] for c in LOAD_CASES])
def test_a_saved_count_past_its_bound_is_refused_on_load(load_results, name, message):
    assert load_results[name] == message


def test_the_untampered_states_load(saved, tmp_path):
    got = refused_in_child(tmp_path, [("load", msgpack.packb(doc)) for doc in saved.values()])
    assert got == [None] * len(saved)
