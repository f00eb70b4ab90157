"""A search for models that a stretch of valid data leaves stuck: random
valid specs of every kind at ordinary settings, fed ordinary rows, then a
stretch such as a sensor stuck at one value, a feature that stays put, a
regime at another level, a burst at 1e100 or a long gap in the clock, then
ordinary rows again. Beside each bank runs its twin, the same spec fed the
same rows but an ordinary stretch in place of this one. Once the rows after
the stretch have had time to make the bank forget it (a number of halflives,
or two windows, stated below), the bank must give what its twin gives: an
output the twin gives finite is finite, one that moves in the twin moves, and
an output that estimates something (a prediction, a variance, a probability,
a centre) is close to the twin's, within a tolerance of its scale.

The save search (tests/save_search.py) looks for files a bank cannot load;
this is its twin, and looks for models that stop learning.

`make test` runs a fixed sample (tests/test_bank_recovery_search.py). The
whole search runs from the command line, as long as it is told, over every
kind on as many processes, each bank in a child process of its own, so that a
crash or a hang is named by the bank that made it:

    PYTHONPATH=build/python .venv/bin/python tests/recovery_search.py --seconds 3600 --jobs 8

and one bank again, as a finding names it:

    PYTHONPATH=build/python .venv/bin/python tests/recovery_search.py --kind hmm --seed 17 --show
"""
import json
import math
import os
import random
import re
import sys

import numpy as np
import polars as pl

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vantrel  # noqa: E402
from bank_data import RIVALS, refusal  # noqa: E402
import search_runner  # noqa: E402

ModelBank = vantrel.ModelBank

FEATURES = ["x1", "x2", "x3"]

# ---- the banks ----

# Each kind's forms: the settings with numerics of their own, each a name,
# its top-level settings and its model options. A form named "window..."
# keeps a window of rows: "window_inf" under no decay at all, where only the
# window forgets, "window" under a finite halflife as well.
WINDOW_FORMS = [("window_inf", {"halflife": "inf"}, {}), ("window", {}, {})]
FORMS = {
    "ew_ridge": [("plain", {}, {}), ("standardize", {}, {"standardize": True})] + WINDOW_FORMS,
    "lasso": [("plain", {}, {})] + WINDOW_FORMS,
    "kalman": [("standardize", {}, {}), ("raw", {}, {"standardize": False})],
    "huber": [("plain", {}, {}), ("standardize", {}, {"standardize": True})],
    "quantile": [("plain", {}, {}), ("standardize", {}, {"standardize": True})],
    "ftrl": [("logistic", {"targets": ["yb"]}, {}), ("squared", {}, {"loss": "squared"})],
    "ew_cov": [("plain", {}, {})] + WINDOW_FORMS,
    "sgd": [("plain", {}, {}), ("scale_features", {}, {"scale_features": True})],
    "pa": [("plain", {}, {})],
    "holt": [("plain", {}, {})],
    "rls": [("plain", {}, {})],
    "kmeans": [("standardize", {}, {}), ("raw", {}, {"standardize": False})],
    "micro": [("standardize", {}, {"eps": 0.1}), ("raw", {}, {"standardize": False, "eps": 0.7})],
    "ew_class": [("plain", {}, {})] + WINDOW_FORMS,
    "seqtest": [("plain", {}, {})],
    "marginal": [("plain", {}, {})] + WINDOW_FORMS,
    "deco": [("ew", {}, {}), ("linear", {}, {"dynamics": "linear", "alpha": 0.05, "beta": 0.9})],
    "rcov": [("kernel", {}, {}), ("plain", {}, {"kind": "plain"}), ("preavg", {}, {"kind": "preavg"})],
    "hmm": [("full", {}, {}), ("diagonal", {}, {"covariance": "diagonal"}), ("shared", {}, {"covariance": "shared"})],
    "corrchange": [("monitor", {}, {}), ("window", {}, {"kind": "window", "span_rows": 20, "n_perm": 20})],
    "bocpd": [("diag", {}, {}), ("robust", {}, {"emission": "robust"}), ("gaussian", {}, {"emission": "gaussian"})],
}

# What every spec of a kind holds beside the common fields (a name, targets
# ["y"], the three features, a halflife).
BASE = {
    "lasso": {"model": {"lasso_path": [1.0, 0.1, 0.0]}},
    "kalman": {"model": {"coef_halflife": 100}},
    "quantile": {"model": {"quantile": 0.7}},
    "ew_cov": {"top": {"targets": []}},
    "holt": {"top": {"features": []}},
    "kmeans": {"top": {"targets": []}, "model": {"k": 3, "warm_rows": 100}},
    "micro": {"top": {"targets": []}},
    "ew_class": {"top": {"targets": ["lab"]}, "model": {"classes": ["a", "b"], "precision_prior": 1.0}},
    "seqtest": {"top": {"features": [], "halflife": None}, "model": {"a": "p", "b": "r"}},
    "marginal": {},
    "deco": {"top": {"targets": []}},
    "rcov": {"top": {"targets": [], "halflife": None, "group": "g", "group_close": "session", "session": "d"},
             "model": {"block_rows": 100}},
    "hmm": {"top": {"targets": []}, "model": {"k": 2, "precision_prior": 1.0, "warm_rows": 50}},
    "corrchange": {"top": {"targets": [], "halflife": None}, "model": {"span_rows": 50}},
    "bocpd": {"top": {"targets": [], "halflife": None}},
}
# The specs a seqtest compares, in its bank before it.
SEQTEST_RIVALS = [{**r, "features": FEATURES} for r in RIVALS if r["name"] in ("p", "r")]

