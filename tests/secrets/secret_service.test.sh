#!/usr/bin/env bash
# The secret store against a real Secret Service: a private D-Bus session with
# gnome-keyring, and the real secret-tool (never the fake one). The keyring is
# used unlocked, then locked (every unlock prompt fails, as a dismissed one
# does), then opened again with its password; the secret store and the sealed
# settings are checked in each state.
# Any failure to bring the keyring up fails this test; it never passes silently.
set -euo pipefail

fail() {
    echo "secret_service.test: $*" >&2
    exit 1
}

build_dir="${TARNWICK_BUILD_DIR:?TARNWICK_BUILD_DIR is not set}"
source_dir="${TARNWICK_SOURCE_DIR:?TARNWICK_SOURCE_DIR is not set}"
for binary in secrets_tests store_tests; do
    [ -x "$build_dir/tests/$binary" ] || fail "test program $binary is missing; build it first"
done

# Drop the fake secret-tool that the test environment puts first on PATH.
fake_dir="$source_dir/tests/support/bin"
clean_path=""
IFS=: read -r -a entries <<<"$PATH"
for entry in "${entries[@]}"; do
    [ "$entry" = "$fake_dir" ] || clean_path="${clean_path:+$clean_path:}$entry"
done
export PATH="$clean_path"

for tool in dbus-run-session dbus-send gnome-keyring-daemon secret-tool; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (packages dbus, gnome-keyring, libsecret-tools)"
done

work="$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-keyring-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/runtime"
chmod 0700 "$work/runtime"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" XDG_DATA_HOME="$work/home/.local/share"
export SECURE_DB_PATH="$work/data/secure_terminal.db"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS LOCALAPPDATA APPDATA

export TESTS_DIR="$build_dir/tests"
timeout 240 dbus-run-session -- bash -c '
    set -euo pipefail
    # Runs one gtest case in one keyring phase and insists that it ran and passed.
    run_case() {
        local binary="$1" phase="$2" name="$3"
        local log="$HOME/gtest-$phase-${name//./-}.log"
        TARNWICK_REAL_SECRET_SERVICE="$phase" "$TESTS_DIR/$binary" --gtest_filter="$name" 2>&1 | tee "$log"
        if grep -q "SKIPPED" "$log" || ! grep -q "PASSED  \] 1 test\." "$log"; then
            echo "$name did not run and pass in the $phase keyring" >&2
            exit 1
        fi
    }
    open_keyring() {
        eval "$(printf %s keyring-test-password | gnome-keyring-daemon "$@" --unlock --components=secrets)" ||
            { echo "gnome-keyring-daemon did not start" >&2; exit 1; }
    }
    open_keyring
    # The keyring must answer before the test relies on it.
    printf %s cmVhZHk= | secret-tool store --label probe service tarnwick-readiness account check ||
        { echo "the keyring does not accept items" >&2; exit 1; }

    run_case secrets_tests unlocked RealSecretService.StoresReplacesLoadsAndClears
    # Read the item back with secret-tool itself: label, attributes and base64 text.
    probe="$(secret-tool lookup service Tarnwyck account tarnwick-probe)"
    [ "$probe" = "cHJvYmU=" ] || { echo "stored item holds \"$probe\", expected the base64 of probe" >&2; exit 1; }
    run_case store_tests unlocked RealKeyringSettings.SealWhileUnlocked

    dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
        org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login >/dev/null ||
        { echo "the keyring could not be locked" >&2; exit 1; }
    # What the program relies on: "lookup" of a locked item exits 1 with nothing
    # on standard output, exactly as for a missing item, while "search --all"
    # still lists the locked item and lists nothing for a missing one.
    status=0; out="$(secret-tool lookup -- service Tarnwyck account tarnwick-probe 2>/dev/null)" || status=$?
    [ "$status" = 1 ] && [ -z "$out" ] || { echo "locked lookup gave status $status and \"$out\"" >&2; exit 1; }
    listed="$(secret-tool search --all -- service Tarnwyck account tarnwick-probe 2>/dev/null)" ||
        { echo "search of a locked item failed" >&2; exit 1; }
    [ -n "$listed" ] || { echo "search --all does not list a locked item" >&2; exit 1; }
    missing="$(secret-tool search --all -- service Tarnwyck account tarnwick-never-stored 2>/dev/null)" ||
        { echo "search of a missing item failed" >&2; exit 1; }
    [ -z "$missing" ] || { echo "search --all lists a missing item: $missing" >&2; exit 1; }

    run_case secrets_tests locked RealSecretService.LockedKeyringIsNoAnswerNotAnEmptySlot
    run_case store_tests locked RealKeyringSettings.LockedKeyringChangesNothing

    open_keyring --replace
    run_case store_tests reopened RealKeyringSettings.EverySealedValueReadsAfterTheLock
' || fail "the real Secret Service check failed (see above)"
echo "secret_service.test: ok"
