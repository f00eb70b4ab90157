"""Saving and loading banks of the clustering kinds: a bank saved after chunk
A and loaded goes on through chunk B exactly as the bank that never stopped;
the saved records read with Python's msgpack hold the fields of the Parts'
tables; a damaged record of each kind is refused with its message."""
import copy

import msgpack
import numpy as np
import polars as pl
import pytest

import vantrel
from bank_data import prices, spec, specs_text, unpack, unreadable_setting

ModelBank = vantrel.ModelBank
NOT_BANK = "not a vantrel bank state file"

SPECS = [
    spec("km", {"type": "kmeans", "k": 3, "warm_rows": 40, "split_merge_every": 20, "update_every": 2},
         features=["x1", "x2", "y"], clock="t", max_dclock=10, halflife=[30, 90], group="sym", coef_every=5),
    # Still holding its warm-up rows at the save.
    spec("km_warm", {"type": "kmeans", "k": 2, "warm_rows": 300, "seed_rule": "kmeanspp", "seed": 7},
         features=["x1", "x2"], halflife=50, group="sym"),
    spec("mc", {"type": "micro", "eps": 0.6, "max_clusters": 20, "prune_every": 30}, features=["x1", "x2"],
         clock="t", max_dclock=10, halflife=25, group="sym", coef_every=4),
    spec("mc_link", {"type": "micro", "eps": 0.4, "macro_link": 3, "beta_mu": 2, "standardize": False},
         features=["x1", "y"], lam=0.97),
]
TEXT = specs_text(*SPECS)
SPLIT = 700  # where the saved bank is cut
KMEANS_FIELDS = ["cfg", "moments", "mw", "clusters", "rows", "batch", "buf", "buf_w", "far", "far_rows",
                 "far_factor", "r2_typical", "far_cut", "window_w", "since", "since_sm", "n_merges", "n_dead"]
MICRO_FIELDS = ["cfg", "moments", "mw", "eps2", "mc", "next_id", "since", "n_clusters", "link2", "n_evicted",
                "n_pruned"]
MOMENT_FIELDS = ["w", "mean", "var", "mean_lo", "w_long", "mean_long", "mean_long_lo", "var_long", "start",
                 "start_w", "n_start"]


@pytest.fixture(scope="module")
def frame():
    df = prices(rows=1600, seed=9)
    # A few rows with a missing feature.
    return df.with_columns(pl.when(pl.int_range(pl.len()) % 89 == 3).then(None).otherwise(pl.col("x2")).alias("x2"))


def models_of(doc, spec_index):
    """Every saved model of a spec: (group, variant, record)."""
    out = []
    for group, state in doc["states"][spec_index]:
        for m in state["models"]:
            (variant, record), = m["model"].items()
            out.append((group, variant, record))
    return out


def test_the_saved_records_hold_the_fields_of_their_tables(saved):
    doc = unpack(saved)
    km = models_of(doc, 0)
    assert len(km) == 8 and {v for _, v, _ in km} == {"KMeans"}
    for _, _, rec in km:
        assert list(rec) == KMEANS_FIELDS
        assert list(rec["cfg"]) == ["n_features", "k", "decay", "min_periods", "warm_rows", "seed_rule", "seed",
                                    "update_every", "split_merge", "split_merge_every", "dead_frac", "standardize",
                                    "scale_floor"]
        assert list(rec["moments"]) == MOMENT_FIELDS
        assert rec["cfg"]["seed_rule"] == "lloyd" and rec["cfg"]["k"] == 3
        assert len(rec["clusters"]) == 3 and rec["buf"] == [] and rec["buf_w"] == []
        assert [list(c) for c in rec["clusters"]] == [["n", "c", "r2"]] * 3
    warm = models_of(doc, 1)
    for _, _, rec in warm:
        assert rec["clusters"] == [] and rec["far_cut"] == float("inf")
        assert len(rec["buf"]) == len(rec["buf_w"]) > 100
        assert rec["cfg"]["seed_rule"] == "kmeanspp" and rec["cfg"]["seed"] == 7
    for index, link in ((2, None), (3, 3.0)):
        for _, variant, rec in models_of(doc, index):
            assert variant == "Micro" and list(rec) == MICRO_FIELDS
            assert rec["cfg"]["macro_link"] == link
            assert rec["mc"] and all(list(m) == ["id", "s", "age", "potential", "label"] for m in rec["mc"])
    assert msgpack.packb(doc) == saved


