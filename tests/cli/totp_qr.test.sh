#!/usr/bin/env bash
# `totp uri --qr` draws the enrolment URI as a QR code on the terminal. The drawing is turned back
# into a picture exactly as a phone's camera would see it on a light terminal and read with a real
# scanner (zbarimg); what it reads must be the URI printed below the code.
set -euo pipefail

# shellcheck source=tests/support/script_env.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/script_env.sh"

command -v zbarimg >/dev/null 2>&1 || fail "zbarimg is missing (scripts/bootstrap installs zbar-tools)"

printf 'Qr-Test!Pass1\n' >"$work/pw"
"$cli" account create --username owner --email o@example.org --password-file "$work/pw" >/dev/null
uri="$("$cli" totp uri --password-file "$work/pw")"
[[ "$uri" == otpauth://totp/* ]] || fail "no enrolment URI: $uri"

"$cli" totp uri --qr --password-file "$work/pw" >"$work/qr.txt"
[ "$(tail -n 1 "$work/qr.txt")" = "$uri" ] || fail "the URI does not follow the code"
[ "$(wc -l <"$work/qr.txt")" -gt 10 ] || fail "no code drawn: $(cat "$work/qr.txt")"

python3 - "$work/qr.txt" "$work/qr.png" <<'PY'
import struct, sys, zlib

# Each character is two modules, top and bottom; dark is the terminal's foreground.
HALVES = {" ": (0, 0), "\u2580": (1, 0), "\u2584": (0, 1), "\u2588": (1, 1)}
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()[:-1]
modules = []
for line in lines:
    pairs = [HALVES[ch] for ch in line]
    modules.append([top for top, _ in pairs])
    modules.append([bottom for _, bottom in pairs])
scale, border = 4, 4  # pixels per module; extra light modules beyond the drawn quiet zone
side = len(modules[0]) + 2 * border
raw = bytearray()
for y in range(side * scale):
    row = y // scale - border
    raw.append(0)
    for x in range(side * scale):
        column = x // scale - border
        dark = 0 <= row < len(modules) and 0 <= column < len(modules[row]) and modules[row][column]
        raw.append(0 if dark else 255)

def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side * scale, side * scale, 8, 0, 0, 0, 0)) +
       chunk(b"IDAT", zlib.compress(bytes(raw))) + chunk(b"IEND", b""))
open(sys.argv[2], "wb").write(png)
PY

decoded="$(zbarimg --quiet --raw "$work/qr.png")" || fail "the scanner found no code in the drawing"
[ "$decoded" = "$uri" ] || fail "the code reads '$decoded', not the URI"
echo "totp_qr.test: ok"
