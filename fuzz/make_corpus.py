"""Writes the seed corpus of each fuzz target under fuzz/corpus/<target>/, and
fuzz/spec.dict, the words of spec JSON taken from the spec and option readers.

Run with the project's interpreter (it needs msgpack) and the built module, whose banks
write the state files the bank loader's target starts from, and their JSON exports:
    PYTHONPATH=build/python .venv/bin/python fuzz/make_corpus.py
The seeds are committed; running this again rewrites them.
"""
import hashlib
import json
import pathlib
import re
import shutil
import struct

import msgpack

FUZZ = pathlib.Path(__file__).resolve().parent
HERE = FUZZ / "corpus"
GRELT = FUZZ.parent / "tamsel-grelt" / "src"

KINDS = ["ew_ridge", "lasso", "kalman", "huber", "quantile", "ftrl", "ew_cov", "sgd", "pa", "holt", "rls",
         "kmeans", "micro", "ew_class", "seqtest", "marginal", "deco", "rcov", "hmm", "corrchange", "bocpd"]

# The least each kind needs besides the common fields, and a few options.
KIND_FIELDS = {
    "lasso": dict(model={"type": "lasso", "lasso_path": [1.0, 0.1]}),
    "kalman": dict(model={"type": "kalman", "coef_halflife": 100}),
    "quantile": dict(model={"type": "quantile", "quantile": 0.9}),
    "ew_cov": dict(targets=[], model={"type": "ew_cov", "stats": ["corr"]}),
    "holt": dict(features=[], halflife=None, model={"type": "holt", "level_halflife": 50}),
    "kmeans": dict(model={"type": "kmeans", "k": 3}),
    "micro": dict(model={"type": "micro", "eps": 0.5}),
    "ew_class": dict(model={"type": "ew_class", "classes": ["a", "b"], "precision_prior": 1.0}),
    "seqtest": dict(features=[], halflife=None),
    "rcov": dict(model={"type": "rcov", "block_rows": 100}, group="g", group_close="session", session="d",
                 halflife=None),
    "hmm": dict(model={"type": "hmm", "k": 2, "precision_prior": 1.0}),
    "corrchange": dict(model={"type": "corrchange", "span_rows": 50}, halflife=None),
    "bocpd": dict(halflife=None),
}


def spec(kind, **fields):
    out = {"name": kind, "model": {"type": kind}, "targets": ["y"], "features": ["x", "z"], "halflife": 10}
    out.update(KIND_FIELDS.get(kind, {}))
    out.update(fields)
    return {k: v for k, v in out.items() if v is not None}


def specs():
    yield "every_kind", json.dumps([spec(k) for k in KINDS])
    for k in KINDS:
        yield k, json.dumps(spec(k), indent=1)
    yield "clock_text", json.dumps([spec("ew_ridge", clock="t", halflife="1h", max_dclock="1d", session="q",
                                         session_gap="10m", min_periods=5, resid_quantiles=[0.1, 0.9])])
    yield "array_form", json.dumps([["s", {"type": "huber"}, ["y"], ["x"], True, None, 5]])
    yield "inf_words", json.dumps([spec("ew_ridge", halflife="inf", conformal=0.9, emit_drift=True,
                                        drift_delta=0.005, label_delay=5)])
    yield "targets", json.dumps([spec("rls", targets=[{"column": "y", "name": "y_out"}, "y2"])])
    for i, given in enumerate(huge_cov_specs()):
        yield f"huge_{given['name']}_{i}", json.dumps([given])
    yield from huge_model_specs()


def huge_cov_specs():
    """Counts that size a model's memory or a row's work, each past its bound."""
    top = 2**64 - 1
    for kind, options in [("rcov", {"noise_stride": 2**32}), ("rcov", {"iv_stride": top}),
                          ("rcov", {"jitter": top}), ("rcov", {"bandwidth": 2**31}),
                          ("rcov", {"max_bandwidth": top}), ("rcov", {"block_rows": top}),
                          ("rcov", {"kind": "preavg", "preavg_rows": 2**31}),
                          ("corrchange", {"kind": "window", "n_perm": top}),
                          ("corrchange", {"kind": "window", "span_rows": 2**31}),
                          ("corrchange", {"span_rows": top}),
                          ("ew_cov", {"stats": ["lagcorr"], "lags": [1, 2**40]}),
                          ("marginal", {"lags": [top]}), ("marginal", {"bins": 2**31, "bin_warm_rows": 2**31})]:
        base = spec(kind)
        yield dict(base, model={**base["model"], **options})


