"""The libraries' folders depend one way, at every level: tamsel-grelt sits
on tamsel-core, each top folder of a library builds on the folders its rule
names, and inside a folder with folders of its own those folders (and the
folder's own files, ".") come in one order, each building only on those
before it. A newcomer can read the pipeline from the tree, and a dependency
that turns around fails here rather than in review.

Two things are held to the rules: what a file includes (read from the
sources), and what the compiled objects of the libraries call (read with nm
from the build the tests run against): no object calls a function that only
a folder it may not build on defines, and every function is defined in the
folder that declares it or in one that folder builds on: a function a lower
folder declares and a higher one defines would let the lower folder ask the
higher one at link time without ever including it."""
import functools
import pathlib
import re
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
LIBS = {"core": ROOT / "tamsel-core" / "src", "grelt": ROOT / "tamsel-grelt" / "src"}


def in_order(*names):
    """Each name may build on the names before it."""
    return {name: set(names[:i]) for i, name in enumerate(names)}


# What each part may build on besides itself, per folder that holds folders.
# A folder's own files are the part ".".
RULES = {
    (): in_order("core", "grelt"),
    ("core",): in_order("base", "text", "num", "codec", "."),
    ("grelt",): {
        ".": set(),  # grelt.cpp, which only names the core's version
        "common": set(),
        "spec": {"common"},
        "kinds": {"common", "spec"},
        "stream": {"common", "spec", "kinds"},
        "arrow": {"common"},
        "input": {"common", "spec", "kinds", "arrow"},
        "bank": {"common", "spec", "kinds", "stream", "arrow", "input"},
        "refresh": {"common", "spec", "arrow", "input"},
    },
    ("grelt", "common"): in_order(".", "atomic_write"),
    ("grelt", "spec"): in_order("options", "."),
    ("grelt", "bank"): in_order("closed", "run", "output", ".", "query", "state"),
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"(core|grelt)/([^"]+)"', re.M)


@functools.cache
def has_folders(folder):
    return folder.is_dir() and any(p.is_dir() for p in folder.iterdir())


def part_of(lib, rel):
    """The parts a file of library `lib` at `rel` (a path under its src/)
    sits in, outermost first: the library, each folder, and "." for a file
    directly in a folder that holds folders."""
    folders = pathlib.PurePosixPath(rel).parts[:-1]
    here = LIBS[lib].joinpath(*folders)
    return (lib, *folders) + ((".",) if has_folders(here) else ())


def may_use(user, used):
    """Whether the file in part `user` may build on the file in part `used`."""
    for depth, (a, b) in enumerate(zip(user, used)):
        if a != b:
            return b in RULES.get(user[:depth], {}).get(a, set())
    return True


def sources(lib):
    return sorted(p for p in LIBS[lib].rglob("*") if p.suffix in (".cpp", ".hpp"))


def test_every_folder_with_folders_has_a_rule():
    with_folders = {(lib, *p.relative_to(base).parts)
                    for lib, base in LIBS.items()
                    for p in [base, *base.rglob("*")] if has_folders(p)}
    assert with_folders | {()} == set(RULES)
    for key, rule in RULES.items():
        base = LIBS[key[0]].joinpath(*key[1:]) if key else None
        parts = set(LIBS) if base is None else {p.name for p in base.iterdir() if p.is_dir()} | (
            {"."} if any(p.is_file() and p.suffix in (".cpp", ".hpp") for p in base.iterdir()) else set())
        assert set(rule) == parts, key


def test_the_rules_read_one_way():
    """The rules themselves hold no cycle, so an order exists at every level."""
    for key, rule in RULES.items():
        done = set()
        while len(done) < len(rule):
            ready = {name for name, below in rule.items() if name not in done and below <= done}
            assert ready, f"{key}: a cycle among {sorted(set(rule) - done)}"
            done |= ready


