#!/usr/bin/env bash
# A decryption killed mid-run leaves no plaintext beside its output or its
# container: SIGTERM removes the working file before the process ends, and
# what a SIGKILL leaves behind is securely deleted by the next start. The
# container is never touched by an interrupted run that writes beside it
# (--copy); decryption over the container is stopped and finished by its
# journal instead, which the engine's kill tests cover.
set -euo pipefail
# shellcheck source=tests/support/script_env.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/script_env.sh"
mkdir -p "$work/vault" "$work/out"

printf 'file password\n' >"$work/pw"
"$cli" config set policy_min_argon2_memory_mb 1
"$cli" config set performance_chunk_size_mb 1
head -c $((96 * 1048576)) /dev/urandom >"$work/original"
cp "$work/original" "$work/vault/base.bin"
"$cli" encrypt "$work/vault/base.bin" --password-file "$work/pw" >/dev/null

# Runs `decrypt ARGS...`, stops it whenever its working file holds
# plaintext, and then sends SIGNAL. Fails when the run ended first. The run
# is started from the watcher, so no start-up delay lets it finish unseen.
decrypt_and_signal() {
    local signal="$1" working="$2"
    shift 2
    python3 - "$signal" "$working" "$cli" decrypt "$@" --password-file "$work/pw" --quiet <<'PY' ||
import os, signal, subprocess, sys, time
sig, working, command = getattr(signal, sys.argv[1]), sys.argv[2], sys.argv[3:]
run = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
deadline = time.monotonic() + 120
while time.monotonic() < deadline and run.poll() is None:
    run.send_signal(signal.SIGSTOP)
    try:
        started = os.path.getsize(working) > 0
    except OSError:
        started = False
    if started:
        run.send_signal(sig)
        run.send_signal(signal.SIGCONT)
        run.wait()
        sys.exit(0 if run.returncode == -sig else 1)
    run.send_signal(signal.SIGCONT)
    time.sleep(0.002)
run.wait()
sys.stderr.write(run.stderr.read().decode())
sys.exit(1)
PY
        fail "$signal did not end the run while it wrote $(basename "$working")"
}

for signal in SIGTERM SIGKILL; do
    # To a named output: nothing under the final name, nothing beside it.
    out="$work/out/plain-$signal.bin"
    decrypt_and_signal "$signal" "$out.plain.tmp" "$work/vault/base.bin" --output "$out"
    [ ! -e "$out" ] || fail "$signal left a file under the final name"
    if [ "$signal" = SIGTERM ]; then
        [ -z "$(ls -A "$work/out")" ] || fail "$signal left plaintext beside the output: $(ls -A "$work/out")"
    fi

    # In place by copy: the container stays whole, no plaintext beside it.
    target="$work/vault/inplace-$signal.bin"
    cp "$work/vault/base.bin" "$target"
    decrypt_and_signal "$signal" "$target.plain.tmp" "$target" --in-place --copy
    cmp -s "$target" "$work/vault/base.bin" || fail "$signal changed the container it was decrypting"
    if [ "$signal" = SIGTERM ]; then
        [ ! -e "$target.plain.tmp" ] || fail "$signal left plaintext beside the container"
    else
        [ -e "$target.plain.tmp" ] || fail "SIGKILL landed after the working file was gone; nothing was tested"
    fi
done

# The next start, whatever the command, removes what SIGKILL left.
"$cli" jobs list >/dev/null
[ -z "$(ls -A "$work/out")" ] || fail "plaintext left beside the output after a start: $(ls -A "$work/out")"
[ "$(ls -A "$work/vault" | sort | tr '\n' ' ')" = "base.bin inplace-SIGKILL.bin inplace-SIGTERM.bin " ] ||
    fail "files left in the vault after a start: $(ls -A "$work/vault")"
[ -z "$(ls -A "$(dirname "$SECURE_DB_PATH")/working" 2>/dev/null)" ] || fail "journal entries left after a start"

# The interrupted containers still open.
"$cli" decrypt "$work/vault/inplace-SIGKILL.bin" --password-file "$work/pw" --output "$work/check" >/dev/null
cmp -s "$work/check" "$work/original" || fail "the container no longer holds the original"
echo "decrypt_interrupt.test: ok"
