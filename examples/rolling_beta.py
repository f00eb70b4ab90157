"""Per-symbol rolling beta with its uncertainty.

Each symbol's return is its beta times the market's return plus noise of its
own; one symbol's beta jumps half way through. An `ew_ridge` spec grouped by
symbol learns every beta row by row, forgetting old rows with a half-life of
300 rows. Between chunks the bank's `gram` hands over the weighted moments
behind each fit, from which we take the beta's standard error; `summary`
tells how settled each fit is. The band is beta +/- 2 standard errors.
"""
import json

import numpy as np
import polars as pl

import vantrel
from _output import output_dir, pyplot

HALFLIFE = 300
CHUNK = 100
rng = np.random.default_rng(3)

# Synthetic data: 3 symbols, 9000 rows interleaved; BBB's beta jumps at row 3000.
rows = 9000
JUMP = 3000
BETAS = {"AAA": 0.8, "BBB": 1.2, "CCC": 1.6}
symbol = rng.choice(["AAA", "BBB", "CCC"], size=rows)
market = rng.normal(scale=1.0, size=rows)  # returns in percent


def beta_of(sym, row):
    """The true beta of a symbol at a row."""
    return 0.5 if sym == "BBB" and row >= JUMP else BETAS[sym]


true_beta = np.array([beta_of(s, i) for i, s in enumerate(symbol)])
ret = true_beta * market + rng.normal(scale=0.5, size=rows)
frame = pl.DataFrame({"symbol": symbol, "mkt": market, "ret": ret})

# ridge: the penalty per unit of held weight (1e-6 when not given), set here
# so the slope below can be checked against the model's own; solve_every: 1
# re-solves on every row (by default every halflife / 50 rows), so the
# coefficients at the end of a chunk are those of its last row.
RIDGE = 1e-6
spec = {"name": "beta", "model": {"type": "ew_ridge", "ridge": RIDGE, "solve_every": 1}, "targets": ["ret"], "features": ["mkt"],
        "halflife": HALFLIFE, "group": "symbol"}
bank = vantrel.ModelBank(json.dumps([spec]))


def beta_and_error(gram_entry):
    """The beta and its standard error from one group's accumulators.

    Position 0 of the moments is the intercept (mean 1, no spread), position 1
    the market. With weighted (population) moments, the slope is
    cov(x, y) / (var(x) + ridge), the residual variance var(y) - beta * cov(x, y), and
    the slope's variance that residual variance over n_kish * var(x), where
    n_kish is Kish's effective number of rows under the decay.
    """
    head, _lags, by_target = gram_entry
    var_x = head.comoments[1 * head.k + 1]
    cov_xy = by_target.cross_centred[0][1]
    beta = cov_xy / (var_x + RIDGE)
    resid_var = head.target_vars[0] - beta * cov_xy
    return beta, np.sqrt(resid_var / (head.n_kish * var_x))


# Feed the frame chunk by chunk, as a live feed would; after each chunk read
# each symbol's beta, its error and its settled fraction.
path = []
for first in range(0, rows, CHUNK):
    bank.fit_predict(frame.slice(first, CHUNK), row_base=first)
    settled = dict(bank.summary(0).select("group", "settled_frac").iter_rows())
    coefs = {group: coef for group, _instance, _n_eff, coef in bank.coef(0)}
    for entry in bank.gram(0):
        group = entry[0].group
        beta, err = beta_and_error(entry)
        # The moments give the same slope as the model's own coefficients
        # (intercept first, then the beta).
        assert abs(beta - coefs[group][1]) <= 1e-9 * max(1.0, abs(beta)), (beta, coefs[group])
        path.append((first + CHUNK, group, beta, err, beta_of(group, first + CHUNK - 1), settled[group]))

betas = pl.DataFrame(path, schema=["row", "symbol", "beta", "stderr", "true_beta", "settled_frac"], orient="row")
with pl.Config(tbl_rows=9, float_precision=3, tbl_hide_dataframe_shape=True):
    print(betas.tail(9))

# The claim: once a fit has settled and its beta has held for five
# half-lives of its own rows (a third of the frame's rows each), the band
# covers the true beta nearly always. Right after BBB's jump the fit lags:
# the band shows the noise, not the bias of remembering the old beta.
steady = betas.filter(
    (pl.col("settled_frac") > 0.9)
    & ((pl.col("symbol") != "BBB") | ~pl.col("row").is_between(JUMP, JUMP + 5 * 3 * HALFLIFE))
)
covered = ((steady["beta"] - steady["true_beta"]).abs() <= 2 * steady["stderr"]).mean()
print(f"2-standard-error band covers the true beta at {covered:.0%} of {steady.height} settled checkpoints")
assert covered >= 0.85, covered
last = betas.group_by("symbol").last().sort("symbol")
for sym, beta, err, truth in last.select("symbol", "beta", "stderr", "true_beta").iter_rows():
    print(f"{sym}: beta {beta:.3f} +/- {2 * err:.3f} (true {truth})")
    assert abs(beta - truth) <= 3 * err

plt = pyplot()
if plt is not None:
    fig, ax = plt.subplots(figsize=(9, 4))
    for sym in ["AAA", "BBB", "CCC"]:
        one = betas.filter(pl.col("symbol") == sym)
        x, b, e = one["row"].to_numpy(), one["beta"].to_numpy(), one["stderr"].to_numpy()
        line, = ax.plot(x, b, label=sym)
        ax.fill_between(x, b - 2 * e, b + 2 * e, color=line.get_color(), alpha=0.2)
        ax.plot(x, one["true_beta"].to_numpy(), color=line.get_color(), linestyle="--", linewidth=1)
    ax.set_xlabel("row")
    ax.set_ylabel("beta")
    ax.set_title("Rolling beta, +/- 2 standard errors (dashed: true beta)")
    ax.legend()
    out = output_dir() / "rolling_beta.png"
    fig.savefig(out, dpi=100)
    print("plot written to", out)