# Model options at ordinary settings, each drawn now and then. The step of
# sgd's "inv_scaling" shrinks with every row it has seen, so it is left to
# the save search: its coefficients come back ever more slowly by design.
ORDINARY = {
    "ew_ridge": {"ridge": [1e-4, 0.01, 0.1]},
    "lasso": {"lasso_path": [[0.1, 0.0], [0.5, 0.05, 0.005]], "l1_ratio": [0.5]},
    "kalman": {"coef_halflife": [50, 200], "p0": [0.1, 10.0]},
    "huber": {"huber_delta": [1.0, 3.0], "ridge": [0.01]},
    "quantile": {"quantile": [0.1, 0.5, 0.9], "ridge": [0.01]},
    "ftrl": {"alpha": [0.05, 0.5], "l1": [0.01], "l2": [0.1]},
    "ew_cov": {"stats": [["mean", "var", "cov", "corr", "partial_corr", "mahal"]], "precision_prior": [0.01],
               "pca": [1]},
    "sgd": {"loss": ["huber", "quantile", "epsilon_insensitive"], "quantile": [0.5], "learning_rate": [0.02],
            "schedule": ["adagrad"], "l2": [0.001]},
    "pa": {"mode": ["pa", "pa2"], "c": [0.1, 10.0], "eps": [0.0, 0.5]},
    "holt": {"level_halflife": [5, 20], "trend_halflife": [40]},
    "rls": {"ridge": [0.01, 100.0]},
    "kmeans": {"seed_rule": ["kmeanspp", "farthest"], "split_merge_every": [50]},
    "micro": {"prune_every": [50]},
    "ew_class": {"covariance": ["shared", "diagonal"], "precision_prior": [0.1]},
    "marginal": {"lags": [[1, 2]]},
    "deco": {},
    "rcov": {"jitter": [1, 4]},
    "hmm": {"precision_prior": [0.1], "seed_rule": ["kmeanspp", "first"], "transition_prior": [5.0]},
    "corrchange": {"alpha": [0.01], "norm": ["linf"]},
    "bocpd": {"hazard": [100, 1000], "prior_kappa": [0.1], "robust_beta": [0.2]},
}
HALFLIVES = [5, 10, 20]
# An hmm needs both regimes of its data within its memory to keep two states.
# micro keeps its three blobs apart only with a memory of many rows per
# micro-cluster.
KIND_HALFLIVES = {"hmm": [10, 20, 50], "micro": [200]}
WINDOWS = [20, 50, 300]
# A window under a finite halflife: one shorter than the window, and longer.
WINDOW_HALFLIVES = [10, 50, 200]
# Top-level settings that trace the residuals of the kinds that predict.
TRACKERS = [{"emit_sigma": True}, {"emit_resid_z": True}, {"emit_metrics": True}, {"conformal": 0.9},
            {"resid_quantiles": [0.1, 0.9]}, {"emit_autocorr": True}, {"emit_drift": True},
            {"emit_averaged": True}, {"emit_selected": True}, {"coef_every": 1}]

# ---- the stretches ----

# Each stretch: what the spec must read for it to mean anything, and the
# lengths it is drawn with, in rows. The ones a model may sit in for long (a
# stuck sensor, a closed market) last thousands of rows.
LONG = [2000, 6000, 12000]
STRETCHES = {
    "constant_row": {"rows": LONG},  # every column the spec reads holds one value
    "constant_feature": {"rows": LONG},  # one column holds one value, the rest go on
    "collinear": {"rows": LONG, "needs": "features"},  # x2 = x1, x3 = 2 x1
    "tiny": {"rows": LONG},  # every column read, times 1e-300
    "scaled": {"rows": [300, 1000, 2000]},  # every column read, times 1e3 or 1e30 (other units)
    "burst": {"rows": [1, 50]},  # a short burst at up to 1e100, in some columns
    "level_shift": {"rows": [300, 2000, 6000]},  # every column read moved by 10 or 1000 of its scales
    "unusable": {"rows": LONG},  # nulls or NaN in the features or the targets
    "zero_weights": {"rows": LONG, "needs": "weight"},  # a weight of 0
    "clock_gap": {"rows": [0], "needs": "clock"},  # one long step of the clock
}
BURSTS = [1e3, 1e8, 1e30, 1e100]
SCALES = [1e3, 1e30]
SHIFTS = [10.0, 1000.0]
GAPS = [1e3, 1e6, 1e12]

# ---- the check ----

