#!/usr/bin/env python3
"""How far each model kind reaches into the middle layer: for every kind,
the source files of tamsel-grelt/src and python/src whose code names it.

A file names a kind when its code (comments stripped) holds
- the kind's registry names (`Kind::X`, `SavedKind::X`), its options record
  (`options::X`) or its live model type, or a type named after them
  (`EwRidgeCfg`);
- its spec word as a whole string literal ("ew_ridge");
- an identifier with the word as one of its snake-case parts (`build_pa`,
  `is_pa`), unless it is a member reached through `.`, `->` or `::`.
Words of other meanings that share a kind's word are listed in HOMONYMS with
what they are, and are not counted. Generated headers (the include lists
built from the registry) live in the build tree and are not counted.

    python3 scripts/kind_spread.py [-v]
"""
import pathlib
import re
import sys

root = pathlib.Path(__file__).resolve().parent.parent
# The kind rows are data, one a line: (word, spec variant, saved variant, ...).
ROW = "TAMSEL_KIND_ROW("
rows = [[f.strip() for f in line[len(ROW):line.rindex(")")].split(",")][:3]
        for line in (root / "tamsel-core/src/kinds.def").read_text().splitlines() if line.startswith(ROW)]
files = [p for d in ("tamsel-grelt/src", "python/src") for p in sorted((root / d).rglob("*"))
         if p.suffix in (".cpp", ".hpp")]

# Same letters, another meaning.
HOMONYMS = [
    # The co-moment accumulator every covariance-family model shares (the
    # saved enum's first variant), not the ew_cov kind (EwCovModel).
    (r"(?<![:\w])EwCov(?![\w])", "the shared co-moment accumulator"),
    # A residual quantile level: the output index's "quantile" field.
    (r'v\("quantile", r\.quantile\)|std::optional<double> quantile;', "the output index's quantile field"),
    # sgd's losses and their parameters, named after the models they mimic.
    (r"\bhuber_delta\b|std::optional<double> quantile;|loss == \"quantile\"|v\(\"quantile\", o\.quantile\)",
     "sgd's losses and their parameters"),
    # Arrow's time units.
    (r"\{ milli, micro, nano \}", "a time unit"),
]

comment = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
literal = re.compile(r'"(?:[^"\\\n]|\\.)*"')


def code_of(p):
    t = comment.sub("", p.read_text())
    for pattern, _ in HOMONYMS:
        t = re.sub(pattern, " ", t)
    return t


texts = {p: code_of(p) for p in files}
counts = {}
for word, variant, model in rows:
    live = "EwCovModel" if model == "EwCovModel" else model
    types = re.compile(r"(?:Kind|SavedKind|options)::(?:%s|%s)\b|(?<![:\w])(?:%s)(?![a-z])\w*" %
                       (variant, model, "|".join(sorted({live, variant} - {"EwCov"}))))
    exact = re.compile(r'"%s"' % word)
    ident = re.compile(r"(?<![.>:\w])(?:\w+_)?%s(?:_\w+)?(?!\w)" % word)
    hit = []
    for p, t in texts.items():
        bare = literal.sub('""', t)
        if types.search(bare) or exact.search(t) or ident.search(bare):
            hit.append(p)
    counts[word] = hit
width = max(map(len, counts))
for word, hit in counts.items():
    print(f"{word:<{width}} {len(hit):3d}")
    if "-v" in sys.argv:
        for p in hit:
            print("   ", p.relative_to(root))
total = sum(len(h) for h in counts.values())
print(f"{'mean':<{width}} {total / len(counts):5.2f}   max {max(len(h) for h in counts.values())}")
