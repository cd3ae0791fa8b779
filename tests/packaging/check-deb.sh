#!/usr/bin/env bash
# Builds the Debian package from a build directory and checks it: lintian
# (no errors or warnings), the desktop entry and AppStream validators on the
# files it holds, its exact file list (so no test or development file slips
# in), its computed dependencies, the extracted executable's --version, and
# that it refuses the automation mode of the test build.
# Usage: check-deb.sh BUILD_DIR PROJECT_VERSION
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
version=$2
app_id=ca.kestrovan.Desktop

for tool in lintian desktop-file-validate appstreamcli dpkg-deb dpkg-shlibdeps; do
    command -v "$tool" >/dev/null || { echo "check-deb: $tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

deb=$("$src/packaging/build-deb" "$build" "$work")
echo "package: $deb"

echo "== lintian"
lintian --fail-on error,warning --display-info "$deb" || fail "lintian reports errors or warnings"

echo "== contents"
dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' | LC_ALL=C sort >"$work/files"
cat "$work/files"
LC_ALL=C sort >"$work/expected" <<LIST
/usr/bin/kestrovan-desktop
/usr/share/applications/$app_id.desktop
/usr/share/doc/kestrovan-desktop/changelog.gz
/usr/share/doc/kestrovan-desktop/copyright
/usr/share/icons/hicolor/128x128/apps/$app_id.png
/usr/share/icons/hicolor/256x256/apps/$app_id.png
/usr/share/icons/hicolor/32x32/apps/$app_id.png
/usr/share/icons/hicolor/scalable/apps/$app_id.svg
/usr/share/man/man1/kestrovan-desktop.1.gz
/usr/share/metainfo/$app_id.metainfo.xml
/usr/share/polkit-1/actions/ca.kestrovan.desktop.policy
LIST
missing=$(comm -13 "$work/files" "$work/expected")
extra=$(comm -23 "$work/files" "$work/expected")
[ -z "$missing" ] || fail "missing from the package: $missing"
[ -z "$extra" ] || fail "not meant for the package (tests, development tools or unlisted files): $extra"

echo "== control"
dpkg-deb --field "$deb" Package Version Depends
[ "$(dpkg-deb --field "$deb" Version)" = "$version" ] || fail "package version is not $version"
dpkg-deb --field "$deb" Depends | grep -q 'libwebkit2gtk-4\.1-0 (>= ' ||
    fail "Depends lacks the versioned WebKitGTK library that dpkg-shlibdeps finds"

dpkg-deb --extract "$deb" "$work/root"
root=$work/root

echo "== desktop-file-validate"
# Hints (suggestions of further categories) are neither errors nor warnings.
desktop=$(desktop-file-validate "$root/usr/share/applications/$app_id.desktop") ||
    fail "desktop-file-validate failed"
echo "$desktop"
if grep -qE 'error:|warning:' <<<"$desktop"; then fail "desktop entry has errors or warnings"; fi

echo "== appstreamcli validate --pedantic"
# URL reachability is left out: the test runs without access to the web.
appstreamcli validate --pedantic --no-net "$root/usr/share/metainfo/$app_id.metainfo.xml" ||
    fail "AppStream metadata has errors or warnings"

echo "== kestrovan-desktop --version / --help"
out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/kestrovan-desktop" --version) || fail "--version exited non-zero"
echo "$out"
[ "$out" = "kestrovan-desktop $version" ] || fail "--version printed '$out'"
help=$("$root/usr/bin/kestrovan-desktop" --help) || fail "--help exited non-zero"
grep -q '^Usage: kestrovan-desktop' <<<"$help" || fail "--help printed no usage"

echo "== kestrovan-desktop --automation"
# A WebDriver-driven app would approve with the user's keyring: only the test
# build has automation, so the product refuses it before opening a display.
status=0
out=$(env -u DISPLAY -u WAYLAND_DISPLAY WEBKIT_INSPECTOR_SERVER=127.0.0.1:9 \
    "$root/usr/bin/kestrovan-desktop" --automation 2>&1) || status=$?
echo "exit $status: $out"
[ "$status" = 2 ] && [ "$out" = "kestrovan-desktop: unknown option --automation" ] ||
    fail "the packaged app does not refuse --automation"

exit $failed
