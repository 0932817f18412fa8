#!/usr/bin/env bash
# Installs every Debian 12 package Velmora needs to build, run and test. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  qt6-base-dev qt6-base-dev-tools qt6-websockets-dev qt6-multimedia-dev qt6-svg-dev qt6-l10n-tools
  libqt6multimedia6 libqt6multimediawidgets6
  libqt6svg6 qt6-qpa-plugins
  qcoro-qt6-dev
  nlohmann-json3-dev
  libcurl4-openssl-dev libssl-dev
  libsqlite3-dev sqlite3 libicu-dev
  libsecret-1-dev libsoxr-dev libpulse-dev
  libatspi2.0-dev libx11-dev libxtst-dev libxi-dev
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev qt6-image-formats-plugins
  libgtest-dev libgmock-dev libbenchmark-dev
  # Only the fuzz targets of the sanitizer pass (scripts/fuzz.sh) use clang and its libFuzzer runtime.
  clang libclang-rt-dev
  fonts-noto-cjk
  dbus dbus-x11 gnome-keyring libsecret-tools procps
  xvfb xauth x11-utils at-spi2-core libglib2.0-bin pulseaudio pulseaudio-utils
  pipewire pipewire-pulse wireplumber
  python3-gi gir1.2-gtk-3.0 xclip desktop-file-utils
)

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