@pytest.mark.parametrize("lib", sorted(LIBS))
def test_a_file_includes_only_what_its_parts_build_on(lib):
    wrong = []
    for path in sources(lib):
        rel = path.relative_to(LIBS[lib]).as_posix()
        user = part_of(lib, rel)
        for target_lib, target in INCLUDE.findall(path.read_text()):
            if not may_use(user, part_of(target_lib, target)):
                wrong.append(f"{lib}/{rel} includes {target_lib}/{target}")
    assert wrong == [], "\n".join(wrong)


def test_the_part_rule_reads_every_level():
    """A few cases of the rule, each at a different level."""
    assert may_use(part_of("grelt", "bank/bank.hpp"), part_of("grelt", "bank/run/group.hpp"))
    assert not may_use(part_of("grelt", "bank/run/items.hpp"), part_of("grelt", "bank/bank.hpp"))
    assert not may_use(part_of("grelt", "bank/closed/closed.hpp"), part_of("grelt", "bank/run/group.hpp"))
    assert may_use(part_of("grelt", "bank/query/closed_frame.cpp"), part_of("grelt", "bank/closed/pairs.hpp"))
    assert may_use(part_of("grelt", "bank/run/items.cpp"), part_of("grelt", "spec/spec.hpp"))
    assert not may_use(part_of("grelt", "spec/derive.cpp"), part_of("grelt", "kinds/model_build.hpp"))
    assert not may_use(part_of("grelt", "spec/options/forms.hpp"), part_of("grelt", "spec/spec.hpp"))
    assert not may_use(part_of("core", "codec/codec.hpp"), part_of("core", "state.hpp"))
    assert may_use(part_of("grelt", "spec/spec.hpp"), part_of("core", "kinds.hpp"))
    assert not may_use(part_of("core", "kinds.hpp"), part_of("grelt", "spec/spec.hpp"))
    assert may_use(part_of("grelt", "bank/run/items.hpp"), part_of("grelt", "bank/run/group.hpp"))
    assert may_use(part_of("grelt", "common/atomic_write/names.cpp"), part_of("grelt", "common/group_key.hpp"))
    assert not may_use(part_of("grelt", "common/pool.hpp"), part_of("grelt", "common/atomic_write/write.hpp"))


# --- What the objects call and define -------------------------------------

# nm's letters for a symbol an object defines for other objects to use.
DEFINED = set("TWVDBRuiv")


@functools.cache
def build_dir():
    """The build tree of the extension these tests import."""
    import vantrel._vantrel as ext
    for parent in pathlib.Path(ext.__file__).resolve().parents:
        if (parent / "CMakeCache.txt").exists():
            return parent
    pytest.fail(f"no build tree holds {ext.__file__}")


@functools.cache
def objects():
    """(part, source path, defined symbols with their nm letters, undefined
    symbols) per object file of the two libraries whose source still exists."""
    for tool in ("nm", "c++filt"):
        if shutil.which(tool) is None:
            pytest.fail(f"{tool} is needed to read the libraries' objects")
    out = []
    for lib, target in (("core", "tamsel-core"), ("grelt", "tamsel-grelt")):
        tree = build_dir() / target / "CMakeFiles" / f"{target}.dir" / "src"
        found = sorted(tree.rglob("*.cpp.o"))
        assert found, f"no objects under {tree}"
        for obj in found:
            rel = obj.relative_to(tree).as_posix()[: -len(".o")]
            if not (LIBS[lib] / rel).exists():
                continue  # left by a file since moved or removed
            lines = subprocess.run(["nm", "-P", str(obj)], check=True, capture_output=True,
                                   text=True).stdout.splitlines()
            defined, undefined = {}, set()
            for line in lines:
                name, kind = line.split()[:2]
                if kind == "U":
                    undefined.add(name)
                elif kind in DEFINED:
                    defined[name] = kind
            out.append((part_of(lib, rel), f"{lib}/{rel}", defined, undefined))
    return out


def demangled(names):
    names = sorted(names)
    text = subprocess.run(["c++filt"], input="\n".join(names), check=True, capture_output=True,
                          text=True).stdout.splitlines()
    return dict(zip(names, text))


