import pathlib
import tomllib

import vantrel


def test_package_imports_extension():
    assert vantrel._vantrel.__name__ == "vantrel._vantrel"


def test_native_version_is_the_package_version():
    pyproject = pathlib.Path(__file__).resolve().parent.parent / "pyproject.toml"
    version = tomllib.loads(pyproject.read_text())["project"]["version"]
    assert vantrel.native_version() == version
