"""The module frame: what the import adds, text signatures, and the argument
errors every function raises before its body runs."""

import importlib.util
import json
import inspect
import types

import numpy as np
import pytest

import vantrel
from vantrel import _vantrel as m
from child_python import run_python

# The names the module adds, in order: the classes, then the functions.
CLASSES = ["ModelBank", "ArrowStruct", "RefreshTime"]
FUNCTIONS = [
    "native_version",
    "schema_version",
    "thread_pool_size",
    "model_kinds",
    "validate_spec",
    "parse_duration",
    "format_duration",
    "spec_clock_fields",
    "format_of_path",
    "default_chunk_rows",
    "spec_output_fields",
    "spec_output_index",
    "spec_coef_fields",
]
EXPECTED_ALL = CLASSES + FUNCTIONS

FULL_ORDER = [
    "ModelBank", "ArrowStruct", "RefreshTime", "native_version", "schema_version", "thread_pool_size",
    "model_kinds", "validate_spec", "parse_duration", "format_duration", "spec_clock_fields", "format_of_path",
    "default_chunk_rows", "spec_output_fields", "spec_output_index", "spec_coef_fields",
]

SIGNATURES = {
    "native_version": "()",
    "schema_version": "()",
    "thread_pool_size": "()",
    "model_kinds": "()",
    "validate_spec": "(spec_json)",
    "parse_duration": "(text)",
    "format_duration": "(ns)",
    "spec_clock_fields": "()",
    "format_of_path": "(path)",
    "default_chunk_rows": "()",
    "spec_output_fields": "(spec_json)",
    "spec_output_index": "(spec_json)",
    "spec_coef_fields": "(spec_json)",
}

CPYTHON_MODULE_ATTRS = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__all__"}


def unfilled_module():
    """A second import of the extension, stopped before the module is filled."""
    spec = importlib.util.spec_from_file_location("vantrel._vantrel", m.__file__)
    return spec.loader, importlib.util.module_from_spec(spec)


def fresh_module():
    """A second import of the extension: a new module object, filled again."""
    loader, mod = unfilled_module()
    loader.exec_module(mod)
    return mod


def test_all_lists_what_was_added_in_order():
    assert m.__all__ == EXPECTED_ALL
    # The order is the fixed order of the whole surface.
    assert [n for n in FULL_ORDER if n in EXPECTED_ALL] == EXPECTED_ALL
    # The package adds its one helper of its own.
    assert vantrel.__all__ == EXPECTED_ALL + ["warn_notices"]


def test_module_holds_nothing_else():
    assert set(vars(m)) - CPYTHON_MODULE_ATTRS == set(EXPECTED_ALL)
    assert m.__doc__ == ""


def test_a_second_import_fills_a_new_module_the_same_way():
    mod = fresh_module()
    assert mod is not m
    assert mod.__all__ == EXPECTED_ALL
    assert mod.__all__ is not m.__all__
    for name in FUNCTIONS:
        f = getattr(mod, name)
        assert f.__self__ is mod
        assert f is not getattr(m, name)
    # The classes are made once per process: the second module holds the same.
    for name in CLASSES:
        assert getattr(mod, name) is getattr(m, name)
    assert mod.format_duration(60 * 10**9) == "1m"


def test_an_all_that_is_not_a_list_fails_the_import():
    loader, mod = unfilled_module()
    mod.__all__ = ("mine",)
    with pytest.raises(TypeError) as e:
        loader.exec_module(mod)
    assert str(e.value) == "'tuple' object is not an instance of 'list'"
    # The first addition failed: nothing was added.
    assert mod.__all__ == ("mine",)
    assert set(vars(mod)) <= CPYTHON_MODULE_ATTRS


def test_an_all_list_already_there_is_appended_to():
    loader, mod = unfilled_module()
    mine = ["mine"]
    mod.__all__ = mine
    loader.exec_module(mod)
    assert mod.__all__ is mine
    assert mine == ["mine"] + EXPECTED_ALL


