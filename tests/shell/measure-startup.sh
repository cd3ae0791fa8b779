#!/usr/bin/env bash
# Measures kestrovan-desktop's start-up on a virtual display: time to the
# page's load, time until the screen shows it, and resident memory of the app
# and of its whole process tree (web and network processes included).
# Usage: tests/shell/run-in-session.sh tests/shell/measure-startup.sh BUILD_DIR
set -euo pipefail
app="${1:-build}/platform/gtk/kestrovan-desktop-test-hooks"
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT

now() { date +%s.%N; }
tree_rss_kb() { # RSS of a process and all its descendants
    local total=0 p
    for p in $(ps -e -o pid=,ppid= | awk -v root="$1" '
        { parent[$1] = $2 } END { keep[root] = 1; changed = 1
          while (changed) { changed = 0; for (p in parent) if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; changed = 1 } }
          for (p in keep) print p }'); do
        total=$((total + $(awk '/^VmRSS/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)))
    done
    echo "$total"
}

start=$(now)
KESTROVAN_DESKTOP_TEST_REPORT=1 XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
    "$app" >"$work/out" 2>"$work/err" &
pid=$!
until grep -q "test: page-loaded main" "$work/err"; do sleep 0.02; done
loaded=$(now)
until [ "$(import -window root "$work/s.png" && convert "$work/s.png" -format %k info:)" -gt 16 ]; do :; done
painted=$(now)
sleep 5
echo "page loaded after      $(awk -v a="$loaded" -v b="$start" 'BEGIN { printf "%.2f", a - b }') s"
echo "first paint seen after $(awk -v a="$painted" -v b="$start" 'BEGIN { printf "%.2f", a - b }') s (screenshot polling, upper bound)"
echo "resident memory, app:  $(awk '/^VmRSS/ {print $2}' /proc/$pid/status) kB"
echo "resident memory, tree: $(tree_rss_kb "$pid") kB"
