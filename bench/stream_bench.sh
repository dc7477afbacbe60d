#!/usr/bin/env bash
# Streams a large file through `tarnwick-cli encrypt` and `decrypt` for each
# algorithm, in one run beside `age` (an X25519 recipient, so no key derivation
# on its side) and a plain copy, all in /dev/shm so the disk does not decide.
# Tarnwick's figures have the time of an empty file's encryption or
# decryption subtracted: that is start-up plus the one key derivation, which
# does not grow with the file. Peak memory is the largest resident set.
#
# usage: bench/stream_bench.sh [BUILD_DIR]
#   TARNWICK_BENCH_MIB      file size in MiB (1024)
#   TARNWICK_BENCH_REPEATS  runs of each measurement; the fastest counts (3)
#   TARNWICK_BENCH_REAL_KDF 1 keeps the production key-derivation costs; by
#                           default they are made small so that the memory
#                           figure shows the streaming alone
set -euo pipefail

fail() {
    echo "stream_bench: $*" >&2
    exit 1
}

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-}"
if [ -z "$build" ]; then
    for candidate in "$here/../build-bench" "$here/../build"; do
        if [ -x "$candidate/bin/tarnwick-cli" ]; then
            build="$candidate"
            break
        fi
    done
fi
cli="${build:-}/bin/tarnwick-cli"
[ -x "$cli" ] || fail "no tarnwick-cli; build it and pass the build folder"
command -v age >/dev/null && command -v age-keygen >/dev/null || fail "install the Debian package age"
[ -d /dev/shm ] || fail "/dev/shm is missing"
[ -x /usr/bin/time ] || fail "install the Debian package time"

mib="${TARNWICK_BENCH_MIB:-1024}"
repeats="${TARNWICK_BENCH_REPEATS:-3}"
work="$(mktemp -d /dev/shm/tarnwick-bench-XXXXXX)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" SECURE_DB_PATH="$work/data/secure_terminal.db"
unset LOCALAPPDATA APPDATA
mkdir -p "$HOME"
if [ "${TARNWICK_BENCH_REAL_KDF:-0}" != 1 ]; then
    export SECURE_ARGON2_MEMORY_MB=1 SECURE_ARGON2_ITERATIONS=1 SECURE_ARGON2_LANES=1
    export SECURE_SCRYPT_N=1024 SECURE_SCRYPT_R=8 SECURE_SCRYPT_P=1 SECURE_PBKDF2_ITERATIONS=1000
    "$cli" config set policy_min_argon2_memory_mb 1
fi
printf 'benchmark file password\n' >"$work/pw"
age-keygen -o "$work/age.key" 2>/dev/null
recipient="$(grep -o 'age1[0-9a-z]*' "$work/age.key" | head -n 1)"

echo "stream_bench: $mib MiB in $work, best of $repeats, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
head -c $((mib * 1048576)) /dev/urandom >"$work/original"
: >"$work/empty"

# Runs a command and appends "<label> <seconds> <peak KiB>" to the results.
# The peak comes from /usr/bin/time, whose own small image is what the child
# starts from (a fork of the Python timer would add Python's).
measure() {
    local label="$1"
    shift
    python3 - "$work/results" "$work/peak" "$label" "$@" <<'PY'
import subprocess, sys, time
results, peak_file, label, argv = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
start = time.perf_counter()
code = subprocess.call(["/usr/bin/time", "-f", "%M", "-o", peak_file] + argv, stdout=subprocess.DEVNULL)
elapsed = time.perf_counter() - start
if code != 0:
    sys.exit(f"stream_bench: {label} failed: {' '.join(argv)}")
peak = int(open(peak_file).read().split()[-1])
with open(results, "a") as out:
    out.write(f"{label} {elapsed:.6f} {peak}\n")
PY
}

