#!/usr/bin/env bash
# Runs a command inside a headless desktop of its own: Xvfb (or weston with XWayland), a private session bus, the accessibility bus and
# registry, and a sound server (PulseAudio, or PipeWire with VELMORA_SOUND_SERVER=pipewire) with a null sink, a
# null source and a source that hears the sink. Everything lives in a private runtime folder and is stopped when
# the command ends; the command's status is returned.
set -uo pipefail

now_ms() { date +%s%3N; }
# Every set-up wait is only a hang guard: on a machine shared with other builds and desktops a server can take
# many seconds to come up, and a desktop that gives up early fails every test inside it.
setup_limit_s=${VELMORA_DESKTOP_SETUP_LIMIT:-60}
wait_for() { # what is awaited, command...
    local what=$1 end=$(($(now_ms) + setup_limit_s * 1000))
    shift
    until "$@" >/dev/null 2>&1; do
        (($(now_ms) > end)) && {
            echo "with-desktop: gave up after ${setup_limit_s} s waiting for $what ($*)" >&2
            return 1
        }
        sleep 0.02
    done
}
# Reads the one line a server writes to `fifo` once it is ready into the variable `name`.
read_ready() { # what is awaited, fifo, name
    read -t "$setup_limit_s" -r "$3" <"$2" || {
        echo "with-desktop: gave up after ${setup_limit_s} s waiting for $1" >&2
        return 1
    }
}
has_owner() { # bus address, name (never activates the name)
    gdbus call -a "$1" -d org.freedesktop.DBus -o /org/freedesktop/DBus \
        -m org.freedesktop.DBus.NameHasOwner "$2" | grep -q true
}
pids=()
# Ends `pid` (TERM, then KILL after two seconds); returns once it has exited.
stop_one() {
    kill -TERM "$1" 2>/dev/null || return 0
    for _ in $(seq 100); do
        kill -0 "$1" 2>/dev/null || return 0
        [ "$(ps -o stat= -p "$1" | cut -c1)" = Z ] && return 0
        sleep 0.02
    done
    kill -KILL "$1" 2>/dev/null
}
stop_all() {
    local i pid child
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        pid=${pids[i]}
        # weston's own helpers (XWayland, its shell client) end first, while weston is there to reap them:
        # ended after it, they would be left to init as zombies.
        if [ "$pid" = "${weston:-}" ]; then
            for child in $(ps -o pid= --ppid "$pid"); do
                stop_one "$child"
                for _ in $(seq 50); do
                    kill -0 "$child" 2>/dev/null || break
                    sleep 0.02
                done
            done
        fi
        stop_one "$pid"
    done
    wait 2>/dev/null
    rm -rf "$run_dir"
}

run_dir=$(mktemp -d -t velmora-desktop.XXXXXX) || exit 1
chmod 700 "$run_dir"
trap stop_all EXIT
export XDG_RUNTIME_DIR=$run_dir
# Temporary files too: what a process killed on purpose (or ended without its clean-up) leaves behind goes
# with the desktop instead of piling up in /tmp.
mkdir "$run_dir/tmp"
export TMPDIR=$run_dir/tmp
mkfifo "$run_dir/display" "$run_dir/address"

# The display: Xvfb, or with VELMORA_DISPLAY_SERVER=wayland a Wayland session (weston)
# whose X11 programs run through XWayland, as on today's GNOME and KDE Plasma desktops.
case ${VELMORA_DISPLAY_SERVER:-x11} in
x11)
    Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp -noreset 5>"$run_dir/display" >"$run_dir/xvfb.log" 2>&1 &
    pids+=($!)
    read_ready "Xvfb to report its display" "$run_dir/display" display || exit 1
    export DISPLAY=":$display"
    # Programs started from a Wayland session would find that session's compositor before this display.
    unset WAYLAND_DISPLAY
    ;;
wayland)
    # weston's own headless backend has no seat: no keyboard focus, so no window of a Wayland program is ever
    # active. Its X11 backend, on a hidden Xvfb, gives it one; programs see only weston and its XWayland.
    Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp -noreset 5>"$run_dir/display" >"$run_dir/xvfb.log" 2>&1 &
    pids+=($!)
    read_ready "Xvfb (weston's host) to report its display" "$run_dir/display" host_display || exit 1
    printf "[input-method]\npath=\n" >"$run_dir/weston.ini"
    DISPLAY=":$host_display" weston --config="$run_dir/weston.ini" --backend=x11-backend.so \
        --shell=desktop-shell.so --xwayland --socket=wayland-velmora --idle-time=0 --width=1280 --height=1024 \
        >"$run_dir/weston.log" 2>&1 &
    weston=$!
    pids+=($weston)
    # XWayland takes the next free display; weston names it once it listens, and starts the server itself at
    # the first X11 client.
    wait_for "weston's XWayland display" grep -q "xserver listening on display" "$run_dir/weston.log" || exit 1
    display=$(sed -n 's/.*xserver listening on display :\([0-9]*\).*/\1/p' "$run_dir/weston.log" | head -n1)
    # A full path: tests point XDG_RUNTIME_DIR at folders of their own, and the socket must still be found.
    export WAYLAND_DISPLAY=$run_dir/wayland-velmora XDG_SESSION_TYPE=wayland DISPLAY=":$display"
    wait_for "XWayland to answer" xdpyinfo || exit 1
    ;;
