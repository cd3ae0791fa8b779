#!/usr/bin/env bash
# The approval toast on a Wayland session: a headless sway (1920x1080),
# without XWayland or, with "xwayland", with an X display as well; the
# desktop app on it with the test page, which raises the toast. In both the
# app runs on Wayland, since sway offers layer-shell (sway would centre an X11
# toast and focus it). The toast must sit at the top right corner (16 px from
# the right edge, 52 px from the top) and must not take the keyboard focus
# from the main window: it maps with no keyboard interactivity (read from the
# app's Wayland requests).
# With "gnome", sway with XWayland stands in for GNOME: the app is told to
# see no layer-shell. The main window must then run on Wayland and the toast
# on the X display, as an X window. With "gnome-lost-x" the X display named
# to the app cannot be opened: the main window still runs on Wayland, no
# toast window opens, and the desktop notification stands in for it.
# sway refuses to run as root: as root the test runs everything as a plain
# user it creates for the purpose.
# Usage: wayland-toast.sh TEST_HOOKS_DESKTOP_BINARY TEST_PAGE_DIR [xwayland|gnome|gnome-lost-x]
set -euo pipefail
app=$1
page=$2
xwayland=${3:-}
skip() { echo "wayland-toast: $*; skipping" >&2; exit 77; }
gnome=
case "$xwayland" in gnome | gnome-lost-x) gnome=1 ;; esac
for tool in sway swaymsg grim convert jq dbus-run-session gnome-keyring-daemon ${xwayland:+Xwayland}; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done
if [ -n "$gnome" ]; then
    for tool in xprop xwininfo; do
        command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
    done
fi

work=$(mktemp -d /tmp/kestrovan-wayland.XXXXXX)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
as_user=()
if [ "$(id -u)" -eq 0 ]; then
    user=kestrovan-wayland-test
    if ! id "$user" >/dev/null 2>&1; then
        useradd --no-create-home --shell /usr/sbin/nologin "$user" 2>/dev/null ||
            skip "cannot create the plain user $user for sway"
    fi
    command -v runuser >/dev/null 2>&1 || skip "runuser is not installed"
    as_user=(runuser -u "$user" --)
fi
mkdir -p "$work/run" "$work/home" "$work/out"
chmod 700 "$work/run"
mode=disable
if [ -n "$xwayland" ]; then mode=force; fi
printf 'xwayland %s\noutput HEADLESS-1 resolution 1920x1080 position 0 0\n' "$mode" >"$work/config"
if [ ${#as_user[@]} -gt 0 ]; then chown -R "$user" "$work/run" "$work/home" "$work/out"; fi

# Inside the user's own session bus, with nothing of the caller's session.
"${as_user[@]}" env -i PATH="$PATH" HOME="$work/home" XDG_RUNTIME_DIR="$work/run" \
    XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
    XDG_CACHE_HOME="$work/home/.cache" \
    WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman NO_AT_BRIDGE=1 \
    dbus-run-session -- bash -s "$app" "$page" "$work" "$xwayland" <<'INNER'
set -euo pipefail
app=$1 page=$2 work=$3 xwayland=$4
sway -c "$work/config" >"$work/out/sway.log" 2>&1 &
sway_pid=$!
app_pid=
cleanup() {
    if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; fi
    kill "$sway_pid" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 100); do [ -S "$work/run/wayland-1" ] && break; sleep 0.1; done
[ -S "$work/run/wayland-1" ] || { cat "$work/out/sway.log" >&2; echo "wayland-toast: sway did not start" >&2; exit 1; }
export SWAYSOCK
SWAYSOCK=$(ls "$work"/run/sway-ipc.*.sock)
# An unlocked throwaway keyring, so no unlock prompt comes up.
eval "$(printf "throwaway" | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL

# With XWayland the app sees sway's X display too, as on a desktop session.
x_display=
if [ -n "$xwayland" ]; then
    for _ in $(seq 100); do
        swaymsg exec "printenv DISPLAY >$work/out/display" >/dev/null
        sleep 0.1
        x_display=$(cat "$work/out/display" 2>/dev/null || true)
        [ -n "$x_display" ] && break
    done
    [ -n "$x_display" ] || { cat "$work/out/sway.log" >&2; echo "wayland-toast: sway started no XWayland" >&2; exit 1; }
fi
gnome=()
case "$xwayland" in
gnome) gnome=(KESTROVAN_DESKTOP_TEST_NO_LAYER_SHELL=1) ;;
gnome-lost-x)
    gnome=(KESTROVAN_DESKTOP_TEST_NO_LAYER_SHELL=1)
    x_display=:9873 # no such server
    ;;
esac
env "${gnome[@]}" WAYLAND_DEBUG=client DISPLAY=$x_display WAYLAND_DISPLAY=wayland-1 KESTROVAN_DESKTOP_TEST_REPORT=1 KESTROVAN_DESKTOP_TEST_UI_DIR="$page" \
    "$app" 2>"$work/out/app.log" >/dev/null &
app_pid=$!
for _ in $(seq 600); do
    grep -q "kestrovan-desktop test: window-shown approval-toast" "$work/out/app.log" && break
    grep -q "kestrovan-desktop test: command approval_toast_show" "$work/out/app.log" && break
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
done
if [ "$xwayland" = gnome-lost-x ]; then
    sleep 2 # a toast window would be shown by now
    status=0
    grep -q "kestrovan-desktop test: display wayland" "$work/out/app.log" ||
        { echo "wayland-toast: the main window is not on Wayland" >&2; status=1; }
    grep -q "cannot open the X display :9873 for the approval toast" "$work/out/app.log" ||
        { echo "wayland-toast: the app did not say that the toast's display is missing" >&2; status=1; }
    grep -q "kestrovan-desktop test: notification r1 posted" "$work/out/app.log" ||
        { echo "wayland-toast: no notification stood in for the toast" >&2; status=1; }
    if grep -q "kestrovan-desktop test: window-shown approval-toast" "$work/out/app.log"; then
        echo "wayland-toast: a toast window opened on Wayland" >&2
        status=1
    fi
    if [ $status -ne 0 ]; then grep -av "^\[" "$work/out/app.log" | grep -v "^ *->" >&2 || true; fi
    exit $status
