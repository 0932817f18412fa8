#!/usr/bin/env bash
# Installs what Velmora needs, builds it and starts the application.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh --target velmora
exec "${VELMORA_BUILD_DIR:-build}/velmora" "$@"
