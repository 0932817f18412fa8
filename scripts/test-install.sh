#!/usr/bin/env bash
# Installs the built program into a temporary prefix (its name holds a blank), stripped, as a user would with
# `cmake --install`, and checks what a desktop needs to find it: the program, its desktop entry (the
# application's id, name, icon, categories and the installed program to run), its icons at every size, and
# its AppStream description. Then uninstalls it with the installed uninstaller and checks that nothing is left
# (no file, no folder the install made, while folders that were there before or hold other files stay) and that
# the build folder's own install manifest, which belongs to the user's install, was not touched.
set -euo pipefail
build=${1:?usage: test-install.sh BUILD_DIR}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
prefix="$root/with blank"
fail() { echo "test-install: $*" >&2; exit 1; }

user_manifest=$build/install_manifest.txt
manifest_before=$(cat "$user_manifest" 2>/dev/null || echo "(none)")

cmake --install "$build" --prefix "$prefix" --component velmora --strip >/dev/null
program=$prefix/bin/velmora
entry=$prefix/share/applications/app.velmora.mac.desktop
icons=$prefix/share/icons/hicolor
metainfo=$prefix/share/metainfo/app.velmora.mac.metainfo.xml
uninstall=$prefix/libexec/velmora/uninstall
[ -x "$program" ] || fail "the program is not installed"
[ -f "$entry" ] || fail "the desktop entry is not installed"
[ -f "$icons/scalable/apps/app.velmora.mac.svg" ] || fail "the icon is not installed"
[ -f "$icons/symbolic/apps/app.velmora.mac-symbolic.svg" ] || fail "the symbolic icon is not installed"
[ -f "$metainfo" ] || fail "the AppStream description is not installed"
[ -x "$uninstall" ] || fail "the uninstaller is not installed"

# Each rendering is a PNG of its size (width and height are bytes 16 to 23 of the file).
for size in 16 22 24 32 48 64 128 256 512; do
    png=$icons/${size}x${size}/apps/app.velmora.mac.png
    [ -f "$png" ] || fail "the ${size} pixel icon is not installed"
    expected=$(printf '%08x%08x' "$size" "$size")
    actual=$(od -An -tx1 -j16 -N8 "$png" | tr -d ' \n')
    [ "$(head -c 8 "$png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "$png is no PNG"
    [ "$actual" = "$expected" ] || fail "$png is not ${size} by ${size} pixels"
done

# The program's path holds a blank: Exec quotes it as one argument.
for line in "Type=Application" "Name=Velmora" "Exec=\"$program\"" "Icon=app.velmora.mac" "Terminal=false" \
    "Name[zh_CN]=Velmora" "GenericName[zh_CN]=听写" "Comment[zh_CN]=说话，整理好的文字就出现在你打字的地方"; do
    grep -qxF "$line" "$entry" || fail "the desktop entry lacks $line"
done
grep -qx 'Categories=.*Utility;.*' "$entry" || fail "the desktop entry has no Utility category"
if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$entry" || fail "the desktop entry does not validate"
fi
if command -v appstreamcli >/dev/null; then
    appstreamcli validate --no-net --strict "$metainfo" >/dev/null || {
        appstreamcli validate --no-net --strict "$metainfo" >&2 || true
        fail "the AppStream description does not validate"
    }
fi

# Installed stripped: no symbol table left for a user to carry.
if command -v readelf >/dev/null && readelf -S "$program" | grep -q '\.symtab'; then
    fail "the installed program is not stripped"
fi

# The installed program runs on its own: it answers --version without a display or anything of the user's.
status=0
version=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM HOME="$root" XDG_RUNTIME_DIR="$root" \
    "$program" --version 2>&1) || status=$?
[ "$status" -eq 0 ] || fail "the installed program ended with $status: $version"
case $version in
Velmora\ *) ;;
*) fail "the installed program's version reads: $version" ;;
esac

# Uninstalling needs nothing but the prefix, and leaves nothing there: no file, and none of the folders the
# install made.
"$uninstall" >/dev/null || fail "the uninstaller failed"
left=$(find "$prefix" -mindepth 1)
[ -z "$left" ] || fail "left after uninstalling: $left"

# A prefix shared with other programs: a folder that held another program's file and an empty one were there
# before; the install runs twice (an upgrade); afterwards another program puts a file into a folder the
# install made. Uninstalling leaves exactly what is not Velmora's.
shared="$root/shared prefix"
mkdir -p "$shared/share/applications" "$shared/share/icons/hicolor"
touch "$shared/share/applications/other.desktop"
cmake --install "$build" --prefix "$shared" --component velmora >/dev/null
cmake --install "$build" --prefix "$shared" --component velmora >/dev/null
touch "$shared/bin/other-tool"
"$shared/libexec/velmora/uninstall" >/dev/null || fail "the uninstaller failed in the shared prefix"
left=$(cd "$shared" && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' ')
expected="./bin ./bin/other-tool ./share ./share/applications ./share/applications/other.desktop ./share/icons \
./share/icons/hicolor "
[ "$left" = "$expected" ] || fail "left in the shared prefix: $left (expected: $expected)"

manifest_after=$(cat "$user_manifest" 2>/dev/null || echo "(none)")
[ "$manifest_before" = "$manifest_after" ] || fail "the install manifest of the build folder was changed"