# The rows the bank is given to forget a stretch, in its longest memory (a
# halflife in rows): enough for what the stretch left in its moments, decayed,
# to fall below 2^-60 of what ordinary rows hold there. A burst or a shift of
# size M leaves M² in a second moment, so it takes 2·log2(M) halflives more
# (see MOMENT_ORDER).
FORGET_HALFLIVES = 60
# bocpd sees a lasting change within a few rows; then its new run's means
# settle: over 1500 rows their error is 1/sqrt(1500) = 0.026 of the data's
# scale, a quarter of TOLERANCE.
BOCPD_ROWS = 1500
# ftrl and sgd sum squared gradients, a row's values times its error: a row
# of size M leaves M⁴ there (the order of the moment they hold; 2 for the
# rest).
MOMENT_ORDER = {"ftrl": 4, "sgd": 4}
# The most rows a bank is given to forget its stretch: a larger stretch is
# made smaller (see Case.plan).
ALLOWANCE_MOST = 200_000
# The clusters merge and revive at passes every `split_merge_every` (kmeans)
# or `prune_every` (micro) rows: they are given this many passes.
CLUSTER_PASSES = 100
# With `standardize`, the clusters measure distances in units of the
# features' short-run variances floored at `scale_floor` (0.1) times their
# long-run ones, which forget eight times more slowly and start afresh only
# where they stand 10,000 times above the short run. A stretch that left
# them below that (a level shift of 1000 on features of spread 3) floors
# the distance weights until they have come down to ten times the short
# run: eight halflives per halving, 8·log2(10,000 / 10) = 80 halflives
# beyond the short run's memory of it. (Seen: a shift of 1000 over 2,000
# rows, halflife 200, left micro one macro-cluster for 17,000 rows after.)
LONG_RUN_HALFLIVES = 80
# micro at `eps` 0.7 without `standardize` has a micro-cluster as wide as a
# blob of the search's rows (0.7 a feature), and while a blob is covered by
# one micro-cluster the adaptive link radius joins the blobs: the blobs
# part only once an outlier at a blob's edge gathers `beta_mu` of weight
# before it is pruned. From a fresh start that takes 4,800 rows at the
# median at halflife 200, 9,900 at the 90th percentile, 14,900 at the 99th
# and 17,900 at most (500 draws). A stretch that empties the micro-clusters
# (a constant row, a 1e-300 scale, collinear features) leaves the model
# where it started, and the rows after it take as long again (200 draws:
# median 4,450, 90th percentile 9,900, at most 21,400, against 4,650, 11,200
# and 21,400 from a fresh start): they are given this many halflives,
# nearly twice the longest seen.
SETTLE_HALFLIVES = {("micro", "raw"): 200}
# A conformal interval moves by steps of its rate: it is given at least as
# many rows as it needs to come back from a spike of 1e6.
CONFORMAL_ROWS = 1000
# A windowed output forgets a row two windows after it.
WINDOWS_AFTER = 2
# The rows compared: this many halflives of the memory (at most TAIL_MOST),
# at least TAIL_ROWS and four windows.
TAIL_HALFLIVES = 20
# An hmm on the search's rows keeps to one state now and then for some 25
# halflives, its twin as well (seen at halflife 10: 250 rows, twice in 4,000),
# and the two need not do so at the same time: its states in use are
# compared over a tail that such a spell cannot fill.
KIND_TAIL_HALFLIVES = {"hmm": 100}
TAIL_ROWS = 400
TAIL_MOST = 4000
# The ordinary rows before the stretch: 40 halflives, at most WARM_MOST (ten
# of the longest halflife drawn), at least 500 and twice the warm-up a model
# buffers.
WARM_MOST = 10000
# How close an output must come to its twin's: the mean absolute difference
# over the compared rows, as a share of the output's scale, which is the
# larger of its spread and its size in the twin and of 1, the scale of the
# ordinary data.
TOLERANCE = 0.1
DATA_SCALE = 1.0
# Labels in use (states, clusters, classes) take at least this share of the
# rows their twin's take, label for label by their shares: a state that
# wins a row now and then is not a state in use.
LABEL_SHARE = 0.25
# A conformal interval adapts its width by steps, at its own rate: it comes
# back when its width is within this factor of its twin's.
WIDTH_FACTOR = 1.5
# The mean log density of an hmm's rows depends on which resting place its
# online EM reached (see RULES): on ordinary rows alike, two paths differ by
# up to a fifth of it.
HMM_LOGLIK = 0.3

# Fields left out of the check, by kind (None: every kind), form (None: every
# form) and a pattern of the field's name (less any `@h<halflife>` suffix),
# each for the reason beside it, which makes it keep the stretch for good.
LEFT_OUT = [
    # seqtest's e-processes never forget by definition: the wealth is the
    # product of every bet since the start, and the counts count every row.
    ("seqtest", None, r"log_e_.*|n_pos_.*|n_neg_.*|wins_.*"),
    # P² quantiles hold five markers that move by at most one step a row
    # and are never decayed: after a burst they climb down one rank a row.
    (None, None, r"absresid_q.*"),
    # With no halflife a model's held weight counts every row it learned, so
    # the rows of the stretch (or those it did not learn) stay counted; so
    # do the rows since corrchange last flagged.
    ("bocpd", None, r"n_eff"),
    ("corrchange", None, r"n_eff|since_flag"),
    ("seqtest", None, r"n_eff"),
    # A run length counts the rows since the last change the model saw:
    # after a stretch the run starts where the stretch ended, in its twin
    # where the data began.
    ("bocpd", None, r"run_mode|run_mean"),
    # ew_class's class means read the class accumulators without the
    # window's subtraction: under a window they hold all the history.
    ("ew_class", "window_inf", r"coef"),
    ("ew_class", "window", r"coef"),
    # Under a window with no decay, what the window does not cover keeps
    # every row: the residual trackers and the selection of a slot decay by
    # the halflife alone.
    (None, "window_inf", r"(sigma|resid_z|lo|hi|coverage|ic|r2|hit_rate|autocorr|drift)_.*|.*__averaged"
     r"|.*__selected|selected_.*|lam_selected_.*"),
    # withheld_reason is read through the outputs it nulls.
    (None, None, r"withheld_reason"),
    # micro's coef lists its potential micro-clusters, as many as there are
    # and in no fixed order; n_micro and n_clusters count them.
    ("micro", None, r"coef"),
]
# How a field is compared, by kind, form and a pattern of its name (the
# first that matches; `rows` for the rest):
# - rows: row by row, within TOLERANCE of its scale;
# - none: not compared;
# - mean: its mean over the compared rows, within TOLERANCE of its scale, for
#   what depends on draws or labels the bank and its twin need not share
#   (loglik: within HMM_LOGLIK; count: a count that need not move);
# - moves: only finite where the twin's is, and moving where the twin's moves
#   (by more than TOLERANCE of its scale: every rule checks that much);
# - labels: as many distinct labels as the twin's (clusters and states in use);
# - abs: row by row, by size (a principal axis has no sign of its own);
# - centres: row by row, the centres sorted by their first coordinate (the
#   clusters' and states' numbers are arbitrary);
# - width: the conformal interval, by its mean width (within WIDTH_FACTOR)
#   and its centre row by row.
RULES = [
    ("kmeans", None, r"cluster", "labels"),
    ("kmeans", None, r"dist2?", "mean"),
    ("kmeans", None, r"coef", "centres"),
    ("micro", None, r"cluster|micro", "moves"),
    # Whether a row starts a micro-cluster of its own: now and then, where
    # the blobs' edges happen to be.
    ("micro", None, r"outlier", "count"),
    ("micro", None, r"dist", "mean"),
    # How many macro-clusters the blobs make: now and then one more for a
    # while, in the bank as in its twin.
    ("micro", None, r"n_clusters", "count"),
    # How many micro-clusters cover the blobs depends on the path.
    ("micro", None, r"n_micro", "none"),
    ("hmm", None, r"state", "labels"),
    ("hmm", None, r"p1?_\d+", "moves"),
    ("hmm", None, r"loglik", "loglik"),
    # An online EM has more than one resting place, and which one it reaches
    # depends on its path: its states' means may differ from the twin's, and
    # a state may rest unused in either, on ordinary rows alike. Its fit is
    # compared by the mean log density of the rows, within HMM_LOGLIK.
    ("hmm", None, r"coef", "none"),
    ("ew_class", None, r"class", "labels"),
    ("ew_cov", None, r"pc\d+_(x\d|score)", "abs"),
    # A critical value drawn by permutations: the draws a stretch used up
    # are not the twin's, and the flags are decided against it.
    ("corrchange", "window", r"crit", "moves"),
    ("corrchange", "window", r"flag", "none"),
    # Whether the test flags a row: now and then, on ordinary rows too.
    ("corrchange", None, r"flag", "count"),
    ("bocpd", None, r"p_change", "mean"),
    (None, None, r"selected_.*", "moves"),
    (None, None, r"lo_.*|hi_.*", "width"),
]

