#!/usr/bin/env bash
# Times `tarnwick-cli encrypt` and `decrypt` of a large file for each
# algorithm against `age` (an X25519 recipient, so no key derivation on its
# side) and against a plain `cp`, all in /dev/shm so the disk does not decide.
#
# Each comparison runs in pairs, A B A B ..., and the ratio is taken pair by
# pair, so a machine whose speed drifts (other work, frequency changes) moves
# both sides of a pair alike. The medians of the pairs are reported. Both
# encryption sides start with the same `cp` of the source and end by removing
# what they made, so in-place encryption (which replaces, and so frees, the
# source) and age (which writes beside it) pay for the same pages.
#
# usage: bench/stream_bench.sh [BUILD_DIR]
#   TARNWICK_BENCH_MIB      file size in MiB (1024)
#   TARNWICK_BENCH_PAIRS    pairs per comparison, at least 5 (5)
#   TARNWICK_BENCH_REAL_KDF 1 keeps the production key-derivation costs; by
#                           default they are made small so that the figures
#                           show the streaming alone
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
cli="$(realpath "${build:-.}/bin/tarnwick-cli" 2>/dev/null || true)"
[ -x "$cli" ] || fail "no tarnwick-cli; build it and pass the build folder"
if ! command -v age >/dev/null || ! command -v age-keygen >/dev/null; then
    echo "stream_bench: installing the Debian package age to compare with" >&2
    if [ "$(id -u)" = 0 ]; then
        apt-get install -y age >/dev/null
    else
        sudo apt-get install -y age >/dev/null
    fi
fi
[ -d /dev/shm ] || fail "/dev/shm is missing"
[ -x /usr/bin/time ] || fail "install the Debian package time"

mib="${TARNWICK_BENCH_MIB:-1024}"
pairs="${TARNWICK_BENCH_PAIRS:-5}"
[ "$pairs" -ge 5 ] || fail "TARNWICK_BENCH_PAIRS must be at least 5"
root="$(mktemp -d /dev/shm/tarnwick-bench-XXXXXX)"
trap 'rm -rf "$root"' EXIT
# The program refuses to encrypt inside its own data folder, so the files
# live beside it, not in it.
work="$root/files"
mkdir -p "$work" "$root/home"
export HOME="$root/home" SECURE_DB_PATH="$root/data/secure_terminal.db"
unset LOCALAPPDATA APPDATA
# The stand-in secret store of the tests: the private HOME has no keyring.
export PATH="$here/../tests/support/bin:$PATH"
if [ "${TARNWICK_BENCH_REAL_KDF:-0}" != 1 ]; then
    export SECURE_ARGON2_MEMORY_MB=1 SECURE_ARGON2_ITERATIONS=1 SECURE_ARGON2_LANES=1
    export SECURE_SCRYPT_N=1024 SECURE_SCRYPT_R=8 SECURE_SCRYPT_P=1 SECURE_PBKDF2_ITERATIONS=1000
    "$cli" config set policy_min_argon2_memory_mb 1 >/dev/null
fi
printf 'benchmark file password\n' >"$root/pw"
age-keygen -o "$root/age.key" 2>/dev/null
recipient="$(grep -o 'age1[0-9a-z]*' "$root/age.key" | head -n 1)"

echo "stream_bench: $mib MiB in /dev/shm, $pairs pairs, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
head -c $((mib * 1048576)) /dev/urandom >"$work/original"
age -r "$recipient" -o "$work/original.age" "$work/original"

q() { printf '%q' "$1"; }
pw="$(q "$root/pw")"
c="$(q "$cli")"
o="$(q "$work/original")"
enc_age="cp $o $(q "$work/b.bin") && age -r $recipient -o $(q "$work/b.age") $(q "$work/b.bin") && rm -f $(q "$work/b.bin") $(q "$work/b.age")"
dec_age="age -d -i $(q "$root/age.key") -o $(q "$work/b.out") $(q "$work/original.age") && rm -f $(q "$work/b.out")"
copy="cp $o $(q "$work/c.bin") && rm -f $(q "$work/c.bin")"

