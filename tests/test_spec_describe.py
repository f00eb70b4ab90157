"""spec_output_fields, spec_output_index and spec_coef_fields: one spec described without a bank."""
import json
import math

import pytest

from vantrel import _vantrel as native

INDEX_KEYS = ["field", "kind", "target", "halflife", "lam", "ridge", "feature_set", "lambda", "quantile",
              "lag", "columns", "dtype"]
COEF_KEYS = ["field", "position", "name", "target", "halflife", "lam", "ridge", "feature_set", "lambda", "term"]


def spec(**fields):
    base = {"name": "s", "model": {"type": "ew_ridge"}, "targets": ["y"], "features": ["a", "b"],
            "halflife": 10}
    base.update(fields)
    return json.dumps(base)


def ordered(text):
    """The JSON document with each object as its list of (key, value) pairs, in written order."""
    return json.loads(text, object_pairs_hook=list)


# One spec of every kind, with a grid or a second instance where the kind has one.
EVERY_KIND = [
    spec(halflife=[10, 20]),
    spec(model={"type": "lasso", "lasso_path": [1, 0.5]}, emit_selected=True),
    spec(model={"type": "kalman", "coef_halflife": 50}, emit_sigma=True),
    spec(model={"type": "huber"}, conformal=0.9, emit_metrics=True),
    spec(model={"type": "quantile", "quantile": 0.25}, resid_quantiles=[0.5, 1e-7]),
    spec(model={"type": "ftrl"}, emit_drift=True),
    spec(model={"type": "ew_cov", "stats": ["lagcorr", "mahal"], "lags": [1], "precision_prior": 1,
                "mahal_quantiles": [0.9], "pca": 1}, targets=[]),
    spec(model={"type": "sgd"}, emit_autocorr=True),
    spec(model={"type": "pa"}, emit_resid_z=True),
    spec(model={"type": "holt"}, features=[], targets=["y", "z"]),
    spec(model={"type": "rls"}, emit_averaged=True),
    spec(model={"type": "kmeans", "k": 2}, targets=[]),
    spec(model={"type": "micro", "eps": 0.5}, targets=[]),
    spec(model={"type": "ew_class", "classes": ["up", "down"], "precision_prior": 1}),
    spec(model={"type": "seqtest", "a": "m1", "b": "m2"}, features=[], halflife=None, targets=["y", "z"]),
    spec(model={"type": "marginal"}, halflife=[1, 2]),
    spec(model={"type": "deco", "blocks": [["x", ["a", "c"]], ["w", ["b", "d"]]]}, targets=[],
         features=["a", "b", "c", "d"]),
    spec(model={"type": "rcov", "block_rows": 50}, targets=[], halflife=None, group="g", group_close="monotone"),
    spec(model={"type": "hmm", "k": 2, "precision_prior": 1}, targets=[]),
    spec(model={"type": "corrchange", "span_rows": 20}, targets=[], halflife=None),
    spec(model={"type": "bocpd"}, targets=[], halflife=None),
]


def test_every_kind_is_described():
    kinds = [json.loads(s)["model"]["type"] for s in EVERY_KIND]
    assert kinds == native.model_kinds()


@pytest.mark.parametrize("text", EVERY_KIND)
def test_the_three_descriptions_agree(text):
    fields = native.spec_output_fields(text)
    index_text = native.spec_output_index(text)
    coef_text = native.spec_coef_fields(text)
    # Compact JSON, objects with their keys in the fixed order.
    for doc in (index_text, coef_text):
        assert not any(c.isspace() for c in doc)
    index = ordered(index_text)
    assert [dict(e)["field"] for e in index] == fields
    for entry in index:
        keys = [k for k, _ in entry]
        assert keys == [k for k in INDEX_KEYS if k != "lag" or "lag" in keys]
        e = dict(entry)
        assert e["dtype"] in {"f64", "bool", "i32", "i64", "str", "list[f64]", "enum"}
        assert "lag" not in e or (type(e["lag"]) is int and e["lag"] >= 1)
    coefs = ordered(coef_text)
    for c in coefs:
        assert [k for k, _ in c] == COEF_KEYS
    # Each coefficient sits in a list field of the output, at consecutive positions.
    by_field = {}
    for c in map(dict, coefs):
        assert c["field"] in fields
        assert c["position"] == by_field.get(c["field"], 0)
        by_field[c["field"]] = c["position"] + 1
        assert (c["halflife"] is None) != (c["lam"] is None)
    dtypes = {e["field"]: e["dtype"] for e in map(dict, index)}
    assert all(dtypes[f] == "list[f64]" for f in by_field)


