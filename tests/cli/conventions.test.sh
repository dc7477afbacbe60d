#!/usr/bin/env bash
# What a user of command-line encryption tools relies on: help that never
# prompts, documented exit statuses, named input errors, standard output as a
# target, a confirmed new password on a terminal, Ctrl-C that pauses, and jobs
# resumed and cancelled without an owner account.
set -euo pipefail
# shellcheck source=tests/support/script_env.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/script_env.sh"
mkdir -p "$work/folder"
cd "$work"

printf 'file password\n' >pw
printf 'other password\n' >wrong
printf 'short\n' >short
"$cli" config set policy_min_argon2_memory_mb 1
printf 'top secret\n' >plain.txt
cp plain.txt secret.txt
"$cli" encrypt -q -f pw secret.txt >/dev/null
cp secret.txt cut.txt
truncate -s -20 cut.txt
mkfifo fifo
printf 'x\n' >unreadable && chmod 000 unreadable

# Each line: expected status, then the arguments (split on blanks).
while read -r expected args; do
    [ -n "$expected" ] || continue
    set +e
    # shellcheck disable=SC2086
    "$cli" $args </dev/null >out 2>err
    status=$?
    set -e
    [ "$status" = "$expected" ] || fail "'$args' exited $status, not $expected: $(cat err)"
done <<'TABLE'
0 --help
0 -h
0 -V
0 --version
0 help
0 help encrypt
0 help jobs resume
0 encrypt --help
0 decrypt -h
0 jobs resume --help
0 jobs cancel --help
0 config set --help
2
2 nosuch
2 help nosuch
2 jobs
2 encrypt --bogus plain.txt
2 encrypt -f pw
2 encrypt -f pw --password-stdin plain.txt
2 decrypt -f pw secret.txt --in-place -o x
2 decrypt -f pw folder
2 jobs cancel abc
2 config set polciy_versions_to_keep 3
2 config set session_timeout_minutes abc
2 config get no_such_key
5 encrypt -f pw missing.txt
5 decrypt -f pw missing.txt
5 inspect missing.txt
5 encrypt -f /dev/zero plain.txt
5 encrypt -f missing-pw plain.txt
1 encrypt -f pw fifo
1 decrypt -f pw plain.txt -o p.out
3 decrypt -f wrong secret.txt -o w.out
4 decrypt -f pw cut.txt -o c.out
6 encrypt -f short plain.txt
1 decrypt -f pw secret.txt -o plain.txt
1 jobs cancel 999
TABLE

# Root reads every file, so an unreadable one can only be tried by others.
if [ "$(id -u)" != 0 ]; then
    set +e
    "$cli" encrypt -f pw unreadable 2>err
    status=$?
    set -e
    [ "$status" = 5 ] && grep -q "unreadable: Permission denied" err || fail "unreadable input: $status $(cat err)"
fi

# Help never prompts, even on a terminal; the file was not touched.
cmp -s plain.txt <(printf 'top secret\n') || fail "a refused command changed plain.txt"
python3 - "$cli" <<'PY' || fail "help on a terminal prompted"
import os, pty, sys
for args in (["encrypt", "--help"], ["jobs", "resume", "--help"]):
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(sys.argv[1], [sys.argv[1]] + args)
    out = b""
    while True:
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, (args, out)
    assert b"Usage: tarnwick-cli" in out and b"password: " not in out.lower(), (args, out)
PY
grep -q "PATH" <("$cli" help encrypt) || fail "help encrypt does not show its arguments"
grep -q "^Example:" <("$cli" decrypt --help) || fail "no example in the command help"
[ "$("$cli" -V)" = "$("$cli" version)" ] || fail "-V and version differ"
"$cli" --help | awk 'length($0) > 80 { bad = 1 } END { exit bad }' || fail "top-level help is wider than 80 columns"
"$cli" --help | grep -q "SECURE_DB_PATH" || fail "help lists no environment"
"$cli" --help | grep -q "integrity failure" || fail "help lists no exit statuses"

