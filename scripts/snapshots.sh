#!/usr/bin/env bash
# Renders the pictures of the interface for people to look at: `velmora --snapshot` (the pages, the settings
# sections, the dictionary's states, the onboarding steps... in light and dark) once in each interface
# language, into FOLDER/en and FOLDER/zh. Each run has a home of its own in a headless desktop with a
# throwaway keyring, so the user's settings, dictionary and keyring stay as they are and the interface
# language follows the system language given to the run.
#   scripts/snapshots.sh [FOLDER]    (default: build/snapshots; the program is built first)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${VELMORA_BUILD_DIR:-build}
folder=$(realpath -m "${1:-$build_dir/snapshots}")
scripts/build.sh --target velmora
program=$(realpath "$build_dir/velmora")

for language in en zh; do
    case $language in
    en) locale=en_US.UTF-8 ;;
    zh) locale=zh_CN.UTF-8 ;;
    esac
    home=$(mktemp -d -t velmora-snapshots.XXXXXX)
    mkdir -p "$folder/$language"
    echo "snapshots: $language into $folder/$language" >&2
    status=0
    env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME \
        HOME="$home" LANGUAGE="$language" LC_ALL="$locale" LANG="$locale" QT_QPA_PLATFORM=offscreen \
        scripts/with-desktop.sh scripts/with-keyring.sh "$program" --snapshot "$folder/$language" || status=$?
    rm -rf "$home"
    [ "$status" -eq 0 ] || exit "$status"
done
