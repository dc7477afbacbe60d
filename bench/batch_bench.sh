#!/usr/bin/env bash
# Times the small-file work that the password derivation dominates, under the production
# key-derivation costs: `tarnwick-cli encrypt` of a folder of small files in one invocation, and
# `decrypt --in-place` of it in one invocation; then the window's import of such a folder and a
# secure search over it (tarnwick_batch_import). With a second build, its CLI runs the same
# commands first, for the figures before.
#
# usage: bench/batch_bench.sh [BUILD_DIR [BASELINE_BUILD_DIR]]
#   TARNWICK_BENCH_FILES   files in the folder (100)
# Targets at 100 files: encrypt <= 5 s, decrypt <= 5 s, import <= 10 s, search <= 10 s.
set -euo pipefail

fail() {
    echo "batch_bench: $*" >&2
    exit 1
}

here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath "${1:-$here/../build}")"
cli="$build/bin/tarnwick-cli"
[ -x "$cli" ] || fail "no tarnwick-cli in $build/bin"
baseline=""
if [ -n "${2:-}" ]; then
    baseline="$(realpath "$2")/bin/tarnwick-cli"
    [ -x "$baseline" ] || fail "no tarnwick-cli in the baseline build $2"
fi
files="${TARNWICK_BENCH_FILES:-100}"
root="$(mktemp -d /tmp/tarnwick-batch-bench-XXXXXX)"
trap 'rm -rf "$root"' EXIT
# The stand-in secret store of the tests: the private HOME has no keyring.
export PATH="$here/../tests/support/bin:$PATH"
unset SECURE_ARGON2_MEMORY_MB SECURE_ARGON2_ITERATIONS SECURE_ARGON2_LANES SECURE_SCRYPT_N SECURE_SCRYPT_R \
    SECURE_SCRYPT_P SECURE_PBKDF2_ITERATIONS SECURE_KDF_PROFILE
printf 'benchmark file password\n' >"$root/pw"

# Prints the seconds `$@` took.
timed() {
    local start end
    start="$(date +%s.%N)"
    "$@" >/dev/null
    end="$(date +%s.%N)"
    python3 -c "print(f'{$end - $start:.2f}')"
}

run_cli() {
    local label="$1" program="$2" home="$root/home-$1"
    mkdir -p "$home/notes"
    for i in $(seq 1 "$files"); do
        printf 'note %s\n' "$i" >"$home/notes/note-$i.txt"
    done
    local encrypt decrypt
    encrypt="$(HOME="$home" SECURE_DB_PATH="$home/data/secure_terminal.db" \
        timed "$program" encrypt -q --password-file "$root/pw" "$home/notes")"
    decrypt="$(HOME="$home" SECURE_DB_PATH="$home/data/secure_terminal.db" \
        timed "$program" decrypt -q --in-place --password-file "$root/pw" "$home/notes")"
    [ "$(cat "$home/notes/note-1.txt")" = "note 1" ] || fail "$label: the files did not come back"
    printf '%-10s CLI encrypt %4s files in one invocation: %7s s   decrypt --in-place: %7s s\n' \
        "$label" "$files" "$encrypt" "$decrypt"
}

echo "batch_bench: $files small files, production key-derivation costs, $(nproc) cores"
if [ -n "$baseline" ]; then
    run_cli before "$baseline"
fi
run_cli after "$cli"
if [ -x "$build/bin/tarnwick_batch_import" ]; then
    printf '%-10s window ' after
    "$build/bin/tarnwick_batch_import" "$files"
fi
