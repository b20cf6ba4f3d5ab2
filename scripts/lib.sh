# Shared by scripts/run and scripts/test: build the project and provide a virtual display.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${TAVRIX_BUILD_DIR:-$root/build}

# build_project TYPE [CMAKE_OPTION...]: configures $build_dir once, then builds it.
build_project() {
    local type=${1:-Debug}
    shift || true
    if [ ! -f "$build_dir/build.ninja" ]; then
        cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
    fi
    cmake --build "$build_dir" --parallel "$(nproc)"
}

started_pids=()
started_dirs=()

stop_started() {
    local pid dir
    for pid in "${started_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${started_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    for dir in "${started_dirs[@]}"; do rm -rf "$dir"; done
    started_pids=()
    started_dirs=()
}

# Starts Xvfb on a free display number and openbox on it; exports DISPLAY.
start_virtual_display() {
    local n=99
    while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
    started_pids+=($!)
    export DISPLAY=":$n"
    for _ in $(seq 100); do
        xdpyinfo >/dev/null 2>&1 && break
        sleep 0.1
    done
    openbox >/dev/null 2>&1 &
    started_pids+=($!)
    sleep 0.5
}

# Starts a private PulseAudio server (its own runtime directory and home, anonymous clients on
# its own socket) whose default output is a null sink at 48000 Hz stereo; exports PULSE_SERVER
# and PULSE_COOKIE so that its clients find it and leave the user's home alone.
start_sound_server() {
    local dir
    dir=$(mktemp -d /tmp/tavrix-pulse.XXXXXX)
    started_dirs+=("$dir")
    mkdir -m 700 "$dir/runtime" "$dir/home"
    PULSE_RUNTIME_PATH="$dir/runtime" HOME="$dir/home" pulseaudio -n --daemonize=no \
        --system=false --exit-idle-time=-1 --use-pid-file=no --high-priority=no --realtime=no \
        --log-target=file:"$dir/log" \
        --load="module-native-protocol-unix socket=$dir/native auth-anonymous=1" \
        --load="module-null-sink sink_name=tavrix_test_sink rate=48000 channels=2" \
        >/dev/null 2>&1 &
    started_pids+=($!)
    export PULSE_SERVER="unix:$dir/native" PULSE_COOKIE="$dir/cookie"
    for _ in $(seq 100); do
        pactl info >/dev/null 2>&1 && break
        sleep 0.1
    done
    if ! pactl set-default-sink tavrix_test_sink; then
        echo "the sound server did not start; its log:" >&2
        cat "$dir/log" >&2 || true
        return 1
    fi
}