# The outputs a window covers, by kind: two windows after a row they hold
# nothing of it, whatever the halflife. The residual trackers (sigma, the
# interval, the metrics), the slot selection and ew_class's class means
# decay by the halflife alone.
WINDOWED = {
    "ew_ridge": r"(pred|resid)_(?!z_)[^@]*(?<!__averaged)(?<!__selected)|coef|support_coef|n_eff|settled_frac",
    "lasso": r"(pred|resid)_(?!z_)[^@]*(?<!__averaged)(?<!__selected)|coef|n_eff|settled_frac",
    "ew_cov": r"(?!mahal_q).*",
    "ew_class": r"class|p_.*|n_eff|settled_frac",
    "marginal": r"n_eff",
}


class Case:
    """One bank and what it is fed: drawn from (kind, seed)."""

    def __init__(self, kind, seed, null=False):
        self.kind, self.seed, self.null = kind, seed, null
        rng = random.Random(f"recovery/{kind}/{seed}")
        (self.form, top, model), self.stretch = cases_of(kind)[seed % len(cases_of(kind))]
        self.rng = rng
        self.spec = draw_spec(kind, rng, self.form, top, model, STRETCHES[self.stretch].get("needs"))
        self.specs = (SEQTEST_RIVALS if kind == "seqtest" else []) + [self.spec]
        self.text = json.dumps(self.specs)
        self.draw_stretch(rng)
        self.plan()

    def draw_stretch(self, rng):
        s = self.stretch
        self.stretch_rows = rng.choice(STRETCHES[s]["rows"])
        self.size = {"burst": rng.choice(BURSTS), "level_shift": rng.choice(SHIFTS), "scaled": rng.choice(SCALES),
                     "clock_gap": rng.choice(GAPS)}.get(s)
        if s == "burst" and self.form.startswith("window"):
            self.stretch_rows, self.size = 1, rng.choice([1e8, 1e12, 1e30, 1e100])
        self.where = rng.choice(["all", "targets", "features"]) if s in ("burst", "unusable") else "all"
        # A shift that the ordinary rows end: the model knew the ordinary
        # level before it, or (lasting) it knew only the shifted level.
        if s == "level_shift":
            self.where = rng.choice(["back", "lasting"])
        self.blank = rng.choice(["null", "nan"])
        self.constant = rng.choice([0.0, 1.0, 5.0, -3.0])

    def memory(self):
        """The longest memory of the bank's models, in rows (None where no
        model decays, inf where one never forgets), and its window."""
        spans = []
        for spec in self.specs:
            model = spec["model"]
            for value in [spec.get("halflife"), model.get("coef_halflife"), model.get("level_halflife"),
                          model.get("trend_halflife"), model.get("select_halflife")]:
                for v in value if isinstance(value, list) else [value]:
                    if isinstance(v, (int, float)):
                        spans.append(float(v))
                    elif v == "inf":
                        spans.append(math.inf)
            if model["type"] == "holt" and model.get("trend_halflife") is None:
                spans.append(4 * max(spans))
        return (max(spans) if spans else None), self.spec["model"].get("window")

    def plan(self):
        """Where the stretch starts, and the rows after it: first those given
        to forget it, then those compared. A stretch that would need more
        than ALLOWANCE_MOST rows is made smaller (its size, then its rows)
        where it can be."""
        halflife, window = self.memory()
        # Under no decay only the window forgets.
        memory = halflife if halflife not in (None, math.inf) else 0.0
        sizes = {"burst": BURSTS, "level_shift": SHIFTS, "scaled": SCALES}.get(self.stretch, [])
        lengths = STRETCHES[self.stretch]["rows"]
        self.allowance = self.allowance_for(memory, window)
        while self.allowance > ALLOWANCE_MOST:
            if self.size in sizes and sizes.index(self.size) > 0:
                self.size = sizes[sizes.index(self.size) - 1]
            elif self.stretch_rows in lengths and lengths.index(self.stretch_rows) > 0:
                self.stretch_rows = lengths[lengths.index(self.stretch_rows) - 1]
            else:
                break
            self.allowance = self.allowance_for(memory, window)
        tail = KIND_TAIL_HALFLIVES.get(self.kind, TAIL_HALFLIVES)
        self.tail = int(max(TAIL_ROWS, min(tail * memory, TAIL_MOST), 4 * (window or 0)))
        self.warm = int(max(500, min(40 * memory, WARM_MOST), self.spec["model"].get("warm_rows", 0) * 2))
        self.rows = self.warm + self.stretch_rows + self.allowance + self.tail
        # The windowed outputs are compared from two windows after the
        # stretch, whatever the halflife.
        self.early = self.early_tail = None
        if window:
            self.early_tail = int(max(TAIL_ROWS, 4 * window))
            if WINDOWS_AFTER * window + 2 + self.early_tail < self.allowance:
                self.early = self.warm + self.stretch_rows + WINDOWS_AFTER * window + 2

    def allowance_for(self, memory, window):
        """The rows the bank is given to forget the stretch."""
        kind = self.kind
        forget = FORGET_HALFLIVES
        if self.size is not None and self.stretch in ("burst", "level_shift", "scaled"):
            forget += MOMENT_ORDER.get(kind, 2) * math.log2(self.size)
        if self.size is not None and self.stretch in ("burst", "level_shift", "scaled") and (
                kind in ("kmeans", "micro") and self.spec["model"].get("standardize", True)):
            forget += LONG_RUN_HALFLIVES
        allowance = max(forget, SETTLE_HALFLIVES.get((kind, self.form), 0)) * memory
        # What forgets other than by a halflife: a window; a run-length
        # posterior, which sees a lasting change within a few rows, then
        # needs the rows of its new run to settle its estimates;
        # the spans of a correlation test; clusters merged and revived at
        # their passes; a conformal interval's steps; sessions that close.
        if window:
            allowance = max(allowance, WINDOWS_AFTER * window + 2)
        if kind == "bocpd":
            allowance = max(allowance, BOCPD_ROWS)
        if kind == "corrchange":
            allowance = max(allowance, 6 * self.spec["model"]["span_rows"])
        if kind in ("kmeans", "micro"):
            every = self.spec["model"].get("split_merge_every" if kind == "kmeans" else "prune_every", 100)
            allowance = max(allowance, CLUSTER_PASSES * every)
        if "conformal" in self.spec:
            allowance = max(allowance, CONFORMAL_ROWS)
        if kind == "rcov":
            allowance = max(allowance, 300)
        # The learners that take one bounded step a row come back from a
        # displacement of their coefficients at the pace their step sets.
        # pa moves them by at most `c` a row (times a row's size, some 3);
        # sgd by its rate times a gradient clipped at 1000, which its losses
        # other than "squared" bound by 1 on rows of ordinary size, so that
        # they come back 1000 times slower than they went. A burst, a shift
        # or a change of scale displaces them by its size at most, and by no
        # more than their steps move them over its rows. Under "adagrad" a
        # step is the rate times a gradient over the root of its decayed sum
        # of squares: the rate at most, and the rate over the root of the
        # rows the halflife holds (1.44 halflives) once the gradients are
        # alike, whatever their size.
        for spec in self.specs:
            model = spec["model"]
            if model["type"] not in ("pa", "sgd"):
                continue
            rate = model.get("c", 1.0) if model["type"] == "pa" else model.get("learning_rate", 0.01)
            step = 3 * rate if model["type"] == "pa" else 1000 * rate
            back = rate if model["type"] == "pa" or model.get("loss", "squared") != "squared" else step
            if model.get("schedule") == "adagrad":
                step, back = rate, rate / math.sqrt(1.44 * max(memory, 1.0))
            displaced = 10.0
            if self.stretch in ("burst", "level_shift", "scaled"):
                displaced = min(self.size, step * self.stretch_rows)
            allowance = max(allowance, forget * memory + 30 / rate + 3 * displaced / back)
        return int(math.ceil(allowance))

    def describe(self):
        size = f" of {self.size:g}" if self.size is not None else ""
        where = {"all": " in every column read", "targets": " in the targets", "features": " in the features",
                 "back": "", "lasting": " from the first row"}[self.where] if self.stretch in (
            "burst", "unusable", "level_shift") else ""
        early = (f"over rows {self.early} to {self.early + self.early_tail} (two windows after) and "
                 if self.early is not None else "")
        return (f"form {self.form}, stretch {self.stretch}{size}{where} over {self.stretch_rows} rows after "
                f"{self.warm}, compared {early}over rows {self.warm + self.stretch_rows + self.allowance} to "
                f"{self.rows}")


