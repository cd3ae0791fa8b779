#!/usr/bin/env bash
# `make run` without a display writes the bridge's address (with its token) and
# the broker's log (with the demo password) into the build folder: only the
# user may read them, also when an earlier run left them readable.
set -euo pipefail
repo=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/build/platform/bridge" "$work/bin"

# Stand-ins: npm builds nothing, the broker and the bridge print their first line.
printf '#!/bin/sh\nexit 0\n' >"$work/bin/npm"
real_node=$(command -v node)
cat >"$work/bin/node" <<STUB
#!/bin/sh
if [ "\$1" = tools/dev-broker/dist/main.js ]; then
    echo '{"origin":"http://127.0.0.1:1","email":"a@b.test","password":"demo"}'
    exec sleep 30
fi
exec "$real_node" "\$@"
STUB
printf '#!/bin/sh\necho %s\n' \
    "'{\"url\":\"http://127.0.0.1:1/?token=t\",\"token\":\"t\",\"port\":1}'" \
    >"$work/build/platform/bridge/kestrovan-bridge"
chmod +x "$work/bin/npm" "$work/bin/node" "$work/build/platform/bridge/kestrovan-bridge"

# Files from an earlier run, readable by everyone.
touch "$work/build/dev-broker.log" "$work/build/bridge.out"
chmod 644 "$work/build/dev-broker.log" "$work/build/bridge.out"

(umask 022; env -u DISPLAY -u WAYLAND_DISPLAY PATH="$work/bin:$PATH" BUILD_DIR="$work/build" \
    "$repo/scripts/run-app" >"$work/run.out" 2>&1) || { cat "$work/run.out"; exit 1; }

status=0
for f in dev-broker.log bridge.out; do
    mode=$(stat -c %a "$work/build/$f")
    if [ "$mode" != 600 ]; then
        echo "build/$f has mode $mode, expected 600"
        status=1
    fi
done
exit $status