# Each line: label, target ratio, "min" (A's throughput over B's must reach
# it) or "max" (A's time over B's must stay under it), A, B.
plan="$root/plan"
: >"$plan"
for algorithm in HYBRID AESGCM CHACHA20; do
    target=2.0
    [ "$algorithm" = HYBRID ] && target=1.5
    enc="cp $o $(q "$work/a.bin") && $c encrypt $(q "$work/a.bin") --algorithm $algorithm --password-file $pw -q >/dev/null && rm -f $(q "$work/a.bin")"
    cp "$work/original" "$work/enc-$algorithm"
    "$cli" encrypt "$work/enc-$algorithm" --algorithm "$algorithm" --password-file "$root/pw" -q >/dev/null
    "$cli" decrypt "$work/enc-$algorithm" --password-file "$root/pw" -q --output "$work/check" >/dev/null
    cmp -s "$work/check" "$work/original" || fail "$algorithm did not round-trip"
    rm -f "$work/check"
    dec="$c decrypt $(q "$work/enc-$algorithm") --password-file $pw -q --output $(q "$work/a.out") >/dev/null && rm -f $(q "$work/a.out")"
    printf '%s\t%s\tmin\t%s\t%s\n' "$algorithm enc vs age" "$target" "$enc" "$enc_age" >>"$plan"
    printf '%s\t%s\tmin\t%s\t%s\n' "$algorithm dec vs age" 2.0 "$dec" "$dec_age" >>"$plan"
    if [ "$algorithm" = HYBRID ]; then
        printf '%s\t%s\tmax\t%s\t%s\n' "HYBRID enc vs cp (stretch)" 1.6 "$enc" "$copy" >>"$plan"
    fi
done

python3 - "$plan" "$pairs" "$root/peak" <<'PY'
import statistics, subprocess, sys, time
plan, pairs, peak_file = sys.argv[1], int(sys.argv[2]), sys.argv[3]

def run(command, measure_peak=False):
    argv = ["sh", "-c", command]
    if measure_peak:
        # /usr/bin/time's own small image is what the child starts from.
        argv = ["/usr/bin/time", "-f", "%M", "-o", peak_file] + argv
    start = time.perf_counter()
    code = subprocess.call(argv, stdout=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    if code != 0:
        sys.exit(f"stream_bench: failed: {command}")
    peak = int(open(peak_file).read().split()[-1]) if measure_peak else 0
    return elapsed, peak

def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])

print(f"{'comparison':28} {'A median':>9} {'B median':>9} {'ratio':>7} {'target':>8} {'A peak':>8}  load")
verdicts = []
for line in open(plan):
    label, target, kind, a, b = line.rstrip("\n").split("\t")
    target = float(target)
    run(a), run(b)  # warm-up: page cache, first-run costs
    a_times, b_times, ratios, peak = [], [], [], 0
    for _ in range(pairs):
        ta, pa = run(a, measure_peak=True)
        tb, _ = run(b)
        a_times.append(ta)
        b_times.append(tb)
        # "min": how many times B's time A is as fast; "max": A's time in B's.
        ratios.append(tb / ta if kind == "min" else ta / tb)
        peak = max(peak, pa)
    ratio = statistics.median(ratios)
    ok = ratio >= target if kind == "min" else ratio <= target
    sign = ">=" if kind == "min" else "<="
    print(f"{label:28} {statistics.median(a_times):8.3f}s {statistics.median(b_times):8.3f}s"
          f" {ratio:6.2f}x {sign}{target:5.1f}x {peak / 1024:7.1f}M  {load()}")
    verdicts.append((f"{label}: {ratio:.2f}x, target {sign} {target}x", ok))
    if "vs age" in label:
        verdicts.append((f"{label.split(' vs ')[0]} peak {peak / 1024:.1f} MiB < 64 MiB", peak < 64 * 1024))
print()
for text, ok in verdicts:
    print(f"{'met   ' if ok else 'MISSED'} {text}")
PY
echo "stream_bench: load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
