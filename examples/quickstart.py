"""A first look at vantrel: what the native module offers so far."""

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

units, rates = vantrel.spec_clock_fields()
print("parameters in clock units:", dict(units))
print("parameters per clock unit:", dict(rates))

# Table files are told apart by extension.
for path in ["prices.parquet", "ticks.FEATHER", "out/rows.jsonl"]:
    print(path, "->", vantrel.format_of_path(path))
print("rows per chunk by default:", vantrel.default_chunk_rows())
print("threads that run the chunks:", vantrel.thread_pool_size())