def test_a_failed_lookup_of_all_other_than_a_missing_one_fails_the_import():
    class Broken(types.ModuleType):
        @property
        def __all__(self):
            raise KeyError("lookup")

    loader, mod = unfilled_module()
    mod.__class__ = Broken
    with pytest.raises(KeyError):
        loader.exec_module(mod)
    assert set(vars(mod)) <= CPYTHON_MODULE_ATTRS


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_are_builtins_bound_to_the_module(name):
    f = getattr(m, name)
    assert inspect.isbuiltin(f)
    assert f.__name__ == name
    assert f.__module__ == "vantrel._vantrel"
    assert f.__self__ is m
    assert f.__text_signature__ == SIGNATURES[name]
    # The signature lines are stripped from the docstring, prose remains.
    assert f.__doc__ and not f.__doc__.startswith(name)
    params = inspect.signature(f).parameters.values()
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD and p.default is p.empty for p in params)


VALID_SPEC = '{"name":"s","model":{"type":"huber"},"targets":["y"],"features":["x"],"halflife":5}'
ONE_ARG = [("validate_spec", "spec_json", VALID_SPEC, "str"), ("parse_duration", "text", "1s", "str"), ("format_duration", "ns", 5, "int"),
           ("format_of_path", "path", "a.csv", "str"), ("spec_output_fields", "spec_json", VALID_SPEC, "str"),
           ("spec_output_index", "spec_json", VALID_SPEC, "str"), ("spec_coef_fields", "spec_json", VALID_SPEC, "str")]


@pytest.mark.parametrize("name, param, good, type_name", ONE_ARG)
def test_argument_errors_use_cpythons_words(name, param, good, type_name):
    f = getattr(m, name)
    cases = [
        ((), {}, f"{name}() missing 1 required positional argument: '{param}'"),
        ((good, good), {}, f"{name}() takes 1 positional argument but 2 were given"),
        ((good, good, good), {}, f"{name}() takes 1 positional argument but 3 were given"),
        ((), {param: good, "extra": 1}, f"{name}() got an unexpected keyword argument 'extra'"),
        ((good,), {param: good}, f"{name}() got multiple values for argument '{param}'"),
        # A keyword is matched before the positional count is checked.
        ((good, good), {param: good}, f"{name}() got multiple values for argument '{param}'"),
    ]
    for args, kwargs, text in cases:
        with pytest.raises(TypeError) as e:
            f(*args, **kwargs)
        assert str(e.value) == text
        assert not getattr(e.value, "__notes__", None)
    # By keyword it is accepted.
    assert f(**{param: good}) == f(good)


@pytest.mark.parametrize("name, param, good, type_name", ONE_ARG)
def test_argument_errors_read_as_cpythons_own_for_the_same_signature(name, param, good, type_name):
    # CPython itself is the reference: a Python function of the same name and
    # signature refuses every call with the same text.
    scope = {}
    exec(f"def {name}({param}): pass", scope)
    reference, f = scope[name], getattr(m, name)
    calls = [
        ((), {}), ((good, good), {}), ((good,) * 4, {}), ((), {"x": 1}), ((good, good), {"x": 1}),
        ((), {"x": 1, param: good}), ((good,), {param: good, "x": 1}), ((good, good), {param: good}),
        ((good,), {"x\0": 1}), ((), {"\u00f1": 1}), ((), {param.upper(): good}),
    ]
    for args, kwargs in calls:
        with pytest.raises(TypeError) as expected:
            reference(*args, **kwargs)
        with pytest.raises(TypeError) as got:
            f(*args, **kwargs)
        assert str(got.value) == str(expected.value)


# The refusals that say what to pass instead.
WRONG_TYPE = {
    "spec_json": "'{}' object is not an instance of 'str': the spec is JSON text, as json.dumps(spec) makes it",
    "path": "expected str or os.PathLike object, not {}",
}


@pytest.mark.parametrize("name, param, good, type_name", ONE_ARG)
def test_a_value_of_the_wrong_type_names_the_parameter(name, param, good, type_name):
    f = getattr(m, name)
    wrong = [None, 1.5, b"1s", ["1s"]] if type_name == "int" else [None, 1, b"a.csv", ["a.csv"]]
    for value in wrong:
        for call in (lambda: f(value), lambda: f(**{param: value})):
            with pytest.raises(TypeError) as e:
                call()
            assert str(e.value) == WRONG_TYPE.get(param, "'{}' object is not an instance of '" + type_name + "'").format(
                type(value).__name__)
            assert e.value.__notes__ == [f"while processing '{param}'"]