@pytest.mark.parametrize("text, fields", [
    (spec(halflife=[10, 20]),
     ["pred_y@h10", "resid_y@h10", "n_eff@h10", "settled_frac@h10", "withheld_reason@h10", "coef@h10",
      "support_coef@h10", "pred_y@h20", "resid_y@h20", "n_eff@h20", "settled_frac@h20", "withheld_reason@h20",
      "coef@h20", "support_coef@h20"]),
    (spec(model={"type": "ew_ridge", "ridge": [0.1, 1]}, targets=["y", "z"]),
     ["pred_y__r0.1", "resid_y__r0.1", "pred_y__r1", "resid_y__r1", "pred_z__r0.1", "resid_z__r0.1",
      "pred_z__r1", "resid_z__r1", "n_eff", "settled_frac", "withheld_reason", "coef", "support_coef"]),
    (spec(model={"type": "lasso", "lasso_path": [0.5, 1e-8]}, emit_selected=True),
     ["pred_y__l0.5", "resid_y__l0.5", "pred_y__l1e-8", "resid_y__l1e-8", "n_eff", "settled_frac",
      "withheld_reason", "coef", "lam_selected_y", "pred_y__selected", "selected_y"]),
    (spec(model={"type": "hmm", "k": 2, "precision_prior": 1}, targets=[]),
     ["p_0", "p_1", "p1_0", "p1_1", "state", "loglik", "n_eff", "settled_frac", "withheld_reason", "coef"]),
    (spec(model={"type": "seqtest"}, features=[], halflife=None),
     ["log_e_pos_y", "log_e_neg_y", "n_pos_y", "n_neg_y"]),
    (spec(model={"type": "rcov", "block_rows": 50}, targets=[], halflife=None, group="g", group_close="session",
          session="q"),
     ["n_eff"]),
])
def test_output_fields(text, fields):
    assert native.spec_output_fields(text) == fields
    assert native.spec_output_fields(spec_json=text) == fields


def test_output_index_values():
    text = spec(model={"type": "ew_cov", "stats": ["lagcorr"], "lags": [3]}, targets=[], features=["a"],
                halflife="inf")
    assert ordered(native.spec_output_index(text)) == [
        [("field", "lagcorr_a_a_l3"), ("kind", "lagcorr"), ("target", None), ("halflife", None), ("lam", None),
         ("ridge", None), ("feature_set", None), ("lambda", None), ("quantile", None), ("lag", 3),
         ("columns", ["a", "a"]), ("dtype", "f64")],
        [("field", "n_eff"), ("kind", "n_eff"), ("target", None), ("halflife", None), ("lam", None),
         ("ridge", None), ("feature_set", None), ("lambda", None), ("quantile", None), ("columns", None),
         ("dtype", "f64")],
        [("field", "settled_frac"), ("kind", "settled_frac"), ("target", None), ("halflife", None),
         ("lam", None), ("ridge", None), ("feature_set", None), ("lambda", None), ("quantile", None),
         ("columns", None), ("dtype", "f64")],
        [("field", "withheld_reason"), ("kind", "withheld_reason"), ("target", None), ("halflife", None),
         ("lam", None), ("ridge", None), ("feature_set", None), ("lambda", None), ("quantile", None),
         ("columns", None), ("dtype", "enum")],
    ]
    index = json.loads(native.spec_output_index(spec(
        model={"type": "ew_ridge", "ridge": [1e-8, 2], "feature_sets": [["p", ["a"]], ["q", ["a", "b"]]]},
        lam=0.97, halflife=None, resid_quantiles=[0.125], emit_drift=True)))
    by_field = {e["field"]: e for e in index}
    e = by_field["absresid_q0.125_y__q_r1e-8"]
    assert (e["kind"], e["target"], e["lam"], e["halflife"], e["ridge"], e["feature_set"], e["quantile"]) == \
        ("absresid_q", "y", 0.97, None, 1e-8, "q", 0.125)
    assert by_field["drift_y__p_r2"]["dtype"] == "bool"
    assert by_field["coef"]["dtype"] == "list[f64]" and by_field["coef"]["lam"] == 0.97
    assert by_field["support_coef"]["lam"] is None
    assert by_field["withheld_reason"]["lam"] == 0.97


