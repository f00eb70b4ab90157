"""An edit of one model's header recompiles only the files that use that
model: outside the kinds' own source files a live or saved model is a handle
(grelt/kinds/model.hpp) whose contents only kinds/ knows. Here the include
graph of the sources is walked, so a header that starts to pull in a model, or
the variant over all of them, fails here rather than as a slow build."""
import pathlib
import re

import pytest

from vantrel import _vantrel as native

ROOT = pathlib.Path(__file__).resolve().parents[1]
ROOTS = {"core": ROOT / "tamsel-core" / "src", "grelt": ROOT / "tamsel-grelt" / "src"}
GRELT = ROOTS["grelt"]
INCLUDE = re.compile(r'^\s*#include "([^"]+)"', re.M)

# The lists the build writes from the kind registry, one header per kind.
KIND_WORDS = native.model_kinds()
GENERATED = {
    "grelt/kinds/all_adapters.hpp": [GRELT / "kinds" / f"{w}.hpp" for w in KIND_WORDS],
    "grelt/spec/options/all_options.hpp": [GRELT / "spec" / "options" / f"{w}.hpp" for w in KIND_WORDS],
}

# Every model header core/live_models.hpp gathers, but the co-moment
# accumulator's: the windows, the gap rules and the stream's metrics are built
# on it too, so it is numerics every layer uses, not a model only kinds/ sees.
NOT_MODELS = {"kinds.hpp", "live_model.hpp", "ewcov.hpp"}
MODELS = {ROOTS["core"] / name
          for name in re.findall(r'#include "core/([a-z_/]+\.hpp)"', (ROOTS["core"] / "live_models.hpp").read_text())
          if name not in NOT_MODELS}
# And the headers that include every model.
ALL_MODELS = {ROOTS["core"] / "live_models.hpp", GRELT / "kinds" / "model_variant.hpp"}
FORBIDDEN = MODELS | ALL_MODELS

# The saved model's codec reads and writes every kind's saved record.
CODEC_UNITS = {GRELT / "stream" / "model_state_codec.cpp"}


def resolve(name, source):
    if name in GENERATED:
        return GENERATED[name]
    prefix, _, rest = name.partition("/")
    if prefix in ROOTS:
        return [ROOTS[prefix] / rest]
    local = source.parent / name
    return [local] if local.exists() else []


def included(path, seen=None):
    """Every file `path` includes, at any depth, each with the file that
    includes it."""
    seen = {} if seen is None else seen
    for name in INCLUDE.findall(path.read_text()):
        for target in resolve(name, path):
            if target not in seen and target.exists():
                seen[target] = path
                included(target, seen)
    return seen


def chain(seen, start, target):
    steps = [target]
    while steps[-1] != start:
        steps.append(seen[steps[-1]])
    return " <- ".join(str(p.relative_to(ROOT)) for p in steps)


def model_reach(path):
    """The include chains by which `path` reaches a model or the variant."""
    seen = included(path)
    return [chain(seen, path, t) for t in sorted(FORBIDDEN & set(seen))]


def test_the_lists_are_read():
    # Every file the lists name exists, so the walk below follows them.
    assert KIND_WORDS and MODELS
    assert all(p.exists() for paths in GENERATED.values() for p in paths)
    assert all(p.exists() for p in FORBIDDEN)


@pytest.mark.parametrize("source", ["kinds/model.cpp", "kinds/holt.cpp", "stream/model_state_codec.cpp"])
def test_the_walk_finds_what_the_kinds_include(source):
    # The kinds' own files do reach the models, so an include the walk
    # failed to follow cannot pass the checks below unseen.
    assert model_reach(GRELT / source)


PYTHON = ROOT / "python" / "src"
HEADERS = sorted(p for p in [*GRELT.rglob("*.hpp"), *PYTHON.rglob("*.hpp")]
                 if p != GRELT / "kinds" / "model_variant.hpp")
UNITS = sorted(p for p in [*GRELT.rglob("*.cpp"), *PYTHON.rglob("*.cpp")]
               if p.parent != GRELT / "kinds" and p not in CODEC_UNITS)


@pytest.mark.parametrize("path", HEADERS, ids=lambda p: str(p.relative_to(ROOT)))
def test_no_header_above_the_core_includes_a_model(path):
    assert model_reach(path) == []


@pytest.mark.parametrize("path", UNITS, ids=lambda p: str(p.relative_to(ROOT)))
def test_no_file_outside_the_kinds_includes_a_model(path):
    assert model_reach(path) == []


def test_only_the_operations_see_every_model():
    # An adapter's source includes its own model's header; the variant over
    # every kind is for the operations alone.
    wrong = [str(p.relative_to(GRELT)) for p in sorted((GRELT / "kinds").glob("*.cpp"))
             if p.name != "model.cpp" and set(included(p)) & ALL_MODELS]
    assert wrong == []


def test_no_core_source_includes_every_model():
    # Each model's source compiles its own saved record's codec, so that an
    # edit of one model's header rebuilds no other model's; a core file that
    # gathered every model would rebuild with each of them.
    wrong = []
    for path in sorted(ROOTS["core"].rglob("*.cpp")):
        seen = included(path)
        wrong += [chain(seen, path, t) for t in sorted(ALL_MODELS & set(seen))]
    assert wrong == []
