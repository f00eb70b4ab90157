"""The figures and behaviours the user guide (docs/) states, computed from the
library, so that the guide cannot drift from what the models do."""
import json
import math
import pathlib
import re

import numpy as np
import polars as pl
import pytest

import vantrel
from bank_data import EVERY_KIND

DOCS = pathlib.Path(__file__).resolve().parent.parent / "docs"


def outputs(spec, frame):
    [out] = vantrel.ModelBank(json.dumps([spec])).fit_predict(frame)
    return out.struct.unnest()


def doc(name):
    return (DOCS / name).read_text()


# ew_ridge: weighted moments normalised by the held weight, centred, the ridge
# per unit of weight on the slopes only.
def ridge_reference(x, y, halflife, ridge):
    lam = 2.0 ** (-1.0 / halflife)
    w = lam ** np.arange(len(y) - 1, -1, -1)
    w = w / w.sum()
    xm, ym = w @ x, w @ y
    xc, yc = x - xm, y - ym
    cov = (xc * w[:, None]).T @ xc
    slope = np.linalg.solve(cov + ridge * np.eye(x.shape[1]), (xc * w[:, None]).T @ yc)
    return np.r_[ym - xm @ slope, slope]


def ridge_coef(x, y, halflife, ridge):
    frame = pl.DataFrame({"y": y, **{f"x{j}": x[:, j] for j in range(x.shape[1])}})
    spec = {"name": "r", "model": {"type": "ew_ridge", "ridge": ridge, "solve_every": 0}, "targets": ["y"],
            "features": [f"x{j}" for j in range(x.shape[1])], "halflife": halflife}
    bank = vantrel.ModelBank(json.dumps([spec]))
    out = bank.fit_predict(frame)[0].struct.unnest()
    [(_, _, _, coef)] = bank.coef(0)
    return np.array(coef), out


@pytest.mark.parametrize("seed", range(5))
def test_ew_ridge_solves_the_centred_system_with_the_ridge_per_unit_of_weight(seed):
    rng = np.random.default_rng(seed)
    p, rows = int(rng.integers(1, 5)), int(rng.integers(30, 300))
    x = rng.normal(size=(rows, p)) * rng.uniform(0.1, 3.0, size=p) + rng.normal(size=p)
    y = x @ rng.normal(size=p) + rng.normal() + rng.normal(size=rows)
    halflife, ridge = float(rng.uniform(5, 100)), float(rng.choice([1e-6, 0.1, 1.0, 10.0]))
    coef, _ = ridge_coef(x, y, halflife, ridge)
    np.testing.assert_allclose(coef, ridge_reference(x, y, halflife, ridge), rtol=1e-9, atol=1e-12)


def test_ew_ridge_page_figures():
    rng = np.random.default_rng(11)
    # ridge 1 on unit-variance x: the slope is cov / (var + 1), about half.
    x = rng.normal(size=(4000, 1))
    y = x[:, 0] + rng.normal(size=4000)
    coef, _ = ridge_coef(x, y, 100, 1.0)
    np.testing.assert_allclose(coef, ridge_reference(x, y, 100, 1.0), rtol=1e-9)
    assert 0.4 < coef[1] < 0.6
    # The default ridge on a feature of standard deviation 0.002 keeps about
    # 4/5 of the slope and of the support, silently.
    x = rng.normal(scale=0.002, size=(4000, 1))
    y = 1.0 * x[:, 0] + rng.normal(scale=0.0005, size=4000)
    frame = pl.DataFrame({"x": x[:, 0], "y": y})
    spec = {"name": "r", "model": {"type": "ew_ridge"}, "targets": ["y"], "features": ["x"], "halflife": 500}
    bank = vantrel.ModelBank(json.dumps([spec]))
    out = bank.fit_predict(frame)[0].struct.unnest()
    support = out["support_coef"][-1][1]
    slope = out["coef"][-1][1]
    assert round(support, 2) == 0.80 and 0.74 < slope < 0.84, (support, slope)
    assert bank.take_notices() == []
    page = doc("kinds/ew_ridge.md")
    assert "support 0.80" in page and "β = (C + ridge · I)⁻¹ c" in page


