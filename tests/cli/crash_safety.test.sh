#!/usr/bin/env bash
# An encryption killed with SIGKILL at several points never leaves the source
# half-replaced: the path holds either the original bytes or a whole container,
# and `jobs resume` then finishes the work to a container of the original.
set -euo pipefail
# shellcheck source=tests/support/script_env.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/script_env.sh"
mkdir -p "$work/vault"

printf 'login password\n' >"$work/login"
printf 'file password\n' >"$work/pw"
"$cli" config set policy_min_argon2_memory_mb 1
"$cli" config set performance_chunk_size_mb 1
"$cli" account create --username owner --email owner@example.org --password-file "$work/login" >/dev/null

# 40 chunks of 1 MiB and a short last one.
head -c $((40 * 1048576 + 777)) /dev/urandom >"$work/original"

# Starts an encryption and kills it once its job has recorded `threshold`
# bytes (0: as soon as the job exists; -1: at once, before any job may exist).
# The run is stopped while its job row is read, so however slow the reading
# is on a loaded machine, the run cannot race past the threshold to the end.
encrypt_and_kill() {
    local source="$1" threshold="$2"
    "$cli" encrypt "$source" --password-file "$work/pw" --login-password-file "$work/login" \
        >/dev/null 2>&1 &
    local pid=$!
    # Held until the watcher below runs: a fast run would otherwise finish
    # before an interpreter has even started.
    kill -STOP "$pid" 2>/dev/null || true
    python3 - "$SECURE_DB_PATH" "$pid" "$threshold" <<'PY'
import os, signal, sqlite3, sys, time
db, pid, threshold = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
deadline = time.monotonic() + 300
def ended():
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True
while threshold >= 0 and time.monotonic() < deadline and not ended():
    os.kill(pid, signal.SIGSTOP)
    try:
        con = sqlite3.connect(db, timeout=5)
        row = con.execute("SELECT MAX(processed_bytes) FROM jobs WHERE status = 'running'").fetchone()
        con.close()
    except sqlite3.Error:
        row = None
    if row and row[0] is not None and row[0] >= threshold:
        break
    os.kill(pid, signal.SIGCONT)
    time.sleep(0.002)
try:
    os.kill(pid, signal.SIGKILL)
except ProcessLookupError:
    pass
PY
    { wait "$pid"; } 2>/dev/null || true
}

# The source is the original, or a complete container of it.
check_whole() {
    local source="$1" when="$2"
    if cmp -s "$source" "$work/original"; then
        return 0
    fi
    rm -f "$work/check"
    "$cli" decrypt "$source" --password-file "$work/pw" --output "$work/check" >/dev/null 2>&1 ||
        fail "$when: $(basename "$source") is neither the original nor a container that opens"
    cmp -s "$work/check" "$work/original" || fail "$when: the container does not hold the original"
}

job_progress() {
    python3 - "$SECURE_DB_PATH" "$1" <<'PY'
import sqlite3, sys
con = sqlite3.connect(sys.argv[1], timeout=5)
row = con.execute("SELECT processed_bytes FROM jobs WHERE source_path = ?", (sys.argv[2],)).fetchone()
print(row[0] if row else "none")
PY
}

mib=1048576
kills=0
mid_run=0
for threshold in -1 0 $((1 * mib)) $((7 * mib)) $((20 * mib)) $((39 * mib)) $((40 * mib + 777)); do
    source="$work/vault/file-$threshold.bin"
    cp "$work/original" "$source"
    encrypt_and_kill "$source" "$threshold" 2>/dev/null
    kills=$((kills + 1))
    check_whole "$source" "after a kill at $threshold"
    recorded="$(job_progress "$(realpath "$source")")"
    if cmp -s "$source" "$work/original" && [ "$recorded" != none ] && [ "$recorded" -gt 0 ]; then
        mid_run=$((mid_run + 1))
    fi
    echo "kill at $threshold: recorded $recorded" >>"$work/kills.log"

    "$cli" jobs resume --login-password-file "$work/login" --password-file "$work/pw" >/dev/null 2>"$work/resume.err" ||
        fail "jobs resume failed after a kill at $threshold: $(cat "$work/resume.err")"
    if cmp -s "$source" "$work/original"; then
        # Killed before its job existed: nothing to resume, so encrypt again.
        "$cli" encrypt "$source" --password-file "$work/pw" --login-password-file "$work/login" >/dev/null
    fi
    cmp -s "$source" "$work/original" && fail "still plain after resuming the kill at $threshold"
    check_whole "$source" "after resuming the kill at $threshold"
    [ ! -e "$source.partial" ] || fail "temporary file left after resuming the kill at $threshold"
done

# Nothing is left to resume, not even the row of a container that a kill
# caught between its final rename and the closing of its job.
[ -z "$("$cli" jobs list)" ] || fail "jobs left after resuming: $("$cli" jobs list)"
# The kills must have landed inside the stream, or the test proved nothing.
[ "$mid_run" -ge 3 ] || fail "only $mid_run kills interrupted a running stream: $(cat "$work/kills.log")"
echo "crash_safety.test: ok ($kills kills, $mid_run inside the stream)"
