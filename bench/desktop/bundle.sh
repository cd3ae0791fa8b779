#!/usr/bin/env bash
# Sizes of the web UI as the app embeds it: the scripts the page loads at
# start (its module script and the chunks it preloads), the chunks it imports
# on demand (raw and gzip -9) and the font files.
# Usage: bench/desktop/bundle.sh UI_DIST_DIR
set -euo pipefail
dist=$1
kb() { awk -v b="$1" 'BEGIN { printf "%.1f KB", b / 1024 }'; }
size() { echo "$(kb "$(stat -c %s "$1")") ($(kb "$(gzip -9c "$1" | wc -c)") gzip)"; }
start=$(grep -oE '<(script[^>]* src|link rel="modulepreload"[^>]* href)="[^"]*"' "$dist/index.html" |
    sed 's/.*="\.\{0,1\}\/\{0,1\}\([^"]*\)"/\1/')
for src in $start; do
    echo "script at start: $src $(size "$dist/$src")"
done
for chunk in "$dist"/assets/*.js; do
    grep -qxF "assets/$(basename "$chunk")" <<<"$start" || echo "on demand: assets/$(basename "$chunk") $(size "$chunk")"
done
fonts=$(find "$dist" -name '*.woff2')
echo "fonts: $(wc -w <<<"$fonts") WOFF2 files, $(kb "$(cat $fonts | wc -c)")"
