#!/usr/bin/env bash
# Times `tarnwick-cli encrypt` and `decrypt` of a large file for each
# algorithm against `age` (an X25519 recipient, so no key derivation on its
# side), against a plain `cp` and, when a second build is given, against that
# build, all in /dev/shm so the disk does not decide.
#
# Encryption is timed both ways the program writes: over the source where it
# lies (the default) and, with --copy, into a new file renamed over it;
# decryption both to another file and in place.
#
# Each comparison runs in pairs, A B B A A B ..., and the ratio is taken pair
# by pair, so a machine whose speed drifts (other work, frequency changes) moves
# both sides of a pair alike. The comparisons take turns, one pair each per
# round, so a slow spell of the machine is shared among them instead of
# landing on whichever ran then. The medians of the pairs are reported. Both
# encryption sides start with the same `cp` of the source and end by removing
# what they made, so in-place encryption (which replaces, and so frees, the
# source) and age (which writes beside it) pay for the same pages.
#
# usage: bench/stream_bench.sh [BUILD_DIR [BASELINE_BUILD_DIR]]
#   BASELINE_BUILD_DIR      an earlier build to compare BUILD_DIR with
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
baseline=""
if [ -n "${2:-}" ]; then
    baseline="$(realpath "$2/bin/tarnwick-cli" 2>/dev/null || true)"
    [ -x "$baseline" ] || fail "no tarnwick-cli in the baseline build $2"
fi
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
export HOME="$root/home" SECURE_DB_PATH="$root/home/data/secure_terminal.db"
unset LOCALAPPDATA APPDATA
# The stand-in secret store of the tests: the private HOME has no keyring.
export PATH="$here/../tests/support/bin:$PATH"
if [ "${TARNWICK_BENCH_REAL_KDF:-0}" != 1 ]; then
    export SECURE_ARGON2_MEMORY_MB=1 SECURE_ARGON2_ITERATIONS=1 SECURE_ARGON2_LANES=1
    export SECURE_SCRYPT_N=1024 SECURE_SCRYPT_R=8 SECURE_SCRYPT_P=1 SECURE_PBKDF2_ITERATIONS=1000
    "$cli" config set policy_min_argon2_memory_mb 1 >/dev/null
fi
# The baseline build keeps a home, a secret store and a database of its own:
# sharing them, each build would take the other's stored keys for its own.
baseline_home="$root/baseline-home"
in_baseline_home() {
    HOME="$baseline_home" SECURE_DB_PATH="$baseline_home/data/secure_terminal.db" "$@"
}
if [ -n "$baseline" ]; then
    mkdir -p "$baseline_home"
    if [ "${TARNWICK_BENCH_REAL_KDF:-0}" != 1 ]; then
        in_baseline_home "$baseline" config set policy_min_argon2_memory_mb 1 >/dev/null
    fi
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
# Decryption in place leaves only the plain file; age's side removes its input to match.
dec_age_in_place="cp $(q "$work/original.age") $(q "$work/b.age") && age -d -i $(q "$root/age.key") -o $(q "$work/b.out") $(q "$work/b.age") && rm -f $(q "$work/b.age") $(q "$work/b.out")"
copy="cp $o $(q "$work/c.bin") && rm -f $(q "$work/c.bin")"