def with_record(saved, spec_index, edit):
    """The saved bytes with the first model of a spec edited."""
    doc = unpack(saved)
    (_, record), = doc["states"][spec_index][0][1]["models"][0]["model"].items()
    edit(record)
    return msgpack.packb(doc)


def refusal(data):
    with pytest.raises(ValueError) as e:
        ModelBank.load_bytes(data)
    return str(e.value)


def test_a_damaged_record_is_refused_with_its_message(saved):
    def shorten(key):
        return lambda r: r.__setitem__(key, r[key][:-1])

    kmeans_shape = "invalid state: kmeans: the state has the wrong shape"
    micro_shape = "invalid state: micro: the state has the wrong shape"
    cases = [
        (0, shorten("mw"), kmeans_shape),
        (0, shorten("clusters"), kmeans_shape),
        (0, lambda r: r["batch"][1]["c"].pop(), kmeans_shape),
        (0, shorten("far_rows"), kmeans_shape),
        (0, lambda r: r["cfg"].__setitem__("k", 4), kmeans_shape),
        (1, lambda r: r["buf"][5].append(1.0), kmeans_shape),
        (1, shorten("buf_w"), kmeans_shape),
        (2, lambda r: r["moments"]["var"].pop(), micro_shape),
        (2, lambda r: r["mc"][-1]["s"]["c"].pop(), micro_shape),
        (3, lambda r: r["cfg"].__setitem__("n_features", 3), micro_shape),
        (0, lambda r: r.__setitem__("since", 2**32), NOT_BANK + " (invalid value: integer `4294967296`, expected u32)"),
        (0, lambda r: r.pop("far_cut"), NOT_BANK + " (missing field `far_cut`)"),
        (0, lambda r: r.__setitem__("far_factor", "inf"),
         unreadable_setting("km", "AAA", "@h30", "far_factor (from features)", "wrong msgpack marker FixStr(3)")),
        (0, lambda r: r["cfg"].__setitem__("seed_rule", "random"),
         unreadable_setting("km", "AAA", "@h30", "seed_rule",
                            "unknown variant `random`, expected one of `first`, `farthest`, `kmeanspp`, `lloyd`")),
        (2, lambda r: r["mc"][0].__setitem__("potential", 1), NOT_BANK + " (invalid type: integer `1`, expected a boolean)"),
        (2, lambda r: r.__setitem__("next_id", -1), NOT_BANK + " (invalid value: integer `-1`, expected u64)"),
        (3, lambda r: r["moments"].__setitem__("n_start", [2**32]),
         NOT_BANK + " (invalid value: integer `4294967296`, expected u32)"),
    ]
    for spec_index, edit, message in cases:
        assert refusal(with_record(saved, spec_index, edit)) == message
    # A far cut saved as text reads back (the state file takes the float texts there).
    text_cut = with_record(saved, 1, lambda r: r.__setitem__("far_cut", "inf"))
    assert ModelBank.load_bytes(text_cut).save_bytes() == saved


def test_moments_written_before_the_long_run_lists_load_and_go_on(frame, saved):
    # Only `w`, `mean` and `var`: the next learned row rebuilds the rest.
    def bare(r):
        r["moments"] = {k: r["moments"][k] for k in ("w", "mean", "var")}
    data = with_record(saved, 2, bare)
    bank = ModelBank.load_bytes(data)
    bank.fit_predict(frame.slice(SPLIT, 200))
    doc = unpack(bank.save_bytes())
    (_, _, rec), = models_of(doc, 2)[:1]
    assert list(rec["moments"]) == MOMENT_FIELDS
    assert len(rec["moments"]["start"]) == 5 * 2
