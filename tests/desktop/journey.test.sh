#!/usr/bin/env bash
# The owner's journey through the real program: tarnwick on a virtual X server inside a private
# D-Bus session with the accessibility bus and an unlocked gnome-keyring, driven by journey/main.py
# through the accessibility tree, as an ordinary account with an empty data folder and nothing set
# up beforehand. Screenshots of every step go to screenshots/journey/. Anything missing or failing
# to start fails the test: it never passes by skipping.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

if [ "${1:-}" != "--inside-session" ] && [ "$(id -u)" = "0" ]; then
    # Root ignores permission bits, which would hide every fault of the owner's own folders: the
    # journey runs as an unprivileged account, from copies of what it needs in a folder it owns
    # (the checkout and the build tree may be out of that account's reach).
    command -v setpriv >/dev/null 2>&1 || { echo "journey.test: setpriv is missing" >&2; exit 1; }
    : "${TARNWICK_BUILD_DIR:?TARNWICK_BUILD_DIR is not set}"
    [ -x "$TARNWICK_BUILD_DIR/bin/tarnwick" ] || { echo "journey.test: build tarnwick first" >&2; exit 1; }
    leg="$(mktemp -d /tmp/tarnwick-journey-owner.XXXXXX)"
    trap 'rm -rf "$leg"' EXIT
    mkdir -p "$leg/build" "$leg/tests/desktop" "$leg/tests/support/bin" "$leg/tmp" "$leg/screenshots"
    cp -r "$TARNWICK_BUILD_DIR/bin" "$leg/build/bin"
    cp "$here/journey.test.sh" "$here/fake_udisksctl" "$leg/tests/desktop/"
    cp -r "$here/journey" "$leg/tests/desktop/journey"
    cp "$here/../support/script_env.sh" "$leg/tests/support/"
    cp "$here/../support/bin/xdg-open" "$leg/tests/support/bin/"
    chown -R 65534:65534 "$leg"
    status=0
    setpriv --reuid=65534 --regid=65534 --clear-groups \
        env -i PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin TMPDIR="$leg/tmp" TARNWICK_BUILD_DIR="$leg/build" \
        TARNWICK_SCREENSHOT_DIR="$leg/screenshots" TARNWICK_JOURNEY_TIMEOUT="${TARNWICK_JOURNEY_TIMEOUT:-90}" \
        TARNWICK_JOURNEY_ONLY="${TARNWICK_JOURNEY_ONLY:-}" \
        SECURE_ARGON2_MEMORY_MB="${SECURE_ARGON2_MEMORY_MB:-}" SECURE_ARGON2_ITERATIONS="${SECURE_ARGON2_ITERATIONS:-}" \
        SECURE_ARGON2_LANES="${SECURE_ARGON2_LANES:-}" SECURE_SCRYPT_N="${SECURE_SCRYPT_N:-}" \
        SECURE_SCRYPT_R="${SECURE_SCRYPT_R:-}" SECURE_SCRYPT_P="${SECURE_SCRYPT_P:-}" \
        SECURE_PBKDF2_ITERATIONS="${SECURE_PBKDF2_ITERATIONS:-}" SECURE_FAIL_DELAY="${SECURE_FAIL_DELAY:-}" \
        bash "$leg/tests/desktop/journey.test.sh" || status=$?
    shots="${TARNWICK_SCREENSHOT_DIR:-$TARNWICK_BUILD_DIR/screenshots}"
    rm -rf "$shots/journey"
    mkdir -p "$shots"
    cp -r "$leg/screenshots/journey" "$shots/journey" 2>/dev/null || true
    exit "$status"
fi

# Settings left empty by the caller stay unset rather than set to nothing.
for name in SECURE_ARGON2_MEMORY_MB SECURE_ARGON2_ITERATIONS SECURE_ARGON2_LANES SECURE_SCRYPT_N \
    SECURE_SCRYPT_R SECURE_SCRYPT_P SECURE_PBKDF2_ITERATIONS SECURE_FAIL_DELAY; do
    [ -n "${!name:-}" ] || unset "$name"
done

# shellcheck source=tests/support/script_env.sh
source "$here/../support/script_env.sh"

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
    exec dbus-run-session -- bash "$here/journey.test.sh" --inside-session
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

# A display number the server picks itself, so parallel runs never collide; the size of a common
# laptop screen, on which every step must fit.
Xvfb -displayfd 3 -screen 0 1366x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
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

# Nothing is set up beforehand: the data folder is empty and the owner meets the first start.
[ ! -e "$(dirname "$SECURE_DB_PATH")" ] || fail "the data folder must start empty"

# The default program for opened files: the fake one of the tests, alone on PATH (the fake
# secret-tool beside it must not stand in for the keyring), which logs and edits the file.
mkdir -p "$work/opener"
cp "$here/../support/bin/xdg-open" "$work/opener/xdg-open"
export PATH="$work/opener:$PATH" SECURE_RAMDISK_DIR="$ram" TARNWICK_FAKE_XDG_OPEN_LOG="$work/xdg-open.log"
export TARNWICK_FAKE_XDG_OPEN_APPEND="Edited outside Tarnwick"

# Disk images attach through a stand-in for udisks2 that records its loop device and mount in a
# tree of this run's own, which the program reads in place of /sys and /proc.
cp "$here/fake_udisksctl" "$work/opener/udisksctl"
export TARNWICK_CONTAINER_SYSTEM_ROOT="$work/system"
mkdir -p "$TARNWICK_CONTAINER_SYSTEM_ROOT/proc/self" "$TARNWICK_CONTAINER_SYSTEM_ROOT/sys/block"
: >"$TARNWICK_CONTAINER_SYSTEM_ROOT/proc/self/mountinfo"

export TARNWICK_JOURNEY_APP_LOG="$work/tarnwick.log" TARNWICK_JOURNEY_APP_PID_FILE="$work/app.pid"
"$TARNWICK_BUILD_DIR/bin/tarnwick" >"$TARNWICK_JOURNEY_APP_LOG" 2>&1 &
app_pid=$!
pids+=("$app_pid")
printf '%s\n' "$app_pid" >"$TARNWICK_JOURNEY_APP_PID_FILE"

status=0
TARNWICK_JOURNEY_SHOTS="$shots" PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 "$here/journey/main.py" || status=$?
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
