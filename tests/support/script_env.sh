# shellcheck shell=bash
# The common start of the script tests. Source it right after
# `set -euo pipefail`:
#
#     source "$(dirname "${BASH_SOURCE[0]}")/../support/script_env.sh"
#
# It gives the script:
#   fail MESSAGE  print "NAME.test: MESSAGE" on standard error and exit 1;
#   cli           the built tarnwick-cli (the script fails when it is missing);
#   work          a private folder, removed on exit, holding HOME and the
#                 store named by SECURE_DB_PATH, so that nothing the test
#                 runs can reach a real home folder or another test's data.

script_name="$(basename "$0" .sh)"

fail() {
    echo "$script_name: $*" >&2
    exit 1
}

cli="${TARNWICK_BUILD_DIR:?TARNWICK_BUILD_DIR is not set}/bin/tarnwick-cli"
[ -x "$cli" ] || fail "$cli is missing; build tarnwick-cli first"

work="$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-${script_name%.test}-XXXXXX")"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" SECURE_DB_PATH="$work/data/secure_terminal.db"
mkdir -p "$HOME"
unset LOCALAPPDATA APPDATA
