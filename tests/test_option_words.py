"""The option words of the kinds: a word that names no value is refused with
its option's exact text by every call that reads a spec, at the same stage
(behind "spec {name}: " where the spec's check refuses it, bare where the
model's build always has), and every word a spec gives is saved as given."""
import json

import msgpack
import pytest

from vantrel import _vantrel as native

from bank_data import unpack

CHECKED = 'spec "s": '
COVARIANCE = 'unknown ew_class covariance "{}" (expected full, shared or diagonal)'
HMM_COVARIANCE = 'unknown hmm covariance "{}"; expected full, shared or diagonal'
KERNEL = ('rcov: unknown kernel "{}"; only "parzen" is offered -- the Bartlett kernel is not consistent for this '
          "estimator, and Parzen beats the quadratic spectral on efficiency (BNHLS 2011)")

# The least each kind needs besides the option under test.
KINDS = {
    "pa": {}, "ftrl": {}, "sgd": {}, "deco": {}, "marginal": {},
    "kmeans": {"model": {"k": 2}},
    "hmm": {"model": {"k": 2, "precision_prior": 1.0}},
    "ew_class": {"model": {"classes": ["a", "b"], "precision_prior": 1.0}, "targets": ["lab"]},
    "corrchange": {"model": {"span_rows": 50}, "halflife": None, "targets": []},
    "rcov": {"model": {"block_rows": 100}, "group": "g", "group_close": "session", "session": "d",
             "halflife": None, "targets": []},
    "bocpd": {"halflife": None, "targets": []},
}


def spec(kind, options, **top):
    s = {"name": "s", "targets": ["y"], "features": ["x1", "x2"], "halflife": 10}
    extra = KINDS[kind]
    s.update({k: v for k, v in extra.items() if k != "model"})
    s.update(top)
    s["model"] = {"type": kind, **extra.get("model", {}), **options}
    return {k: v for k, v in s.items() if v is not None}


# (kind, option, word, refusal): each option's word that names no value,
# the saved name where it differs from the word among them.
UNKNOWN = [
    ("pa", "mode", "PA1", CHECKED + 'unknown pa mode "PA1"; expected pa, pa1 or pa2'),
    ("ftrl", "loss", "hinge", 'unknown ftrl loss "hinge"; expected "logistic" or "squared"'),
    ("sgd", "loss", "Huber", CHECKED + 'unknown sgd loss "Huber"; expected one of squared, huber, quantile, '
                             "epsilon_insensitive, poisson, logistic"),
    ("sgd", "schedule", "ada_grad",
     CHECKED + 'unknown sgd schedule "ada_grad"; expected constant, inv_scaling or adagrad'),
    ("kmeans", "seed_rule", "kmeans++",
     CHECKED + 'unknown kmeans seed_rule "kmeans++"; expected one of first, farthest, kmeanspp, lloyd'),
    ("hmm", "seed_rule", " lloyd",
     CHECKED + 'unknown hmm seed_rule " lloyd"; expected first, farthest, kmeanspp or lloyd'),
    ("hmm", "covariance", "diag", CHECKED + HMM_COVARIANCE.format("diag")),
    ("ew_class", "covariance", "Full", CHECKED + COVARIANCE.format("Full")),
    ("deco", "dynamics", "", CHECKED + 'unknown deco dynamics ""; expected "ew" or "linear"'),
    ("marginal", "serial_rule", "Truncated",
     'marginal: unknown serial_rule "Truncated"; expected "truncated" or "geometric"'),
    ("corrchange", "kind", "Window", CHECKED + 'unknown corrchange kind "Window"; expected "monitor" or "window"'),
    ("corrchange", "alpha_adjust", "holm",
     'corrchange: unknown alpha_adjust "holm"; expected "bonferroni" or "none"'),
    ("corrchange", "norm", "l_inf", CHECKED + 'unknown corrchange norm "l_inf"; expected "l1" or "linf"'),
    ("rcov", "kind", "Kernel", CHECKED + 'unknown rcov kind "Kernel"; expected "kernel", "preavg" or "plain"'),
    ("rcov", "kernel", "bartlett", KERNEL.format("bartlett")),
    ("bocpd", "emission", "normal",
     CHECKED + 'unknown bocpd emission "normal"; expected "gaussian", "diag" or "robust"'),
]

