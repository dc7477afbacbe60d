#!/usr/bin/env bash
# `decrypt -o -` streams: each chunk reaches standard output only once it
# authenticated, a damaged or cut container ends the run with status 4 after
# exactly the chunks before the damage, and no file is written anywhere, not
# even in the temporary root, whatever ends the run.
set -euo pipefail
# shellcheck source=tests/support/script_env.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/script_env.sh"
export SECURE_RAMDISK_DIR="$work/ramdisk"
mkdir -p "$work/vault"

mib=1048576
printf 'file password\n' >"$work/pw"
"$cli" config set policy_min_argon2_memory_mb 1
"$cli" config set performance_chunk_size_mb 1
# Three chunks: two whole ones and 5000 bytes.
head -c $((2 * mib + 5000)) /dev/urandom >"$work/original"
cp "$work/original" "$work/vault/c.bin"
"$cli" encrypt -q --password-file "$work/pw" "$work/vault/c.bin" >/dev/null
cp "$work/vault/c.bin" "$work/whole"

# Where the frames lie: header length, then 4 + chunk + 32 (HYBRID) per whole chunk.
header=$(python3 -c 'import sys; d=open(sys.argv[1],"rb").read(8); print(8+int.from_bytes(d[4:8],"big"))' "$work/whole")
frame=$((4 + mib + 32))

# Every file under the work folder but the database's own journal files.
listing() { (cd "$work" && find . -type f ! -name '*-wal' ! -name '*-shm' | sort); }
: >"$work/out"
: >"$work/err"
printf 'not it\n' >"$work/wrong"
"$cli" jobs list >/dev/null # the start-up sweep drops the finished encryption's journal entry
before="$(listing)"

# Runs `decrypt -o -` on the container and checks the status and that the
# output is exactly the first KEEP bytes of the original.
stream_case() {
    local name="$1" keep="$2" expected="$3"
    local status=0
    "$cli" decrypt --password-file "$work/pw" "$work/vault/c.bin" -o - >"$work/out" 2>"$work/err" || status=$?
    [ "$status" = "$expected" ] || fail "$name: status $status, not $expected: $(cat "$work/err")"
    cmp -s "$work/out" <(head -c "$keep" "$work/original") ||
        fail "$name: the output is not exactly the first $keep bytes ($(stat -c %s "$work/out") written)"
    [ "$(listing)" = "$before" ] || fail "$name: a file appeared: $(diff <(echo "$before") <(listing))"
    [ -z "$(find "$work/ramdisk" -type f 2>/dev/null)" ] || fail "$name: plaintext in the temporary root"
}

stream_case "whole" $((2 * mib + 5000)) 0

# One bit of the second chunk flipped: the first chunk, then status 4.
python3 - "$work/whole" "$work/vault/c.bin" $((header + frame + 4 + 100)) <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[int(sys.argv[3])] ^= 1
open(sys.argv[2], "wb").write(data)
PY
stream_case "damaged middle chunk" "$mib" 4
grep -q "Encrypted file integrity check failed" "$work/err" || fail "no integrity message: $(cat "$work/err")"

# Cut at a frame boundary: two whole chunks, then status 4 (the sealed size says more).
head -c $((header + 2 * frame)) "$work/whole" >"$work/vault/c.bin"
stream_case "cut at a frame boundary" $((2 * mib)) 4
# Cut inside the third frame: the same two chunks.
head -c $((header + 2 * frame + 100)) "$work/whole" >"$work/vault/c.bin"
stream_case "cut inside a frame" $((2 * mib)) 4
grep -q "Corrupted encrypted chunk" "$work/err" || fail "no message for the cut: $(cat "$work/err")"

# A wrong password writes nothing and says so with status 3.
cp "$work/whole" "$work/vault/c.bin"
status=0
"$cli" decrypt --password-file "$work/wrong" "$work/vault/c.bin" -o - >"$work/out" 2>/dev/null || status=$?
[ "$status" = 3 ] && [ ! -s "$work/out" ] || fail "wrong password: status $status, $(stat -c %s "$work/out") bytes"

# A reader that quits early ends the run; nothing is left behind.
status=0
"$cli" decrypt --password-file "$work/pw" "$work/vault/c.bin" -o - | head -c 1000 >"$work/out" || status=$?
[ "$status" = 141 ] || fail "the run did not end by the broken pipe: status $status"
[ "$(stat -c %s "$work/out")" = 1000 ] || fail "head did not get its 1000 bytes"
[ "$(listing)" = "$before" ] || fail "a file appeared after the reader quit"

# An unsigned container still streams, with a warning that its end is unchecked.
python3 - "$work/whole" "$work/vault/c.bin" <<'PY'
import json, sys
data = open(sys.argv[1], "rb").read()
n = int.from_bytes(data[4:8], "big")
header = json.loads(data[8:8 + n])
header["header_signature"] = ""
text = json.dumps(header, separators=(",", ":")).encode()
open(sys.argv[2], "wb").write(data[:4] + len(text).to_bytes(4, "big") + text + data[8 + n:])
PY
"$cli" decrypt --password-file "$work/pw" "$work/vault/c.bin" -o - 2>"$work/err" | cmp -s - "$work/original" ||
    fail "the unsigned container did not stream whole"
grep -q "unsigned container: its end cannot be checked" "$work/err" || fail "no warning: $(cat "$work/err")"
echo "decrypt_stream.test: ok"