def cases_of(kind):
    """Every (form, stretch) of a kind: seed n draws the n-th (modulo their
    number), so that seeds 0 to their number less 1 try each once."""
    return [(form, stretch) for form in FORMS[kind] for stretch in stretches_of(kind)]


def stretches_of(kind):
    """The stretches that mean something to a kind."""
    out = []
    for name, what in STRETCHES.items():
        needs = what.get("needs")
        if needs == "features" and BASE.get(kind, {}).get("top", {}).get("features") == []:
            continue
        if needs == "weight" and kind == "seqtest":
            continue
        if needs == "clock" and kind in ("rcov",):
            continue
        out.append(name)
    return out


def accepted(specs):
    text = json.dumps(specs)
    return refusal(vantrel.validate_spec, json.dumps(specs[-1])) is None and refusal(ModelBank, text) is None


def draw_spec(kind, rng, form, top, model, needs):
    """A valid spec of the kind in the form, at ordinary settings."""
    base = BASE.get(kind, {})
    halflives = WINDOW_HALFLIVES if form == "window" else KIND_HALFLIVES.get(kind, HALFLIVES)
    spec = {"name": "s", "targets": ["y"], "features": list(FEATURES), "halflife": rng.choice(halflives),
            **base.get("top", {}), **top}
    spec = {k: v for k, v in spec.items() if v is not None}
    spec["model"] = {"type": kind, **base.get("model", {}), **model}
    rivals = SEQTEST_RIVALS if kind == "seqtest" else []

    def tried(change):
        nonlocal spec
        t = {**spec, "model": dict(spec["model"])}
        for key, value in change.items():
            place = t["model"] if key.startswith("model.") else t
            place[key.removeprefix("model.")] = value
        if accepted(rivals + [t]):
            spec = t
            return True
        return False

    if form.startswith("window"):
        # Solved on every row: a cadence counts the rows learned, so after a
        # stretch the bank would solve on other rows than its twin.
        window = rng.choice(WINDOWS)
        if not tried({"model.window": window, "model.solve_every": 0}):
            tried({"model.window": window})
    if isinstance(spec.get("halflife"), int) and rng.random() < 0.2:
        tried({"halflife": [spec["halflife"], 2 * spec["halflife"]]})
    for option, values in ORDINARY.get(kind, {}).items():
        if rng.random() < 0.3:
            tried({f"model.{option}": rng.choice(values)})
    if form != "window_inf":
        for tracker in TRACKERS:
            if rng.random() < 0.4:
                tried(tracker)
    if needs == "weight" or (rng.random() < 0.3 and kind != "rcov"):
        tried({"weight": "w"})
    if needs == "clock" or rng.random() < 0.2:
        tried({"clock": "t", "max_dclock": rng.choice([1e15, 1e15, 100])})
    assert accepted(rivals + [spec]), spec
    return spec


