#!/usr/bin/env bash
# Runs a test program as on a desktop: a virtual X display, a private D-Bus
# session bus, an unlocked keyring and a temporary HOME.
set -euo pipefail
for tool in xvfb-run dbus-run-session gnome-keyring-daemon import; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "run-in-session: $tool is not installed; skipping" >&2
        exit 77
    fi
done
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home"
export XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache"
export XDG_RUNTIME_DIR="$home/runtime"
# Tells programs that may write the keyring that this one is thrown away.
export KESTROVAN_PRIVATE_SESSION=1
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- bash -c '
    # A password on stdin creates and unlocks a login keyring in the new HOME
    # (an empty one creates none). The keyring is thrown away with the HOME.
    eval "$(printf "throwaway" | gnome-keyring-daemon --unlock --components=secrets)"
    export GNOME_KEYRING_CONTROL
    exec "$@"
' run-in-session "$@"
