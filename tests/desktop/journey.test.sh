#!/usr/bin/env bash
# The owner's journey through the real program: tarnwick on a virtual X server inside a private
# D-Bus session with the accessibility bus and an unlocked gnome-keyring, driven by journey.py
# through the accessibility tree. Screenshots of every step go to screenshots/journey/. Anything
# missing or failing to start fails the test: it never passes by skipping.
set -euo pipefail

# shellcheck source=tests/support/script_env.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/script_env.sh"

if [ "${1:-}" != "--inside-session" ]; then
    for tool in Xvfb xwd xwininfo dbus-run-session gnome-keyring-daemon /usr/libexec/at-spi-bus-launcher; do
        command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (scripts/bootstrap installs it)"
    done
    /usr/bin/python3 -c "import pyatspi" 2>/dev/null || fail "python3-pyatspi is missing (scripts/bootstrap installs it)"
    [ -x "$TARNWICK_BUILD_DIR/bin/tarnwick" ] || fail "$TARNWICK_BUILD_DIR/bin/tarnwick is missing; build tarnwick first"
    # The fake secret-tool of the other tests must not stand in for the real keyring here.
    PATH="$(printf '%s' "$PATH" | tr ':' '\n' | grep -v '/tests/support/bin$' | paste -sd: -)"
    export PATH
    rm -rf "$work"
    exec dbus-run-session -- bash "${BASH_SOURCE[0]}" --inside-session
fi

shots="${TARNWICK_SCREENSHOT_DIR:-$TARNWICK_BUILD_DIR/screenshots}/journey"
rm -rf "$shots"
mkdir -p "$shots"
# Plain copies of open files go to a memory-backed root of this run's own.
ram="$(mktemp -d /dev/shm/tarnwick-journey-XXXXXX 2>/dev/null || mktemp -d "$work/ram-XXXXXX")"
pids=()
cleanup() {
    # The journey restarts the program once; the record names the one running now.
    [ -s "$work/app.pid" ] && pids+=("$(cat "$work/app.pid")")
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work" "$ram"
}
trap cleanup EXIT

# A display number the server picks itself, so parallel runs never collide.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
display=""
for _ in $(seq 1 400); do
    display="$(tr -dc '0-9' <"$work/display" 2>/dev/null || true)"
    [ -n "$display" ] && break
    kill -0 "${pids[0]}" 2>/dev/null || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
    sleep 0.05
done
[ -n "$display" ] || fail "Xvfb did not report a display within 20 s"
export DISPLAY=":$display"

# An unlocked login keyring: the account key and the sealed settings live there.
eval "$(printf 'journey-keyring\n' | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL
command -v secret-tool >/dev/null 2>&1 || fail "secret-tool is missing"
printf 'probe' | secret-tool store --label=journey-probe journey probe >/dev/null 2>&1 ||
    fail "the keyring does not accept secrets"
secret-tool clear journey probe

# The accessibility bus; Qt joins it when asked to, whatever the desktop settings say.
/usr/libexec/at-spi-bus-launcher --launch-immediately >"$work/atspi.log" 2>&1 &
pids+=($!)
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1 QT_QPA_PLATFORM=xcb NO_AT_BRIDGE=0

# The owner runs this vault without mail: sign-in codes come from the authenticator app.
"$cli" config set air_gapped_mode 1 >/dev/null
# A one-minute inactivity lock, so the journey sees it fire.
"$cli" config set session_timeout_minutes 1 >/dev/null

# The default program for opened files: the fake one of the tests, alone on PATH (the fake
# secret-tool beside it must not stand in for the keyring), which logs and edits the file.
mkdir -p "$work/opener"
cp "$(dirname "${BASH_SOURCE[0]}")/../support/bin/xdg-open" "$work/opener/xdg-open"
export PATH="$work/opener:$PATH" SECURE_RAMDISK_DIR="$ram" TARNWICK_FAKE_XDG_OPEN_LOG="$work/xdg-open.log"
export TARNWICK_FAKE_XDG_OPEN_APPEND="Edited outside Tarnwick"

# Disk images attach through a stand-in for udisks2 that records its loop device and mount in a
# tree of this run's own, which the program reads in place of /sys and /proc.
cp "$(dirname "${BASH_SOURCE[0]}")/fake_udisksctl" "$work/opener/udisksctl"
export TARNWICK_CONTAINER_SYSTEM_ROOT="$work/system"
mkdir -p "$TARNWICK_CONTAINER_SYSTEM_ROOT/proc/self" "$TARNWICK_CONTAINER_SYSTEM_ROOT/sys/block"
: >"$TARNWICK_CONTAINER_SYSTEM_ROOT/proc/self/mountinfo"

export TARNWICK_JOURNEY_APP_LOG="$work/tarnwick.log" TARNWICK_JOURNEY_APP_PID_FILE="$work/app.pid"
"$TARNWICK_BUILD_DIR/bin/tarnwick" >"$TARNWICK_JOURNEY_APP_LOG" 2>&1 &
app_pid=$!
pids+=("$app_pid")
printf '%s\n' "$app_pid" >"$TARNWICK_JOURNEY_APP_PID_FILE"

status=0
TARNWICK_JOURNEY_SHOTS="$shots" /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/journey.py" || status=$?
if [ "$status" -ne 0 ]; then
    echo "--- tarnwick output ---" >&2
    cat "$work/tarnwick.log" >&2 || true
    echo "--- tarnwick's event log (last 40) ---" >&2
    tail -n 40 "$(dirname "$SECURE_DB_PATH")/logs/tarnwick.jsonl" >&2 || true
    fail "the journey failed"
fi
app_pid="$(cat "$TARNWICK_JOURNEY_APP_PID_FILE")"
kill -0 "$app_pid" 2>/dev/null || fail "tarnwick ended during the journey: $(cat "$work/tarnwick.log")"
echo "journey.test: passed; screenshots in $shots"