# Counts past the bounds on what they size: the largest count and 2^31.
HUGE = 2**64 - 1


def huge_model_specs():
    for count in (HUGE, 2**31):
        yield f"huge_counts_{count}", json.dumps([
            spec("kmeans", model={"type": "kmeans", "k": count, "warm_rows": count}),
            spec("micro", model={"type": "micro", "eps": 0.5, "max_clusters": count}),
            spec("hmm", model={"type": "hmm", "k": 2, "precision_prior": 1.0, "warm_rows": count}),
            spec("bocpd", halflife=None, model={"type": "bocpd", "max_run": count, "prune_below": 0}),
            spec("ew_ridge", emit_autocorr=True, resid_autocorr_lag=count),
            spec("lasso", model={"type": "lasso", "lasso_path": [1.0, 0.1], "max_cd_iters": min(count, 2**32 - 1),
                                 "cd_tol": 1e-300})])
    yield "huge_grid", json.dumps([spec("ew_ridge", model={"type": "ew_ridge", "ridge": [0.1 * (i + 1) for i in range(200)]},
                                        halflife=[i + 1 for i in range(100)])])


def records_json():
    yield "mixed", ('{"k":7,"norm":"l1","decay":{"Halflife":"-inf"},"seen":false,"label":"a\\nb",'
                    '"key":[1,"g"],"five":[1.0,2.5,1e+16,1e-7,-0.0],"ns":-3,"support":[null,["nan",1.0]]}')
    yield "cross", '{"w":1.5,"d":[1,2],"pending_clock":[],"last_session":"s","mj_lo":[0.5]}'
    yield "strict", '{"lo":1,"hi":2,"name":"x"}'
    yield "header", '{"magic":"vantrel-bank","schema_version":19}'
    yield "losses", '["squared",{"huber":{"delta":1}},{"quantile":{"tau":0.5}},"logistic"]'
    yield "keys", '[null,"north",""]'
    yield "pca", '{"eig":[2.0,0.5],"trace":2.5,"loadings":[1e300,-0.0]}'
    yield "pca_pretty", '{\n  "eig": [\n    2.0\n  ],\n  "trace": 2.5,\n  "loadings": []\n}'
    yield "escapes", '["\\u00e9\\ud83d\\ude00\\t", 18446744073709551615, -9223372036854775808, 1e-400]'


def packed(value):
    return msgpack.packb(value, use_bin_type=True)


def records_msgpack():
    yield "mixed_map", packed({"k": 7, "norm": "l_inf", "decay": {"Lam": 0.5}, "seen": True, "label": "x",
                               "key": [70000, None], "five": [0.0, -1.5, 1e300, 0.1, 123.0], "ns": -2147483649,
                               "support": [[0.5, "inf"], None, []]})
    yield "mixed_array", packed([7, "l1", {"Halflife": 30.0}, False, "y", [1, "g"], [1, 2, 3, 4, 5], -3, []])
    yield "cross", packed({"w": 1.5, "mj": [1.0], "last_session": "s"})
    yield "strict", packed({"lo": 1, "hi": 2, "name": "x"})
    yield "header", packed({"magic": "vantrel-bank", "format_version": 3, "schema_version": 19})
    yield "constraint", packed([[0.0, -1.0], [1.0, 2.0], 1.0])
    yield "losses", packed(["squared", {"huber": {"delta": 1.0}}, {"epsilon_insensitive": [0.1]}, "poisson"])
    yield "keys", packed([None, "north"])
    yield "pca_bin", packed({"eig": struct.pack(">2d", 2.0, 0.5), "trace": 2.5, "loadings": []})
    yield "f32", b"\x83\xa3eig\x91\xca\x3f\x80\x00\x00\xa5trace\xcb\x40\x04\x00\x00\x00\x00\x00\x00\xa8loadings\x90"
    for kind in KINDS:
        model = dict(KIND_FIELDS.get(kind, {}).get("model", {"type": kind}))
        yield f"model_{kind}", packed(model)
    yield from saved_states()
    yield "model_array", packed(["holt", "1h"])
    yield from saved_models()


def diag(k):
    return {"k": k, "w_sum": 2.0, "m": [0.5] * k, "c": [1.0] * k, "m_lo": [0.0] * k}