def test_no_object_calls_a_folder_it_may_not_build_on():
    where = {}
    for part, source, defined, _ in objects():
        for name in defined:
            where.setdefault(name, []).append((part, source))
    wrong = {}
    for part, source, _, undefined in objects():
        for name in undefined:
            definers = where.get(name, [])
            if definers and not any(may_use(part, p) for p, _ in definers):
                wrong[name] = f"{source} calls {{}} of {definers[0][1]}"
    names = demangled(wrong)
    lines = sorted(text.format(names[n]) for n, text in wrong.items())
    assert lines == [], "\n".join(lines)


def strip_comments(text):
    return re.sub(r"//[^\n]*|/\*.*?\*/", "", text, flags=re.S)


def close_of(text, start, pairs="(<{[", ends=")>}]"):
    """The index of the bracket closing the one at `start`."""
    depth = 0
    for i in range(start, len(text)):
        if text[i] in pairs:
            depth += 1
        elif text[i] in ends:
            depth -= 1
            if depth == 0:
                return i
    return len(text)


def top_split(text, sep=","):
    """`text` split at the separators outside brackets."""
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch in "(<{[":
            depth += 1
        elif ch in ")>}]":
            depth -= 1
        elif ch == sep and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return [p.strip() for p in parts if p.strip()]


def without_templates(name):
    out, depth = [], 0
    for ch in name:
        depth += ch == "<"
        if depth == 0:
            out.append(ch)
        depth -= ch == ">"
    return "".join(out)


# How a demangled parameter type is usually spelt in a header.
SPELT = {"basic_string": "string", "basic_string_view": "string_view"}


def signature_of(demangled_name):
    """(scope, name, parameter type names) of a demangled function, or None
    for what is not a plainly named function. The type names are the class
    names among the parameters, each as a header would spell it."""
    depth = 0
    for i, ch in enumerate(demangled_name):
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth -= 1
        elif ch == "(" and depth == 0 and not demangled_name.startswith("(anonymous namespace)", i):
            break
    else:
        return None
    head, params = demangled_name[:i], demangled_name[i + 1: close_of(demangled_name, i, "(", ")")]
    head = top_split(head, " ")[-1] if " " in without_templates(head) else head
    if "<" in head.rpartition("::")[0]:
        return None  # a member of a class template's specialization, declared where the specialization is
    head = re.sub(r"\[abi:\w+\]", "", without_templates(head))
    scope, _, name = head.rpartition("::")
    if not re.fullmatch(r"[A-Za-z_]\w*", name) or name.startswith("operator"):
        return None
    params = [] if params == "void" else top_split(params)
    kinds = []
    for param in params:
        if "::" in param:
            base = re.findall(r"\w+", without_templates(param).replace("const ", "").split()[0])[-1]
            kinds.append(SPELT.get(base, base))
        else:
            kinds.append(None)
    return scope, name, kinds


SCOPE_TOKENS = re.compile(
    r"\bnamespace\s+(?P<ns>[\w:]+)\s*\{"
    r"|\bnamespace\s*\{"
    r"|\b(?:struct|class)\s+(?P<cls>\w+)[^;{}()]*\{"
    r"|(?P<open>\{)|(?P<close>\})"
    r"|(?<![\w.>:~])(?P<call>[A-Za-z_]\w*)\s*\(")


def named_calls(text):
    """(scope, name, parameter text) for every `name(` in a header's text
    outside a member access, the scope being the namespaces and classes it
    sits in."""
    frames, out = [], []
    for m in SCOPE_TOKENS.finditer(text):
        if m.group("ns"):
            frames.append(m.group("ns"))
        elif m.group("cls"):
            frames.append(m.group("cls"))
        elif m.group("close"):
            if frames:
                frames.pop()
        elif m.group("call"):
            open_at = m.end() - 1
            scope = "::".join(f for f in frames if f)
            out.append((scope, m.group("call"), text[open_at + 1: close_of(text, open_at, "(", ")")]))
        else:  # an anonymous namespace or any other brace
            frames.append("" if m.group("open") else "(anonymous namespace)")
    return out