fi
if ! grep -q "kestrovan-desktop test: display wayland" "$work/out/app.log" ||
    ! grep -q "kestrovan-desktop test: window-shown approval-toast" "$work/out/app.log"; then
    cat "$work/out/app.log" >&2
    echo "wayland-toast: the toast was not shown on Wayland" >&2
    exit 1
fi
if [ "$xwayland" = gnome ]; then
    status=0
    grep -q "kestrovan-desktop test: toast-display GdkX11Display" "$work/out/app.log" ||
        { echo "wayland-toast: no X display was opened for the toast" >&2; status=1; }
    # sway names each window's protocol: the main window on Wayland, the
    # toast on XWayland. sway may take the X window in a moment after the
    # app has shown it.
    for _ in $(seq 50); do
        tree=$(swaymsg -t get_tree)
        jq -e '.. | objects | select(.name? == "Kestrovan Approval")' <<<"$tree" >/dev/null && break
        sleep 0.2
    done
    jq -r '.. | objects | select(.pid? != null and .name? != null) | "\(.shell) \(.name)"' <<<"$tree"
    [ "$(jq -r '.. | objects | select(.name? == "Kestrovan Approval") | .shell' <<<"$tree")" = xwayland ] ||
        { echo "wayland-toast: the toast is not an X window" >&2; status=1; }
    [ "$(jq -r '.. | objects | select(.name? == "Kestrovan Desktop") | .shell' <<<"$tree")" = xdg_shell ] ||
        { echo "wayland-toast: the main window is not a Wayland window" >&2; status=1; }
    # On the X display the toast is mapped. (Whether it stays above shows on
    # GNOME only: sway owns _NET_WM_STATE and knows no "above"; it also
    # centres the window, where mutter's XWayland places it top right.)
    toast_id=$(DISPLAY=$x_display xwininfo -name "Kestrovan Approval" |
        sed -n 's/^xwininfo: Window id: \(0x[0-9a-f]*\).*/\1/p' || true)
    info=$( [ -n "$toast_id" ] && DISPLAY=$x_display xwininfo -id "$toast_id" || true)
    grep -E "Map State|Absolute upper-left|Width|Height" <<<"$info" || true
    grep -q "Map State: IsViewable" <<<"$info" ||
        { echo "wayland-toast: the toast is not mapped on the X display" >&2; status=1; }
    # The web view draws on the second display too: the page's magenta.
    box=
    for _ in $(seq 50); do
        WAYLAND_DISPLAY=wayland-1 grim "$work/out/screen.png"
        box=$(convert "$work/out/screen.png" -fill black +opaque '#ff00ff' -trim -format '%wx%h' info: 2>/dev/null || true)
        [ "$box" = "400x340" ] && break
        sleep 0.2
    done
    echo "toast page on screen: $box"
    [ "$box" = "400x340" ] || { echo "wayland-toast: the toast page is not drawn" >&2; status=1; }
    if [ $status -ne 0 ]; then grep -av "^\[" "$work/out/app.log" | grep -v "^ *->" >&2 || true; fi
    exit $status
fi
# The toast page paints itself magenta: find it on the screen.
box=
for _ in $(seq 100); do
    WAYLAND_DISPLAY=wayland-1 grim "$work/out/screen.png"
    box=$(convert "$work/out/screen.png" -fill black +opaque '#ff00ff' -trim -format '%wx%h%O' info: 2>/dev/null || true)
    [ "$box" = "400x340+1504+52" ] && break
    sleep 0.2
done
echo "toast on screen: $box"
status=0
[ "$box" = "400x340+1504+52" ] || { echo "wayland-toast: expected the toast at 400x340+1504+52" >&2; status=1; }
# A layer surface is no window of the tree, and the focus stays where it was.
tree=$(swaymsg -t get_tree)
focused=$(jq -r '.. | objects | select(.focused? == true) | .name // ""' <<<"$tree")
echo "focused: $focused"
if jq -e '.. | objects | select(.name? == "Kestrovan Approval")' <<<"$tree" >/dev/null; then
    echo "wayland-toast: the toast is a window of the tree (it could take the focus)" >&2
    status=1
fi
[ "$focused" != "Kestrovan Approval" ] || { echo "wayland-toast: the toast has the focus" >&2; status=1; }
# The window the user works in keeps the keyboard: the main window had it
# before the toast came.
[ "$focused" = "Kestrovan Desktop" ] || { echo "wayland-toast: the main window lost the focus" >&2; status=1; }
# 0 none, 1 exclusive (takes the keyboard at once), 2 on demand. The toast
# maps with none. (A click into it turns on-demand on; headless sway has no
# pointer to click with.)
modes=$(grep -aoE 'zwlr_layer_surface_v1@[0-9]+\.set_keyboard_interactivity\([0-9]+\)' "$work/out/app.log" |
    grep -oE '\([0-9]+\)' | tr -d '()' | tr '\n' ' ' || true)
echo "keyboard interactivity: $modes"
[ "$modes" = "0 " ] || { echo "wayland-toast: the toast maps with a keyboard" >&2; status=1; }
exit $status
INNER
