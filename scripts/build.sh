#!/usr/bin/env bash
# Configures and builds Velmora into ./build (or $VELMORA_BUILD_DIR). Extra arguments go to the build tool.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${VELMORA_BUILD_DIR:-build}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
# Relative paths in the cache keys let every checkout of the project (CI clones into another folder) share hits.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=1
# Several build folders (worktrees, the sanitizer builds, CI's clone) share the cache; the 5 GB default evicts
# between them.
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
configure=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ -n "${CI:-}" ]; then
  # CI reads backtraces and sanitizer reports, which need line tables only, not the variables a debugger shows:
  # -g1 takes a fifth off every unit's compile time.
  configure+=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
fi
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S . -B "$build_dir" -G Ninja "${configure[@]}"
fi
cmake --build "$build_dir" "$@"
