#!/usr/bin/env bash
# Runs a command with a gnome-keyring Secret Service on the current (private) session bus.
set -euo pipefail
keyring_home=$(mktemp -d)
trap 'rm -rf "$keyring_home"' EXIT
export XDG_DATA_HOME="$keyring_home/data"
mkdir -p "$XDG_DATA_HOME"
# The password only protects this throwaway keyring.
started=$(printf 'velmora-test\n' | gnome-keyring-daemon --unlock --components=secrets --daemonize 2>/dev/null) || started=
eval "$started"
export GNOME_KEYRING_CONTROL
unset XDG_DATA_HOME
# The daemon may answer on the bus some time after it has forked; a test that starts before would find no
# keyring. The wait is only a hang guard.
limit_s=${VELMORA_DESKTOP_SETUP_LIMIT:-60}
end=$(($(date +%s) + limit_s))
until [ -z "$started" ] || gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
    -m org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; do
    if (($(date +%s) > end)); then
        echo "with-keyring: gave up after ${limit_s} s waiting for the keyring on the session bus" >&2
        exit 1
    fi
    sleep 0.02
done
"$@"
