#!/usr/bin/env bash
# The secret store against a real Secret Service: a private D-Bus session with
# gnome-keyring unlocked, and the real secret-tool (never the fake one).
# Any failure to bring the keyring up fails this test; it never passes silently.
set -euo pipefail

fail() {
    echo "secret_service.test: $*" >&2
    exit 1
}

build_dir="${TARNWICK_BUILD_DIR:?TARNWICK_BUILD_DIR is not set}"
source_dir="${TARNWICK_SOURCE_DIR:?TARNWICK_SOURCE_DIR is not set}"
tests_bin="$build_dir/tests/secrets_tests"
[ -x "$tests_bin" ] || fail "test program $tests_bin is missing; build secrets_tests first"

# Drop the fake secret-tool that the test environment puts first on PATH.
fake_dir="$source_dir/tests/support/bin"
clean_path=""
IFS=: read -r -a entries <<<"$PATH"
for entry in "${entries[@]}"; do
    [ "$entry" = "$fake_dir" ] || clean_path="${clean_path:+$clean_path:}$entry"
done
export PATH="$clean_path"

for tool in dbus-run-session gnome-keyring-daemon secret-tool; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (packages dbus, gnome-keyring, libsecret-tools)"
done

work="$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-keyring-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/runtime"
chmod 0700 "$work/runtime"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" XDG_DATA_HOME="$work/home/.local/share"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

export TESTS_BIN="$tests_bin"
timeout 120 dbus-run-session -- bash -c '
    set -euo pipefail
    eval "$(printf %s keyring-test-password | gnome-keyring-daemon --unlock --components=secrets)" ||
        { echo "gnome-keyring-daemon did not start" >&2; exit 1; }
    # The keyring must answer before the test relies on it.
    printf %s cmVhZHk= | secret-tool store --label probe service tarnwick-readiness account check ||
        { echo "the keyring does not accept items" >&2; exit 1; }
    TARNWICK_REAL_SECRET_SERVICE=1 "$TESTS_BIN" --gtest_filter="RealSecretService.*" 2>&1 | tee "$HOME/gtest.log"
    if grep -q "SKIPPED" "$HOME/gtest.log" || ! grep -q "PASSED  \] 1 test\." "$HOME/gtest.log"; then
        echo "the keyring test did not run and pass" >&2
        exit 1
    fi
    # Read the item back with secret-tool itself: label, attributes and base64 text.
    probe="$(secret-tool lookup service Tarnwyck account tarnwick-probe)"
    [ "$probe" = "cHJvYmU=" ] || { echo "stored item holds \"$probe\", expected the base64 of probe" >&2; exit 1; }
' || fail "the real Secret Service check failed (see above)"
echo "secret_service.test: ok"
