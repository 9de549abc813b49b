#!/usr/bin/env python3
"""Build step of lumox-desktop: cuts the symbol font down to the symbols the interface draws.

    subset_symbols.py <symbols.ts> <font.woff2> <out.woff2>

The interface draws its symbols by ligature ("settings" is spelt out and shown as one glyph) with
fixed variation settings. Only the listed symbols' glyphs, the letters that spell them and the
ligature rules that lead to them are kept, and the font is pinned at FILL 0, wght 400, GRAD 0,
opsz 20, so the page loads some kilobytes instead of the whole variable font.
"""
import re
import sys

from fontTools import subset
from fontTools.ttLib import TTFont
from fontTools.varLib import instancer

# The variation settings of the `.mi` class in src/ui/Icon.css.
AXES = {"FILL": 0, "wght": 400, "GRAD": 0, "opsz": 20}


def symbol_names(path):
    with open(path, encoding="utf-8") as f:
        source = f.read()
    block = re.search(r"SYMBOLS\s*=\s*\[(.*?)\]\s*as const", source, re.S)
    if not block:
        sys.exit(f"{path}: no SYMBOLS list")
    names = re.findall(r"'([a-z0-9_]+)'", block.group(1))
    if not names:
        sys.exit(f"{path}: the SYMBOLS list is empty")
    return names


def ligature_glyphs(font):
    """The glyph that each spelt-out name turns into, from the font's ligature rules."""
    letters = {glyph: chr(code) for code, glyph in font.getBestCmap().items()}
    spelt = {}
    for lookup in font["GSUB"].table.LookupList.Lookup:
        for table in lookup.SubTable:
            if lookup.LookupType == 7:
                table = table.ExtSubTable
            for first, ligatures in getattr(table, "ligatures", {}).items():
                for ligature in ligatures:
                    parts = [first, *ligature.Component]
                    if all(p in letters for p in parts):
                        spelt.setdefault("".join(letters[p] for p in parts), ligature.LigGlyph)
    return spelt


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    names = symbol_names(sys.argv[1])
    font = TTFont(sys.argv[2])
    spelt = ligature_glyphs(font)
    missing = [n for n in names if n not in spelt]
    if missing:
        sys.exit(f"the symbol font has no ligature for: {', '.join(missing)}")

    options = subset.Options()
    options.layout_closure = False  # keep only the ligatures of the listed symbols
    options.layout_features = ["*"]
    options.name_IDs = ["*"]
    options.notdef_outline = True
    options.flavor = "woff2"
    subsetter = subset.Subsetter(options)
    subsetter.populate(glyphs=[spelt[n] for n in names], text="".join(sorted(set("".join(names)))))
    subsetter.subset(font)
    font = instancer.instantiateVariableFont(font, AXES)
    font.flavor = "woff2"
    font.save(sys.argv[3])


if __name__ == "__main__":
    main()
