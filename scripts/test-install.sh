#!/usr/bin/env bash
# Installs the built program into a temporary prefix, as `cmake --install` does for a user, and checks what a
# desktop needs to find it: the program, its desktop entry (the application's id, name, icon, categories and the
# installed program to run) and its icon. Then uninstalls it from the install manifest and checks nothing is left.
set -euo pipefail
build=${1:?usage: test-install.sh BUILD_DIR}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "test-install: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
program=$prefix/bin/velmora
entry=$prefix/share/applications/app.velmora.mac.desktop
icon=$prefix/share/icons/hicolor/scalable/apps/app.velmora.mac.svg
[ -x "$program" ] || fail "the program is not installed"
[ -f "$entry" ] || fail "the desktop entry is not installed"
[ -f "$icon" ] || fail "the icon is not installed"
for line in "Type=Application" "Name=Velmora" "Exec=$program" "Icon=app.velmora.mac" "Terminal=false"; do
    grep -qxF "$line" "$entry" || fail "the desktop entry lacks $line"
done
grep -qx 'Categories=.*Utility;.*' "$entry" || fail "the desktop entry has no Utility category"
if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$entry" || fail "the desktop entry does not validate"
fi

# The installed program runs on its own (without a display it says so and ends).
status=0
message=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM HOME="$prefix" XDG_RUNTIME_DIR="$prefix" \
    "$program" 2>&1) || status=$?
[ "$status" -eq 1 ] || fail "the installed program ended with $status: $message"

# Uninstalling removes every installed file.
xargs -d '\n' rm -f <"$build/install_manifest.txt"
for file in "$program" "$entry" "$icon"; do
    [ ! -e "$file" ] || fail "$file is left after uninstalling"
done