def saved_models():
    inf = float("inf")
    scaler = {"k": 2, "w_sum": 3.0, "m": [1.0, 0.5], "c": [0.0, 2.0], "m_lo": [0.0, 1e-17]}
    yield "scaler", packed(scaler)
    kalman_cfg = {"n_features": 1, "n_targets": 2, "add_intercept": True, "decay": {"Halflife": 10.0},
                  "halflife": [5.0, inf], "q": None, "obs_var": None, "p0": 1.0, "share_p": True,
                  "min_periods": 2.0, "revert_halflife": [inf], "standardize": True}
    yield "kalman_state", packed({"cfg": kalman_cfg, "stats": scaler, "beta": [[0.5, -1.0], [0.0, 2.0]],
                                  "p": [[1.0, 0.1, 0.1, 2.0]], "sig2": [1.0, 0.5], "wsig": [2.0, 2.0],
                                  "wj": [3.0, 2.5]})
    yield "kalman_state_array", packed([list(kalman_cfg.values()), list(scaler.values()), [[0.0, 0.0]] * 2,
                                        [[1.0, 0.0, 0.0, 1.0]], [0.0] * 2, [0.0] * 2, [0.0] * 2])
    holt_cfg = {"n_targets": 2, "level_halflife": 10.0, "trend_halflife": "inf", "min_periods": 1.0}
    yield "holt_state", packed({"cfg": holt_cfg, "level": [1.0, 2.0], "trend": [0.1, 0.0], "seen": [True, False],
                                "w_sum": 4.0, "since": [0.0, 1.5], "w_level": [2.0, 0.0], "w_trend": [1.0, 0.0]})
    yield "holt_state_short", packed([list(holt_cfg.values()), [1.0], [0.0], [True], 1.0])
    yield "seqtest_state", packed({"cfg": {"n_targets": 1, "min_periods": 0.0}, "n_pos": [3.0], "n_neg": [1.0],
                                   "log_e_pos": [0.4], "log_e_neg": [-0.7], "w_sum": 4.0})
    # The covariance family.
    yield "deco_state", packed({
        "cfg": {"n_features": 2, "decay": {"Halflife": 20.0}, "dynamics": "linear", "alpha": 0.1, "beta": 0.8,
                "blocks": [], "min_periods": 3.0},
        "diag": diag(2), "blocks": [[0, 1]], "rho": [0.25], "rho_bar": [0.2], "rho_w": 3.5, "rho_bar_lo": [0.0]})
    strided = {"stride": 1, "k": 2, "partial": [0.0, 0.0], "rv": [0.5, 0.25], "rq": [0.1, 0.2], "counts": [3],
               "t": 3}
    yield "rcov_state", packed({
        "cfg": {"n_features": 2, "kind": "kernel", "kernel": "parzen", "bandwidth": 1, "jitter": 1, "theta": 1.0,
                "psd": True, "block_rows": None, "max_bandwidth": None, "preavg_rows": None, "noise_stride": 1,
                "iv_stride": 1},
        "n": 3, "w_sum": 3.0, "raw": [1.0, 0.5, 0.5, 1.0], "head": [[0.1, 0.2]], "tail": [[0.3, -0.1]],
        "fin": [[0.2, 0.1]], "gamma": [0.1] * 8, "emitted": 2, "pre_ring": [], "pre_sum": [0.0] * 4, "pre_count": 0,
        "dense": strided, "sparse": strided})
    yield "corrchange_state", packed([
        [3, "window", 4, 0.05, "bonferroni", None, False, {"Lam": 1.0}, None, 20, 5, 2, "l_inf", 7, True],
        [[0.1, 0.2, 0.3], [0.0, -1.0, 2.0]], diag(3), 2.0, 2, 1.5, 1, 2**63 + 5])
    yield "rcov_row", packed({"rcov": [1.0, 0.5, 2.0], "rcorr": None, "n": 4, "kind": "plain",
                              "bandwidth_used": None, "omega2": [0.1, 0.2], "iv_sparse": None, "iq": None,
                              "psd_repaired": False})


