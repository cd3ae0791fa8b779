#!/usr/bin/env bash
# Runs the bare WebKitGTK probe and kestrovan-desktop alternately on the
# current display and prints, per run and as medians, the time to the main
# page's load and the PSS of each process tree once the page has settled.
# Then where the app's memory differs from the probe's: by process kind and
# mapping group, the medians of both and their difference. Then it leaves
# each window open for IDLE_SECONDS (default 120) and prints the CPU time its
# process tree spent meanwhile, as a percentage of one core. Last, unless
# SIGNED_IN=0, signed-in.mjs measures the app signed in against the
# development broker (PANEL is kestrovan-test-panel, the tray panel it quits
# the app with).
# Usage: bench/desktop/run.sh PROBE APP PANEL [RUNS]   (RUNS defaults to 5)
set -euo pipefail
probe=$1
app=$2
panel=$3
runs=${4:-5}
settle=${SETTLE_SECONDS:-5}
idle=${IDLE_SECONDS:-120}
signed_in=${SIGNED_IN:-1}
[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || { echo "bench-desktop: no display" >&2; exit 1; }

work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT

now_ms() { date +%s%3N; }

. "$(dirname "$0")/proc.sh"

# A program just linked has dirty pages in the page cache until they are
# written back, which /proc counts as the private dirty memory of the one
# process that maps them.
sync "$probe" "$app"

# Starts a window and waits for its page: sets pid.
start_window() { # MARKER COMMAND...
    local marker=$1 i
    shift
    local home=$work/home-$RANDOM
    mkdir -p "$home"
    XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache KESTROVAN_DESKTOP_TEST_REPORT=1 \
        "$@" >/dev/null 2>"$work/err" &
    pid=$!
    for i in $(seq 1 3000); do
        grep -q "$marker" "$work/err" && return 0
        kill -0 "$pid" 2>/dev/null || { cat "$work/err" >&2; exit 1; }
        sleep 0.01
    done
    echo "bench-desktop: no page load within 30 s" >&2
    exit 1
}

stop_window() {
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    pid=
    sleep 1
}

# One run: prints "load_ms pss_ui pss_web pss_net dirty_ui dirty_web dirty_net"
# and writes the memory by mapping group (proc.sh groups) to GROUPS.
measure() { # GROUPS MARKER COMMAND...
    local start loaded groups=$1
    shift
    start=$(now_ms)
    start_window "$@"
    loaded=$(now_ms)
    sleep "$settle"
    echo "$((loaded - start)) $(tree_pss "$pid") $(tree_dirty "$pid")"
    tree_groups "$pid" >"$groups"
    stop_window
}

# Idle CPU of one window over $idle seconds: "total ui web network" percent.
idle_cpu() { # MARKER COMMAND...
    local cpu
    start_window "$@"
    sleep "$settle"
    cpu=$(tree_cpu "$pid" "$idle")
    stop_window
    echo "$cpu"
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf "%-5s %-6s %8s %9s %9s %9s %9s %9s %9s %9s\n" run window load_ms pss_MB ui_MB web_MB net_MB \
    dirty_ui dirty_web dirty_net
: >"$work/bare"
: >"$work/app"
for run in $(seq 1 "$runs"); do
    for kind in bare app; do
        groups=$work/groups-$kind-$run
        if [ "$kind" = bare ]; then r=$(measure "$groups" '^loaded' "$probe"); else
            r=$(measure "$groups" 'test: page-loaded main' "$app"); fi
        echo "$r" >>"$work/$kind"
        read -r ms ui web net dui dweb dnet <<<"$r"
        awk -v run="$run" -v k="$kind" -v ms="$ms" -v ui="$ui" -v web="$web" -v net="$net" \
            -v dui="$dui" -v dweb="$dweb" -v dnet="$dnet" 'BEGIN {
            printf "%-5s %-6s %8d %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f\n", run, k, ms, (ui + web + net) / 1024,
                ui / 1024, web / 1024, net / 1024, dui / 1024, dweb / 1024, dnet / 1024 }'
    done
done

echo
for kind in bare app; do
    load=$(awk '{print $1}' "$work/$kind" | median)
    pss=$(awk '{print ($2 + $3 + $4) / 1024}' "$work/$kind" | median)
    ui=$(awk '{print $2 / 1024}' "$work/$kind" | median)
    web=$(awk '{print $3 / 1024}' "$work/$kind" | median)
    net=$(awk '{print $4 / 1024}' "$work/$kind" | median)
    dirty=$(awk '{print ($5 + $6 + $7) / 1024}' "$work/$kind" | median)
    printf "median %-6s load %6.0f ms  PSS %6.1f MB (UI %.1f, web %.1f, network %.1f)  private dirty %.1f MB\n" \
        "$kind" "$load" "$pss" "$ui" "$web" "$net" "$dirty"
    eval "${kind}_load=$load ${kind}_pss=$pss"
done
awk -v al="$app_load" -v bl="$bare_load" -v ap="$app_pss" -v bp="$bare_pss" 'BEGIN {
    printf "app/bare: load %.2fx, PSS %.2fx\n", al / bl, ap / bp }'

