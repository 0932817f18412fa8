#!/usr/bin/env bash
# Runs a command with a gnome-keyring Secret Service on the current (private) session bus.
set -euo pipefail
keyring_home=$(mktemp -d)
trap 'rm -rf "$keyring_home"' EXIT
export XDG_DATA_HOME="$keyring_home/data"
mkdir -p "$XDG_DATA_HOME"
# The password only protects this throwaway keyring.
started=$(printf 'velmora-test\n' | gnome-keyring-daemon --unlock --components=secrets --daemonize 2>/dev/null) ||
  started=
eval "$started"
export GNOME_KEYRING_CONTROL
unset XDG_DATA_HOME
# The daemon may take its bus name a moment after it forked; many desktops starting at once on a loaded machine
# make that moment long. A hang guard only: a keyring that never comes is said, and the tests that need one
# say so themselves.
keyring_named() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}
if [ -n "$started" ] && [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  limit_s=${VELMORA_DESKTOP_SETUP_LIMIT:-60}
  named_by=$((SECONDS + limit_s))
  until keyring_named || [ "$SECONDS" -ge "$named_by" ]; do
    sleep 0.1
  done
  keyring_named || echo "with-keyring: the keyring did not own its bus name within ${limit_s} s" >&2
fi
"$@"
