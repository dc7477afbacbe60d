#!/usr/bin/env bash
# The window on the screens people have: a 1366x768 laptop, a 1280x720 screen, and a high-density
# laptop at twice the scale. Each case starts the window tests' program on an offscreen screen of
# that size and checks that no top-level window reaches past it, and that every dialog keeps its
# buttons on the screen; the screenshots are kept.
set -euo pipefail
# shellcheck source=tests/support/script_env.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/script_env.sh"
tests_bin="$TARNWICK_BUILD_DIR/tests/desktop_tests"
[ -x "$tests_bin" ] || fail "$tests_bin is missing; build desktop_tests first"

check() {
    local label="$1" width="$2" height="$3" scale="$4" language="${5:-en}"
    cat >"$work/$label.json" <<JSON
{"screens": [{"name": "screen", "x": 0, "y": 0, "width": $width, "height": $height,
              "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]}
JSON
    QT_QPA_PLATFORM="offscreen:configfile=$work/$label.json" QT_SCALE_FACTOR="$scale" \
        TARNWICK_SCREEN_FIT_LABEL="$label" TARNWICK_SCREEN_FIT_LANGUAGE="$language" \
        "$tests_bin" --gtest_filter='ScreenFit*' >"$work/$label.log" 2>&1 ||
        fail "$label: $(grep -E 'Failure|outside|Expected|Which is' "$work/$label.log" | head -10)"
    grep -q '\[  PASSED  \] 2 tests' "$work/$label.log" || fail "$label: the check did not run: $(tail -5 "$work/$label.log")"
    [ -s "${TARNWICK_SCREENSHOT_DIR:?}/main_window_$label.png" ] || fail "$label: no screenshot"
    [ -s "${TARNWICK_SCREENSHOT_DIR:?}/dialog_production_mode_$label.png" ] ||
        fail "$label: no screenshot of the dialogs"
}

check 1366x768 1366 768 1
check 1280x720 1280 720 1
check 2x_scale 2732 1536 2
# French captions are the longest: the page must still grow down, not sideways.
check 1366x768_fr 1366 768 1 fr
echo "screen_fit.test: ok"
