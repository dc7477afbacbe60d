#!/usr/bin/env bash
# The Debian package as a user meets it: built by CPack from this build, checked by lintian and
# the freedesktop validators, unpacked into a throw-away root and run from there, and, as root,
# installed for real with apt and run from /usr.
set -euo pipefail
# shellcheck source=tests/support/script_env.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/script_env.sh"
build="$TARNWICK_BUILD_DIR"

for tool in cpack dpkg-deb dpkg-shlibdeps lintian desktop-file-validate appstreamcli; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/bootstrap installs it)"
done

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1) ||
    fail "cpack failed: $(tail -20 "$work/cpack.log")"
deb="$(find "$work/pkg" -maxdepth 1 -name 'tarnwick_*.deb' -print -quit)"
[ -n "$deb" ] || fail "cpack wrote no tarnwick_*.deb: $(ls "$work/pkg")"

# The layout and the dependencies the package declares.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's#^\./#/#' >"$work/contents"
for path in /usr/bin/tarnwick /usr/bin/tarnwick-cli /usr/lib/tarnwick/libaead_engine.so \
    /usr/share/tarnwick/assets/tarnwick.ico /usr/share/applications/org.tarnwick.Tarnwick.desktop \
    /usr/share/metainfo/org.tarnwick.Tarnwick.metainfo.xml \
    /usr/share/icons/hicolor/scalable/apps/org.tarnwick.Tarnwick.svg \
    /usr/share/icons/hicolor/16x16/apps/org.tarnwick.Tarnwick.png \
    /usr/share/icons/hicolor/512x512/apps/org.tarnwick.Tarnwick.png \
    /usr/share/doc/tarnwick/copyright /usr/share/man/man1/tarnwick-cli.1.gz \
    /usr/share/bash-completion/completions/tarnwick-cli; do
    grep -qx "$path" "$work/contents" || fail "the package lacks $path"
done
depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libc6 libqt6widgets6 libssl3 libsqlite3-0 libargon2-1 libcurl4 libzip4 libqrencode4; do
    grep -q "$lib" <<<"$depends" || fail "Depends does not name $lib: $depends"
done

lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 ||
    fail "lintian reports errors: $(grep -E '^E:' "$work/lintian.log" || cat "$work/lintian.log")"
desktop-file-validate "$build/org.tarnwick.Tarnwick.desktop" || fail "the .desktop file does not validate"
appstreamcli validate --no-net --explain "$build/org.tarnwick.Tarnwick.metainfo.xml" >"$work/appstream.log" 2>&1 ||
    fail "the metainfo does not validate: $(cat "$work/appstream.log")"

# Runs the installed command-line tool under `prefix`: version, then a round trip that must load
# the native library from the installed private folder by its full path.
round_trip() {
    local prefix="$1" label="$2"
    local out="$work/$label"
    mkdir -p "$out"
    "$prefix/bin/tarnwick-cli" version >"$out/version" || fail "$label: the installed program does not start"
    grep -qx "tarnwick-cli $(dpkg-deb -f "$deb" Version)" "$out/version" ||
        fail "$label: version says $(cat "$out/version"), the package $(dpkg-deb -f "$deb" Version)"
    printf 'package round trip\n' >"$out/note.txt"
    cp "$out/note.txt" "$out/note.orig"
    printf 'file password\n' >"$out/pw"
    SECURE_DB_PATH="$out/data/secure_terminal.db" "$prefix/bin/tarnwick-cli" config set policy_min_argon2_memory_mb 1 \
        >/dev/null
    SECURE_DB_PATH="$out/data/secure_terminal.db" LD_DEBUG=files \
        "$prefix/bin/tarnwick-cli" encrypt "$out/note.txt" --algorithm aesgcm --password-file "$out/pw" \
        >"$out/enc.log" 2>"$out/enc.err" || fail "$label: encryption failed: $(grep -v '^ *[0-9]*:' "$out/enc.err")"
    grep -q "file=$prefix/lib/tarnwick/libaead_engine.so" "$out/enc.err" ||
        fail "$label: the native library was not loaded from $prefix/lib/tarnwick"
    cmp -s "$out/note.txt" "$out/note.orig" && fail "$label: the file was not encrypted"
    SECURE_DB_PATH="$out/data/secure_terminal.db" \
        "$prefix/bin/tarnwick-cli" decrypt "$out/note.txt" --output "$out/note.plain" --password-file "$out/pw" \
        >/dev/null || fail "$label: decryption failed"
    cmp -s "$out/note.plain" "$out/note.orig" || fail "$label: the round trip changed the file"
}

dpkg-deb -x "$deb" "$work/root"
round_trip "$work/root/usr" unpacked

# Moved as a whole, the tree still finds its resources and library: nothing absolute is baked in.
mv "$work/root" "$work/moved"
round_trip "$work/moved/usr" moved

if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -qq --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
        fail "apt could not install the package: $(tail -20 "$work/apt.log")"
    trap 'apt-get remove -y -qq tarnwick >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
    round_trip /usr installed
fi
echo "package.test: ok"
