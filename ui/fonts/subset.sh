#!/usr/bin/env bash
# Makes hanken-grotesk-wght.woff2: Hanken Grotesk's variable (wght 100-900)
# upright font, cut to the characters the UI shows: Basic Latin, Latin-1,
# Latin Extended-A and B (as far as the font draws them: names and summaries
# in Polish, Czech, Turkish, Romanian and the like), general punctuation
# (dashes, quotes, bullet, ellipsis), the euro and trade marks, and any arrows
# the font draws. The package ships Latin and Latin Extended as two files;
# merge_latin_ext.py joins the two cuts into one variable file. Needs npm and
# Debian's python3-fonttools and python3-brotli; run it again only to change
# the cut, and keep fonts.css's unicode-range in step.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack -q @fontsource-variable/hanken-grotesk@5.3.0 >/dev/null && tar xzf ./*.tgz)
files="$work/package/files"
/usr/bin/python3 -m fontTools.subset "$files/hanken-grotesk-latin-wght-normal.woff2" \
    --unicodes="U+0020-007E,U+00A0-00FF,U+0131,U+0152-0153,U+02C6,U+02DA,U+02DC,U+2000-206F,U+20AC,U+2122,U+2190-21FF,U+2212" \
    --layout-features='*' --output-file="$work/latin.ttf"
/usr/bin/python3 -m fontTools.subset "$files/hanken-grotesk-latin-ext-wght-normal.woff2" \
    --unicodes="U+0100-024F" --layout-features='*' --output-file="$work/latin-ext.ttf"
/usr/bin/python3 "$here/merge_latin_ext.py" "$work/latin.ttf" "$work/latin-ext.ttf" \
    "$here/hanken-grotesk-wght.woff2"