# ---- the rows ----

# Three blobs for the kinds that cluster, well apart in every feature; two
# regimes that last for the hidden Markov model.
CENTRES = np.array([[-4.0, -4.0, 0.0], [4.0, 0.0, -4.0], [0.0, 4.0, 4.0]])
REGIMES = np.array([[-2.0, 1.0, 0.0], [2.0, -1.0, 1.0]])
REGIME_ROWS = 10


def ordinary(g, n, kind, weighted):
    """n ordinary rows: features of unit scale (three blobs for the kinds that
    cluster, two regimes for hmm), a target linear in them with noise, a 0/1
    target, a label, weights and a hazard."""
    x = g.normal(size=(n, 3))
    if kind in ("kmeans", "micro"):
        x = CENTRES[g.integers(0, 3, size=n)] + 0.7 * x
    if kind == "hmm":
        switches = g.random(size=n) < 1.0 / REGIME_ROWS
        x = REGIMES[np.cumsum(switches) % 2] + 0.7 * x
    y = 0.3 + x[:, 0] - 0.5 * x[:, 1] + 0.25 * x[:, 2] + 0.5 * g.normal(size=n)
    return {
        "x1": x[:, 0], "x2": x[:, 1], "x3": x[:, 2], "y": y,
        "yb": (y + g.normal(size=n) > 0.3).astype(float),
        "lab": np.where(x[:, 0] + 0.5 * g.normal(size=n) > 0, "a", "b"),
        "w": g.uniform(0.5, 2.0, size=n) if weighted else np.ones(n),
        "hz": g.uniform(100.0, 400.0, size=n),
    }


def numeric_read(spec):
    """The numeric columns a spec reads: its features and targets."""
    cols = list(spec.get("features", []))
    cols += [t for t in spec.get("targets", []) or (["y"] if spec["model"]["type"] == "holt" else [])
             if t in ("y", "yb")]
    return cols or ["y"]


def stretched(case, rows, g):
    """The stretch's rows, from the ordinary rows it replaces."""
    rows = {k: v.copy() for k, v in rows.items()}
    cols = numeric_read(case.spec)
    features = [c for c in cols if c in FEATURES]
    targets = [c for c in cols if c not in FEATURES]
    n = len(rows["y"])
    s = case.stretch
    if s == "constant_row":
        for c in cols:
            rows[c][:] = case.constant if c != "yb" else 1.0
    elif s == "constant_feature":
        c = case.rng.choice(features or cols)
        rows[c][:] = case.constant if c != "yb" else 1.0
    elif s == "collinear":
        rows["x2"] = rows["x1"].copy()
        rows["x3"] = 2.0 * rows["x1"]
        rows["y"] = 0.3 + rows["x1"] - 0.5 * rows["x2"] + 0.25 * rows["x3"] + 0.5 * g.normal(size=n)
    elif s in ("tiny", "scaled"):
        for c in cols:
            if c != "yb":
                rows[c] = rows[c] * (1e-300 if s == "tiny" else case.size)
    elif s == "burst":
        hit = {"all": cols, "targets": targets or cols, "features": features or cols}[case.where]
        for c in hit:
            if c == "yb":
                continue
            rows[c] = np.where(g.random(size=n) < 0.5, -1.0, 1.0) * case.size
    elif s == "level_shift":
        for c in cols:
            if c != "yb":
                rows[c] = rows[c] + case.size
    elif s == "unusable":
        hit = {"all": cols, "targets": targets or cols, "features": features or cols}[case.where]
        for c in hit:
            rows[c] = np.full(n, np.nan)
        if "lab" in case.spec.get("targets", []):
            rows["lab"] = np.array([None] * n, dtype=object)
    elif s == "zero_weights":
        rows["w"] = np.zeros(n)
    return rows


