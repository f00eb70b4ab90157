#!/usr/bin/env python3
"""How far each model kind reaches into the middle layer: for every kind,
the source files of tamsel-grelt/src and python/src that name it (its spec
word, its spec variant, its live model or any type named after them)."""
import pathlib
import re
import sys

root = pathlib.Path(__file__).resolve().parent.parent
table = (root / "tamsel-core/src/kinds.hpp").read_text()
rows = re.findall(r'\{"(\w+)",\s+"(\w+)",\s+Saved::(\w+),', table)
files = [p for d in ("tamsel-grelt/src", "python/src") for p in sorted((root / d).rglob("*"))
         if p.suffix in (".cpp", ".hpp")]
# Comments don't count: only code that names a kind does.
comment = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
texts = {p: comment.sub("", p.read_text()) for p in files}
counts = {}
for word, variant, model in rows:
    names = {variant, model}
    # A type named after the kind (EwRidge, EwRidgeCfg, not Pair for Pa), its
    # word as text or as one part of a snake-case name (build_pa, is_pa).
    types = r"\b(?:%s)(?![a-z])\w*" % "|".join(sorted(names))
    words = r'"%s"|(?<![A-Za-z0-9])%s(?![A-Za-z0-9])' % (word, word)
    pattern = re.compile(types + "|" + words)
    hit = [p for p, t in texts.items() if pattern.search(t)]
    counts[word] = hit
width = max(map(len, counts))
for word, hit in counts.items():
    print(f"{word:<{width}} {len(hit):3d}")
    if "-v" in sys.argv:
        for p in hit:
            print("   ", p.relative_to(root))
total = sum(len(h) for h in counts.values())
print(f"{'mean':<{width}} {total / len(counts):5.1f}   max {max(len(h) for h in counts.values())}")
