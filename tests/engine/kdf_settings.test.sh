#!/usr/bin/env bash
# A key-derivation setting that is not a whole number stops the program at
# start with a message naming the variable, before any command runs.
set -euo pipefail
# shellcheck source=tests/support/script_env.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/script_env.sh"

"$cli" version >/dev/null || fail "the program does not start with the test settings"

for variable in SECURE_ARGON2_MEMORY_MB SECURE_SCRYPT_N SECURE_PBKDF2_ITERATIONS; do
    status=0
    env "$variable=12.5" "$cli" version >"$work/out" 2>"$work/err" || status=$?
    [ "$status" -ne 0 ] || fail "$variable=12.5 was accepted"
    grep -q "$variable" "$work/err" || fail "the message does not name $variable: $(cat "$work/err")"
    [ ! -s "$work/out" ] || fail "the command ran despite $variable=12.5"
done
