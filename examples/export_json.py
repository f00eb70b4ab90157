"""Exporting a bank's state to JSON for inspection.

`save_json_string()` writes the whole state as JSON text (pretty by
default; `pretty=False` for one line): the header, every spec with all its
fields present (as `specs_json()` gives them: what the spec left out is null,
or its default where the bank fills one in), and the state of each spec's
groups. It is for reading, diffing and archiving; banks are loaded from
`save` / `save_bytes`, never from this text.
"""
import json

import numpy as np
import polars as pl

import vantrel
from _output import output_dir

rng = np.random.default_rng(29)
rows = 500
frame = pl.DataFrame({"desk": rng.choice(["fx", "rates"], size=rows), "pnl": rng.normal(size=rows)})
specs = [{"name": "pnl_cp", "model": {"type": "bocpd", "hazard": 100}, "features": ["pnl"], "group": "desk"}]
bank = vantrel.ModelBank(json.dumps(specs))
bank.fit_predict(frame)

text = bank.save_json_string()
state = json.loads(text)
path = output_dir() / "bank_state.json"
path.write_text(text)
print(f"wrote {len(text)} characters to {path}")
print("top-level keys:", list(state))
print("header:", {k: state[k] for k in ("magic", "schema_version", "package_version", "rows_fed")})

# The specs as the bank holds them: every field present, what the spec left
# out null (or, for some, the default the bank fills in: docs/conventions.md);
# the configuration each model was built with is its cfg below.
(spec,) = state["specs"]
print("spec:", spec["name"], "model:", {k: v for k, v in spec["model"].items() if v is not None})
assert spec["name"] == "pnl_cp" and spec["model"]["hazard"] == 100

# Per spec, one [group key, group state] pair per group; a group's state holds
# its clock and its models, each with the configuration it was built with
# (defaults resolved) and what it has learned.
for key, group in state["states"][0]:
    (model,) = group["models"]
    (kind, body), = model["model"].items()
    print(f"group {key}: {kind} built with", {k: body["cfg"][k] for k in ("hazard", "emission", "max_run")})
assert [key for key, _ in state["states"][0]] == ["fx", "rates"]
assert state["rows_fed"] == rows and state["schema_version"] == vantrel.schema_version()
# One line and indented are the same document.
assert json.loads(bank.save_json_string(pretty=False)) == state
