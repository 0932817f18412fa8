#!/usr/bin/env bash
# Installs what Velmora and its tests need, builds it and runs every test program. The suite runs inside a
# headless desktop of its own (Xvfb, a private session bus with the accessibility bus, PulseAudio null devices)
# with a throwaway, unlocked keyring on that bus, so the desktop, audio and keychain tests talk to the real
# services.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
# A wrong-way include fails here, before anything is built.
scripts/check-includes.sh
scripts/build.sh
build_dir=${VELMORA_BUILD_DIR:-build}
exec scripts/with-desktop.sh scripts/with-keyring.sh ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"
