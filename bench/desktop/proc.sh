#!/usr/bin/env bash
# What /proc tells of a process tree, split by process kind: UI (the GTK
# process and anything else), web (WebKitWebProcess) and network
# (WebKitNetworkProcess). run.sh sources it; run as a program it prints
#   proc.sh ticks PID   the CPU time (user + system, clock ticks) "ui web network"
#   proc.sh pss PID     the PSS in kB "ui web network"
#   proc.sh dirty PID   the private dirty memory in kB "ui web network"
#   proc.sh groups PID  the PSS and private dirty memory in kB by process kind
#                       and mapping group, one "kind<TAB>group<TAB>pss<TAB>dirty"
#                       line each
#   proc.sh cpu PID S   the CPU time spent over the next S seconds, as
#                       percentages of one core: "total ui web network"
#   proc.sh threads PID S
#                       the same per process and per thread (from each
#                       thread's schedstat, in ns) with the times it was
#                       scheduled; a process's threads that ended meanwhile
#                       show only in its own total (from /proc/PID/stat)

descendants() { # a process and all its descendants
    ps -e -o pid=,ppid= | awk -v root="$1" '
        { parent[$1] = $2 } END { keep[root] = 1; changed = 1
          while (changed) { changed = 0; for (p in parent) if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; changed = 1 } }
          for (p in keep) print p }'
}

kind_of() { # ui, web or network
    case "$(cat "/proc/$1/comm" 2>/dev/null)" in
        WebKitWebProces*) echo web ;;
        WebKitNetworkPr*) echo network ;;
        *) echo ui ;;
    esac
}

# One process's mappings summed by group: a library or program by its file
# name without the version, [heap] (the C library's heap), [anon] (unnamed
# memory: the script engine's and WebKit's own heaps, thread arenas, pixel
# buffers), [stack], [shared memory] and [font and icon files].
groups_of() { # PID KIND
    awk -v kind="$2" '
        /^[0-9a-f]+-[0-9a-f]+ / {
            name = $6
            for (i = 7; i <= NF; i++) name = name " " $i
            if (name == "") g = "[anon]"
            else if (name ~ /^\[/) { g = name; sub(/:.*/, "", g); if (g !~ /\]$/) g = g "]" }
            else if (name ~ /^\/memfd:|^\/dev\/shm\//) g = "[shared memory]"
            else if (name ~ /\/(fonts|icons)\//) g = "[font and icon files]"
            else { g = name; sub(/ \(deleted\)$/, "", g); sub(/.*\//, "", g); sub(/\.so(\.[0-9.]+)?$/, ".so", g) }
            next
        }
        /^Pss:/ { pss[g] += $2 }
        /^Private_Dirty:/ { dirty[g] += $2 }
        END { for (g in pss) if (pss[g] + dirty[g] > 0) printf "%s\t%s\t%d\t%d\n", kind, g, pss[g], dirty[g] }' \
        "/proc/$1/smaps" 2>/dev/null || true
}

# A tree's mappings by process kind and group, summed over its processes.
tree_groups() { # PID
    local p
    for p in $(descendants "$1"); do
        groups_of "$p" "$(kind_of "$p")"
    done | awk -F '\t' '{ k = $1 "\t" $2; pss[k] += $3; dirty[k] += $4 }
        END { for (k in pss) printf "%s\t%d\t%d\n", k, pss[k], dirty[k] }'
}

# Sums a per-process reading (a function of the pid) over a tree by kind.
by_kind() { # READING PID
    local ui=0 web=0 net=0 p n
    for p in $(descendants "$2"); do
        n=$("$1" "$p")
        case "$(kind_of "$p")" in
            web) web=$((web + n)) ;;
            network) net=$((net + n)) ;;
            *) ui=$((ui + n)) ;;
        esac
    done
    echo "$ui $web $net"
}

pss_of() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
dirty_of() { awk '/^Private_Dirty:/ {print $2}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
ticks_of() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat" 2>/dev/null || echo 0; }

tree_pss() { by_kind pss_of "$1"; }
tree_dirty() { by_kind dirty_of "$1"; }
tree_ticks() { by_kind ticks_of "$1"; }

tree_cpu() { # PID SECONDS
    local before after
    before=$(tree_ticks "$1")
    sleep "$2"
    after=$(tree_ticks "$1")
    awk -v s="$2" -v hz="$(getconf CLK_TCK)" -v b="$before" -v a="$after" 'BEGIN {
        split(b, x, " "); split(a, y, " "); t = 0
        for (i = 1; i <= 3; i++) { p[i] = (y[i] - x[i]) / hz / s * 100; t += p[i] }
        printf "%.2f %.2f %.2f %.2f\n", t, p[1], p[2], p[3] }'
}

# One line per process ("P pid ns comm") and per thread ("T pid tid ns runs comm").
tree_threads_snapshot() { # PID
    local p t comm
    for p in $(descendants "$1"); do
        comm=$(cat "/proc/$p/comm" 2>/dev/null) || continue
        echo "P $p $(awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.0f", ($12 + $13) * 1e9 / hz }' "/proc/$p/stat") ${comm// /_}"
        for t in /proc/"$p"/task/*; do
            comm=$(cat "$t/comm" 2>/dev/null) || continue
            echo "T $p ${t##*/} $(awk '{ print $1, $3 }' "$t/schedstat" 2>/dev/null) ${comm// /_}"
        done
    done
}

tree_threads() { # PID SECONDS
    local before after
    before=$(tree_threads_snapshot "$1")
    sleep "$2"
    after=$(tree_threads_snapshot "$1")
    awk -v s="$2" 'FNR == NR { if ($1 == "T") { ns[$2 " " $3] = $4; runs[$2 " " $3] = $5 } else was[$2] = $3; next }
        $1 == "P" { name[$2] = $4; total[$2] = $3 - was[$2]; next }
        { d = $4 - ns[$2 " " $3]; if (d > 0) rows[$2] = rows[$2] sprintf("    %-24s %.3f %%, %d runs\n", $6 "(" $3 ")", d / s / 1e7, $5 - runs[$2 " " $3]) }
        END { for (p in name) if (total[p] > 0 || rows[p] != "") {
                  printf "%s %s: %.3f %%\n%s", name[p], p, total[p] / s / 1e7, rows[p]; all += total[p] }
              printf "total %.3f %% of one core\n", all / s / 1e7 }' \
        <(echo "$before") <(echo "$after")
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -euo pipefail
    case "${1:-}" in
        ticks) tree_ticks "$2" ;;
        pss) tree_pss "$2" ;;
        dirty) tree_dirty "$2" ;;
        groups) tree_groups "$2" ;;
        cpu) tree_cpu "$2" "$3" ;;
        threads) tree_threads "$2" "$3" ;;
        *) echo "usage: $0 ticks|pss|dirty|groups PID | cpu|threads PID SECONDS" >&2; exit 2 ;;
    esac
fi
