#!/usr/bin/env bash
# SIGKILL at random points of `decrypt -o OUT --force` and of `encrypt`, a few
# hundred times: after the next start of the program no plaintext working
# file and no working file without a job is left, OUT is either its old
# content or the whole plaintext, the source is either the original or a
# whole container, and encrypting again always works. Prints the kill counts.
set -euo pipefail
# shellcheck source=tests/support/script_env.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/script_env.sh"
export SECURE_RAMDISK_DIR="$work/ramdisk"
mkdir -p "$work/vault" "$work/out" "$work/enc"

printf 'login password\n' >"$work/login"
printf 'file password\n' >"$work/pw"
"$cli" config set policy_min_argon2_memory_mb 1
"$cli" config set performance_chunk_size_mb 1
"$cli" account create --username owner --email owner@example.org --password-file "$work/login" >/dev/null
# Six chunks of 1 MiB and a short last one: long enough that kills land mid-stream.
head -c $((6 * 1048576 + 777)) /dev/urandom >"$work/original"
cp "$work/original" "$work/vault/c.bin"
"$cli" encrypt -q --password-file "$work/pw" --login-password-file "$work/login" "$work/vault/c.bin" >/dev/null

python3 - "$cli" "$work" "${TARNWICK_KILL_LOOP_RUNS:-100}" <<'PY'
import os, random, signal, subprocess, sys, time

cli, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
original = open(f"{work}/original", "rb").read()
pw = f"{work}/pw"
out, source = f"{work}/out/plain.bin", f"{work}/enc/f.bin"
rng = random.Random(int.from_bytes(os.urandom(4), "big"))

def fail(message):
    sys.exit(f"kill_loop.test: {message}")

def run(*args, check=True):
    done = subprocess.run([cli, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if check and done.returncode != 0:
        fail(f"{' '.join(args)} failed ({done.returncode}): {done.stderr.decode()}")
    return done

def killed_run(args, whole):
    """Starts the command and SIGKILLs it at a random point of a run that takes `whole` seconds, or a
    little after; True when it was still running."""
    child = subprocess.Popen([cli, *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(rng.uniform(0, 1.2 * whole))
    alive = child.poll() is None
    if alive:
        child.send_signal(signal.SIGKILL)
    child.wait()
    return alive

def leftovers(suffix):
    return [os.path.join(d, f) for d, _, files in os.walk(work) for f in files if f.endswith(suffix)]

def timed(args):
    start = time.monotonic()
    run(*args)
    return time.monotonic() - start

# --- decrypt -o OUT --force -----------------------------------------------------
decrypt = ["decrypt", "-q", "--force", "--password-file", pw, f"{work}/vault/c.bin", "-o", out]
with open(out, "wb") as f:
    f.write(b"old")
whole = timed(decrypt)
decrypt_kills = 0
for i in range(runs):
    before = open(out, "rb").read()
    decrypt_kills += killed_run(decrypt, whole)
    run("jobs", "list")  # the next start sweeps what the kill left
    now = open(out, "rb").read() if os.path.exists(out) else None
    if now not in (before, original):
        fail(f"decrypt kill {i}: the output is neither its old content nor the plaintext")
    if leftovers(".plain.tmp"):
        fail(f"decrypt kill {i}: plaintext working files left: {leftovers('.plain.tmp')}")
    if i % 10 == 0:
        with open(out, "wb") as f:
            f.write(b"old")

# --- encrypt --------------------------------------------------------------------
# Not signed in: the account's sign-in would take most of each run, and the
# kills are meant for the stream and its job.
encrypt = ["encrypt", "-q", "--no-bind", "--password-file", pw, source]
with open(source, "wb") as f:
    f.write(original)
whole = timed(encrypt)
states = {"plain, no job": 0, "plain, a job": 0, "container": 0}
encrypt_kills = 0
for i in range(runs):
    with open(source, "wb") as f:
        f.write(original)
    encrypt_kills += killed_run(encrypt, whole)
    listed = run("jobs", "list").stdout.decode()
    # A working file is always one that a job names.
    if os.path.exists(source + ".partial") and source not in listed:
        fail(f"encrypt kill {i}: {source}.partial is left without a job: {listed!r}")
    if leftovers(".plain.tmp"):
        fail(f"encrypt kill {i}: plaintext working files left")
    is_plain = open(source, "rb").read() == original
    states["container" if not is_plain else ("plain, a job" if source in listed else "plain, no job")] += 1
    # Encrypting again works, whatever the kill left; then nothing is pending.
    run(*encrypt)
    run("jobs", "resume", "--password-file", pw)
    if run("decrypt", "-q", "--password-file", pw, source, "-o", "-").stdout != original:
        fail(f"encrypt kill {i}: the container does not hold the original")
    if run("jobs", "list").stdout.strip() or os.path.exists(source + ".partial"):
        fail(f"encrypt kill {i}: a job or working file is left after encrypting again")

print(f"kill_loop.test: ok ({runs} decrypt runs, {decrypt_kills} killed mid-run; "
      f"{runs} encrypt runs, {encrypt_kills} killed mid-run: " +
      ", ".join(f"{n} left {k}" for k, n in states.items()) + ")")
PY
