import vantrel


def test_package_imports_extension():
    assert vantrel._vantrel.__name__ == "vantrel._vantrel"