# Where the word meets other faults: which refusal comes first.
ORDER = [
    # bin_rule is read only with learned bins; beside fixed edges the
    # check refuses the pair first.
    (spec("marginal", {"bin_rule": "even", "bins": 8}),
     'marginal: unknown bin_rule "even"; expected "quantile" or "fixed"'),
    (spec("marginal", {"bin_rule": "even", "bin_edges": [[0.0, 1.0]] * 2}),
     CHECKED + "marginal bin_edges fixes the bins outright; bins, bin_rule and bin_warm_rows describe learning "
     "them and do not apply with it"),
    (spec("marginal", {"serial_rule": "Geometric", "lags": [1]}),
     'marginal: unknown serial_rule "Geometric"; expected "truncated" or "geometric"'),
    # The adjustment behind the model's rules of the level, ahead of the rest.
    (spec("corrchange", {"alpha_adjust": "holm", "alpha": 2.0}), "corrchange: alpha must be strictly between 0 and 1"),
    (spec("corrchange", {"alpha_adjust": "holm", "crit": -1.0}),
     "corrchange: crit is the critical value the statistic is compared with and must be finite and > 0 (got -1); "
     "leave it out for the tabulated one"),
    (spec("corrchange", {"alpha_adjust": "holm"}, features=["x1"]),
     "corrchange: at least two columns are needed; a correlation is between two things"),
    (spec("corrchange", {"alpha_adjust": "holm", "kind": "window", "span_rows": 2}),
     'corrchange: unknown alpha_adjust "holm"; expected "bonferroni" or "none"'),
    (spec("corrchange", {"alpha_adjust": "holm", "norm": "l2"}),
     CHECKED + 'unknown corrchange norm "l2"; expected "l1" or "linf"'),
    (spec("rcov", {"kernel": "bartlett", "jitter": 0, "kind": "plain", "bandwidth": 3}), KERNEL.format("bartlett")),
    # The relative-target rule reads the loss word before the word is refused.
    (spec("ftrl", {"loss": "hinge"}, targets=[{"column": "y", "relative": "ratio", "relative_to": "x1"}]),
     'unknown ftrl loss "hinge"; expected "logistic" or "squared"'),
    (spec("ftrl", {}, targets=[{"column": "y", "relative": "ratio", "relative_to": "x1"}]),
     CHECKED + 'a relative target (relative_to) does not apply: this model fits a probability to a 0/1 target '
     '(loss = "logistic")'),
    (spec("sgd", {"loss": "poisson"}, targets=[{"column": "y", "relative": "ratio", "relative_to": "x1"}]),
     CHECKED + 'a relative target (relative_to) does not apply: this model fits a log rate to a count '
     '(loss = "poisson")'),
    (spec("sgd", {"loss": "Huber", "schedule": "x"}, targets=[{"column": "y", "relative": "ratio",
                                                              "relative_to": "x1"}]),
     CHECKED + 'unknown sgd loss "Huber"; expected one of squared, huber, quantile, epsilon_insensitive, poisson, '
     "logistic"),
    (spec("hmm", {"seed_rule": "x", "covariance": "y"}), CHECKED + HMM_COVARIANCE.format("y")),
    (spec("kmeans", {"seed_rule": "x", "k": 0}), CHECKED + "kmeans k must be >= 1"),
]

GOOD = native.ModelBank(json.dumps([spec("pa", {})]))


def saved_with(s):
    """The good bank's saved state with its spec swapped for s, no groups."""
    doc = unpack(GOOD.save_bytes())
    doc["specs"] = [{**json.loads(GOOD.specs_json())[0], "halflife": None, **s}]
    doc["states"] = [[]]
    return msgpack.packb(doc)


CALLS = {
    "validate_spec": lambda s: native.validate_spec(json.dumps(s)),
    "ModelBank": lambda s: native.ModelBank(json.dumps([s])),
    "spec_output_index": lambda s: native.spec_output_index(json.dumps(s)),
    "load_bytes of a state": lambda s: native.ModelBank.load_bytes(saved_with(s)),
}


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("kind, option, word, message", UNKNOWN, ids=[f"{k}.{o}" for k, o, _, _ in UNKNOWN])
def test_an_unknown_word_is_refused_with_its_text(call, kind, option, word, message):
    with pytest.raises(ValueError) as e:
        CALLS[call](spec(kind, {option: word}))
    assert str(e.value) == message


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("s, message", ORDER)
def test_the_first_fault_is_the_one_refused(call, s, message):
    with pytest.raises(ValueError) as e:
        CALLS[call](s)
    assert str(e.value) == message


def test_a_bin_rule_without_learned_bins_is_never_read():
    for word in ["even", "", "fixed"]:
        assert native.validate_spec(json.dumps(spec("marginal", {"bin_rule": word}))) is None


# Every accepted word of every option, in one bank per kind.
WORDS = [
    ("pa", "mode", ["pa", "pa1", "pa2"]),
    ("ftrl", "loss", ["logistic", "squared"]),
    ("sgd", "loss", ["squared", "huber", "epsilon_insensitive", "poisson", "logistic"]),
    ("sgd", "schedule", ["constant", "inv_scaling", "adagrad"]),
    ("kmeans", "seed_rule", ["first", "farthest", "kmeanspp", "lloyd"]),
    ("hmm", "seed_rule", ["first", "farthest", "kmeanspp", "lloyd"]),
    ("hmm", "covariance", ["full", "shared", "diagonal"]),
    ("ew_class", "covariance", ["full", "shared", "diagonal"]),
    ("deco", "dynamics", ["ew"]),
    ("marginal", "bin_rule", ["quantile", "fixed"]),
    ("corrchange", "kind", ["monitor"]),
    ("corrchange", "alpha_adjust", ["bonferroni", "none"]),
    ("corrchange", "norm", ["l1", "linf"]),
    ("rcov", "kind", ["kernel"]),
    ("rcov", "kernel", ["parzen"]),
    ("bocpd", "emission", ["gaussian", "diag", "robust"]),
]


@pytest.mark.parametrize("kind, option, words", WORDS, ids=[f"{k}.{o}" for k, o, _ in WORDS])
def test_every_word_is_saved_as_given(kind, option, words):
    specs = [{**spec(kind, {option: w}), "name": f"s{i}"} for i, w in enumerate(words)]
    if kind == "marginal":
        for s in specs:
            s["model"]["bins"] = 4
    bank = native.ModelBank(json.dumps(specs))
    saved = unpack(bank.save_bytes())["specs"]
    exported = json.loads(bank.save_json_string())["specs"]
    listed = json.loads(bank.specs_json())
    for i, w in enumerate(words):
        assert saved[i]["model"][option] == w
        assert exported[i]["model"][option] == w
        assert listed[i]["model"][option] == w
    assert native.ModelBank.load_bytes(bank.save_bytes()).save_bytes() == bank.save_bytes()