# bocpd: p_change is the posterior of a run of 0 or 1 rows, which a shift
# of a few standard deviations does not push far; run_mode falls at once.
def bocpd_case(shift, loc=0.0):
    rng = np.random.default_rng(7)
    x = loc + np.r_[rng.normal(size=300), rng.normal(size=300) + shift]
    out = outputs({"name": "cp", "model": {"type": "bocpd", "hazard": 250}, "features": ["x"]}, pl.DataFrame({"x": x}))
    p_change, run_mode = out["p_change"].to_numpy(), out["run_mode"].to_numpy()
    drops = np.nonzero(run_mode[1:] < run_mode[:-1] - 20)[0] + 1
    first = next((int(d) for d in drops if d >= 300), None)
    return round(float(np.nanmax(p_change[300:350])), 2), first


def test_bocpd_page_figures():
    page = doc("kinds/bocpd.md")
    for shift, (peak, drop) in {1: (0.02, 307), 2: (0.13, 302), 3: (0.62, 301), 5: (0.84, 301)}.items():
        assert bocpd_case(shift) == (peak, drop), shift
        assert f"| {shift} | {peak:.2f} | {drop} |" in page
    # Features far from the prior mean: no shift is ever seen.
    for shift in (1, 5):
        peak, drop = bocpd_case(shift, loc=100.0)
        assert peak == 0.0 and drop is None


# n_eff is the held weight (the sum of the decayed weights), not Kish's size.
def test_n_eff_is_the_sum_of_the_weights():
    rng = np.random.default_rng(2)
    frame = pl.DataFrame({"x": rng.normal(size=4000), "y": rng.normal(size=4000)})
    out = outputs({"name": "r", "model": {"type": "ew_ridge"}, "targets": ["y"], "features": ["x"], "halflife": 20}, frame)
    lam = 2.0 ** (-1 / 20)
    held = lam ** np.arange(3999)
    assert out["n_eff"][-1] == pytest.approx(held.sum(), rel=1e-12)
    assert round(out["n_eff"][-1], 2) == 29.36
    assert round(held.sum() ** 2 / (held ** 2).sum(), 1) == 57.7
    assert "29.36" in doc("kinds/README.md") and "57.7" in doc("kinds/README.md")


