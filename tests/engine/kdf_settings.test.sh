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

# A container records the costs it was written with: it opens under other
# settings, and new files follow the settings in force. Costs a reader would
# refuse are refused before a file is written with them.
"$cli" config set policy_min_argon2_memory_mb 1 >/dev/null
printf 'file password\n' >"$work/pw"
printf 'costly contents\n' >"$work/doc.txt"
"$cli" encrypt "$work/doc.txt" --password-file "$work/pw" >/dev/null
SECURE_ARGON2_MEMORY_MB=2 SECURE_ARGON2_ITERATIONS=2 SECURE_SCRYPT_N=2048 SECURE_PBKDF2_ITERATIONS=1500 \
    "$cli" decrypt "$work/doc.txt" --password-file "$work/pw" --output "$work/doc.out" >/dev/null 2>"$work/err" ||
    fail "the container did not open under other settings: $(cat "$work/err")"
[ "$(cat "$work/doc.out")" = "costly contents" ] || fail "wrong contents under other settings"
"$cli" header "$work/doc.txt" | python3 -c '
import json, sys
import base64
p = json.load(sys.stdin)["kdf_params"]
assert len(base64.b64decode(p.pop("batch_salt"))) == 16, p
assert p == {"argon2_memory_mb": 1, "argon2_iterations": 1, "argon2_lanes": 1, "scrypt_n": 1024,
             "scrypt_r": 8, "scrypt_p": 1, "pbkdf2_iterations": 1000}, p
' || fail "the header does not record the costs used"

printf 'next\n' >"$work/next.txt"
status=0
SECURE_ARGON2_MEMORY_MB=5000 "$cli" encrypt "$work/next.txt" --password-file "$work/pw" >/dev/null 2>"$work/err" ||
    status=$?
[ "$status" -ne 0 ] || fail "a file was written with costs no reader accepts"
grep -q "Argon2id memory of 5000 MiB is above the limit of 4096 MiB" "$work/err" ||
    fail "no reason for the refused costs: $(cat "$work/err")"
[ "$(cat "$work/next.txt")" = "next" ] || fail "the refused file was changed"
