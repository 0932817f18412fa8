#!/usr/bin/env bash
# Runs a command with a gnome-keyring Secret Service on the current (private) session bus.
set -euo pipefail
keyring_home=$(mktemp -d)
trap 'rm -rf "$keyring_home"' EXIT
export XDG_DATA_HOME="$keyring_home/data"
mkdir -p "$XDG_DATA_HOME"
# The password only protects this throwaway keyring.
eval "$(printf 'velmora-test\n' | gnome-keyring-daemon --unlock --components=secrets --daemonize 2>/dev/null)" || true
export GNOME_KEYRING_CONTROL
unset XDG_DATA_HOME
"$@"