def saved_states():
    """The saved states of the online learners: a map each, and one in the
    array form."""
    inf = float("inf")
    head = {"n_features": 2, "n_targets": 1, "add_intercept": True, "decay": {"Halflife": 10.0}}
    bounds = {"lo": [0.0, -inf], "hi": [1.0, inf], "sum": 0.5}
    sgd_cfg = dict(head, loss={"huber": {"delta": 1.5}}, learning_rate=0.01, schedule="ada_grad", l2=0.0,
                   min_periods=3.0, scale_features=True, clip_gradient=inf, constraint=bounds)
    scaler = {"k": 3, "w_sum": 2.5, "m": [1.0, 0.5, -0.5], "c": [0.0, 1.0, 2.0], "m_lo": [0.0, 0.0, 1e-17]}
    yield "sgd_state", packed({"cfg": sgd_cfg, "scaler": scaler, "beta": [[0.1, 0.2, 0.3]],
                               "g2": [[1.0, 2.0, 3.0]], "w_sum": 2.5})
    pa_cfg = dict(head, mode="pa1", c=1.0, eps=0.1, min_periods=3.0, constraint=None)
    yield "pa_state", packed({"cfg": pa_cfg, "beta": [[0.0, 0.5, -0.5]], "w_sum": 4.0})
    ftrl_cfg = dict(head, alpha=0.1, beta=1.0, l1=0.0, l2=1.0, min_periods=3.0, strict_binary=False,
                    loss="logistic")
    lists = [[-0.5, 0.25, 0.0]]
    yield "ftrl_state", packed([list(ftrl_cfg.values()), lists, lists, lists, 1.0])


def values_msgpack():
    yield from records_msgpack()
    yield "scalars", packed([None, True, False, 0, 127, 128, 65536, 2**32, 2**64 - 1, -1, -33, -2**31, -2**63,
                             1.5, "", "é", b"\x00\xff"])
    yield "ext", packed([msgpack.ExtType(1, b"ab"), msgpack.ExtType(127, b"x" * 16)])
    yield "ext_negative_type", b"\xd4\xff\x00"
    yield "nested", packed({"a": [1, {"b": [[], {}]}], 5: None, None: 2.5})
    yield "str8", b"\xd9\x03abc"
    yield "bad_utf8", b"\x92\xa1\xff\xa1x"


