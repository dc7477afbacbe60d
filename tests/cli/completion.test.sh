#!/usr/bin/env bash
# The shell completion offers every long option each command accepts, and nothing it does not:
# the options are read from the built tool's own help, so a new option missing from the
# completion fails here instead of going unnoticed.
set -euo pipefail

# shellcheck source=tests/support/script_env.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/script_env.sh"

# The two helpers the completion takes from the bash-completion package, reduced to what it uses.
# shellcheck disable=SC2034 # the completion function reads these
_init_completion() {
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
    cur="${COMP_WORDS[COMP_CWORD]}"
    prev="${COMP_WORDS[COMP_CWORD - 1]}"
}
_filedir() { COMPREPLY=(); }
# shellcheck source=completion/tarnwick-cli.bash
source "$(dirname "${BASH_SOURCE[0]}")/../../completion/tarnwick-cli.bash"

# What the completion offers after the given words, for a word being typed ("--" for options).
offered() {
    COMP_WORDS=(tarnwick-cli "$@")
    COMP_CWORD=$(($# ))
    COMPREPLY=()
    _tarnwick_cli
    printf '%s\n' "${COMPREPLY[@]}" | sort -u
}

# The long options of one command, from its help.
accepted() {
    "$cli" "$@" --help | sed -n '/^Options:/,/^[A-Z][a-z]*:/p' | grep -o -- '--[a-z][a-z-]*' | sort -u
}

commands=()
for top in $(offered ""); do
    case "$top" in help | version | --*) continue ;; esac
    subs="$(offered "$top" "")"
    if [ -n "$subs" ] && ! grep -q -- '^--' <<<"$subs"; then
        for sub in $subs; do
            commands+=("$top $sub")
        done
    else
        commands+=("$top")
    fi
done
[ "${#commands[@]}" -ge 10 ] || fail "the completion lists only: ${commands[*]}"

for command in "${commands[@]}"; do
    # shellcheck disable=SC2086
    expected="$(accepted $command)" || fail "tarnwick-cli $command --help failed"
    # shellcheck disable=SC2086
    got="$(offered $command "--")"
    if [ "$expected" != "$got" ]; then
        fail "completion of '$command' differs from its help (< help, > completion):
$(diff <(echo "$expected") <(echo "$got") || true)"
    fi
done
echo "completion.test: ${#commands[@]} commands agree with their help"
