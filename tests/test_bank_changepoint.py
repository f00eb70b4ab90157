"""The change-point (bocpd) and hidden Markov (hmm) kinds through a bank:
their outputs per group against independent references built on scipy's
Student-t and Gaussian densities, any chunking giving the same outputs, the
model's own refusals when a spec is checked, and banks saved mid-stream that
go on as the bank that never stopped, their records read by Python's msgpack
and refused when damaged; an hmm learns ordinary rows again after stretches
that leave its states no density for them."""

import msgpack
import numpy as np
import polars as pl
import pytest
from scipy import stats

import vantrel
from bank_data import by_group, fields_of, fit_in_chunks, outputs_equal, prices, spec, specs_text, unpack


def regime_frame(rows=600, seed=3):
    """Prices whose returns jump in level every 60 rows of the frame."""
    df = prices(rows=rows, seed=seed)
    shift = np.where((np.arange(rows) // 60) % 2 == 1, 2.5, 0.0)
    return df.with_columns(pl.Series("x1", df["x1"].to_numpy() + shift),
                           pl.Series("x2", df["x2"].to_numpy() - 0.5 * shift))


def bocpd_reference(x, hazard, emission, kappa0=1.0, nu0=None):
    """Run-length posterior kept in probabilities, each hypothesis's posterior
    recomputed from the rows since its change point; scipy's densities."""
    n, d = x.shape
    nu0 = d + 2.0 if nu0 is None else nu0
    mu0, psi0 = np.zeros(d), np.eye(d)
    h = 1.0 / hazard
    probs, starts = np.array([1.0]), [0]
    rows = []
    for t in range(n):
        dens, means, lens = [], [], []
        for s in starts:
            run = x[s:t]
            m = len(run)
            mean = run.mean(axis=0) if m else np.zeros(d)
            scatter = (run - mean).T @ (run - mean) if m else np.zeros((d, d))
            kn, nun = kappa0 + m, nu0 + m
            mun = (kappa0 * mu0 + m * mean) / kn
            psin = psi0 + scatter + kappa0 * m / kn * np.outer(mean - mu0, mean - mu0)
            if emission == "gaussian":
                a = nun - d + 1
                logpdf = stats.multivariate_t(loc=mun, shape=psin * (kn + 1) / (kn * a), df=a).logpdf(x[t])
            else:
                scale = np.sqrt(np.diag(psin) * (kn + 1) / (nun * kn))
                logpdf = stats.t.logpdf(x[t], df=nun, loc=mun, scale=scale).sum()
            dens.append(np.exp(logpdf))
            means.append(mun)
            lens.append(t - s)
        dens = np.array(dens)
        change = (probs * dens * h).sum()
        grown = probs * dens * (1 - h)
        total = change + grown.sum()
        youngest = grown[np.argmin(lens)]
        rows.append({"p_change": (change + youngest) / total,
                     "run_mode": lens[int(np.argmax(probs))],
                     "run_mean": float(probs @ np.array(lens, dtype=float)),
                     "pred": probs @ np.array(means),
                     "logscore": np.log(probs @ dens)})
        probs = np.concatenate([[change], grown]) / total
        starts = [t + 1] + starts
    return rows


@pytest.mark.parametrize("emission", ["gaussian", "diag"])
def test_bocpd_follows_the_run_length_posterior(emission):
    frame = regime_frame(rows=360)
    features = ["x1", "x2"]
    bank = vantrel.ModelBank(specs_text(spec(
        "cp", {"type": "bocpd", "emission": emission, "hazard": 40, "prune_below": 0}, features=features,
        group="sym")))
    got = fields_of(bank.fit_predict(frame)[0])
    checked = 0
    for sym, rows in by_group(frame).items():
        x = np.column_stack([frame[c].to_numpy()[rows] for c in features])
        want = bocpd_reference(x, 40.0, emission)
        mine = got[rows]
        # The first row of a group is withheld: its warm-up is one row of weight.
        assert mine["p_change"][0] is None
        for i in range(1, len(rows)):
            assert mine["run_mode"][i] == want[i]["run_mode"], (sym, i)
            np.testing.assert_allclose(
                [mine["p_change"][i], mine["run_mean"][i], mine["pred_x1"][i], mine["pred_x2"][i], mine["logscore"][i]],
                [want[i]["p_change"], want[i]["run_mean"], *want[i]["pred"], want[i]["logscore"]],
                rtol=1e-8, atol=1e-12, err_msg=f"{sym} row {i}")
            checked += 1
        np.testing.assert_array_equal(mine["n_eff"].to_numpy(), np.arange(len(rows), dtype=float))
    assert checked > 300
    # A jump makes the change probability spike and the run length fall.
    assert got["p_change"].max() > 0.5


def robust_outputs(x, beta=None):
    model = {"type": "bocpd", "emission": "robust", **({} if beta is None else {"robust_beta": beta})}
    out = fields_of(vantrel.ModelBank(specs_text(spec("cp", model, features=["x"]))).fit_predict(pl.DataFrame({"x": x}))[0])
    return out["run_mode"].to_numpy(), out["pred_x"].to_numpy()


# A robust run that misses a shift that lasts pays a bounded cost on every
# row, so the run that fits the shift takes over: from the given row after
# it on, the most probable run is one born at or after it, and the
# predicted mean has reached the new level by the end.
@pytest.mark.parametrize("what, before, shift, beta, within", [
    ("10 sd at the default robust_beta", "normal", 10.0, None, 4),
    ("10 sd at robust_beta 0.2", "normal", 10.0, 0.2, 5),
    ("5 sd at robust_beta 0.5", "normal", 5.0, 0.5, 30),
    ("5 sd after rows of 0", "zeros", 5.0, None, 4),
])
def test_robust_bocpd_sees_a_shift_that_lasts(what, before, shift, beta, within):
    rng = np.random.default_rng(11)
    head = rng.normal(size=1000) if before == "normal" else np.zeros(2000)
    tail = rng.normal(size=80) + shift
    run_mode, pred = robust_outputs(np.r_[head, tail], beta)
    since = np.arange(len(tail))
    assert np.all(run_mode[len(head) + within:] <= since[within:]), what
    np.testing.assert_allclose(pred[-20:], shift, atol=0.5, err_msg=what)


# One outlier is no change: no run born at or after it becomes the most
# probable, and a moderate one leaves the predicted mean near 0.
@pytest.mark.parametrize("spike", [10.0, 100.0, 1e6])
def test_robust_bocpd_reads_one_outlier_as_no_change(spike):
    x = np.random.default_rng(4).normal(size=1100)
    x[1000] = spike
    run_mode, pred = robust_outputs(x)
    assert np.all(run_mode[1001:] > np.arange(1, 100))
    if spike < 1e3:
        assert np.max(np.abs(pred[1001:])) < 0.5


# A run narrowed far past the rows that follow (a long stretch of one value)
# or a prior far narrower than the features' spread bounds its cost by its own
# high mode only up to the mode of the run that fits the row best: it cannot
# outbid the runs that fit the rows for good. After 6,000 rows of one value,
# ordinary rows are a change at once; features of sd 1e4 under the unit
# prior keep a run as long as the rows, and a 5 sd shift is then found (the
# runs that follow it may have learned a few rows before it, which the
# shift tempers).
@pytest.mark.parametrize("what, head, tail, beta", [
    ("after a stretch of one value", np.full(6000, 2.0), np.random.default_rng(5).normal(size=300), None),
    ("features of sd 1e4, robust_beta 0.5", 1e4 * np.random.default_rng(6).normal(size=2000),
     1e4 * (np.random.default_rng(7).normal(size=300) + 5.0), 0.5),
])
def test_robust_bocpd_is_not_held_by_a_run_narrower_than_the_rows(what, head, tail, beta):
    run_mode, pred = robust_outputs(np.r_[head, tail], beta)
    n = len(head)
    assert np.median(run_mode[n // 2:n] / np.arange(n // 2, n)) > 0.9, what
    assert np.all(run_mode[n + 20:] <= np.arange(20, len(tail)) + 5), what
    level, sd = np.mean(tail), np.std(tail)
    assert np.median(np.abs(pred[n + 50:] - level)) < 0.3 * sd, what


MEANS = [0.0, 0.0, 2.5, -1.25]
COVS = [1.0, 0.5, 0.5, 1.25, 1.0, 0.5, 0.5, 1.25]
TRANSITION = [0.95, 0.05, 0.1, 0.9]


def hmm_reference(x, covariance, z=None, tvtp=None, prior=0.1):
    """The forward filter of two frozen states, in probabilities."""
    means = np.array(MEANS).reshape(2, 2)
    covs = np.array(COVS).reshape(2, 2, 2)
    if covariance == "full":
        sig = [c + prior * np.eye(2) for c in covs]
    elif covariance == "diagonal":
        sig = [np.diag(np.diag(c) + prior) for c in covs]
    else:
        pooled = covs.mean(axis=0) + prior * np.eye(2)
        sig = [pooled, pooled]
    p = np.full(2, 0.5)
    out = []
    for t in range(len(x)):
        if tvtp is None:
            trans = np.array(TRANSITION).reshape(2, 2)
        else:
            zz = z[t] if z is not None and np.isfinite(z[t]) else 0.0
            logits = np.array(tvtp[0]).reshape(2, 2) + np.array(tvtp[1]).reshape(2, 2) * zz
            trans = np.exp(logits) / np.exp(logits).sum(axis=1, keepdims=True)
        p1 = p @ trans
        dens = np.array([stats.multivariate_normal(means[j], sig[j]).pdf(x[t]) for j in range(2)])
        joint = p1 * dens
        out.append({"p": p.copy(), "p1": p1, "state": int(np.argmax(p1)), "loglik": np.log(joint.sum())})
        p = joint / joint.sum()
    return out


def check_hmm(got, frame, covariance, **ref):
    checked = 0
    for sym, rows in by_group(frame).items():
        x = np.column_stack([frame[c].to_numpy()[rows] for c in ("x1", "x2")])
        z = frame["y"].to_numpy()[rows] if "tvtp" in ref else None
        want = hmm_reference(x, covariance, z=z, **ref)
        mine = got[rows]
        for i, w in enumerate(want):
            np.testing.assert_allclose(
                [mine["p_0"][i], mine["p_1"][i], mine["p1_0"][i], mine["p1_1"][i], mine["loglik"][i]],
                [*w["p"], *w["p1"], w["loglik"]], rtol=1e-9, atol=1e-12, err_msg=f"{sym} row {i}")
            assert mine["state"][i] == w["state"]
            checked += 1
    assert checked == frame.height


@pytest.mark.parametrize("covariance", ["full", "shared", "diagonal"])
def test_hmm_filters_with_given_states(covariance):
    frame = regime_frame(rows=500)
    model = {"type": "hmm", "k": 2, "precision_prior": 0.1, "covariance": covariance, "learn": False,
             "transition": TRANSITION, "means": MEANS, "covs": COVS}
    bank = vantrel.ModelBank(specs_text(spec("h", model, features=["x1", "x2"], halflife=30, group="sym")))
    check_hmm(fields_of(bank.fit_predict(frame)[0]), frame, covariance)


def test_hmm_time_varying_transitions_read_their_column():
    frame = regime_frame(rows=400).with_columns(
        pl.when(pl.arange(0, 400) % 11 == 3).then(None).otherwise(pl.col("y")).alias("y"))
    tvtp = [[1.0, -1.0, -1.0, 1.0], [0.5, -0.5, 0.2, 0.0]]
    model = {"type": "hmm", "k": 2, "precision_prior": 0.1, "learn": False, "means": MEANS, "covs": COVS,
             "exog_tvtp": "y", "tvtp_coef": tvtp}
    bank = vantrel.ModelBank(specs_text(spec("h", model, features=["x1", "x2"], halflife=30, group="sym")))
    ys = frame["y"].to_numpy(allow_copy=True).astype(float)
    check_hmm(fields_of(bank.fit_predict(frame)[0]), frame.with_columns(pl.Series("y", ys)), "full", tvtp=tvtp)


# Every form either kind's state takes: tempered emissions per group; a
# hazard read from a column with full covariances and truncation; three
# states seeded by k-means++ over a decay grid; given states with pooled
# covariances and time-varying transitions under lam; a warm-up that outlasts
# the first half of the frame.
TEXT = specs_text(
    spec("cp", {"type": "bocpd", "emission": "robust", "hazard": 50}, features=["x1", "x2"], group="sym"),
    spec("cp_hazard", {"type": "bocpd", "emission": "gaussian", "hazard_col": "hz", "max_run": 30},
         features=["x1", "x2"]),
    spec("h", {"type": "hmm", "k": 3, "precision_prior": 0.05, "warm_rows": 25, "seed_rule": "kmeanspp"},
         features=["x1", "x2", "y"], halflife=[40, 200], group="sym"),
    spec("h_given", {"type": "hmm", "k": 2, "precision_prior": 0.1, "covariance": "shared",
                     "means": [0, 0, 2.5, -1.25], "covs": [1, 0.5, 0.5, 1.25, 1, 0.5, 0.5, 1.25],
                     "exog_tvtp": "y", "tvtp_coef": [[1, -1, -1, 1], [0.5, -0.5, 0.2, 0]]},
         features=["x1", "x2"], lam=0.99),
    spec("h_warming", {"type": "hmm", "k": 2, "precision_prior": 0.1, "warm_rows": 400, "covariance": "diagonal"},
         features=["x1", "x2"], halflife=30, group="sym"),
)
SPLIT = 450  # where the saved bank is cut


@pytest.fixture(scope="module")
def frame():
    # A hazard column, null (the spec's own hazard) on every tenth row.
    df = regime_frame(rows=900, seed=8)
    return df.with_columns(pl.Series("hz", [None if i % 10 == 0 else 20.0 + i % 30 for i in range(df.height)]))


def run(frame, sizes):
    return fit_in_chunks(vantrel.ModelBank(TEXT), frame, sizes)


def test_any_chunking_gives_the_same_outputs(frame):
    whole = run(frame, [])
    for sizes in ([1, 7, 129], [1] * 30, [129] * 6, [7] * 40):
        chunked = run(frame, sizes)
        assert [outputs_equal(a, b, ("coef",)) for a, b in zip(whole, chunked)] == [True] * 5, sizes
    hmm = fields_of(whole[2])
    assert hmm["p_0@h40"].drop_nulls().len() > 700
    assert hmm["state@h200"].drop_nulls().n_unique() > 1
    assert fields_of(whole[1])["p_change"].drop_nulls().len() == frame.height - 1


@pytest.mark.parametrize("model, message", [
    ({"type": "bocpd", "hazard": 1}, "bocpd: hazard is the expected rows between changepoints and must be finite and > 1"),
    ({"type": "bocpd", "emission": "gaussian", "prior_scale": [1, 0.5, 0.6, 1]},
     "bocpd: a matrix prior_scale must be symmetric; [0][1] is 0.5 and [1][0] is 0.6"),
    ({"type": "bocpd", "emission": "robust", "robust_beta": 0},
     'bocpd: emission = "robust" needs robust_beta > 0; at 0 it is "diag"'),
    ({"type": "hmm", "k": 1, "precision_prior": 1}, "hmm: k must be >= 2 (one state is not a Markov chain)"),
    ({"type": "hmm", "k": 2, "precision_prior": 1, "transition": [0.5, 0.5, 0.5, 0.500000002]},
     "hmm: transition row 1 is not a distribution"),
    ({"type": "hmm", "k": 2, "precision_prior": 1, "means": MEANS, "covs": [1, 1, 1, 1, 1, 0, 0, 1]},
     "hmm: covs[0] must be positive definite; a state with no density takes no responsibility for any row"),
])
def test_model_rules_refuse_the_spec(model, message):
    decay = {} if model["type"] == "bocpd" else {"halflife": 10}
    text = specs_text(spec("s", model, features=["x1", "x2"], **decay))
    with pytest.raises(ValueError) as err:
        vantrel.validate_spec(text[1:-1])
    assert str(err.value) == message
    with pytest.raises(ValueError) as err:
        vantrel.ModelBank(text)
    assert str(err.value) == message


def test_the_saved_records_of_both_kinds(saved):
    doc = unpack(saved)
    models = [[m["model"] for _, stream in states for m in stream["models"]] for states in doc["states"]]
    cp, cp_hazard, h, h_given, h_warming = models
    # A model that never failed a row leaves its count out.
    assert all(list(m) == ["Bocpd"] and list(m["Bocpd"]) == ["cfg", "runs", "logjoint", "n_eff"] for m in cp)
    hazard = cp_hazard[0]["Bocpd"]
    assert list(hazard) == ["cfg", "runs", "logjoint", "n_eff"]
    assert hazard["n_eff"] == SPLIT
    assert hazard["cfg"]["hazard_from_row"] is True and hazard["cfg"]["emission"] == "gaussian"
    assert len(hazard["runs"]) == len(hazard["logjoint"]) <= 30
    assert list(hazard["runs"][0]) == ["len", "n", "mean", "m2", "mean_lo"]
    assert len(h) == 2 * 4  # two decays for each of four groups
    for m in h + h_given + h_warming:
        assert list(m["Hmm"]) == ["cfg", "states", "p", "a", "n_eff", "buffer", "seeded", "solve_failures"]
    assert all(m["Hmm"]["seeded"] and m["Hmm"]["buffer"] == [] for m in h + h_given)
    assert h_given[0]["Hmm"]["cfg"]["tvtp"] == [[1, -1, -1, 1], [0.5, -0.5, 0.2, 0]]
    assert h_given[0]["Hmm"]["cfg"]["decay"] == {"Lam": 0.99}
    warming = h_warming[0]["Hmm"]
    assert not warming["seeded"] and len(warming["buffer"]) > 50
    assert all(len(row) == 2 and len(row[0]) == 2 for row in warming["buffer"])


# A failure count is written after the other fields once it is not 0, and
# read back as it was.
def test_a_failure_count_is_kept(saved):
    doc = unpack(saved)
    doc["states"][1][0][1]["models"][0]["model"]["Bocpd"]["solve_failures"] = 3
    data = msgpack.packb(doc, use_bin_type=True)
    assert vantrel.ModelBank.load_bytes(data).save_bytes() == data


def hmm_c(doc, spec_index, state):
    return doc["states"][spec_index][0][1]["models"][0]["model"]["Hmm"]["states"][state]["c"]


def listed(values):
    return ",".join(repr(v) for v in values)


def edit_model(spec_index, kind, edit):
    def apply(doc):
        edit(doc["states"][spec_index][0][1]["models"][0]["model"][kind])
    return apply


@pytest.mark.parametrize("what, damage, message", [
    ("a log joint entry short", edit_model(0, "Bocpd", lambda m: m["logjoint"].pop()),
     "invalid state: bocpd: the state has the wrong shape"),
    ("a run's mean short", edit_model(1, "Bocpd", lambda m: m["runs"][1]["mean"].pop()),
     "invalid state: bocpd: the state has the wrong shape"),
    ("max_run of one", edit_model(1, "Bocpd", lambda m: m["cfg"].update(max_run=1)),
     "invalid state: bocpd: max_run must be >= 2"),
    ("a negative failure count", edit_model(1, "Bocpd", lambda m: m.update(solve_failures=-1)),
     "not a vantrel bank state file (invalid value: integer `-1`, expected u64)"),
    ("a run of three elements", edit_model(0, "Bocpd", lambda m: m["runs"].append([0.0, 0.0, []])),
     "not a vantrel bank state file (invalid length 3, expected struct Run with 5 elements)"),
    ("probabilities long", edit_model(2, "Hmm", lambda m: m["p"].append(0.5)),
     "invalid state: hmm: the state has the wrong shape"),
    ("a state's co-moments short", edit_model(3, "Hmm", lambda m: m["states"][1]["c"].pop()),
     "invalid state: hmm: the state has the wrong shape"),
    ("a state holding rows back", edit_model(2, "Hmm", lambda m: m["states"][0].update(
        pending={"block_rows": 8, "x": [], "lam": [], "w": [], "w_open": 0.0})),
     "invalid state: hmm: the state has the wrong shape"),
    ("a warm-up row short", edit_model(4, "Hmm", lambda m: m["buffer"][3][0].pop()),
     "invalid state: hmm: the state has the wrong shape"),
    ("a transition row that is no distribution", edit_model(3, "Hmm", lambda m: m["cfg"].update(transition=[1, 1, 1, 1])),
     "invalid state: hmm: transition row 0 is not a distribution"),
    ("probabilities of -1 and 2", edit_model(3, "Hmm", lambda m: m.update(p=[-1, 2])),
     'saved group "" of spec "h_given": model instance "" holds p = -1.0, where the spec makes p in [0, 1]; '
     "a saved file cannot change what its spec runs"),
    ("probabilities short of 1", edit_model(2, "Hmm", lambda m: m.update(p=[0.25, 0.25, 0.25])),
     "invalid state: hmm: p must be 3 probabilities that sum to 1"),
    ("a probability of NaN", edit_model(3, "Hmm", lambda m: m.update(p=[float("nan"), 1.0])),
     "invalid state: hmm: p must be 2 probabilities that sum to 1"),
    ("a negative transition count", edit_model(2, "Hmm", lambda m: m["a"].__setitem__(4, -0.5)),
     'saved group "AAA" of spec "h": model instance "@h40" holds a = -0.5, where the spec makes a in [0, 106], '
     "what the 106 rows seen weigh (each at most 1); a saved file cannot change what its spec runs"),
    ("a negative variance", edit_model(2, "Hmm", lambda m: m["states"][2]["c"].__setitem__(8, -1.0)),
     lambda doc: f'saved group "AAA" of spec "h": model instance "@h40" holds c = [{listed(hmm_c(doc, 2, 2))}], '
                 "where the spec makes c with each variance, its diagonal, at least 0 (not entry 8); a saved file "
                 "cannot change what its spec runs"),
    ("no warm-up rows", edit_model(2, "Hmm", lambda m: m.pop("buffer")),
     "not a vantrel bank state file (missing field `buffer`)"),
    ("a warm-up pair of one", edit_model(4, "Hmm", lambda m: m["buffer"].append([[1.0, 2.0]])),
     "not a vantrel bank state file (invalid length 1, expected a tuple of size 2)"),
])
def test_a_damaged_record_is_refused(saved, what, damage, message):
    doc = unpack(saved)
    damage(doc)
    with pytest.raises(ValueError) as err:
        vantrel.ModelBank.load_bytes(msgpack.packb(doc, use_bin_type=True))
    # A message that shows the damaged values is made from them.
    assert str(err.value) == (message(doc) if callable(message) else message), what


# Stretches of valid data after which a state's variances lie below what the
# ordinary rows that follow need, so that under it they have no density:
# a column held at one value for 1,100 half-lives (its variance and the
# prior's ridge decay to nothing), a whole row held so, rows at a scale of
# 1e-300, or (no stretch at all) a prior of the least double with a warm-up
# that leaves one state a single row.
def column_held(r, n, feats):
    return {f: np.ones(n) if f == feats[-1] else r.normal(size=n) for f in feats}


def row_held(r, n, feats):
    return {f: np.full(n, 5.0) for f in feats}


def tiny_rows(r, n, feats):
    return {f: r.normal(size=n) * 1e-300 for f in feats}


def ordinary_rows(r, n, feats, level=0.0):
    return {f: level + r.normal(size=n) for f in feats}


def lone_warm_row(r, n, feats):
    rows = ordinary_rows(r, n, feats)
    for f in feats:
        rows[f][3] = 8.0
    return rows


STUCK = [(name, stretch, cov, prior, k)
         for name, stretch, prior, k, covs in [
             ("a column held", column_held, 1.0, 2, ["full", "diagonal", "shared"]),
             ("a row held", row_held, 1.0, 2, ["full", "diagonal", "shared"]),
             ("rows at 1e-300", tiny_rows, 1.0, 2, ["full", "diagonal", "shared"]),
             ("a lone warm-up row under the least prior", lone_warm_row, 5e-324, 3, ["full", "diagonal"])]
         for cov in covs]


@pytest.mark.parametrize("name, stretch, cov, prior, k", STUCK, ids=[f"{c[0]}-{c[2]}" for c in STUCK])
def test_hmm_learns_ordinary_rows_again_after_a_stretch(name, stretch, cov, prior, k):
    feats = ["x1", "x2", "x3"][:k]
    model = {"type": "hmm", "k": k, "precision_prior": prior, "warm_rows": 10, "covariance": cov}
    text = specs_text(spec("h", model, features=feats, halflife=10))
    # The bank, and its twin fed an ordinary stretch instead.
    bank, twin = vantrel.ModelBank(text), vantrel.ModelBank(text)
    r = np.random.default_rng(4)
    start = pl.DataFrame(ordinary_rows(r, 2000, feats))
    if stretch is lone_warm_row:
        bank.fit_predict(pl.DataFrame(stretch(r, 20, feats)))
        twin.fit_predict(pl.DataFrame(ordinary_rows(r, 20, feats)))
    for b in (bank, twin):
        b.fit_predict(start)
    if stretch is not lone_warm_row:
        bank.fit_predict(pl.DataFrame(stretch(r, 11000, feats)))
        twin.fit_predict(pl.DataFrame(ordinary_rows(r, 11000, feats)))
    after = pl.DataFrame(ordinary_rows(r, 600, feats, level=2.0))
    # A save made as the ordinary rows return goes on as the bank.
    bank.fit_predict(after.slice(0, 3))
    loaded = vantrel.ModelBank.load_bytes(bank.save_bytes())
    got, again = (fields_of(b.fit_predict(after.slice(3))[0]) for b in (bank, loaded))
    assert got.equals(again) and bank.save_bytes() == loaded.save_bytes()
    want = fields_of(twin.fit_predict(after)[0]).slice(3)
    # Nearly every row has a posterior and a density again, as near the
    # twin's as its own rows are, and the likeliest state moved to the rows.
    assert got["p_0"].null_count() <= 3 and got["loglik"].null_count() <= 3
    assert abs(got["loglik"].tail(300).mean() - want["loglik"].tail(300).mean()) < 0.3
    means = np.array(bank.coef(0)[0][3]).reshape(k, len(feats))
    likeliest = int(np.argmax([got[f"p1_{i}"][-1] for i in range(k)]))
    np.testing.assert_allclose(means[likeliest], 2.0, atol=0.75)


# Two regimes that take turns (every ten rows on average), as an hmm of two
# states is built for, and what a stretch can leave of its states: one burst
# row at 1e8 (a state takes it, and keeps a covariance as wide as the burst
# along it and as narrow as the prior's decayed ridge across), 50 rows at
# 1000 (a state takes them, then narrows onto a few ordinary rows beside one
# that spans them all), a row held for 2,000 rows (a state collapses onto
# it), or (no stretch) two states given the same moments, which an online EM
# gives the same share of every row for good. In each the states that no
# ordinary row reaches again take none while the others take every row; once
# the model has forgotten them (at once for clones) the heaviest state is
# split in two, and the rows are shared among the states again.
REGIMES = np.array([[-2.0, 1.0, 0.0], [2.0, -1.0, 1.0]])


def regime_rows(r, n):
    x = REGIMES[np.cumsum(r.random(n) < 0.1) % 2] + 0.7 * r.normal(size=(n, 3))
    return pl.DataFrame({f: x[:, j] for j, f in enumerate(["x1", "x2", "x3"])})


def a_burst_row(r):
    return pl.DataFrame({f: [1e8] for f in ["x1", "x2", "x3"]})


def rows_at_1000(r):
    return pl.DataFrame({f: 1000.0 + r.normal(size=50) for f in ["x1", "x2", "x3"]})


def a_row_held(r):
    return pl.DataFrame({f: np.full(2000, 5.0) for f in ["x1", "x2", "x3"]})


CLONES = {"means": [0.0] * 6, "covs": [1.0, 0, 0, 0, 1.0, 0, 0, 0, 1.0] * 2}
LEFT = [(name, stretch, cov, given)
        for name, stretch, given, covs in [("a burst row", a_burst_row, {}, ["full", "diagonal"]),
                                           ("50 rows at 1000", rows_at_1000, {}, ["full", "diagonal", "shared"]),
                                           ("a row held", a_row_held, {}, ["full", "diagonal"]),
                                           ("clone states", None, CLONES, ["full", "diagonal", "shared"])]
        for cov in covs]


@pytest.mark.parametrize("name, stretch, cov, given", LEFT, ids=[f"{c[0]}-{c[2]}" for c in LEFT])
def test_hmm_shares_the_rows_among_its_states_again(name, stretch, cov, given):
    model = {"type": "hmm", "k": 2, "precision_prior": 1.0, "warm_rows": 50, "covariance": cov, **given}
    bank = vantrel.ModelBank(specs_text(spec("h", model, features=["x1", "x2", "x3"], halflife=20)))
    r = np.random.default_rng(5)
    bank.fit_predict(regime_rows(r, 800))
    if stretch:
        bank.fit_predict(stretch(r))
    got = fields_of(bank.fit_predict(regime_rows(r, 2000))[0]).tail(300)
    # Both states take rows, each the rows of one regime.
    assert got["state"].n_unique() == 2
    assert got["p_0"].max() > 0.99 and got["p_0"].min() < 0.01
    means = np.array(bank.coef(0)[0][3]).reshape(2, 3)
    np.testing.assert_allclose(means[np.argsort(means[:, 0])], REGIMES, atol=0.75)