# Small banks, one spec each (or a list of specs), fed a few rows of two
# groups: every record of a saved stream, closed groups, PCA memories,
# high-water keys and every kind's saved model.
BANK_SPECS = {
    "grid": {"name": "grid", "model": {"type": "ew_ridge", "ridge": [0.1, 1.0], "feature_sets": [["a", ["x"]]],
                                    "window": 20, "window_every": 3},
             "targets": ["y", "z"], "features": ["x", "z2"], "clock": "t", "max_dclock": 10, "halflife": [5, 9],
             "group": "k", "weight": "w", "emit_sigma": True, "emit_metrics": True, "conformal": 0.9,
             "resid_quantiles": [0.5], "emit_autocorr": True, "emit_drift": True, "label_delay": 2},
    "twin": {"name": "twin", "model": {"type": "ew_ridge", "session_shrink": 0.5, "long_halflife": 40,
                                    "gram_block_rows": 4},
             "targets": ["y"], "features": ["x"], "halflife": 8, "session": "s", "session_gap": 2, "group": "k"},
    "closing": {"name": "closing", "model": {"type": "ew_ridge"}, "targets": ["y"], "features": ["x"], "halflife": 8,
                "group": "s", "group_close": "monotone"},
    "cov": {"name": "cov", "model": {"type": "ew_cov", "stats": ["mean", "corr", "mahal", "lagcorr"],
                                   "mahal_quantiles": [0.5], "pca": 1, "lags": [1],
                                   "precision_prior": 0.01},
            "features": ["x", "z2"], "halflife": 6, "group": "k"},
    "covwin": {"name": "covwin", "model": {"type": "ew_cov", "window": 12, "window_every": 2}, "features": ["x", "z2"],
               "halflife": 6, "group": "k"},
    "covsess": {"name": "covsess", "model": {"type": "ew_cov", "pca": 1}, "features": ["x", "z2"], "halflife": 6,
                "session": "s", "group": "k", "group_close": "session"},
    "lasso": {"name": "lasso", "model": {"type": "lasso", "lasso_path": [0.5, 0.0], "select_halflife": 4},
              "targets": ["y", "z"], "features": ["x", "z2"], "halflife": [5, 9], "group": "k", "min_periods": 2},
    "lassowin": {"name": "lassowin", "model": {"type": "lasso", "lasso_path": [0.1], "window": 20, "window_every": 2,
                                            "target_gaps": "pairwise"},
                 "targets": ["y", "z"], "features": ["x"], "clock": "t", "max_dclock": 10, "halflife": 8, "group": "k"},
    "rls": {"name": "rls", "model": {"type": "rls", "coef_prior": [[0.5, 0.1]]}, "targets": ["y"], "features": ["x"],
            "lam": 0.9, "group": "k"},
    "huber": {"name": "huber", "model": {"type": "huber", "standardize": True}, "targets": ["y", "z"],
              "features": ["x", "z2"], "halflife": 6, "group": "k", "min_periods": 2},
    "quantile": {"name": "quantile", "model": {"type": "quantile", "quantile": 0.7, "solve_every": 3},
                 "targets": ["y"], "features": ["x"], "halflife": 6, "group": "k", "min_periods": 1},
    "class": {"name": "class", "model": {"type": "ew_class", "classes": ["p", "q"], "precision_prior": 0.1},
              "targets": ["c"], "features": ["x", "z2"], "halflife": 6, "group": "k", "min_periods": 2},
    "classwin": {"name": "classwin", "model": {"type": "ew_class", "classes": ["p", "q"], "precision_prior": 0.1,
                                            "covariance": "shared", "window": 15},
                 "targets": ["c"], "features": ["x"], "clock": "t", "max_dclock": 10, "halflife": 6, "group": "k"},
    "bocpd": {"name": "bocpd", "model": {"type": "bocpd", "emission": "gaussian", "hazard": 5, "max_run": 6},
              "features": ["x", "z2"], "group": "k"},
    "bocpd_robust": {"name": "bocpd_robust", "model": {"type": "bocpd", "emission": "robust", "prune_below": 0.01},
                     "features": ["x"]},
    "hmm": {"name": "hmm", "model": {"type": "hmm", "k": 2, "precision_prior": 0.1, "warm_rows": 5,
                                   "seed_rule": "first"},
            "features": ["x", "z2"], "halflife": 6, "group": "k"},
    "hmm_warming": {"name": "hmm_warming", "model": {"type": "hmm", "k": 2, "precision_prior": 0.1,
                                                   "covariance": "diagonal", "warm_rows": 50},
                    "features": ["x"], "halflife": 6},
    "hmm_given": {"name": "hmm_given", "model": {"type": "hmm", "k": 2, "precision_prior": 0.1, "covariance": "shared",
                                               "means": [0, 1, 2, 3], "covs": [1, 0, 0, 1, 2, 0.5, 0.5, 1],
                                               "exog_tvtp": "y", "tvtp_coef": [[1, 0, 0, 1], [0.5, -0.5, 0, 0]]},
                  "features": ["x", "z2"], "lam": 0.9},
    "kalman": {"name": "kalman", "model": {"type": "kalman", "coef_halflife": [9, "inf", 20], "revert_halflife": 30,
                                        "share_p": True},
               "targets": ["y", "z"], "features": ["x", "z2"], "clock": "t", "max_dclock": 10, "halflife": [5, 9],
               "group": "k", "weight": "w"},
    "holt": {"name": "holt", "model": {"type": "holt"}, "targets": ["y", "z"], "features": [], "clock": "t",
             "max_dclock": 10, "halflife": 6, "group": "k"},
    # A bank of three: a test linked to a filter and a smoother.
    "linked": [{"name": "kr", "model": {"type": "kalman", "coef_halflife": 9, "q": [0, 0.1], "standardize": False},
                "targets": ["y"], "features": ["x"], "lam": 0.9, "group": "k"},
               {"name": "h", "model": {"type": "holt"}, "targets": ["y"], "features": [], "halflife": 6,
                "group": "k"},
               {"name": "st", "model": {"type": "seqtest", "a": "kr", "b": "h"}, "targets": ["y"], "features": [],
                "group": "k"},
               {"name": "signs", "model": {"type": "seqtest"}, "targets": ["z"], "features": [], "group": "k"}],
    "kmeans": {"name": "kmeans", "model": {"type": "kmeans", "k": 2, "warm_rows": 4, "update_every": 2,
                                         "split_merge_every": 3, "split_merge": 2.0},
               "features": ["x", "z2"], "clock": "t", "max_dclock": 10, "halflife": [5, 9], "group": "k"},
    "kmeans_warm": {"name": "kmeans_warm", "model": {"type": "kmeans", "k": 3, "warm_rows": 100, "seed_rule": "first"},
                    "features": ["x", "z2", "y"], "halflife": 6, "group": "k"},
    "micro": {"name": "micro", "model": {"type": "micro", "eps": 0.3, "max_clusters": 4, "prune_every": 3,
                                       "beta_mu": 1.5},
              "features": ["x", "z2"], "halflife": 6, "group": "k"},
    "micro_link": {"name": "micro_link", "model": {"type": "micro", "eps": 0.5, "macro_link": 2, "standardize": False},
                   "features": ["x", "y"], "lam": 0.9},
    "sgd": {"name": "sgd", "model": {"type": "sgd", "loss": "huber", "schedule": "adagrad", "scale_features": True,
                                  "coef_min": [0, "-inf"], "coef_max": 2, "coef_sum": 1},
            "targets": ["y", "z"], "features": ["x", "z2"], "halflife": [5, 9], "group": "k", "weight": "w"},
    "pa": {"name": "pa", "model": {"type": "pa", "mode": "pa2", "coef_min": -1}, "targets": ["y"],
           "features": ["x", "z2"], "halflife": 6, "group": "k"},
    "ftrl": {"name": "ftrl", "model": {"type": "ftrl", "l1": 0.01, "loss": "squared"}, "targets": ["y", "z"],
             "features": ["x"], "lam": 0.9, "group": "k"},
    "marg": {"name": "marg", "model": {"type": "marginal", "lags": [1, 2], "cross_lags": [2], "serial_rule": "truncated",
                                       "bins": 3, "bin_warm_rows": 5, "shards": 2},
             "targets": ["y", "z"], "features": ["x", "z2"], "halflife": 6, "group": "k"},
    "margwarm": {"name": "margwarm", "model": {"type": "marginal", "bins": 4, "bin_warm_rows": 50},
                 "targets": ["y"], "features": ["x"], "halflife": 6, "group": "k"},
    "margwin": {"name": "margwin", "model": {"type": "marginal", "window": 12, "window_every": 2,
                                             "bin_rule": "fixed"},
                "targets": ["y", "z"], "features": ["x", "z2"], "halflife": 6, "group": "s", "group_close": "monotone"},
    "deco": {"name": "deco", "model": {"type": "deco", "blocks": [["p", ["x", "y"]], ["q", ["z2", "w"]]]},
             "features": ["x", "z2", "y", "w"], "halflife": [4, 8], "group": "k"},
    "decolin": {"name": "decolin", "model": {"type": "deco", "dynamics": "linear", "alpha": 0.2, "beta": 0.5},
                "features": ["x", "z2"], "lam": 0.9, "group": "k"},
    "rcov": {"name": "rcov", "model": {"type": "rcov", "block_rows": 6, "noise_stride": 2, "iv_stride": 3},
             "features": ["x", "z2"], "session": "s", "group": "k", "group_close": "session"},
    "rcovpre": {"name": "rcovpre", "model": {"type": "rcov", "kind": "preavg", "preavg_rows": 3, "psd": False},
                "features": ["x", "z2"], "group": "k", "group_close": "session", "session": "s"},
    "corrwin": {"name": "corrwin", "model": {"type": "corrchange", "kind": "window", "span_rows": 3, "n_perm": 20,
                                             "permute_every": 2, "seed": 5},
                "features": ["x", "z2", "y"], "group": "k"},
    "corrmon": {"name": "corrmon", "model": {"type": "corrchange", "span_rows": 8, "scalar": True},
                "features": ["x", "z2", "y"], "halflife": 6, "group": "k"},
}