*)
    echo "with-desktop: unknown VELMORA_DISPLAY_SERVER ${VELMORA_DISPLAY_SERVER}" >&2
    exit 1
    ;;
esac

dbus-daemon --session --nofork --nopidfile --address="unix:path=$run_dir/bus" --print-address=5 \
    5>"$run_dir/address" >"$run_dir/dbus.log" 2>&1 &
pids+=($!)
read_ready "the session bus to report its address" "$run_dir/address" address || exit 1
export DBUS_SESSION_BUS_ADDRESS=$address

# --a11y=1 turns accessibility on (org.a11y.Status.IsEnabled) from the start.
/usr/libexec/at-spi-bus-launcher --launch-immediately --a11y=1 >"$run_dir/atspi.log" 2>&1 &
launcher=$!
pids+=($launcher)
wait_for "the accessibility bus launcher" has_owner "$DBUS_SESSION_BUS_ADDRESS" org.a11y.Bus || exit 1
a11y_address=$(gdbus call --session -d org.a11y.Bus -o /org/a11y/bus -m org.a11y.Bus.GetAddress |
    sed "s/^('\(.*\)',)$/\1/")
a11y_bus=$(ps -o pid= --ppid "$launcher" | tr -d ' ')
[ -n "$a11y_bus" ] && pids+=($a11y_bus)
/usr/libexec/at-spi2-registryd >>"$run_dir/atspi.log" 2>&1 &
pids+=($!)
wait_for "the accessibility registry" has_owner "$a11y_address" org.a11y.atspi.Registry || exit 1

# The sound server: PulseAudio, or with VELMORA_SOUND_SERVER=pipewire PipeWire with its PulseAudio service, as
# today's desktops run it. Either way the same devices, and programs reach them through $PULSE_SERVER.
case ${VELMORA_SOUND_SERVER:-pulseaudio} in
pulseaudio)
    export PULSE_SERVER="unix:$run_dir/pulse.sock"
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --log-target=stderr --log-level=error \
        -L "module-native-protocol-unix auth-anonymous=1 socket=$run_dir/pulse.sock" \
        -L "module-null-sink sink_name=null_out rate=48000 channels=2 sink_properties=device.description=NullOut" \
        -L "module-null-source source_name=null_in rate=48000 channels=1 description=NullIn" \
        -L "module-remap-source master=null_out.monitor source_name=loop_in source_properties=device.description=LoopIn" \
        >"$run_dir/pulse.log" 2>&1 &
    pids+=($!)
    wait_for "PulseAudio to answer" pactl info || exit 1
    ;;
pipewire)
    # The session manager keeps the default devices it was told in a state folder: one of this desktop's own,
    # so that no other desktop's choice (a test's microphone) comes back here.
    mkdir -p "$run_dir/state"
    pipewire >"$run_dir/pipewire.log" 2>&1 &
    pids+=($!)
    wait_for "PipeWire's socket" test -S "$run_dir/pipewire-0" || exit 1
    XDG_STATE_HOME=$run_dir/state wireplumber >"$run_dir/wireplumber.log" 2>&1 &
    pids+=($!)
    pipewire-pulse >"$run_dir/pipewire-pulse.log" 2>&1 &
    pids+=($!)
    export PULSE_SERVER="unix:$run_dir/pulse/native"
    wait_for "pipewire-pulse to answer" pactl info || exit 1
    pactl load-module module-null-sink sink_name=null_out rate=48000 channels=2 \
        sink_properties=device.description=NullOut >/dev/null &&
        pactl load-module module-null-sink sink_name=null_in_feed rate=48000 channels=1 \
            sink_properties=device.description=NullInFeed >/dev/null &&
        pactl load-module module-remap-source master=null_in_feed.monitor source_name=null_in \
            source_properties=device.description=NullIn >/dev/null &&
        pactl load-module module-remap-source master=null_out.monitor source_name=loop_in \
            source_properties=device.description=LoopIn >/dev/null || exit 1
    wait_for "the loop-back source" sh -c 'pactl list short sources | grep -q loop_in' || exit 1
    ;;
*)
    echo "with-desktop: unknown VELMORA_SOUND_SERVER ${VELMORA_SOUND_SERVER}" >&2
    exit 1
    ;;
esac
# The defaults, in place before the command starts. PipeWire's session manager takes a new default a moment
# after pactl returns (and, starting up, may not take it at all), so it is set until it reads back.
defaults_are_set() {
    [ "$(pactl get-default-sink)" = null_out ] && [ "$(pactl get-default-source)" = loop_in ] && return 0
    pactl set-default-sink null_out && pactl set-default-source loop_in
    return 1
}
wait_for "the default devices" defaults_are_set || {
    echo "with-desktop: the default devices are $(pactl get-default-sink) and $(pactl get-default-source)," \
        "not null_out and loop_in" >&2
    exit 1
}

export VELMORA_TEST_DESKTOP=1
"$@"