@pytest.mark.parametrize("name", ["native_version", "schema_version", "thread_pool_size", "model_kinds",
                                  "spec_clock_fields", "default_chunk_rows"])
def test_functions_without_parameters_refuse_arguments(name):
    f = getattr(m, name)
    # CPython's own refusal for a built-in without parameters, which names it
    # with its module.
    full = f"vantrel._vantrel.{name}()"
    for args, kwargs, text in [((1,), {}, f"{full} takes no arguments (1 given)"),
                               ((1, 2), {}, f"{full} takes no arguments (2 given)"),
                               ((), {"x": 1}, f"{full} takes no keyword arguments")]:
        with pytest.raises(TypeError) as e:
            f(*args, **kwargs)
        assert str(e.value) == text


def test_ns_outside_int64_is_an_overflow():
    for ns in (2**63, -(2**63) - 1, 10**30):
        with pytest.raises(OverflowError) as e:
            m.format_duration(ns)
        assert e.value.__notes__ == ["while processing 'ns'"]
    assert m.format_duration(2**63 - 1) == "106751d23h47m16s854ms775us807ns"
    assert m.format_duration(-(2**63)) == "-106751d23h47m16s854ms775us808ns"


def test_integer_likes_are_ints():
    assert m.format_duration(np.int64(60 * 10**9)) == "1m"
    assert m.format_duration(np.uint8(1)) == "1ns"
    with pytest.raises(OverflowError):
        m.format_duration(np.uint64(2**63))
    with pytest.raises(TypeError):
        m.format_duration(np.float64(1.0))


def test_str_subclasses_are_str_and_surrogates_are_refused():
    class Path(str):
        pass

    assert m.format_of_path(Path("x.csv")) == "csv"
    assert m.parse_duration(Path("1s")) == 10**9
    with pytest.raises(UnicodeEncodeError) as e:
        m.format_of_path("x\udc80.csv")
    assert e.value.__notes__ == ["while processing 'path'"]


IMPORT_CHILD = r"""
import json, os, sys

def threads():
    out = []
    for task in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{task}/comm") as f:
            out.append(f.read().strip())
    return sorted(out)

before_threads, before_modules = threads(), set(sys.modules)
import vantrel
after_import = threads()
new_modules = sorted(set(sys.modules) - before_modules)
vantrel.thread_pool_size()
print(json.dumps([before_threads, after_import, new_modules, threads()]))
"""


def test_import_starts_nothing():
    # The pool and everything else are set up on first use: importing starts
    # no thread and loads nothing beyond the package and its extension.
    out = run_python("-c", IMPORT_CHILD, env={"VANTREL_MAX_THREADS": "2"})
    before, after_import, new_modules, after_call = json.loads(out)
    assert after_import == before
    assert new_modules == ["vantrel", "vantrel._vantrel"]
    assert sorted(set(after_call) - set(before)) == ["vantrel-0", "vantrel-1"]


@pytest.mark.parametrize("name", CLASSES)
def test_classes_are_sealed_and_hold_no_dict(name):
    cls = getattr(m, name)
    assert cls.__module__ == "vantrel._vantrel"
    assert cls.__qualname__ == name
    with pytest.raises(TypeError) as e:
        type("Derived", (cls,), {})
    assert str(e.value) == f"type 'vantrel._vantrel.{name}' is not an acceptable base type"
    assert "__dict__" not in dir(cls)


def test_model_bank_instances_hold_no_attributes_or_weak_references():
    import weakref

    bank = m.ModelBank('[{"name": "a", "model": {"type": "ew_ridge"}, "targets": ["y"], "features": ["x"], '
                       '"halflife": 5}]')
    with pytest.raises(AttributeError):
        bank.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(bank)
    assert m.ModelBank.__text_signature__ == "(specs_json)"
    assert m.ModelBank.fit_predict.__text_signature__ == "($self, df, row_base=0)"
    assert m.ArrowStruct.__text_signature__ is None
    assert m.ModelBank.__doc__ and not m.ModelBank.__doc__.startswith("ModelBank(")