@functools.cache
def header_calls():
    """Per header of either library: its part, its name and its named calls."""
    out = []
    for lib in LIBS:
        for path in sources(lib):
            if path.suffix == ".hpp":
                rel = path.relative_to(LIBS[lib]).as_posix()
                out.append((part_of(lib, rel), f"{lib}/{rel}", named_calls(strip_comments(path.read_text()))))
    return out


def names_it(calls, scope, name, kinds):
    """Whether one of a header's named calls declares (or calls) the function:
    its scope, name and number of parameters, and the class names among them."""
    for c_scope, c_name, c_params in calls:
        if c_name != name or c_scope != scope:
            continue
        given = top_split(c_params)
        if len(given) != len(kinds):
            continue
        if all(k is None or k in spelt_names(g) for k, g in zip(kinds, given)):
            return True
    return False


@functools.cache
def aliases():
    """Each `using Name = Type;` of the headers: the name and the class name
    its type is spelt with."""
    out = {}
    for lib in LIBS:
        for path in sources(lib):
            for name, target in re.findall(r"\busing\s+(\w+)\s*=\s*([^;]+);", strip_comments(path.read_text())):
                words = without_templates(target).replace("const", "").split()
                if words:
                    base = words[0].rpartition("::")[2]
                    out[name] = SPELT.get(base, base)
    return out


def spelt_names(param):
    """The names a header's parameter text spells its type with, through the
    aliases too."""
    names = set(re.findall(r"\w+", param))
    for _ in range(3):
        names |= {aliases()[n] for n in names if n in aliases()}
    return names


def test_the_signature_reader():
    assert signature_of("tamsel::grelt::spec::trial_build(tamsel::grelt::Spec const&)") == (
        "tamsel::grelt::spec", "trial_build", ["Spec"])
    assert signature_of("std::vector<double, std::allocator<double> > tamsel::grelt::bank::f<int>(unsigned long,"
                        " std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&)") == (
        "tamsel::grelt::bank", "f", [None, "string"])
    assert signature_of("tamsel::grelt::kinds::Adapter<(tamsel::kinds::Kind)3>::check(tamsel::grelt::Spec const&)") is None
    assert signature_of("tamsel::grelt::bank::SpareStorage::keep(unsigned long, tamsel::grelt::RowOutputs&&)") == (
        "tamsel::grelt::bank::SpareStorage", "keep", [None, "RowOutputs"])
    calls = named_calls("namespace tamsel::grelt {\nstruct Bank {\n  void run(const Spec& s, int n = f(1, 2));\n};\n"
                        "namespace spec {\nvoid trial_build(const Spec& s);\n}\n}\n")
    assert names_it(calls, "tamsel::grelt::Bank", "run", ["Spec", None])
    assert names_it(calls, "tamsel::grelt::spec", "trial_build", ["Spec"])
    assert not names_it(calls, "tamsel::grelt", "trial_build", ["Spec"])
    assert not names_it(calls, "tamsel::grelt::spec", "trial_build", ["Stream"])


def test_no_folder_defines_what_a_folder_below_it_declares():
    """A function is defined in the part that declares it, or in one that part
    builds on: a lower (or unrelated) part that declares it would reach the
    defining part without an include."""
    strong = {}
    for part, source, defined, _ in objects():
        for name, kind in defined.items():
            if kind == "T":
                strong[name] = (part, source)
    names = demangled(strong)
    wrong = []
    for mangled, (part, source) in sorted(strong.items()):
        signature = signature_of(names[mangled])
        if signature is None:
            continue
        for hpart, header, calls in header_calls():
            if hpart != part and not may_use(hpart, part) and names_it(calls, *signature):
                wrong.append(f"{header} declares {names[mangled]}, defined in {source}")
    assert wrong == [], "\n".join(wrong)
