#!/usr/bin/env bash
# The diagnostics export of the command line: only the owner takes it, and the
# database inside carries no password material.
set -euo pipefail
# shellcheck source=tests/support/script_env.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/script_env.sh"

printf 'Login-Password-1\n' >"$work/login"
printf 'wrong-password\n' >"$work/wrong"
"$cli" account create --username owner --email o@example.org --password-file "$work/login" >/dev/null

if "$cli" diagnostics export "$work/nologin.zip" </dev/null 2>"$work/err"; then
    fail "an export without the login password was written"
fi
[ ! -e "$work/nologin.zip" ] || fail "a refused export left a bundle"
if "$cli" diagnostics export "$work/wrong.zip" --login-password-file "$work/wrong" 2>/dev/null; then
    fail "an export with a wrong login password was written"
fi
[ ! -e "$work/wrong.zip" ] || fail "a refused export left a bundle"

"$cli" diagnostics export "$work/diag.zip" --login-password-file "$work/login" >"$work/out"
grep -q "^Signature: $work/diag.zip.sig$" "$work/out" || fail "signature path not reported"
python3 - "$work/diag.zip" "$SECURE_DB_PATH" "$work" <<'PY'
import sqlite3, sys, zipfile
bundle, live, work = sys.argv[1:4]
names = zipfile.ZipFile(bundle).namelist()
db_name = live.rsplit("/", 1)[-1]
assert db_name in names, names
copy = work + "/copy.db"
open(copy, "wb").write(zipfile.ZipFile(bundle).read(db_name))
row = sqlite3.connect(live).execute("SELECT password_hash, recovery_hash, wrapped_account_key_password FROM users").fetchone()
data = open(copy, "rb").read()
for secret in row:
    assert bytes(secret) not in data, "password material in the bundle"
assert sqlite3.connect(copy).execute("SELECT username FROM users").fetchone() == ("owner",)
PY
