"""A first look at vantrel: what the native module offers, and a bank of two
models fed a synthetic price frame in chunks."""

import json

import numpy as np
import polars as pl

import vantrel

print("vantrel", vantrel.native_version(), "- state schema", vantrel.schema_version())
print("model kinds:", ", ".join(vantrel.model_kinds()))

# A model is described by a JSON spec; validate_spec checks one without a bank.
spec = '{"name": "r", "model": {"type": "ew_ridge"}, "targets": ["y"], "features": ["x"], "halflife": 100}'
print("valid spec:", vantrel.validate_spec(spec) is None)
try:
    vantrel.validate_spec(spec.replace('"ew_ridge"', '"ew_rige"'))
except ValueError as e:
    print("refused:", e)

# Durations: clock settings of a temporal clock may be given as text.
ns = vantrel.parse_duration("1h30m")
print("1h30m is", ns, "ns; written back:", vantrel.format_duration(ns))
try:
    vantrel.parse_duration("3mo")
except ValueError as e:
    print("refused:", e)

# A bank: four symbols' returns, each a multiple of a market return plus
# noise of its own; rows arrive interleaved, one minute apart per symbol.
rng = np.random.default_rng(42)
symbols = ["AAPL", "MSFT", "NVDA", "XOM"]
betas = {"AAPL": 1.1, "MSFT": 0.9, "NVDA": 1.8, "XOM": 0.4}
rows = 4000
symbol = rng.choice(symbols, size=rows)
market = rng.normal(scale=0.01, size=rows)
ret = np.array([betas[s] for s in symbol]) * market + rng.normal(scale=0.004, size=rows)
start = np.datetime64("2024-03-01T09:30", "ms")
prices = pl.DataFrame({
    "time": start + np.arange(rows) * np.timedelta64(15_000, "ms"),
    "symbol": symbol,
    "mkt": market,
    "ret": ret,
})

specs = [
    # Each symbol's beta to the market, learned row by row: a ridge fit whose
    # rows lose half their weight every 2 hours of the clock.
    {"name": "beta", "model": {"type": "ew_ridge"}, "targets": ["ret"], "features": ["mkt"],
     "clock": "time", "halflife": "2h", "max_dclock": "1h", "group": "symbol"},
    # Each symbol's volatility and correlation with the market.
    {"name": "risk", "model": {"type": "ew_cov", "stats": ["std", "corr"]}, "features": ["ret", "mkt"],
     "clock": "time", "halflife": "2h", "max_dclock": "1h", "group": "symbol"},
]
bank = vantrel.ModelBank(json.dumps(specs))
print("outputs of beta:", ", ".join(bank.output_fields()[0]))
print("outputs of risk:", ", ".join(bank.output_fields()[1]))

# Feed the frame in chunks, as a stream would arrive; every row is scored
# with what the bank knew before it, then learned.
chunks = []
for first in range(0, rows, 1000):
    chunk = prices.slice(first, 1000)
    beta, risk = bank.fit_predict(chunk, row_base=first)
    chunks.append(chunk.with_columns(beta, risk))
scored = pl.concat(chunks)
print(f"learned {bank.rows_seen()} rows in {len(chunks)} chunks")

with pl.Config(tbl_rows=8, tbl_cols=8, float_precision=4, tbl_hide_dataframe_shape=True):
    print(scored.select(
        "time", "symbol", "ret",
        pl.col("beta").struct.field("pred_ret"),
        pl.col("risk").struct.field("std_ret"),
        pl.col("risk").struct.field("corr_ret_mkt"),
    ).tail(8))

# The last coefficients of each symbol: the intercept, then the beta.
last = scored.group_by("symbol").agg(pl.col("beta").struct.field("coef").drop_nulls().last()).sort("symbol")
for name, coef in last.iter_rows():
    print(f"{name}: beta {coef[1]:.2f} (true {betas[name]})")

units, rates = vantrel.spec_clock_fields()
print("parameters in clock units:", dict(units))
print("parameters per clock unit:", dict(rates))

# Table files are told apart by extension.
for path in ["prices.parquet", "ticks.FEATHER", "out/rows.jsonl"]:
    print(path, "->", vantrel.format_of_path(path))
print("rows per chunk by default:", vantrel.default_chunk_rows())
print("threads that run the chunks:", vantrel.thread_pool_size())