# Time units.
def test_time_units_of_each_input_and_output():
    start = 1_765_700_000_123_456_789
    ns = start + np.arange(120, dtype=np.int64) * 1_000_000_000
    frame = pl.DataFrame({"t": pl.Series(ns).cast(pl.Datetime("ns")), "y": np.linspace(0, 119, 120), "g": ["a"] * 120})
    spec = {"name": "h", "model": {"type": "holt"}, "targets": ["y"], "features": [], "halflife": "1m",
            "clock": "t", "max_dclock": "1h", "group": "g"}
    bank = vantrel.ModelBank(json.dumps([spec]))
    out = bank.fit_predict(frame)[0].struct.unnest()
    # A "1m" half-life is 60 seconds: settled half-way 60 rows 1 s apart in.
    assert out["settled_frac"][61] == pytest.approx(0.5, rel=1e-12)
    # The trend of y, one per second, is per second.
    assert out["coef"][-1][1] == pytest.approx(1.0, rel=0.01)
    assert json.loads(vantrel.spec_coef_fields(json.dumps(spec)))[0]["halflife"] == 60.0
    assert json.loads(vantrel.spec_output_index(json.dumps(spec)))[0]["halflife"] == 60.0
    [[(key, rows, last)]] = bank.groups()
    assert key == "a" and last == pytest.approx((start + 119 * 10**9) / 1e9, abs=1e-6)
    assert bank.summary(0)["clock_max"][0] == last and bank.summary(0)["clock_min"][0] == pytest.approx(start / 1e9)
    assert bank.last_clocks() == [[("a", None, start + 119 * 10**9)]]
    assert vantrel.parse_duration("1m") == 60 * 10**9
    # time_ref: the clock column's own stored count, as a float.
    def time_ref(clock):
        sampler = vantrel.RefreshTime(["p", "q"], series="s", clock="t", value="v")
        grid = sampler.feed(pl.DataFrame({"s": ["p", "q"], "t": pl.concat([clock, clock]), "v": [1.0, 2.0]}))
        return grid["time_ref"][0]
    assert time_ref(pl.Series([start]).cast(pl.Datetime("ns"))) == 1765700000123456768.0
    assert time_ref(pl.Series([start // 1000]).cast(pl.Datetime("us"))) == float(start // 1000)
    assert time_ref(pl.Series([20000]).cast(pl.Date)) == 20000.0
    conventions = doc("conventions.md")
    assert "### Where time appears, and in which unit" in conventions
    for page in ("kinds/README.md", "WARMUP-AND-CONVERGENCE.md"):
        assert "conventions.md#where-time-appears-and-in-which-unit" in doc(page)


def test_specs_json_writes_absent_options_as_null():
    bank = vantrel.ModelBank(json.dumps([{"name": "cp", "model": {"type": "bocpd"}, "features": ["x"]}]))
    [spec] = json.loads(bank.specs_json())
    assert spec["model"]["hazard"] is None and spec["halflife"] is None and spec["add_intercept"] is True
    assert vantrel.ModelBank(bank.specs_json()).specs_json() == bank.specs_json()


def doc_table(page, heading):
    """The rows of the Markdown table whose header row starts with `heading`,
    each a list of its cells."""
    lines = doc(page).splitlines()
    start = lines.index(next(line for line in lines if line.startswith(f"| {heading}")))
    rows = []
    for line in lines[start + 2:]:
        if not line.startswith("|"):
            break
        rows.append([cell.strip() for cell in line.strip("|").split("|")])
    return rows


def code_words(cell):
    """The `quoted` words of a table cell."""
    return re.findall(r"`([^`]+)`", cell)


def kind_bank(kind, **change):
    """A one-spec bank of `kind` over kind_frame's columns, the least its
    spec needs; `change` sets fields, a field set to None is left out."""
    fields = {"name": "s", "model": {"type": kind}, "targets": ["label" if kind == "ew_class" else "y"],
              "features": ["x", "z"], "halflife": 10, **EVERY_KIND[kind], **change}
    spec = {k: v for k, v in fields.items() if v is not None}
    return spec, vantrel.ModelBank(json.dumps([spec]))


def kind_frame(rows=200):
    rng = np.random.default_rng(12)
    return pl.DataFrame({"g": ["a", "b"] * (rows // 2), "d": [i // 100 for i in range(rows)],
                         "x": rng.normal(size=rows), "z": rng.normal(size=rows), "y": rng.normal(size=rows),
                         "label": np.where(rng.normal(size=rows) > 0, "a", "b")})


# The JSON export names each model's saved record by the key the guide's
# table gives for its kind, for every kind.
def test_the_json_exports_record_key_of_every_kind_is_the_guides():
    table = {code_words(kind)[0]: code_words(key)[0] for kind, key in doc_table("conventions.md", "kind | record key")}
    assert list(table) == vantrel.model_kinds()
    frame = kind_frame()
    for kind, key in table.items():
        _, bank = kind_bank(kind)
        bank.fit_predict(frame)
        groups = json.loads(bank.save_json_string())["states"][0]
        assert groups, kind
        assert {record for _, stream in groups for model in stream["models"] for record in model["model"]} == {key}, kind
    # Nothing else in the guides names a record by another key.
    named = set()
    for page in [*DOCS.glob("*.md"), *DOCS.glob("kinds/*.md"), DOCS.parent / "README.md"]:
        named |= set(re.findall(r'\["model"\]\["(\w+)"\]', page.read_text()))
    assert named and named <= set(table.values()), named - set(table.values())


# specs_json() gives every field: what the spec left out is null, but for the
# defaults the bank fills in, which the guide lists; a bank made from the
# text gives the same text.
def test_specs_json_fills_in_the_defaults_the_guide_lists_and_no_other():
    options = {code_words(kind)[0]: {name: json.loads(value) for name, value in
                                     re.findall(r"`(\w+)` = `([^`]+)`", filled)}
               for kind, filled in doc_table("conventions.md", "kind | options written as their default")}
    assert set(options) <= set(vantrel.model_kinds())
    page = doc("conventions.md")
    section = page[page.index("## The specs a bank gives back"):page.index("## The JSON export")]
    marginal_left_out = ["lags", "serial_rule", "cross_lags", "bins", "bin_rule", "bin_warm_rows", "bin_edges",
                         "bin_budget", "shards"]
    said = ("every `true`/`false` field of\n  the spec (`add_intercept` and the `emit_…` switches), `coef_every` (`0`),\n"
            "  `on_clock_reset` (`\"error\"`), `drift_action` (`\"flag\"`)")
    assert said in section and all(f"`{name}`" in section for name in marginal_left_out)
    fields = None
    for kind in vantrel.model_kinds():
        spec, bank = kind_bank(kind)
        text = bank.specs_json()
        [back] = json.loads(text)
        fields = fields or list(back)
        assert list(back) == fields and len(fields) == 37, kind
        filled = {name: value for name, value in back.items()
                  if name not in spec and name != "model" and value is not None}
        switches = {name for name, value in filled.items() if isinstance(value, bool)}
        assert all(name == "add_intercept" or name.startswith("emit_") for name in switches), kind
        assert {name: value for name, value in filled.items() if name not in switches} == \
            {"coef_every": 0, "on_clock_reset": "error", "drift_action": "flag"}, kind
        assert back["add_intercept"] is True and not any(back[name] for name in switches - {"add_intercept"})
        model = {name: value for name, value in back["model"].items() if name not in spec["model"]}
        assert {name: value for name, value in model.items() if value is not None} == options.get(kind, {}), kind
        if kind == "marginal":
            assert not set(marginal_left_out) & set(back["model"])
        assert vantrel.ModelBank(text).specs_json() == text, kind
    # Given, marginal's options are written.
    _, given = kind_bank("marginal", model={"type": "marginal", "lags": [1], "bins": 4})
    [back] = json.loads(given.specs_json())
    assert back["model"]["lags"] == [1] and back["model"]["bins"] == 4 and "shards" not in back["model"]


# A kind that learns from no target reads its first feature, or the column an
# option names, and specs_json() says so; the others need targets.
@pytest.mark.parametrize("kind", vantrel.model_kinds())
def test_specs_json_fills_in_the_target_a_kind_without_one_reads(kind):
    try:
        _, bank = kind_bank(kind, targets=None)
    except ValueError as refused:
        assert str(refused) == 'spec "s": targets must be non-empty'
        return
    assert json.loads(bank.specs_json())[0]["targets"] == ["x"]
    if kind == "bocpd":
        _, bank = kind_bank(kind, targets=None, model={"type": "bocpd", "hazard_col": "h"})
        assert json.loads(bank.specs_json())[0]["targets"] == ["h"]
    assert ("`targets`, of a kind that learns from no target: the column it reads (its\n"
            "  first feature, or the column that `hazard_col` or `exog_tvtp` names)") in doc("conventions.md")


# Warm-up under decay: the held weight after n rows is below n.
@pytest.mark.parametrize("kind, first", [("ew_ridge", 4), ("ew_cov", 4), ("rls", 4), ("sgd", 4), ("pa", 4), ("ftrl", 4), ("huber", 4)])
def test_first_output_comes_one_row_later_under_decay(kind, first):
    rng = np.random.default_rng(4)
    frame = pl.DataFrame({"a": rng.normal(size=10), "b": rng.normal(size=10), "y": rng.normal(size=10)})
    spec = {"name": "s", "model": {"type": kind}, "targets": ["y"], "features": ["a", "b"], "halflife": 50}
    if kind == "ew_cov":
        del spec["targets"]
    out = outputs(spec, frame)
    value = out["mean_a" if kind == "ew_cov" else "pred_y"]
    assert value.is_null().arg_min() == first


def test_ew_cov_withholds_until_a_weight_of_2_even_without_min_periods():
    rng = np.random.default_rng(1)
    frame = pl.DataFrame({"a": rng.normal(size=10), "b": rng.normal(size=10)})
    out = outputs({"name": "c", "model": {"type": "ew_cov", "stats": ["mean", "var", "corr"]}, "features": ["a", "b"],
                   "halflife": 50, "min_periods": 0}, frame)
    shown = out["mean_a"].is_not_null()
    assert shown.arg_max() == 3
    assert (out["n_eff"].filter(shown) >= 2).all() and (out["n_eff"].filter(~shown) < 2).all()
    assert out["withheld_reason"].is_null().all()


def test_bocpd_prior_scale_is_a_list():
    base = {"name": "cp", "model": {"type": "bocpd"}, "features": ["x"]}
    vantrel.validate_spec(json.dumps({**base, "model": {"type": "bocpd", "prior_scale": [2.0]}}))
    with pytest.raises(ValueError) as refused:
        vantrel.validate_spec(json.dumps({**base, "model": {"type": "bocpd", "prior_scale": 2.0}}))
    assert str(refused.value) == "invalid spec: model: invalid type: floating point `2.0`, expected a sequence"


def test_holt_forecasts_rows_without_a_target():
    out = outputs({"name": "t", "model": {"type": "holt"}, "targets": ["y"], "features": [], "halflife": 20},
                  pl.DataFrame({"y": [1.0, 2.0, None, 4.0, None]}))
    assert out["pred_y"].is_not_null().to_list() == [False, True, True, True, True]
    assert out["resid_y"].is_not_null().to_list() == [False, True, False, True, False]


def test_seqtest_has_no_n_eff():
    fields = vantrel.spec_output_fields(json.dumps({"name": "s", "model": {"type": "seqtest"}, "targets": ["y"], "features": []}))
    assert fields == ["log_e_pos_y", "log_e_neg_y", "n_pos_y", "n_neg_y"]


# One rule for missing values: a row whose feature (or weight) is null, NaN
# or infinite is skipped, null in every output and counted in rows_skipped.
@pytest.mark.parametrize("kind", ["ew_ridge", "ew_cov", "kalman", "sgd", "kmeans", "bocpd"])
@pytest.mark.parametrize("bad", [None, math.nan, math.inf])
def test_a_row_with_a_missing_input_is_skipped(kind, bad):
    rng = np.random.default_rng(3)
    a = list(rng.normal(size=40))
    a[20] = bad
    frame = pl.DataFrame({"a": pl.Series(a, dtype=pl.Float64), "b": rng.normal(size=40), "y": rng.normal(size=40)})
    spec = {"name": "s", "model": {"type": kind}, "targets": ["y"], "features": ["a", "b"], "halflife": 10}
    if kind in ("ew_cov", "kmeans", "bocpd"):
        del spec["targets"]
    if kind == "kmeans":
        spec["model"]["k"] = 2
    if kind == "bocpd":
        del spec["halflife"]
    if kind == "kalman":
        spec["model"]["coef_halflife"] = 100
    bank = vantrel.ModelBank(json.dumps([spec]))
    [out] = bank.fit_predict(frame)
    row = out.struct.unnest().row(20, named=True)
    assert all(value is None for value in row.values()), row
    assert bank.summary(0)["rows_skipped"][0] == 1


# The JSON export's layout, as the guide describes it.
def test_json_export_layout():
    rng = np.random.default_rng(5)
    frame = pl.DataFrame({"g": ["a", "b"] * 50, "x": rng.normal(size=100)}).with_columns(y=2 * pl.col("x") + 1)
    spec = {"name": "beta", "model": {"type": "ew_ridge"}, "targets": ["y"], "features": ["x"], "halflife": 50, "group": "g"}
    bank = vantrel.ModelBank(json.dumps([spec]))
    bank.fit_predict(frame)
    state = json.loads(bank.save_json_string())
    assert list(state) == ["magic", "format_version", "schema_version", "package_version", "specs", "states", "rows_fed"]
    assert [s["name"] for s in state["specs"]] == ["beta"]
    [groups] = state["states"]
    assert [key for key, _ in groups] == ["a", "b"]
    for (key, stream), (group, _, _, coef) in zip(groups, bank.coef(0)):
        [model] = stream["models"]
        [(kind, body)] = model["model"].items()
        assert kind == "EwRidge" and key == group
        assert body["beta"][0] == pytest.approx(coef, rel=1e-15)
    page = doc("conventions.md")
    assert '["models"][0]["model"]["EwRidge"]["beta"]' in page


def test_the_gram_recipe_of_the_ew_ridge_page_gives_the_models_slope():
    page = doc("kinds/ew_ridge.md")
    recipe = page[page.index("  ```python\n  for head") + len("  ```python\n"):]
    recipe = "\n".join(line[2:] for line in recipe[:recipe.index("  ```\n")].splitlines())
    rng = np.random.default_rng(8)
    frame = pl.DataFrame({"g": ["a", "b"] * 200, "x": rng.normal(size=400)}).with_columns(y=1.5 * pl.col("x") + rng.normal(size=400))
    ridge = 1e-6
    spec = {"name": "b", "model": {"type": "ew_ridge", "ridge": ridge, "solve_every": 0}, "targets": ["y"], "features": ["x"],
            "halflife": 50, "group": "g"}
    bank = vantrel.ModelBank(json.dumps([spec]))
    bank.fit_predict(frame)
    betas = []
    scope = {"bank": bank, "ridge": ridge}
    exec(recipe + "\n    betas.append((beta, stderr))", {**scope, "betas": betas})
    for (beta, stderr), (_, _, _, coef) in zip(betas, bank.coef(0)):
        assert beta == pytest.approx(coef[1], rel=1e-9) and 0 < stderr < 0.2


# quantile: the prediction is the τ-quantile, so a share 1 − τ of the targets
# lies above it.
@pytest.mark.parametrize("tau", [0.1, 0.5, 0.9])
def test_quantile_residuals_are_positive_a_share_one_minus_tau(tau):
    rng = np.random.default_rng(9)
    x = rng.normal(size=20000)
    out = outputs({"name": "q", "model": {"type": "quantile", "quantile": tau}, "targets": ["y"], "features": ["x"],
                   "halflife": 500}, pl.DataFrame({"x": x, "y": x + rng.normal(size=20000)}))
    resid = out["resid_y"].to_numpy()[2000:]
    assert (resid > 0).mean() == pytest.approx(1 - tau, abs=0.01)
    assert "about a share 1 − τ of them is positive once fitted (at τ 0.9, a tenth)" in doc("kinds/quantile.md")


# rcov: the closed block's matrices are packed upper triangles, and reading
# the closed groups drains them unless drop=False.
def test_rcov_packs_the_upper_triangle_and_reading_drains_the_closed_groups():
    rng = np.random.default_rng(10)
    d, rows = 3, 80
    returns = rng.normal(size=(rows, d)) @ np.array([[1.0, 0.5, 0.2], [0.0, 1.0, 0.3], [0.0, 0.0, 1.0]])
    day = np.r_[np.zeros(rows - 1, dtype=int), 1]
    frame = pl.DataFrame({"sym": "a", "day": day, **{f"x{j}": returns[:, j] for j in range(d)}})
    spec = {"name": "rv", "model": {"type": "rcov", "kind": "plain"}, "features": [f"x{j}" for j in range(d)],
            "group": "sym", "group_close": "session", "session": "day"}
    bank = vantrel.ModelBank(json.dumps([spec]))
    bank.fit_predict(frame)
    kept = bank.closed_groups(0, drop=False)
    [block] = bank.closed_groups(0).to_dicts()
    assert kept.height == 1 and bank.closed_groups(0).height == 0
    cov = returns[:-1].T @ returns[:-1]
    upper = np.triu_indices(d)
    assert len(block["rcov"]) == d * (d + 1) // 2
    np.testing.assert_allclose(block["rcov"], cov[upper], rtol=1e-12)
    np.testing.assert_allclose(block["rcorr"], (cov / np.sqrt(np.outer(np.diag(cov), np.diag(cov))))[upper], rtol=1e-12)
    page = doc("kinds/rcov.md")
    assert "its upper triangle packed row by row: d(d+1)/2 values" in page and "row-major" not in page
    assert "Reading them takes them out of the bank" in page and "`drop=False` reads them and leaves them" in page


# A spec without group keeps one group, whose key is the empty text.
def test_the_group_of_a_spec_without_group_is_the_empty_text():
    spec = {"name": "r", "model": {"type": "ew_ridge"}, "targets": ["y"], "features": ["x"], "halflife": 10}
    bank = vantrel.ModelBank(json.dumps([spec]))
    bank.fit_predict(pl.DataFrame({"x": np.arange(20.0), "y": np.arange(20.0) ** 0.5}))
    [[(key, rows, _)]] = bank.groups()
    assert key == "" and rows == 20
    assert [key for key, _ in json.loads(bank.save_json_string())["states"][0]] == [""]
    assert bank.drop_groups([None]) == 0 and bank.drop_groups([""]) == 1 and bank.groups() == [[]]
    assert 'the empty text `""` for the one group of a spec\n  without `group`' in doc("conventions.md")


# ew_cov withholds below a held weight of 2 whatever min_periods says; such a
# row's reason is below_min_periods unless a min_periods below 2 was reached.
# Held weights under halflife 50: 0, 1, 1.99, 2.96, ...
@pytest.mark.parametrize("min_periods, reasons", [
    (None, ["below_min_periods"] * 4 + [None]),    # default: 2 features + 1
    (2, ["below_min_periods"] * 3 + [None, None]),
    (1.5, ["below_min_periods"] * 2 + [None] * 3),
    (0, [None] * 5),
])
def test_ew_cov_reason_below_a_weight_of_2(min_periods, reasons):
    rng = np.random.default_rng(1)
    spec = {"name": "c", "model": {"type": "ew_cov", "stats": ["mean", "var", "corr"]}, "features": ["a", "b"],
            "halflife": 50}
    if min_periods is not None:
        spec["min_periods"] = min_periods
    out = outputs(spec, pl.DataFrame({"a": rng.normal(size=10), "b": rng.normal(size=10)}))
    assert out["withheld_reason"].cast(pl.String).to_list()[:5] == reasons
    below_2 = (out["n_eff"] < 2).to_list()
    assert below_2[:4] == [True, True, True, False] and out["mean_a"].is_null().to_list()[:3] == below_2[:3]
    for page, said in [("conventions.md", "its `withheld_reason` is null only once its held weight has\n"
                                          "reached a `min_periods` below 2"),
                       ("kinds/ew_cov.md", "such a row says `below_min_periods` unless `min_periods` is below 2 and\n"
                                           "  already reached, when its `withheld_reason` is null")]:
        assert said in doc(page)


# kmeans: the two-blob figures of its page, rows shuffled and in blob order.
def test_kmeans_page_two_blob_figures():
    rng = np.random.default_rng(0)
    rows = np.r_[rng.normal(size=(100, 2)), rng.normal(size=(100, 2)) + 5]
    spec = {"name": "km", "model": {"type": "kmeans", "k": 2, "warm_rows": 50}, "features": ["x1", "x2"], "halflife": 100}

    def centres(order):
        out = outputs(spec, pl.DataFrame({"x1": rows[order, 0], "x2": rows[order, 1]}))
        found = np.reshape(out["coef"].drop_nulls()[-1].to_list(), (2, 2))
        return [tuple(float(f"{v:.2f}") for v in centre) for centre in sorted(found.tolist())]

    assert centres(rng.permutation(200)) == [(-0.05, 0.14), (4.83, 4.92)]
    assert centres(np.arange(200)) == [(-0.43, -0.45), (4.0, 4.07)]
    page = doc("kinds/kmeans.md")
    assert "around (0, 0) and (5, 5) with a standard\n  deviation of 1" in page and "rows shuffled" in page
    assert "(−0.05, 0.14) and (4.83, 4.92)" in page and "(−0.43, −0.45) and (4.0, 4.07)" in page
