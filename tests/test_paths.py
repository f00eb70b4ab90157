"""Every call that takes a file path takes it as Python's own file functions
do: a str or any os.PathLike whose __fspath__ gives one."""
import os
import pathlib

import pytest

import vantrel
from bank_data import spec, specs_text

SPECS = specs_text(spec("r", {"type": "ew_ridge"}, targets=["y"], features=["x"], halflife=10))


class Fs:
    """An os.PathLike of the caller's own."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


class NoPathToday:
    def __fspath__(self):
        raise RuntimeError("the share is not mounted")


class Text(str):
    pass


PATH_FORMS = [str, pathlib.Path, pathlib.PurePosixPath, Fs, Text]


@pytest.mark.parametrize("form", PATH_FORMS, ids=lambda f: f.__name__)
def test_every_path_form_is_taken(tmp_path, form):
    bank = vantrel.ModelBank(SPECS)
    sampler = vantrel.RefreshTime(["a", "b"], "s", "t", "v")
    sampler.save(str(tmp_path / "reference.state"))
    for save, want in [(bank.save, bank.save_bytes()), (sampler.save, (tmp_path / "reference.state").read_bytes())]:
        target = tmp_path / "out.state"
        assert save(form(str(target))) is None
        assert target.read_bytes() == want
        target.unlink()
        assert save(path=form(str(target))) is None
        assert target.read_bytes() == want
        target.unlink()
    assert vantrel.format_of_path(form("data/prices.PQ")) == "parquet"
    assert vantrel.format_of_path(path=form("a.csv")) == "csv"


# The refusals of what is no path, each (value, exception, text): a type that
# is not one names itself; an os.PathLike's own failure passes unchanged.
REFUSALS = [
    (3, TypeError, "expected str or os.PathLike object, not int"),
    (None, TypeError, "expected str or os.PathLike object, not NoneType"),
    (b"out.state", TypeError, "expected str or os.PathLike object, not bytes"),
    (["out.state"], TypeError, "expected str or os.PathLike object, not list"),
    (pathlib.Path, TypeError, "expected str or os.PathLike object, not type"),
    (Fs(b"out.state"), TypeError, "expected Fs.__fspath__() to return str, not bytes"),
    (Fs(3), TypeError, "expected Fs.__fspath__() to return str or bytes, not int"),
    (NoPathToday(), RuntimeError, "the share is not mounted"),
]


@pytest.mark.parametrize("value, kind, text", REFUSALS, ids=[type(r[0]).__name__ for r in REFUSALS])
def test_what_is_no_path_is_refused(tmp_path, monkeypatch, value, kind, text):
    monkeypatch.chdir(tmp_path)  # a value taken as a relative path would land here
    bank = vantrel.ModelBank(SPECS)
    sampler = vantrel.RefreshTime(["a", "b"], "s", "t", "v")
    for call in (bank.save, sampler.save, vantrel.format_of_path):
        with pytest.raises(kind) as e:
            call(value)
        assert str(e.value) == text
        assert e.value.__notes__ == ["while processing 'path'"]
    assert os.listdir(tmp_path) == []


def test_a_failure_names_the_path_the_object_gave(tmp_path):
    target = tmp_path / "missing" / "out.state"
    bank = vantrel.ModelBank(SPECS)
    sampler = vantrel.RefreshTime(["a", "b"], "s", "t", "v")
    for save in (bank.save, sampler.save):
        for form in (pathlib.Path, Fs):
            with pytest.raises(FileNotFoundError) as e:
                save(form(str(target)))
            assert str(e.value) == f"{target}: No such file or directory (os error 2)"
    assert os.listdir(tmp_path) == []