def test_coef_fields_values():
    coefs = json.loads(native.spec_coef_fields(spec(halflife=[10, 20])))
    assert [(c["field"], c["position"], c["name"], c["target"], c["term"], c["halflife"], c["ridge"])
            for c in coefs] == [
        ("coef@h10", 0, "coef_y_intercept@h10", "y", "intercept", 10, 1e-6),
        ("coef@h10", 1, "coef_y_a@h10", "y", "a", 10, 1e-6),
        ("coef@h10", 2, "coef_y_b@h10", "y", "b", 10, 1e-6),
        ("coef@h20", 0, "coef_y_intercept@h20", "y", "intercept", 20, 1e-6),
        ("coef@h20", 1, "coef_y_a@h20", "y", "a", 20, 1e-6),
        ("coef@h20", 2, "coef_y_b@h20", "y", "b", 20, 1e-6),
    ]
    assert native.spec_coef_fields(spec(model={"type": "ew_cov"}, targets=[])) == "[]"
    deco = json.loads(native.spec_coef_fields(spec(model={"type": "deco"}, targets=[])))
    assert [(c["name"], c["target"], c["term"]) for c in deco] == [("coef_rho", "rho", "rho")]


def test_infinite_values_are_null():
    # A kind without decay carries an infinite half-life; JSON shows null.
    index = json.loads(native.spec_output_index(spec(model={"type": "bocpd"}, targets=[], halflife=None)))
    assert {e["halflife"] for e in index} == {None}
    coefs = json.loads(native.spec_coef_fields(spec(halflife="inf")))
    assert coefs and all(c["halflife"] is None and c["lam"] is None for c in coefs)


def test_two_outputs_with_one_name_are_listed_and_not_refused():
    # Refused only when a bank is built; the functions describe the spec as it is.
    text = spec(model={"type": "ew_cov", "stats": ["corr"]}, targets=[], features=["a", "b_c", "a_b", "c"])
    assert native.validate_spec(text) is None
    fields = native.spec_output_fields(text)
    assert fields.count("corr_a_b_c") == 2
    assert [e["field"] for e in json.loads(native.spec_output_index(text))] == fields


FUNCTIONS = [native.spec_output_fields, native.spec_output_index, native.spec_coef_fields]


@pytest.mark.parametrize("f", FUNCTIONS)
@pytest.mark.parametrize("text, message", [
    ("{}", "invalid spec: missing field `name`"),
    ("[" + spec() + "]", "invalid spec: [0]: invalid type: map, expected a string"),
    (spec(halflife=-1), 'spec "s": halflife must be > 0 ("inf" for no decay)'),
    (spec(model={"type": "sgd", "schedule": "ada_grad"}),
     'spec "s": unknown sgd schedule "ada_grad"; expected constant, inv_scaling or adagrad'),
    (spec(model={"type": "corrchange", "norm": "l_inf", "span_rows": 8}, targets=[], halflife=None),
     'spec "s": unknown corrchange norm "l_inf"; expected "l1" or "linf"'),
    (spec(model={"type": "deco", "blocks": []}, targets=[]),
     'spec "s": deco blocks is empty; leave it out for the unblocked equicorrelation, or name'
     + " " * 18 + "at least one block"),
])
def test_refusals_are_those_of_validate_spec(f, text, message):
    for call in (lambda: native.validate_spec(text), lambda: f(text)):
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == message


@pytest.mark.parametrize("f", FUNCTIONS)
def test_the_spec_must_be_text(f):
    with pytest.raises(TypeError) as err:
        f(spec().encode())
    text = "object is not an instance of 'str': the spec is JSON text, as json.dumps(spec) makes it"
    assert str(err.value) == f"'bytes' {text}"
    with pytest.raises(TypeError) as err:
        f(json.loads(spec()))
    assert str(err.value) == f"'dict' {text}"
    with pytest.raises(TypeError):
        f()
