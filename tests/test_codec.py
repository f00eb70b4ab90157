"""Cross-check of the native codec against Python's msgpack and json.

The CodecGolden cases of the C++ test binary core_tests write the bytes of
fixed documents (and re-encode documents packed here); this test decodes them
with msgpack and json, compares them with the same documents built here, and
packs those with msgpack.packb to compare bytes. TAMSEL_CORE_TEST_DIR names the directory of the
test binaries; by default it is found beside the built extension module.
"""

import json
import math
import os
import subprocess
from pathlib import Path

import msgpack
import pytest

import vantrel


def _binary() -> Path:
    base = os.environ.get("TAMSEL_CORE_TEST_DIR")
    if base:
        return Path(base) / "core_tests"
    # The extension lives in <build>/python/vantrel.
    return Path(vantrel.__file__).resolve().parents[2] / "tamsel-core" / "core_tests"


def _run(tmp_path, test, inputs=None):
    binary = _binary()
    if not binary.exists():
        pytest.fail(f"test binary not built: {binary}")
    out = tmp_path / "out.tsv"
    env = dict(os.environ, TAMSEL_CODEC_GOLDEN=str(out))
    if inputs is not None:
        src = tmp_path / "in.tsv"
        src.write_text("".join(f"{name}\t{data.hex()}\n" for name, data in inputs.items()))
        env["TAMSEL_CODEC_INPUT"] = str(src)
    subprocess.run([str(binary), f"--gtest_filter=CodecGolden.{test}"], env=env, check=True,
                   capture_output=True)
    docs = {}
    for row in out.read_text().splitlines():
        name, packed, compact, pretty = row.split("\t")
        docs[name] = (bytes.fromhex(packed), bytes.fromhex(compact).decode(), bytes.fromhex(pretty).decode())
    return docs


MIXED = {
    "k": 250,
    "norm": "l_inf",
    "decay": {"Halflife": 30.0},
    "seen": True,
    "label": "l" * 33 + "\t\x01/",
    "key": [70000, "north"],
    "five": [0.0, -1.5, 1e300, 0.1, 123.0],
    "ns": -2147483649,
    "support": [[0.5, 2.0], None, []],
}

EXPECTED = {
    "pca": {"eig": [2.0, 0.25], "trace": 2.25, "loadings": [1.0, -0.0, 1e-7]},
    "ring": [[5.0, {"w": [], "var": []}], [6.5, {"w": [1.0, 2.0], "var": [0.5]}]],
    "mixed": MIXED,
    "loss": {"epsilon_insensitive": {"eps": 0.125}},
    "constraint": {"lo": [1.0, 2.0], "hi": [], "sum": None},
    "cross": {"w": 65536.0, "mj": [1.0] * 20, "last_session": "s" * 300, "mj_lo": []},
}


def _same(a, b):
    """Equality that tells -0.0 from 0.0 and ints from floats."""
    if isinstance(a, float) or isinstance(b, float):
        return type(a) is type(b) and (a == b and math.copysign(1, a) == math.copysign(1, b))
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return list(a) == list(b) and all(_same(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


@pytest.fixture(scope="module")
def emitted(tmp_path_factory):
    return _run(tmp_path_factory.mktemp("golden"), "Emit")


@pytest.mark.parametrize("name", sorted(EXPECTED))
def test_msgpack_bytes_match_python(emitted, name):
    packed, _, _ = emitted[name]
    assert _same(msgpack.unpackb(packed, raw=False, strict_map_key=False), EXPECTED[name])
    assert msgpack.packb(EXPECTED[name], use_bin_type=True) == packed


@pytest.mark.parametrize("name", sorted(EXPECTED))
def test_json_text_matches_python(emitted, name):
    _, compact, pretty = emitted[name]
    assert _same(json.loads(compact), EXPECTED[name])
    assert _same(json.loads(pretty), EXPECTED[name])
    assert "\n" not in compact and ": " not in compact.replace('": "', "")


# Documents whose every float Python's json writes in the same text as the
# export rules (json.dumps differs for exponents below -4 and for 1e300).
@pytest.mark.parametrize("name", ["ring", "loss", "constraint", "cross"])
def test_pretty_layout_is_json_dumps_layout(emitted, name):
    _, compact, pretty = emitted[name]
    assert pretty == json.dumps(EXPECTED[name], indent=2, ensure_ascii=False)
    assert compact == json.dumps(EXPECTED[name], separators=(",", ":"), ensure_ascii=False)


def test_documents_packed_by_python_read_back_byte_for_byte(tmp_path):
    inputs = {name: msgpack.packb(value, use_bin_type=True) for name, value in EXPECTED.items()}
    recoded = _run(tmp_path, "Recode", inputs)
    for name, data in inputs.items():
        assert recoded[name][0] == data, name


def test_other_encodings_of_the_same_document_read_the_same(tmp_path):
    # Integers in wider forms, float 32, keys as positions: the reader takes
    # them and the writer gives back the canonical bytes.
    pca = EXPECTED["pca"]
    wide = (b"\x83" + msgpack.packb("eig") + b"\x92" + msgpack.packb(2) + b"\xca" + b"\x3e\x80\x00\x00"
            + b"\x01" + b"\xcb" + bytes.fromhex("4002000000000000")
            + b"\x02" + msgpack.packb([1, -0.0, 1e-7]))
    recoded = _run(tmp_path, "Recode", {"pca": wide})
    assert recoded["pca"][0] == msgpack.packb(pca)
