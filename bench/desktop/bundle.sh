#!/usr/bin/env bash
# Sizes of the web UI as the app embeds it: the scripts the page loads at
# start (raw and gzip -9) and the font files.
# Usage: bench/desktop/bundle.sh UI_DIST_DIR
set -euo pipefail
dist=$1
kb() { awk -v b="$1" 'BEGIN { printf "%.1f KB", b / 1024 }'; }
for src in $(grep -o '<script[^>]* src="[^"]*"' "$dist/index.html" | sed 's/.* src="\.\{0,1\}\/\{0,1\}\([^"]*\)"/\1/'); do
    echo "script at start: $src $(kb "$(stat -c %s "$dist/$src")") ($(kb "$(gzip -9c "$dist/$src" | wc -c)") gzip)"
done
fonts=$(find "$dist" -name '*.woff2')
echo "fonts: $(wc -w <<<"$fonts") WOFF2 files, $(kb "$(cat $fonts | wc -c)")"