for run in $(seq "$repeats"); do
    for algorithm in HYBRID AESGCM CHACHA20; do
        measure copy cp "$work/original" "$work/file.bin"
        measure "$algorithm-enc" "$cli" encrypt "$work/file.bin" --algorithm "$algorithm" --password-file "$work/pw"
        measure "$algorithm-dec" "$cli" decrypt "$work/file.bin" --password-file "$work/pw" --output "$work/file.out"
        if [ "$run" = 1 ]; then
            cmp -s "$work/file.out" "$work/original" || fail "$algorithm did not round-trip"
        fi
        rm -f "$work/file.bin" "$work/file.out"

        cp "$work/empty" "$work/empty.bin"
        measure "$algorithm-kdf-enc" "$cli" encrypt "$work/empty.bin" --algorithm "$algorithm" --password-file "$work/pw"
        measure "$algorithm-kdf-dec" "$cli" decrypt "$work/empty.bin" --password-file "$work/pw" --output "$work/empty.out"
        rm -f "$work/empty.bin" "$work/empty.out"

        measure age-enc age -r "$recipient" -o "$work/file.age" "$work/original"
        measure age-dec age -d -i "$work/age.key" -o "$work/file.out" "$work/file.age"
        if [ "$run" = 1 ] && [ "$algorithm" = HYBRID ]; then
            cmp -s "$work/file.out" "$work/original" || fail "age did not round-trip"
        fi
        rm -f "$work/file.age" "$work/file.out"
    done
done

python3 - "$work/results" "$mib" <<'PY'
import sys
from collections import defaultdict
results, mib = sys.argv[1], int(sys.argv[2])
best, peak = {}, defaultdict(int)
for line in open(results):
    label, seconds, rss = line.split()
    best[label] = min(best.get(label, float("inf")), float(seconds))
    peak[label] = max(peak[label], int(rss))

def rate(seconds):
    return mib / seconds if seconds > 0 else float("inf")

age = {"enc": rate(best["age-enc"]), "dec": rate(best["age-dec"])}
print(f"{'':10} {'enc MiB/s':>10} {'dec MiB/s':>10} {'enc x age':>10} {'dec x age':>10}"
      f" {'enc peak':>9} {'dec peak':>9} {'kdf enc':>8} {'kdf dec':>8}")
print(f"{'copy':10} {rate(best['copy']):10.0f} {'':>10} {'':>10} {'':>10} {peak['copy'] / 1024:8.1f}M")
print(f"{'age':10} {age['enc']:10.0f} {age['dec']:10.0f} {'1.00':>10} {'1.00':>10}"
      f" {peak['age-enc'] / 1024:8.1f}M {peak['age-dec'] / 1024:8.1f}M")
verdicts = []
for algorithm, target in (("HYBRID", 1.5), ("AESGCM", 2.0), ("CHACHA20", 2.0)):
    kdf = {op: best[f"{algorithm}-kdf-{op}"] for op in ("enc", "dec")}
    net = {op: rate(best[f"{algorithm}-{op}"] - kdf[op]) for op in ("enc", "dec")}
    ratio = {op: net[op] / age[op] for op in ("enc", "dec")}
    rss = {op: peak[f"{algorithm}-{op}"] / 1024 for op in ("enc", "dec")}
    print(f"{algorithm:10} {net['enc']:10.0f} {net['dec']:10.0f} {ratio['enc']:10.2f} {ratio['dec']:10.2f}"
          f" {rss['enc']:8.1f}M {rss['dec']:8.1f}M {kdf['enc']:7.3f}s {kdf['dec']:7.3f}s")
    for op in ("enc", "dec"):
        verdicts.append((f"{algorithm} {op} >= {target}x age", ratio[op] >= target))
        verdicts.append((f"{algorithm} {op} peak < 64 MiB", rss[op] < 64))
print()
for text, ok in verdicts:
    print(f"{'met ' if ok else 'MISSED'} {text}")
PY
echo "stream_bench: load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