# A password typed on a terminal is asked twice; a mismatch touches nothing.
cp plain.txt typed.txt
python3 - "$cli" typed.txt <<'PY' || fail "terminal confirmation"
import os, pty, sys, time

def run(first, second):
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(sys.argv[1], [sys.argv[1], "encrypt", "-q", sys.argv[2]])
    out = b""
    answers = [first, second]
    while True:
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
        if answers and out.lower().count(b"password: ") > 2 - len(answers):
            time.sleep(0.05)
            os.write(fd, answers.pop(0) + b"\n")
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), out

status, out = run(b"password one", b"password two")
assert status == 1 and b"differ" in out, (status, out)
assert open(sys.argv[2], "rb").read() == b"top secret\n", "a mismatch changed the file"
status, out = run(b"password one", b"password one")
assert status == 0 and b"encrypted: " in out, (status, out)
assert open(sys.argv[2], "rb").read(4) == b"SCV1"
PY
[ -z "$("$cli" jobs list)" ] || fail "the refused run left a job"

# -o - writes the plaintext to a pipe, and never a file named "-".
[ "$("$cli" decrypt -q -f pw secret.txt -o - | cat)" = "top secret" ] || fail "-o - did not write the plaintext"
printf 'file password\n' | "$cli" decrypt --password-stdin secret.txt -o - >stdout.txt
cmp -s stdout.txt plain.txt || fail "--password-stdin with -o - differs"
[ ! -e ./- ] || fail "a file named - was created"

# --force replaces an existing output; the old one stays whole on failure.
printf 'old\n' >existing.txt
"$cli" decrypt -f wrong secret.txt -o existing.txt --force 2>/dev/null && fail "a wrong password decrypted"
[ "$(cat existing.txt)" = old ] || fail "a failed --force run damaged the existing output"
"$cli" decrypt -y -f pw secret.txt -o existing.txt >/dev/null
cmp -s existing.txt plain.txt || fail "--force did not replace the output"
[ -z "$(find . -name '*.plain.tmp')" ] || fail "a working file was left behind"

# Decryption gives the file back the mode and modification time it had when
# it was encrypted, in place and to another name; the container itself is private.
printf 'script\n' >tool.sh
chmod 750 tool.sh
touch -d '2021-02-03 04:05:06' tool.sh
when="$(date -d '2021-02-03 04:05:06' +%s)"
"$cli" encrypt -q -f pw tool.sh >/dev/null
[ "$(stat -c '%a' tool.sh)" = 600 ] || fail "the container is not private: $(stat -c '%a' tool.sh)"
"$cli" decrypt -q -f pw tool.sh -o tool-copy.sh >/dev/null
[ "$(stat -c '%a %Y' tool-copy.sh)" = "750 $when" ] || fail "-o lost mode and time: $(stat -c '%a %y' tool-copy.sh)"
"$cli" decrypt --in-place -f pw tool.sh >/dev/null
[ "$(cat tool.sh)" = script ] || fail "in-place decryption differs"
[ "$(stat -c '%a %Y' tool.sh)" = "750 $when" ] || fail "in place lost mode and time: $(stat -c '%a %y' tool.sh)"