# Where the app's memory differs from the probe's, in kB: the median over the
# runs of each process kind and mapping group (0 in a run without it), the
# groups that differ by at least 100 kB in PSS or private dirty memory, and
# the rest of each kind summed.
echo
for f in "$work"/groups-*; do
    w=${f#"$work"/groups-}
    sed "s/^/${w%-*}\t${w##*-}\t/" "$f"
done | awk -F '\t' -v runs="$runs" '
    function median(key, n, i, j, v, t) {
        for (i = 1; i <= n; i++) v[i] = ((key SUBSEP i) in val) ? val[key, i] : 0
        for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
        return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    { key = $3 SUBSEP $4; seen[key] = 1
      val[$1 SUBSEP "pss" SUBSEP key, $2] = $5; val[$1 SUBSEP "dirty" SUBSEP key, $2] = $6 }
    function row(k, order, kind, group, bp, ap, bd, ad) {
        printf "%d\t%d\t%-8s %-28s %9d %9d %+9d %9d %9d %+9d\n", k, order, kind, group, bp, ap, ap - bp, bd, ad, ad - bd
    }
    function abs(x) { return x < 0 ? -x : x }
    END {
        split("ui web network", kinds, " ")
        for (k = 1; k <= 3; k++) {
            split("", rest)
            for (key in seen) {
                split(key, part, SUBSEP)
                if (part[1] != kinds[k]) continue
                bp = median("bare" SUBSEP "pss" SUBSEP key, runs); ap = median("app" SUBSEP "pss" SUBSEP key, runs)
                bd = median("bare" SUBSEP "dirty" SUBSEP key, runs); ad = median("app" SUBSEP "dirty" SUBSEP key, runs)
                big = abs(ap - bp) > abs(ad - bd) ? abs(ap - bp) : abs(ad - bd)
                if (big >= 100) row(k, -big, part[1], part[2], bp, ap, bd, ad)
                else { rest[1] += bp; rest[2] += ap; rest[3] += bd; rest[4] += ad }
            }
            row(k, 0, kinds[k], "(the rest)", rest[1], rest[2], rest[3], rest[4])
        }
    }' | sort -t "$(printf '\t')" -k1,1n -k2,2n | cut -f3- | {
    printf "%-8s %-28s %9s %9s %9s %9s %9s %9s\n" kind "group (kB)" pss_bare pss_app diff dirty_bare dirty_app diff
    cat
}

if [ "$idle" -gt 0 ]; then
    show_idle() { # WHAT "total ui web network"
        read -r total ui web net <<<"$2"
        printf "idle CPU over %s s, %s: %s %% of one core (UI %s, web %s, network %s)\n" "$idle" "$1" "$total" "$ui" "$web" "$net"
    }
    show_idle "bare window" "$(idle_cpu '^loaded' "$probe")"
    show_idle "app not signed in" "$(idle_cpu 'test: page-loaded main' "$app")"
fi

if [ "$signed_in" != 0 ]; then
    echo
    node "$(dirname "$0")/signed-in.mjs" "$app" "$panel"
fi