def frames(case):
    """The bank's rows and its twin's, as one frame each. A null case feeds
    the bank ordinary rows of other draws in place of its stretch: it must
    find nothing."""
    g = np.random.default_rng(random.Random(f"rows/{case.kind}/{case.seed}").getrandbits(63))
    # rcov sums its returns: a weight is 0 or 1 there.
    weighted = case.rng.random() < 0.5 and case.kind != "rcov"
    parts = [ordinary(g, n, case.kind, weighted) for n in (case.warm, case.stretch_rows)]
    after = ordinary(g, case.allowance + case.tail, case.kind, weighted)
    if case.null:
        mine = ordinary(np.random.default_rng(case.seed + 1), case.stretch_rows, case.kind, weighted)
    else:
        mine = stretched(case, parts[1], np.random.default_rng(case.seed))
    before = parts[0]
    if case.stretch == "level_shift" and case.where == "lasting" and not case.null:
        before = stretched(case, parts[0], None)
    out = []
    for first, middle in ((before, mine), (parts[0], parts[1])):
        cols = {k: np.concatenate([first[k], middle[k], after[k]]) for k in parts[0]}
        n = len(cols["y"])
        t = np.arange(n, dtype=float)
        stretch = middle is mine and not case.null
        if stretch and case.stretch == "clock_gap":
            t[case.warm:] += case.size
        frame = {k: v for k, v in cols.items() if k != "lab"}
        frame["lab"] = pl.Series("lab", cols["lab"].tolist(), dtype=pl.String)
        frame["t"] = t
        # Sessions of 100 rows (rcov closes a block at each).
        frame["d"] = np.arange(n) // 100
        frame["g"] = ["a"] * n
        df = pl.DataFrame(frame)
        if stretch and case.blank == "null" and case.stretch == "unusable":
            lo, hi = case.warm, case.warm + case.stretch_rows
            df = df.with_columns([pl.when((pl.int_range(pl.len()) >= lo) & (pl.int_range(pl.len()) < hi))
                                  .then(None).otherwise(pl.col(c)).alias(c)
                                  for c in numeric_read(case.spec)])
        out.append(df)
    return out


def chunk_cuts(case):
    rng = random.Random(f"chunks/{case.kind}/{case.seed}")
    cuts, at = [], 0
    while at < case.rows:
        at += rng.choice([1, 97, 1000, 4000, 4000])
        cuts.append(min(at, case.rows))
    return cuts


def feed(case, frame):
    """The bank's outputs over the frame (one frame of fields per spec), fed
    chunk by chunk, and what its queries give at the end."""
    bank = ModelBank(case.text)
    outs, start = [[] for _ in case.specs], 0
    for cut in chunk_cuts(case):
        for i, s in enumerate(bank.fit_predict(frame.slice(start, cut - start))):
            outs[i].append(s)
        start = cut
    series = [pl.concat(o).struct.unnest() for o in outs]
    ends = {}
    if case.kind == "marginal":
        ends["marginal"] = bank.marginal(len(case.specs) - 1)
    if case.kind == "rcov":
        ends["closed"] = bank.closed_groups(len(case.specs) - 1)
    return series, ends


# ---- the comparison ----


def base_name(name):
    """A field's name less its halflife suffix and list index."""
    return re.sub(r"(@h[^\[]*)?(\[\d+\])?$", "", name)


def left_out(case, name):
    return any(kind in (None, case.kind) and form in (None, case.form) and re.fullmatch(pattern, base_name(name))
               for kind, form, pattern in LEFT_OUT)


def rule(case, kind, name):
    for k, form, pattern, how in RULES:
        if k in (None, kind) and form in (None, case.form) and re.fullmatch(pattern, base_name(name)):
            return how
    return "rows"


def numbers(frame, name):
    """A field as floats, NaN where null; a list as a matrix, a row per row."""
    s = frame[name]
    if isinstance(s.dtype, pl.List):
        width = s.list.len().max() or 0
        return np.column_stack([s.list.get(i, null_on_oob=True).cast(pl.Float64).to_numpy().astype(float)
                                for i in range(width)]) if width else np.full((len(s), 0), np.nan)
    if s.dtype == pl.String or isinstance(s.dtype, (pl.Categorical, pl.Enum)):
        codes = {v: float(i) for i, v in enumerate(sorted(set(x for x in s.to_list() if x is not None)))}
        return np.array([codes[x] if x is not None else np.nan for x in s.to_list()])
    return s.cast(pl.Float64).to_numpy().astype(float)


def scale_of(b):
    return max(float(np.std(b)), float(abs(np.mean(b))), DATA_SCALE)


def compare_values(name, how, a, b):
    """What is wrong with the bank's values `a` of a field against its twin's
    `b` over the compared rows; None when nothing is."""
    fa, fb = np.isfinite(a), np.isfinite(b)
    lost = fb & ~fa
    if lost.any():
        first = int(np.argmax(lost))
        return f"{name} is {a[first]} where its twin gives {b[first]} ({int(lost.sum())} of {int(fb.sum())} rows)"
    if not fb.any():
        return None
    ta, tb = a[fb], b[fb]
    if how != "count" and np.ptp(tb) > TOLERANCE * scale_of(tb) and np.ptp(ta) == 0:
        return f"{name} stays at {ta[0]} where its twin moves ({tb.min():.6g} to {tb.max():.6g})"
    if how in ("moves", "none"):
        return None
    if how == "labels":
        if len(set(ta)) < len(set(tb)):
            return f"{name} takes {len(set(ta))} values where its twin takes {len(set(tb))}"
        # Labels are arbitrary: the shares of the rows each takes are
        # compared, the most used with the most used and so on.
        sa, sb = (sorted(np.unique(t, return_counts=True)[1] / len(t), reverse=True) for t in (ta, tb))
        for i, share in enumerate(sb):
            if sa[i] < LABEL_SHARE * share:
                return (f"{name}'s labels take {np.round(sa, 3).tolist()} of the rows where its twin's take "
                        f"{np.round(sb, 3).tolist()}")
        return None
    if how == "abs":
        ta, tb = np.abs(ta), np.abs(tb)
    scale = scale_of(tb)
    if how in ("mean", "count", "loglik"):
        off = abs(float(np.mean(ta)) - float(np.mean(tb)))
        if not off <= (HMM_LOGLIK if how == "loglik" else TOLERANCE) * scale:
            return (f"{name} averages {np.mean(ta):.6g} where its twin averages {np.mean(tb):.6g} "
                    f"({off / scale:.3g} of its scale {scale:.3g})")
        return None
    off = float(np.mean(np.abs(ta - tb)))
    if not off <= TOLERANCE * scale:
        worst = int(np.argmax(np.abs(ta - tb)))
        return (f"{name} is off its twin's by {off / scale:.3g} of its scale {scale:.3g} on average "
                f"(e.g. {ta[worst]:.6g} against {tb[worst]:.6g})")
    return None


