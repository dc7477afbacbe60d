#!/usr/bin/env bash
# Makes the seed corpora of the fuzz targets (tests/fuzz/corpus/<target>/):
# real containers, job records, share packages and backups made by the
# program itself with the costs the targets run with, and hand-written
# records. Run it again after a format change and commit what it writes.
#
#   tests/fuzz/make_corpus.sh [BUILD_DIR]      default build
#
# Each seed starts with the byte a target uses to choose its reader.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
cli="$build/bin/tarnwick-cli"
[ -x "$cli" ] || { echo "make_corpus: $cli is missing; build tarnwick-cli first" >&2; exit 1; }
corpus=tests/fuzz/corpus

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" SECURE_DB_PATH="$work/data/secure_terminal.db"
export SECURE_ARGON2_MEMORY_MB=1 SECURE_ARGON2_ITERATIONS=1 SECURE_ARGON2_LANES=1
export SECURE_SCRYPT_N=1024 SECURE_SCRYPT_R=8 SECURE_SCRYPT_P=1 SECURE_PBKDF2_ITERATIONS=1000
export PATH="$PWD/tests/support/bin:$PATH"
mkdir -p "$HOME"
"$cli" config set policy_min_argon2_memory_mb 1 >/dev/null

printf 'fuzz-seed\n' >"$work/pw"
# The package password of "fuzz-seed" bound to recipient@example.org.
printf '%s\n' "$(printf 'fuzz-seed|recipient@example.org' | sha256sum | cut -d' ' -f1)" >"$work/share-pw"

printf 'a short note\n' >"$work/note.txt"
"$cli" encrypt -q --no-bind -f "$work/pw" "$work/note.txt" >/dev/null
head -c 3000 /dev/urandom >"$work/random.bin"
"$cli" encrypt -q --no-bind -a AESGCM -f "$work/pw" "$work/random.bin" >/dev/null
printf 'for the recipient\n' >"$work/report.txt"
"$cli" encrypt -q --no-bind -a CHACHA20 -f "$work/share-pw" "$work/report.txt" >/dev/null

python3 - "$work" "$corpus" <<'PY'
import io, json, os, sys, zipfile

work, corpus = sys.argv[1], sys.argv[2]

def seed(target, name, selector, payload):
    folder = os.path.join(corpus, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write((bytes([selector]) if selector is not None else b"") + payload)

def read(name):
    with open(os.path.join(work, name), "rb") as f:
        return f.read()

note, random_bin, report = read("note.txt"), read("random.bin"), read("report.txt")
header_len = int.from_bytes(note[4:8], "big")
header = json.loads(note[8:8 + header_len])

# container: the header text, a whole file, decryption to a pipe and to a file.
seed("container", "note_header_text", 0, note[8:8 + header_len])
seed("container", "note_file", 2, note)
seed("container", "note_to_pipe", 3, note)
seed("container", "random_aesgcm_to_file", 4, random_bin)
seed("container", "note_cut_in_length_field", 2, note[:8 + header_len + 2])

# kdf_params: the member as this program writes it, and neighbours.
seed("kdf_params", "written", None, json.dumps(header["kdf_params"]).encode())
seed("kdf_params", "argon2_only", None, b'{"argon2_memory_mb":256,"argon2_iterations":4,"argon2_lanes":4}')
seed("kdf_params", "defaults", None,
     b'{"argon2_memory_mb":256,"argon2_iterations":4,"argon2_lanes":4,"scrypt_n":16384,'
     b'"scrypt_r":8,"scrypt_p":1,"pbkdf2_iterations":240000}')
seed("kdf_params", "at_ceilings", None,
     b'{"argon2_memory_mb":4096,"argon2_iterations":64,"argon2_lanes":64,"scrypt_n":4194304,'
     b'"scrypt_r":8,"scrypt_p":16,"pbkdf2_iterations":16777216}')

# job_payload: a record as the engine writes it for the note's header.
payload = {k: header[k] for k in ("algorithm", "kdf_profile", "salt", "chunk_nonce", "user_wrap_nonce",
                                  "account_wrap_nonce", "wrapped_user_key", "wrapped_account_key",
                                  "chunk_size", "private_meta_nonce", "private_metadata",
                                  "header_signature", "decoy_trailer_len", "kdf_params")}
payload.update({"source_size": 13, "source_mtime_ns": 1700000000000000000, "source_ctime_ns": 1700000000000000000,
                "source_device": 2049, "source_inode": 1234, "temp_device": 2049, "temp_inode": 1235})
seed("job_payload", "written", None, json.dumps(payload).encode())
old = {k: payload[k] for k in ("algorithm", "salt", "chunk_nonce", "user_wrap_nonce", "account_wrap_nonce",
                               "wrapped_user_key", "wrapped_account_key", "chunk_size")}
seed("job_payload", "earliest_form", None, json.dumps(old).encode())

# share_package: metadata, a recorded name, and a recipient-bound package.
metadata = {"source_name": "report.txt", "created_at": "2024-01-02T03:04:05", "expires_in_days": 7,
            "recipient_name": "Robin", "recipient_email_masked": "re***@example.org",
            "recipient_email_hash": "0" * 64, "recipient_binding": True, "revoked": False,
            "account_bound": False, "delivery_note": "by hand"}
seed("share_package", "metadata", 0, json.dumps(metadata, indent=2).encode())
seed("share_package", "metadata_revoked", 0, json.dumps(dict(metadata, revoked=True)).encode())
seed("share_package", "recorded_name", 1, b"../quarterly report.pdf")
seed("share_package", "package", 2, report)

# backup_archive: a plain ZIP, a hostile one, and a sealed backup.
def zip_bytes(entries):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(name, data)
    return buffer.getvalue()

backup = zip_bytes([("backup-manifest.json", b'{"format":1}'), ("secure_terminal.db", b"SQLite format 3\0"),
                    ("containers/payload/a.txt", b"SCV1")])
seed("backup_archive", "zip", 0, backup)
seed("backup_archive", "zip_escaping", 0, zip_bytes([("../outside.txt", b"x"), ("a//b", b"y")]))
with open(os.path.join(work, "backup.zip"), "wb") as out:
    out.write(backup)
PY

"$cli" encrypt -q --no-bind -f "$work/pw" "$work/backup.zip" >/dev/null
python3 - "$work/backup.zip" "$corpus/backup_archive/sealed" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
open(sys.argv[2], "wb").write(b"\x01" + data)
PY

mkdir -p "$corpus/settings_import" "$corpus/update_manifest"
printf '{"config": {"policy_max_file_size_mb": "100", "language": "en", "policy_forced_algorithm": "AESGCM"}}' \
    >"$corpus/settings_import/known"
printf '{"config": {"unknown_key": 5, "session_timeout_minutes": 15, "flag": true, "list": [1, "a"], "none": null}}' \
    >"$corpus/settings_import/mixed"
printf '{"config": {"config_signature": "00", "mail_pass": "secret"}}' >"$corpus/settings_import/protected"
cat >"$corpus/update_manifest/version.json" <<'JSON'
{"desktop_version": "1.2.0", "release_notes": ["Faster decryption", {"note": "object"}],
 "download_url_windows": "https://example.org/releases/tarnwick-1.2.0.exe",
 "sha256_windows": "0000000000000000000000000000000000000000000000000000000000000000"}
JSON
printf '{"desktop_version": 12, "download_url_windows": "https://example.org/a/../..", "file_name": ".."}' \
    >"$corpus/update_manifest/odd_fields.json"
echo "make_corpus: seeds written under $corpus"