def bank_states():
    import polars as pl
    import vantrel

    rows = 24
    frame = pl.DataFrame({
        "t": [float(3 * i) for i in range(rows)],
        "k": ["a" if i % 3 else "b" for i in range(rows)],
        "s": [str(i // 8) for i in range(rows)],
        "x": [((i * 7) % 11) / 3.0 for i in range(rows)],
        "z2": [((i * 5) % 7) / 2.0 for i in range(rows)],
        "y": [((i * 3) % 13) / 4.0 for i in range(rows)],
        "z": [None if i % 5 == 0 else ((i * 2) % 9) / 5.0 for i in range(rows)],
        "w": [1.0 + (i % 4) / 4.0 for i in range(rows)],
        "c": [None if i % 7 == 0 else "pq"[i % 2] for i in range(rows)],
    })
    for name, specs in BANK_SPECS.items():
        bank = vantrel.ModelBank(json.dumps(specs if isinstance(specs, list) else [specs]))
        yield f"{name}_fresh", bank.save_bytes()
        bank.fit_predict(frame)
        yield name, bank.save_bytes()


# Saved banks of the covariance kinds with a count past its bound, in the
# saved spec or in a saved model: (bank, where, the change).
HUGE_COUNTS = [
    ("rcov", "spec", {"noise_stride": 2**32}),
    ("corrwin", "spec", {"n_perm": 2**64 - 1}),
    ("cov", "spec", {"lags": [2**40]}),
    ("marg", "spec", {"lags": [1, 2, 2**64 - 1]}),
    ("rcov", "cfg", {"jitter": 2**64 - 1}),
    ("rcovpre", "cfg", {"preavg_rows": 2**40}),
    ("corrwin", "cfg", {"n_perm": 2**64 - 1}),
    ("corrwin", "cfg", {"span_rows": 2**31}),
    ("cov", "lags", [2**40]),
    ("marg", "lags", [2, 2**40]),
]


def huge_cov_states(saved):
    """The saved banks of HUGE_COUNTS, from the bank states by name."""
    for bank, where, change in HUGE_COUNTS:
        doc = msgpack.unpackb(saved[bank], raw=False, strict_map_key=False)
        if where == "spec":
            doc["specs"][0]["model"].update(change)
        else:
            model = doc["states"][0][0][1]["models"][0]["model"]
            record = model[next(iter(model))]
            if where == "cfg":
                record["cfg"].update(change)
            else:
                record["cfg"]["lags"] = change
                record["lag"]["lags"] = change
        key = "_".join(str(k) for k in (change if isinstance(change, dict) else {"lags": 0}))
        yield f"{bank}_huge_{where}_{key}", msgpack.packb(doc)


# Saved counts past their bounds, each in a state that is otherwise whole:
# (bank, model record, edit of the record).
HUGE_COUNT_EDITS = [
    ("kmeans_warm", "KMeans", lambda m: m["cfg"].update(k=HUGE)),
    ("kmeans_warm", "KMeans", lambda m: m["cfg"].update(warm_rows=2**31)),
    ("micro", "Micro", lambda m: m["cfg"].update(max_clusters=HUGE)),
    ("micro", "Micro", lambda m: m.update(mc=m["mc"][:1] * 4097)),
    ("hmm_warming", "Hmm", lambda m: m["cfg"].update(warm_rows=HUGE)),
    ("bocpd", "Bocpd", lambda m: m["cfg"].update(max_run=2**31)),
    ("lasso", "Lasso", lambda m: m["cfg"].update(max_cd_iters=2**32 - 1)),
]


def huge_model_states(states):
    for i, (name, kind, edit) in enumerate(HUGE_COUNT_EDITS):
        doc = msgpack.unpackb(states[name], strict_map_key=False)
        for per_spec in doc["states"]:
            for _, stream in per_spec:
                for model in stream["models"]:
                    edit(model["model"][kind])
        yield f"huge_count_{name}_{i}", packed(doc)


def first_stream(doc):
    return doc["states"][0][0][1]


def first_model(kind):
    return lambda doc: first_stream(doc)["models"][0]["model"][kind]


# Saved states the loader refuses though each reads as a document: (bank,
# what, the change of the document); then a state followed by other bytes.
LENIENT = [
    ("grid", "group_twice", lambda d: d["states"][0].append(d["states"][0][0])),
    ("grid", "decay_time_long", lambda d: first_stream(d)["decay_time"].append(0.5)),
    ("grid", "notified_short", lambda d: first_stream(d)["notified"].pop()),
    ("grid", "resid_var_short", lambda d: [first_stream(d)[k].pop() for k in ("resid_var", "resid_w")]),
    ("grid", "drift_long", lambda d: first_stream(d)["drift"].append([])),
    ("grid", "pending_clock_short", lambda d: first_stream(d)["pending_clock"].pop()),
    ("grid", "score_pred_short", lambda d: first_stream(d)["score_pred"].pop()),
    ("grid", "resid_win_long", lambda d: first_stream(d)["resid_win"].append(None)),
    ("twin", "drift_not_kept", lambda d: first_stream(d).update(drift=[[]] * len(first_stream(d)["decay_time"]))),
    ("hmm_given", "p_not_a_distribution", lambda d: first_model("Hmm")(d).update(p=[-1.0, 2.0])),
    ("hmm", "negative_count", lambda d: first_model("Hmm")(d)["a"].__setitem__(1, -1.0)),
    ("hmm", "negative_variance", lambda d: first_model("Hmm")(d)["states"][1]["c"].__setitem__(3, -1.0)),
]


def lenient_states(states):
    for name, what, change in LENIENT:
        doc = msgpack.unpackb(states[name], strict_map_key=False)
        change(doc)
        yield f"{name}_{what}", packed(doc)
    yield "grid_bytes_after", states["grid"] + b"anything"


def bank_load_seeds():
    states = dict(bank_states())
    yield from states.items()
    yield from huge_cov_states(states)
    yield from huge_model_states(states)
    yield from lenient_states(states)


def bank_exports():
    """The JSON exports of the banks whose states seed the loader, compact,
    and pretty for the fresh ones (whitespace between every two tokens)."""
    import vantrel

    for name, data in bank_states():
        bank = vantrel.ModelBank.load_bytes(data)
        yield name, bank.save_json_string(False)
        if name.endswith("_fresh"):
            yield f"{name}_pretty", bank.save_json_string()


def refresh_states():
    """Sampler states never fed and fed a few rows: grouped or not, over all
    series or pairs, with a numeric or a temporal clock."""
    import datetime
    import tempfile

    import polars as pl
    import vantrel

    names = ["a", "b", "c"]
    rows = 18
    base = datetime.datetime(2024, 1, 2, 9, 30)
    clocks = {
        "num": pl.Series("t", [float(i // 2) for i in range(rows)]),
        "time": pl.Series("t", [base + datetime.timedelta(seconds=i // 2) for i in range(rows)],
                          dtype=pl.Datetime("ns")),
    }
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "r.state"
        for clock_name, clock in clocks.items():
            for grouped in (False, True):
                for pairs in (False, True):
                    name = f"{clock_name}_{'grouped' if grouped else 'single'}_{'pairs' if pairs else 'all'}"
                    sampler = vantrel.RefreshTime(names, "s", "t", "v", group="g" if grouped else None, pairs=pairs)
                    if clock_name == "num":
                        sampler.save(str(path))
                        yield f"{name}_fresh", path.read_bytes()
                    frame = pl.DataFrame([
                        pl.Series("s", [names[(i * 5) % 3] for i in range(rows)]), clock,
                        pl.Series("v", [None if i % 7 == 3 else i / 4.0 for i in range(rows)], dtype=pl.Float64),
                        pl.Series("g", [None if i % 4 == 0 else "xy"[i % 2] for i in range(rows)]),
                    ])
                    sampler.feed(frame)
                    sampler.save(str(path))
                    yield name, path.read_bytes()
                    if name == "num_grouped_all":
                        yield f"{name}_bytes_after", path.read_bytes() + b"\xc0"


def write(target, items, binary):
    out = HERE / target
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    for name, data in items:
        data = data if binary else data.encode()
        digest = hashlib.sha1(data).hexdigest()[:8]
        (out / f"{name}-{digest}").write_bytes(data)


def write_dict():
    sources = [GRELT / "spec" / "spec.hpp", GRELT / "spec" / "option_words.cpp", GRELT / "spec" / "span.cpp",
               *sorted((GRELT / "spec" / "options").glob("*.hpp"))]
    words = sorted({w for f in sources for w in re.findall(r'"([a-z_0-9]+)"', f.read_text())})
    lines = ["# Words of spec JSON for libFuzzer (-dict): field and option names, kind words and",
             "# value texts, each quoted as JSON writes it; then punctuation and numbers.",
             "# Written by make_corpus.py."]
    lines += [f'"\\"{w}\\""' for w in words]
    lines += ['"\\"-inf\\""', '"\\"1h30m\\""', '"\\"10ms\\""', '"true"', '"false"', '"null"', '": "', '", "',
              '"[]"', '"{}"', '"\\\\u0000"', '"\\\\ud800"', '"1e308"', '"-0.0"', '"18446744073709551616"',
              '"-9223372036854775809"']
    (FUZZ / "spec.dict").write_text("\n".join(lines) + "\n")


def main():
    write_dict()
    write("spec_fuzz", specs(), binary=False)
    write("json_value_fuzz", list(records_json()) + [(f"spec_{n}", t) for n, t in specs()], binary=False)
    write("msgpack_record_fuzz", records_msgpack(), binary=True)
    write("msgpack_value_fuzz", values_msgpack(), binary=True)
    write("bank_load_fuzz", bank_load_seeds(), binary=True)
    write("bank_json_fuzz", bank_exports(), binary=False)
    write("refresh_state_fuzz", refresh_states(), binary=True)


if __name__ == "__main__":
    main()