# Each line: label, target ratio, "min" (A's throughput over B's must reach
# it) or "max" (A's time over B's must stay under it), A, B.
plan="$root/plan"
: >"$plan"
for algorithm in HYBRID AESGCM CHACHA20; do
    case "$algorithm" in
        HYBRID) target=1.4 ;;
        AESGCM) target=2.4 ;;
        *) target=1.9 ;;
    esac
    # The same commands for either build, each in its own home; $3 adds options.
    enc_with() {
        printf '%s' "cp $o $(q "$work/a.bin") && HOME=$(q "$2") SECURE_DB_PATH=$(q "$2/data/secure_terminal.db") $(q "$1") encrypt $(q "$work/a.bin") --algorithm $algorithm --password-file $pw -q ${3:-} >/dev/null && rm -f $(q "$work/a.bin")"
    }
    dec_with() {
        printf '%s' "HOME=$(q "$2") SECURE_DB_PATH=$(q "$2/data/secure_terminal.db") $(q "$1") decrypt $(q "$work/enc-$algorithm") --password-file $pw -q --output $(q "$work/a.out") >/dev/null && rm -f $(q "$work/a.out")"
    }
    enc="$(enc_with "$cli" "$HOME")"
    enc_copy="$(enc_with "$cli" "$HOME" --copy)"
    dec="$(dec_with "$cli" "$HOME")"
    dec_in_place="cp $(q "$work/enc-$algorithm") $(q "$work/a.bin") && $c decrypt $(q "$work/a.bin") --in-place --password-file $pw -q >/dev/null && rm -f $(q "$work/a.bin")"
    cp "$work/original" "$work/enc-$algorithm"
    "$cli" encrypt "$work/enc-$algorithm" --algorithm "$algorithm" --password-file "$root/pw" -q >/dev/null
    "$cli" decrypt "$work/enc-$algorithm" --password-file "$root/pw" -q --output "$work/check" >/dev/null
    cmp -s "$work/check" "$work/original" || fail "$algorithm did not round-trip"
    rm -f "$work/check"
    printf '%s\t%s\tmin\t%s\t%s\n' "$algorithm enc vs age" "$target" "$enc" "$enc_age" >>"$plan"
    # No target: the way every file was written before, kept for comparison.
    printf '%s\t%s\tmin\t%s\t%s\n' "$algorithm enc --copy vs age" 0 "$enc_copy" "$enc_age" >>"$plan"
    printf '%s\t%s\tmin\t%s\t%s\n' "$algorithm dec vs age" 2.0 "$dec" "$dec_age" >>"$plan"
    # No target: in place it must only keep up with decryption to a new file.
    printf '%s\t%s\tmin\t%s\t%s\n' "$algorithm dec in place vs age" 0 "$dec_in_place" "$dec_age_in_place" >>"$plan"
    if [ "$algorithm" = HYBRID ]; then
        printf '%s\t%s\tmax\t%s\t%s\n' "HYBRID enc vs cp (stretch)" 1.6 "$enc" "$copy" >>"$plan"
    fi
    if [ -n "$baseline" ]; then
        # Speed-up over the baseline: no target, so 0 always passes.
        printf '%s\t%s\tmin\t%s\t%s\n' "$algorithm enc vs baseline" 0 "$enc" "$(enc_with "$baseline" "$baseline_home")" >>"$plan"
        # A baseline older than this build's container format refuses its containers (by
        # design, rather than deriving a wrong key); then there is no decryption to compare.
        if in_baseline_home "$baseline" decrypt "$work/enc-$algorithm" --password-file "$root/pw" -q \
            --output "$work/check" >/dev/null 2>"$root/baseline.err"; then
            cmp -s "$work/check" "$work/original" || fail "the baseline build misreads this build's $algorithm container"
            printf '%s\t%s\tmin\t%s\t%s\n' "$algorithm dec vs baseline" 0 "$dec" "$(dec_with "$baseline" "$baseline_home")" >>"$plan"
        else
            echo "stream_bench: the baseline does not read this build's $algorithm container ($(cat "$root/baseline.err")); no decryption comparison" >&2
        fi
        rm -f "$work/check"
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

rows = []
for line in open(plan):
    label, target, kind, a, b = line.rstrip("\n").split("\t")
    rows.append(dict(label=label, target=float(target), kind=kind, a=a, b=b,
                     a_times=[], b_times=[], ratios=[], peak=0))
for row in rows:  # warm-up: page cache, first-run costs
    run(row["a"]), run(row["b"])
for round in range(pairs):
    for row in rows:
        # Every other round B goes first, so that neither side always runs
        # right after the other's clean-up.
        if round % 2:
            tb, _ = run(row["b"])
            ta, pa = run(row["a"], measure_peak=True)
        else:
            ta, pa = run(row["a"], measure_peak=True)
            tb, _ = run(row["b"])
        row["a_times"].append(ta)
        row["b_times"].append(tb)
        # "min": how many times B's time A is as fast; "max": A's time in B's.
        row["ratios"].append(tb / ta if row["kind"] == "min" else ta / tb)
        row["peak"] = max(row["peak"], pa)

print(f"{'comparison':28} {'A median':>9} {'B median':>9} {'ratio':>7} {'range':>13} {'target':>8} {'A peak':>8}")
verdicts = []
for row in rows:
    label, target, peak = row["label"], row["target"], row["peak"]
    ratio = statistics.median(row["ratios"])
    ok = ratio >= target if row["kind"] == "min" else ratio <= target
    sign = ">=" if row["kind"] == "min" else "<="
    spread = f"{min(row['ratios']):.2f}-{max(row['ratios']):.2f}"
    shown_target = f"{sign}{target:5.1f}x" if target else ""
    print(f"{label:28} {statistics.median(row['a_times']):8.3f}s {statistics.median(row['b_times']):8.3f}s"
          f" {ratio:6.2f}x {spread:>13} {shown_target:>8} {peak / 1024:7.1f}M")
    if target:
        verdicts.append((f"{label}: {ratio:.2f}x, target {sign} {target}x", ok))
    if "vs age" in label:
        verdicts.append((f"{label.split(' vs ')[0]} peak {peak / 1024:.1f} MiB < 64 MiB", peak < 64 * 1024))
print()
for text, ok in verdicts:
    print(f"{'met   ' if ok else 'MISSED'} {text}")
PY
echo "stream_bench: load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
