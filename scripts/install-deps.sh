#!/usr/bin/env bash
# Installs the Debian 12 packages Velmora needs. Safe to run again.
#   scripts/install-deps.sh run    what building and running it need (scripts/run.sh)
#   scripts/install-deps.sh test   that, and what the tests need (scripts/test.sh)
# The run set brings no sound server, keyring or session service: the desktop has its own, and a second sound
# server beside it would fight it for the sound devices.
set -euo pipefail

run_packages=(
  build-essential cmake ninja-build ccache pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-websockets-dev qt6-multimedia-dev qt6-svg-dev qt6-l10n-tools
  libqt6multimedia6 libqt6multimediawidgets6 libqt6svg6 qt6-qpa-plugins qt6-image-formats-plugins
  # The toolkit's own texts (stock buttons, edit menus) in the interface languages.
  qt6-translations-l10n
  qcoro-qt6-dev
  nlohmann-json3-dev
  libcurl4-openssl-dev libssl-dev
  libsqlite3-dev libicu-dev
  libsecret-1-dev libsoxr-dev libpulse-dev
  libatspi2.0-dev libx11-dev libxtst-dev libxi-dev
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
  # The accessibility bus, through which dictated text reaches other applications' fields.
  at-spi2-core
)

# The tests' own headless desktop (scripts/with-desktop.sh): X server or Wayland compositor, session bus, keyring,
# both sound servers, test windows; the test and benchmark libraries; the fonts the window pictures are drawn
# with; the validators of the installed files.
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  # Only the fuzz targets of the sanitizer pass (scripts/fuzz.sh) use clang and its libFuzzer runtime.
  clang libclang-rt-dev
  fonts-noto-cjk
  dbus dbus-x11 gnome-keyring libsecret-tools procps sqlite3
  xvfb xauth x11-utils libglib2.0-bin
  # The Wayland test desktop: weston's headless compositor with XWayland.
  weston xwayland
  pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber
  python3-gi gir1.2-gtk-3.0 xclip
  # A terminal with nothing on the accessibility bus and a paste chord of its own.
  xterm
  # GTK terminals: GNOME's and MATE's take a paste only once they know what the clipboard offers; Xfce's, the
  # same terminal widget without that, beside them.
  gnome-terminal mate-terminal xfce4-terminal
  desktop-file-utils appstream
  # Load beside the tests: each program must pass on a busy machine too (stress-ng --cpu N beside it).
  stress-ng
)

case ${1:-} in
run) packages=("${run_packages[@]}") ;;
test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
*)
  echo "usage: scripts/install-deps.sh run|test" >&2
  exit 2
  ;;
esac

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0

# The sound servers this machine had before: the tests start theirs by themselves, and the user's sessions
# must keep the one they run.
declare -A sound_units=(
  [pulseaudio]="pulseaudio.service pulseaudio.socket"
  [pipewire]="pipewire.service pipewire.socket"
  [pipewire-pulse]="pipewire-pulse.service pipewire-pulse.socket"
  [wireplumber]="wireplumber.service"
)
new_sound=()
for p in "${!sound_units[@]}"; do
  installed "$p" || new_sound+=("$p")
done

export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"

# A newly installed sound server enables its user services for every login, where it would take the sound
# devices and the PulseAudio socket from the desktop's own server (pulseaudio and pipewire-pulse both listen
# on it). The tests do not need them enabled.
if command -v systemctl >/dev/null; then
  for p in "${new_sound[@]}"; do
    if installed "$p"; then
      # shellcheck disable=SC2086 # a list of unit names
      $sudo systemctl --global disable ${sound_units[$p]} >/dev/null 2>&1 || true
    fi
  done
fi
