#!/usr/bin/env bash
# Installs what Velmora needs, builds it and runs every test program. The keychain tests talk to a real
# Secret Service: the suite runs inside a private session bus with a throwaway, unlocked keyring.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# A wrong-way include fails here, before anything is built.
scripts/check-includes.sh
scripts/build.sh
build_dir=${VELMORA_BUILD_DIR:-build}
exec dbus-run-session -- scripts/with-keyring.sh ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"
