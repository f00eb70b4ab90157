"""validate_spec: None for a valid spec, ValueError with the exact text otherwise."""
import json

import pytest

from vantrel import _vantrel as native

from bank_data import EVERY_KIND, KIND_LIST


def spec(**fields):
    base = {"name": "s", "model": {"type": "ew_ridge"}, "targets": ["y"], "features": ["x"],
            "halflife": 10}
    base.update(fields)
    return json.dumps(base)


@pytest.mark.parametrize("text", [
    spec(),
    spec(model={"type": "lasso", "lasso_path": [1, 0.5]}, halflife=[10, 100], emit_selected=True),
    spec(clock="t", halflife="1h", max_dclock="1d", session="q", session_gap="10m"),
    spec(model={"type": "ew_cov", "stats": ["corr"]}, targets=[], features=["a", "b"]),
    json.dumps(["s", {"type": "huber"}, ["y"], ["x"], True, None, 5]),
    spec() + " \n",
])
def test_valid_specs_give_none(text):
    assert native.validate_spec(text) is None
    assert native.validate_spec(spec_json=text) is None


@pytest.mark.parametrize("text, message", [
    ("", "invalid spec: EOF while parsing a value"),
    ("{}", "invalid spec: missing field `name`"),
    (spec(lam="0.5"), 'invalid spec: lam: invalid type: string "0.5", expected f64'),
    (spec(targets=["y", {"column": "y", "relative": "rat"}]),
     "invalid spec: targets[1].relative: unknown variant `rat`, expected one of "
     "`difference`, `ratio`, `log_ratio`"),
    (spec(halflife=[10, "1x"]),
     'invalid spec: halflife[1]: "1x" is not a duration: unknown unit "x"; '
     "use ns, us, ms, s, m, h, d or w"),
    (spec(model={"type": "holt", "alpha": 1}),
     "invalid spec: model: unknown field `alpha`, expected `level_halflife` or `trend_halflife`"),
    # Syntax faults inside `model`: at an unreadable key "?" of the object
    # they are in, or at the key whose colon is missing.
    ('{"name": "s", "model": {"type": "ew_ridge",}}', "invalid spec: model.?: trailing comma"),
    ('{"name": "s", "model": {"type": "ew_ridge", "ridge": {"a" 1}}}',
     "invalid spec: model.ridge.a: expected `:`"),
    # Text after the spec is refused, not dropped.
    (spec() + "{}", "invalid spec: trailing characters"),
    # A rule of the spec, then the earlier of two broken rules.
    (spec(name="spec", features=[]),
     'spec "spec": the name must be non-empty and neither "spec" nor "group", which the '
     "bank's tables use for their own columns"),
    (spec(name="a\tb\u00e9\u0301", targets=[]), 'spec "a\\tb\u00e9\\u{301}": targets must be non-empty'),
    (spec(halflife=[]),
     'spec "s": halflife is an empty list, which makes no model instance; give at least one '
     "value (or leave it out and give lam)"),
    (spec(halflife="1h"),
     'spec "s": halflife is a duration, which needs a clock column to measure it; with no '
     "clock a row is one unit, so give it as a number of rows"),
    # What only a model's constructor refuses, with the constructor's text.
    (spec(model={"type": "ew_ridge", "ridge": []}), "ridge grid must have at least one value"),
    (spec(model={"type": "ew_ridge", "window": 0}),
     "ewridge: window must be finite and > 0 (got 0); it is clock units of history to keep"),
    (spec(model={"type": "ew_ridge", "window_every": 2}), "ewridge: window_every needs `window`"),
    # Rules a kind answers for itself: which kinds have a ridge system, and
    # why a kind takes no relative target (the word read before it is checked).
    (spec(model={"type": "lasso", "lasso_path": [1.0]}, emit_error_inflation=True),
     'spec "s": emit_error_inflation needs a model with a ridge system to read the leverage from '
     "(ew_ridge); lasso has none"),
    (json.dumps({"name": "s", "model": {"type": "seqtest"}, "features": [],
                 "targets": ["y", {"column": "z", "relative": "ratio", "relative_to": "w"}]}),
     'spec "s": a relative target (relative_to) does not apply: this model tests the signs of its targets'),
    (spec(model={"type": "ftrl"}, targets=[{"column": "y", "relative": "ratio", "relative_to": "w"}]),
     'spec "s": a relative target (relative_to) does not apply: this model fits a probability to a 0/1 '
     'target (loss = "logistic")'),
    (spec(model={"type": "sgd", "loss": "bogus"}, targets=[{"column": "y", "relative": "ratio", "relative_to": "w"}]),
     'spec "s": unknown sgd loss "bogus"; expected one of squared, huber, quantile, epsilon_insensitive, '
     "poisson, logistic"),
])
def test_invalid_specs_raise_the_exact_text(text, message):
    with pytest.raises(ValueError) as err:
        native.validate_spec(text)
    assert str(err.value) == message


def test_a_list_of_specs_is_not_one_spec():
    with pytest.raises(ValueError) as err:
        native.validate_spec("[" + spec() + "]")
    assert str(err.value) == "invalid spec: [0]: invalid type: map, expected a string"


def test_argument_checks():
    assert native.validate_spec.__text_signature__ == "(spec_json)"
    with pytest.raises(TypeError):
        native.validate_spec(spec().encode())
    with pytest.raises(TypeError):
        native.validate_spec()


def test_every_kind_is_covered():
    assert list(EVERY_KIND) == native.model_kinds()


@pytest.mark.parametrize("kind", list(EVERY_KIND))
def test_a_valid_spec_of_every_kind_gives_none(kind):
    fields = {"model": {"type": kind}, "features": ["x", "z"], **EVERY_KIND[kind]}
    text = json.loads(spec(**fields))
    text = json.dumps({k: v for k, v in text.items() if v is not None})
    assert native.validate_spec(text) is None


# A message that shows a key or a name as given keeps a NUL in it, and
# everything after it, wherever the message is carried on.
@pytest.mark.parametrize("text, message", [
    (spec(model={"type": "holt", "a\u0000b": 1}, features=[]),
     "invalid spec: model: unknown field `a\u0000b`, expected `level_halflife` or `trend_halflife`"),
    (spec(model={"type": "ho\u0000lt"}), "invalid spec: model.type: unknown variant `ho\u0000lt`, expected "
     + KIND_LIST),
    (spec(targets=[{"column": "y", "w\u0000": 1}]),
     "invalid spec: targets[0].w\u0000: unknown field `w\u0000`, expected one of `column`, `relative_to`, "
     "`relative`, `name`"),
    (spec(on_clock_reset="err\u0000or"),
     "invalid spec: on_clock_reset: unknown variant `err\u0000or`, expected `error` or `reset_state`"),
])
def test_a_nul_in_a_message_is_kept(text, message):
    with pytest.raises(ValueError) as err:
        native.validate_spec(text)
    assert str(err.value) == message
