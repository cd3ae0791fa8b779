#!/usr/bin/env bash
# The UI process's own cost of the poll and of the verdict: runs
# kestrovan_command_cost against a development broker started here, under
# callgrind when valgrind is installed (instructions per command, repeatable
# on a loaded machine; CALLGRIND=0 skips it), and prints the wall and CPU
# time per command.
# Usage: bench/command-cost.sh DRIVER [fresh|pooled] [POLLS] [VERDICTS]
set -euo pipefail
cd "$(dirname "$0")/.."
driver=$(realpath "$1")
mode=${2:-pooled}
polls=${3:-20}
verdicts=${4:-10}
[ -f tools/dev-broker/dist/main.js ] || npm run build -w tools/dev-broker >/dev/null

tmp=$(mktemp -d)
node tools/dev-broker/dist/main.js --port 0 --connect-dir "$tmp/clients" >"$tmp/broker.out" 2>"$tmp/broker.err" &
broker=$!
trap 'kill $broker; rm -rf "$tmp"' EXIT
for _ in $(seq 100); do [ -s "$tmp/broker.out" ] && break; sleep 0.1; done
origin=$(head -1 "$tmp/broker.out" | node -e \
    'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(JSON.parse(s).origin))')
token=$(node -e "import('./tools/dev-broker/dist/test/helpers.js').then(async (m) => console.log(await m.userToken('$origin')))")

if [ "${CALLGRIND:-1}" = 1 ] && command -v valgrind >/dev/null; then
    valgrind --tool=callgrind --callgrind-out-file="$tmp/cg" \
        "$driver" "$origin" "$token" "$mode" "$polls" "$verdicts" 2>"$tmp/valgrind.err" ||
        { cat "$tmp/valgrind.err"; exit 1; }
    per() { echo $(($(sed -n 's/^summary: //p' "$tmp/cg.$1") / $2)); }
    echo "$mode: $(per 1 "$polls") instructions per poll, $(per 2 "$verdicts") per verdict (callgrind, UI process)"
else
    "$driver" "$origin" "$token" "$mode" "$polls" "$verdicts"
fi
