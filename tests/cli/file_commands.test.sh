#!/usr/bin/env bash
# The encrypt, decrypt, inspect, header and jobs commands end to end.
set -euo pipefail
# shellcheck source=tests/support/script_env.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/script_env.sh"
mkdir -p "$work/vault/nested"

printf 'login password\n' >"$work/login"
printf 'file password\n' >"$work/pw"
"$cli" config set policy_min_argon2_memory_mb 1
"$cli" account create --username owner --email owner@example.org --password-file "$work/login" >/dev/null 2>&1

head -c 3000000 /dev/urandom >"$work/vault/photo.raw"
printf 'meeting notes\n' >"$work/vault/nested/notes.txt"
cp "$work/vault/photo.raw" "$work/photo.orig"

# Passwords never come from arguments; a short one is refused.
if "$cli" encrypt "$work/vault" --password "file password" 2>/dev/null; then
    fail "a password given as an argument was accepted"
fi
printf 'short\n' >"$work/short"
"$cli" encrypt "$work/vault" --password-file "$work/short" 2>"$work/err" && fail "a 5-character password was accepted"
grep -q "Password must be at least 6 characters long" "$work/err" || fail "no reason for the short password"

# A folder, bound to the account through the login password; no progress
# drawing when standard error is not a terminal.
"$cli" encrypt "$work/vault" --algorithm chacha20 --watermark "cli mark" --password-file "$work/pw" \
    --login-password-file "$work/login" >"$work/out" 2>"$work/err"
[ ! -s "$work/err" ] || fail "unexpected standard error: $(cat "$work/err")"
[ "$(grep -c '^encrypted: ' "$work/out")" = 2 ] || fail "both files not reported: $(cat "$work/out")"
"$cli" inspect "$work/vault" >"$work/inspect"
[ "$(cat "$work/inspect")" = "ok  $work/vault/nested/notes.txt
ok  $work/vault/photo.raw" ] || fail "inspect output: $(cat "$work/inspect")"

"$cli" header "$work/vault/photo.raw" >"$work/header.json"
"$cli" header "$work/vault/nested/notes.txt" >"$work/header2.json"
python3 - "$work/header.json" "$work/header2.json" <<'PY' || fail "header JSON is not what was asked"
import json, sys
h = json.load(open(sys.argv[1]))
assert h["algorithm"] == "CHACHA20", h
assert h["account_wrap_nonce"] and h["wrapped_account_key"], "not bound"
assert "watermark" not in h and "owner" not in h, "private fields in the public header"
# One command is one key-derivation batch: one batch salt, a salt of each file's own.
other = json.load(open(sys.argv[2]))
assert h["kdf_profile"] == "BATCH_MULTI_V1", h["kdf_profile"]
assert h["kdf_params"]["batch_salt"] == other["kdf_params"]["batch_salt"], (h, other)
assert h["salt"] != other["salt"], "two files share a salt"
PY

# A second pass skips containers.
"$cli" encrypt "$work/vault/photo.raw" --password-file "$work/pw" | grep -q '^skipped' || fail "a container was not skipped"

# Decryption to a file; never over an existing file; wrong passwords leave nothing.
"$cli" decrypt "$work/vault/photo.raw" --password-file "$work/pw" --output "$work/photo.out" >/dev/null
cmp -s "$work/photo.out" "$work/photo.orig" || fail "decrypted bytes differ"
if "$cli" decrypt "$work/vault/photo.raw" --password-file "$work/pw" --output "$work/photo.out" 2>"$work/err"; then
    fail "an existing output was overwritten"
fi
if printf 'wrong password\n' | "$cli" decrypt "$work/vault/photo.raw" --password-stdin --output "$work/w.out" 2>"$work/err"; then
    fail "a wrong password decrypted"
fi
[ "$(cat "$work/err")" = "tarnwick-cli: Invalid file password" ] || fail "wrong-password message: $(cat "$work/err")"
[ ! -e "$work/w.out" ] || fail "a wrong password left an output"

# Without the login password nothing is bound; --no-bind unbinds a signed-in run.
printf 'loose\n' >"$work/loose.txt"
printf 'loose too\n' >"$work/loose2.txt"
"$cli" encrypt "$work/loose.txt" --password-file "$work/pw" >/dev/null
"$cli" encrypt "$work/loose2.txt" --no-bind --password-file "$work/pw" --login-password-file "$work/login" >/dev/null
for f in loose.txt loose2.txt; do
    "$cli" header "$work/$f" | grep -q '"wrapped_account_key": ""' || fail "$f is bound"
done

# In place, a whole folder; the jobs table is empty after all this.
"$cli" decrypt "$work/vault" --in-place --password-file "$work/pw" --login-password-file "$work/login" >/dev/null
cmp -s "$work/vault/photo.raw" "$work/photo.orig" || fail "in-place decryption differs"
[ "$(cat "$work/vault/nested/notes.txt")" = "meeting notes" ] || fail "nested file not decrypted"
[ -z "$("$cli" jobs list)" ] || fail "jobs left behind: $("$cli" jobs list)"
echo "file_commands.test: ok"