def sorted_centres(m, width):
    """Each row's centres (`width` values each) sorted by their first value."""
    out = m.copy()
    for i, row in enumerate(m):
        if np.isfinite(row).all():
            c = row.reshape(-1, width)
            out[i] = c[np.argsort(c[:, 0], kind="stable")].ravel()
    return out


def compare_interval(name, lo_a, hi_a, lo_b, hi_b):
    """A conformal interval: its centre row by row, its mean width within
    WIDTH_FACTOR of its twin's."""
    what = compare_values(f"the centre of {name}", "rows", (lo_a + hi_a) / 2, (lo_b + hi_b) / 2)
    if what:
        return what
    both = np.isfinite(hi_a - lo_a) & np.isfinite(hi_b - lo_b)
    if both.any():
        wa, wb = float(np.mean((hi_a - lo_a)[both])), float(np.mean((hi_b - lo_b)[both]))
        if not (wb / WIDTH_FACTOR <= wa <= wb * WIDTH_FACTOR):
            return f"the interval {name} is {wa:.6g} wide on average where its twin's is {wb:.6g}"
    return None


def compare_rows(case, got, twin, lo, hi, keep):
    """The findings of the bank's row outputs against its twin's over rows
    lo to hi, of the fields `keep(kind, name)` holds."""
    found = []
    for spec, a, b in zip(case.specs, got, twin):
        kind = spec["model"]["type"]
        a, b = a.slice(lo, hi - lo), b.slice(lo, hi - lo)
        for name in b.columns:
            how = rule(case, kind, name)
            if (left_out(case, name) or not keep(kind, name) or how == "none"
                    or (how == "width" and name.startswith("hi_"))):
                continue
            va, vb = numbers(a, name), numbers(b, name)
            if how == "width":
                high = "hi_" + name[3:]
                what = compare_interval(name[3:], va, numbers(a, high), vb, numbers(b, high))
                found += [f"spec {spec['name']}: {what}"] if what else []
                continue
            single = vb.ndim == 1
            if single:
                va, vb = va[:, None], vb[:, None]
            elif how == "centres":
                width = len(spec["features"])
                va, vb, how = sorted_centres(va, width), sorted_centres(vb, width), "rows"
            for i in range(vb.shape[1]):
                column = va[:, i] if i < va.shape[1] else np.full(len(vb), np.nan)
                what = compare_values(name if single else f"{name}[{i}]", how, column, vb[:, i])
                if what:
                    found.append(f"spec {spec['name']}: {what}")
    return found


def windowed(kind, name):
    return re.fullmatch(WINDOWED.get(kind, "$^"), base_name(name)) is not None


def compare(case, got, twin):
    """The findings of the bank's outputs against its twin's: the windowed
    outputs two windows after the stretch, then every output once the
    allowance has passed."""
    found = []
    if case.early is not None:
        found += [f"two windows after: {f}" for f in
                  compare_rows(case, got[0], twin[0], case.early, case.early + case.early_tail, windowed)]
    found += compare_rows(case, got[0], twin[0], case.rows - case.tail, case.rows, lambda kind, name: True)
    if "marginal" in twin[1]:
        found += compare_table("marginal", got[1]["marginal"], twin[1]["marginal"], None)
    if "closed" in twin[1]:
        first_session = (case.rows - case.tail) // 100 + 1
        found += compare_table("closed", got[1]["closed"], twin[1]["closed"],
                               lambda f: f.filter(pl.col("session").cast(pl.Int64) >= first_session))
    return found


def compare_table(what, a, b, keep):
    """A query's table at the end, value by value, each within the tolerance
    of its own size (at least the data's scale)."""
    if keep:
        a, b = keep(a), keep(b)
    if a.height != b.height:
        return [f"{what}: {a.height} rows where its twin has {b.height}"]
    found = []
    for name in b.columns:
        if not (b[name].dtype == pl.Float64 or isinstance(b[name].dtype, pl.List)):
            continue
        if re.fullmatch(r"n_kish|n_eff|t|t_serial|n_serial", name):
            continue  # counts of weight, and statistics that grow with it
        va, vb = numbers(a, name), numbers(b, name)
        va, vb = va.reshape(len(va), -1), vb.reshape(len(vb), -1)
        for (i, j), y in np.ndenumerate(vb):
            x = va[i, j] if j < va.shape[1] else math.nan
            if math.isfinite(y) and not (math.isfinite(x) and abs(x - y) <= TOLERANCE * max(abs(y), DATA_SCALE)):
                found.append(f"{what} row {i}: {name}[{j}] is {x:.6g} where its twin gives {y:.6g}")
                break
    return found


def run_case(case):
    bank_rows, twin_rows = frames(case)
    return compare(case, feed(case, bank_rows), feed(case, twin_rows))


def run_bank(kind, seed, null=False):
    """The findings of one bank, drawn from (kind, seed): what the bank gives
    that its twin does not, after the stretch has had time to be forgotten."""
    case = Case(kind, seed, null)
    try:
        found = run_case(case)
    except ValueError as e:
        found = [f"refused: {e}"]
    return [f"{case.describe()}: {f}" for f in found[:5]]


def describe(kind, seed):
    case = Case(kind, seed)
    return f"{case.describe()}\n{case.text}"


def main():
    args = search_runner.arguments(__doc__)
    kinds = args.kind or vantrel.model_kinds()
    search_runner.main("recovery_search", args, kinds, run_bank, per_child=1, bank_seconds=600)


if __name__ == "__main__":
    main()