# Runs `tarnwick-cli encrypt ARGS` with standard error in ERR_FILE and
# presses Ctrl-C once its job has recorded progress; the run is stopped while
# the progress is read, so the key lands mid-stream however fast the machine
# is. Exits with the program's status.
interrupt_encrypt() {
    local err_file="$1"
    shift
    python3 - "$SECURE_DB_PATH" "$cli" "$err_file" "$@" <<'PY'
import os, signal, sqlite3, subprocess, sys, time
db, cli, err = sys.argv[1], sys.argv[2], sys.argv[3]
with open(err, "wb") as err_out:
    proc = subprocess.Popen([cli, "encrypt"] + sys.argv[4:], stdout=subprocess.DEVNULL, stderr=err_out)
    deadline = time.monotonic() + 60
    while proc.poll() is None and time.monotonic() < deadline:
        proc.send_signal(signal.SIGSTOP)
        try:
            # The stopped program may hold the write lock: waiting for it here would only stall
            # the loop while the program cannot move, so look again after it has run a little.
            con = sqlite3.connect(db, timeout=0.05)
            row = con.execute("SELECT MAX(processed_bytes), MAX(total_bytes) FROM jobs").fetchone()
            con.close()
        except sqlite3.Error:
            row = None
        # Any time with at least 64 MiB still to do, so the pause lands before the run ends even on
        # a busy machine; waiting for the first half only could miss it when the helper was not
        # scheduled while the program ran.
        if row and row[0] and row[0] < row[1] - 64 * 1048576:
            proc.send_signal(signal.SIGINT)
            proc.send_signal(signal.SIGCONT)
            break
        proc.send_signal(signal.SIGCONT)
        time.sleep(0.001)
    sys.exit(proc.wait())
PY
}

# Ctrl-C pauses the running job and says how to resume it, without any account.
"$cli" config set performance_chunk_size_mb 1
# Enough chunks that the pause, written by a thread the signal wakes, lands before the run ends.
head -c $((384 * 1048576)) /dev/urandom >big.bin
cp big.bin big.orig
set +e
interrupt_encrypt big.err -f pw --watermark "kept mark" big.bin
status=$?
set -e
[ "$status" = 130 ] || fail "Ctrl-C exited $status: $(cat big.err)"
grep -q "jobs resume" big.err || fail "no word on how to resume: $(cat big.err)"
! cmp -s big.bin big.orig || fail "the paused file should be part done where it lies"
"$cli" jobs list | grep -q "paused" || fail "the job is not paused: $("$cli" jobs list)"

"$cli" jobs resume -q -f pw >resume.out 2>resume.err || fail "jobs resume without an account: $(cat resume.err)"
grep -q "resumed 1 job" resume.out || fail "resume output: $(cat resume.out)"
[ -z "$("$cli" jobs list)" ] || fail "jobs left after resuming"
"$cli" decrypt -q -f pw big.bin -o - | cmp -s - big.orig || fail "the resumed container does not hold the original"
python3 - "$SECURE_DB_PATH" "$(realpath big.bin)" <<'PY' || fail "the resumed job lost its watermark"
import sqlite3, sys
row = sqlite3.connect(sys.argv[1]).execute(
    "SELECT watermark_text FROM watermarks WHERE target_path = ?", (sys.argv[2],)).fetchone()
assert row and row[0] == "kept mark", row
PY

# jobs cancel walks a file part done in place back to what it was, with the file password.
cp big.orig big2.bin
interrupt_encrypt /dev/null -f pw big2.bin || true
id="$("$cli" jobs list | awk '{ print $1 }')"
[ -n "$id" ] || fail "no job to cancel"
"$cli" jobs cancel "$id" -f pw >/dev/null
[ -z "$("$cli" jobs list)" ] || fail "cancel left the job"
cmp -s big2.bin big.orig || fail "cancel did not put the file back"

# With --copy, jobs cancel discards the working file; the file was never changed.
cp big.orig big3.bin
interrupt_encrypt /dev/null -f pw --copy big3.bin || true
id="$("$cli" jobs list | awk '{ print $1 }')"
[ -n "$id" ] && [ -e big3.bin.partial ] || fail "no copy job to cancel"
"$cli" jobs cancel "$id" >/dev/null
[ -z "$("$cli" jobs list)" ] && [ ! -e big3.bin.partial ] || fail "cancel left the job or its working file"
cmp -s big3.bin big.orig || fail "cancel changed the file"
echo "conventions.test: ok"
