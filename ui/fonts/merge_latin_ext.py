"""Adds the Latin Extended letters of one cut of a variable font to another
cut of the same font, giving one variable file.

Both inputs are subsets of the same variable font, so a glyph of the same
name is the same glyph. The letters are taken with their outlines, their
variation deltas (gvar, which also carries the advance-width deltas), their
metrics and their glyph classes; glyphs the base already has are kept from
the base. The horizontal metrics variations table (HVAR) is dropped because
it would have to index the added glyphs; renderers then take advance
variations from gvar. The added letters get no kerning of their own.

usage: merge_latin_ext.py BASE EXTRA OUTPUT
"""

import sys

from fontTools.ttLib import TTFont


def merge(base_path: str, extra_path: str, out_path: str) -> None:
    # Keep the source's timestamp so the same inputs give the same bytes.
    base = TTFont(base_path, recalcTimestamp=False)
    extra = TTFont(extra_path)
    order = base.getGlyphOrder()
    have = set(order)
    added = [g for g in extra.getGlyphOrder() if g not in have]

    glyf, gvar, hmtx = base["glyf"], base["gvar"], base["hmtx"]
    for name in added:
        glyph = extra["glyf"][name]
        # Expand a compact glyph so it is compiled afresh in the new font.
        glyph.expand(extra["glyf"])
        glyf.glyphs[name] = glyph
        gvar.variations[name] = extra["gvar"].variations.get(name, [])
        hmtx.metrics[name] = extra["hmtx"].metrics[name]
    order = order + added
    base.setGlyphOrder(order)
    glyf.glyphOrder = order

    classes = base["GDEF"].table.GlyphClassDef
    extra_classes = extra["GDEF"].table.GlyphClassDef
    if classes is not None and extra_classes is not None:
        for name in added:
            if name in extra_classes.classDefs:
                classes.classDefs[name] = extra_classes.classDefs[name]

    extra_cmap = extra.getBestCmap()
    for table in base["cmap"].tables:
        if table.isUnicode():
            for code, name in extra_cmap.items():
                table.cmap.setdefault(code, name)

    if "HVAR" in base:
        del base["HVAR"]
    base["maxp"].numGlyphs = len(order)
    base.flavor = "woff2"
    base.save(out_path)


if __name__ == "__main__":
    merge(*sys.argv[1:4])
