#!/usr/bin/env bash
# The config and account commands end to end, against the fake secret-tool that
# the test environment puts first on PATH.
set -euo pipefail
# shellcheck source=tests/support/script_env.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/script_env.sh"

command -v secret-tool | grep -q "/tests/support/bin/secret-tool$" || fail "the fake secret-tool is not first on PATH"
db_bytes() { cat "$SECURE_DB_PATH" "$SECURE_DB_PATH-wal" 2>/dev/null || true; }

# Plain settings, defaults and the signature.
[ "$("$cli" config get policy_versions_to_keep)" = "10" ] || fail "default not shown"
"$cli" config set app_language tr
[ "$("$cli" config get app_language)" = "tr" ] || fail "plain value not stored"
"$cli" config verify | grep -q '"reason": "ok"' || fail "signature not ok after a write"

# Secret settings: refused as arguments, taken from standard input, sealed, never printed.
if "$cli" config set resend_api_key re_cli_argument_secret 2>"$work/err"; then
    fail "a secret given as an argument was accepted"
fi
grep -q "standard input" "$work/err" || fail "refusal does not say how to give the secret"
printf 're_cli_stdin_secret\n' | "$cli" config set resend_api_key
[ "$("$cli" config get resend_api_key)" = "(set)" ] || fail "secret presence not reported"
if db_bytes | grep -aq "re_cli_stdin_secret"; then fail "the secret reached the database in the clear"; fi
if db_bytes | grep -aq "re_cli_argument_secret"; then fail "the refused secret was stored"; fi

# An outside edit of a signed key is reported with exit status 1.
python3 - "$SECURE_DB_PATH" <<'PY'
import sqlite3, sys
con = sqlite3.connect(sys.argv[1])
con.execute("INSERT OR REPLACE INTO app_config VALUES ('air_gapped_mode', '1', '2025-01-01T00:00:00+00:00')")
con.commit()
PY
if "$cli" config verify >"$work/verify"; then fail "a tampered signed key verified"; fi
grep -q '"reason": "config-signature-mismatch"' "$work/verify" || fail "mismatch not reported"

# Account creation: password from a file or standard input, never an argument.
if "$cli" account create --username owner --email o@example.org --password hunter2 2>/dev/null; then
    fail "a password given as an argument was accepted"
fi
printf 'first password\n' >"$work/pw"
code="$("$cli" account create --username " owner " --email " Owner@Example.org " --password-file "$work/pw")"
[[ "$code" =~ ^[A-HJ-NP-Z2-9]{5}(-[A-HJ-NP-Z2-9]{5}){3}$ ]] || fail "recovery code not printed: $code"
[ "$("$cli" config get owner_email)" = "owner@example.org" ] || fail "owner e-mail not stored"
if printf 'second\n' | "$cli" account create --username other --email x@y.z --password-stdin 2>/dev/null; then
    fail "a second owner account was created"
fi
echo "config_account.test: ok"
