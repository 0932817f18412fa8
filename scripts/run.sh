#!/usr/bin/env bash
# Installs what building and running Velmora need (no test tools, no sound server or keyring: the desktop has
# its own), builds it and starts the application. While it runs, starting it again shows its window.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh run
scripts/build.sh --target velmora
exec "${VELMORA_BUILD_DIR:-build}/velmora" "$@"
