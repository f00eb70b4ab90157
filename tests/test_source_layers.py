"""The middle layer's folders depend one way: each folder of tamsel-grelt/src
includes only itself and the folders it is allowed to build on, so a newcomer
can read the pipeline from the tree and an include that turns a dependency
around fails here rather than in review."""
import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parents[1] / "tamsel-grelt" / "src"

# What each folder may include besides itself.
ALLOWED = {
    "common": set(),
    "spec": {"common"},
    "kinds": {"common", "spec"},
    "stream": {"common", "spec", "kinds"},
    "arrow": {"common"},
    "input": {"common", "spec", "kinds", "arrow"},
    "bank": {"common", "spec", "kinds", "stream", "arrow", "input"},
    "refresh": {"common", "spec", "arrow", "input"},
}

INCLUDE = re.compile(r'^#include "grelt/([a-z_]+)/', re.M)


def test_every_folder_has_a_rule():
    folders = {p.name for p in SRC.iterdir() if p.is_dir()}
    assert folders == set(ALLOWED)


@pytest.mark.parametrize("folder", sorted(ALLOWED))
def test_a_folder_includes_only_what_it_builds_on(folder):
    wrong = []
    for path in sorted((SRC / folder).rglob("*")):
        if path.suffix not in (".cpp", ".hpp"):
            continue
        for target in INCLUDE.findall(path.read_text()):
            if target != folder and target not in ALLOWED[folder]:
                wrong.append(f"{path.relative_to(SRC)} includes grelt/{target}/")
    assert wrong == []
