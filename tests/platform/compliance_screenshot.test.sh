#!/usr/bin/env bash
# Renders the printable compliance report in headless Chromium and saves a
# screenshot for people to look at, after checking that the browser shows the
# audit texts as text: markup in an entry must never become part of the page.
# Runs only where a `chromium` command exists; elsewhere it says so and passes.
set -euo pipefail

if ! command -v chromium >/dev/null 2>&1; then
    echo "SKIP: chromium is not installed; no compliance report screenshot taken"
    exit 0
fi

# shellcheck source=tests/support/script_env.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/script_env.sh"
shots="${TARNWICK_SCREENSHOT_DIR:-$TARNWICK_BUILD_DIR/screenshots}"
mkdir -p "$shots"
reports="$work/reports"

# The first export creates the store; then a few entries go straight into it,
# among them one whose details try to inject markup.
"$cli" report compliance --output "$reports" >/dev/null
python3 - "$SECURE_DB_PATH" <<'EOF'
import sqlite3, sys
rows = [
    ("admin", "login", None, "success", None, "2025-03-01T09:15:02.000000+00:00"),
    ("admin", "encrypt_file", "/vault/Quarterly report.xlsx", "success", "AES-256-GCM", "2025-03-01T09:16:40.511204+00:00"),
    ("admin", "open_file", "/vault/plan \"final\".docx", "failed", "Invalid file password", "2025-03-01T09:20:11.000000+00:00"),
    ("admin", "share_file", "/vault/notes.txt", "success", "<script>document.title='pwned'</script> & <b>bold</b>", "2025-03-01T09:25:00.000000+00:00"),
]
with sqlite3.connect(sys.argv[1]) as conn:
    conn.executemany(
        "INSERT INTO audit_logs (username, action, target_path, status, details, created_at) VALUES (?, ?, ?, ?, ?, ?)",
        rows)
EOF
"$cli" report compliance --output "$reports" >/dev/null
report="$reports/compliance_report.html"

browser=(chromium --headless --no-sandbox --disable-gpu --disable-background-networking
         --disable-component-update --disable-sync --no-first-run)

dom="$("${browser[@]}" --user-data-dir="$work/profile-dom" --dump-dom "file://$report" 2>/dev/null)"
if grep -q "<script" <<<"$dom" || grep -q "<b>bold" <<<"$dom"; then
    echo "FAIL: markup from an audit entry became part of the page" >&2
    exit 1
fi
if ! grep -q "&lt;script&gt;document.title='pwned'&lt;/script&gt; &amp; &lt;b&gt;bold&lt;/b&gt;" <<<"$dom"; then
    echo "FAIL: the details text is not shown as text" >&2
    exit 1
fi
if grep -q "<title>pwned" <<<"$dom"; then
    echo "FAIL: a script from an audit entry ran" >&2
    exit 1
fi

shot="$shots/compliance_report.png"
rm -f "$shot"
"${browser[@]}" --user-data-dir="$work/profile-shot" --window-size=1280,720 --screenshot="$shot" \
    "file://$report" >/dev/null 2>&1
if [ ! -s "$shot" ] || [ "$(head -c 8 "$shot" | od -An -tx1 | tr -d ' \n')" != "89504e470d0a1a0a" ]; then
    echo "FAIL: no PNG screenshot at $shot" >&2
    exit 1
fi
echo "compliance report screenshot: $shot"
