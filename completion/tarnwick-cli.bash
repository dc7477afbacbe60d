# bash completion for tarnwick-cli
_tarnwick_cli()
{
    local cur prev words cword
    _init_completion || return

    local top="encrypt decrypt inspect header jobs config account totp mail report diagnostics update version help"
    case "$prev" in
    -f | --password-file | --login-password-file | -o | --output)
        _filedir
        return
        ;;
    -a | --algorithm)
        COMPREPLY=($(compgen -W "HYBRID AESGCM CHACHA20" -- "$cur"))
        return
        ;;
    esac

    if [[ $cword -eq 1 ]]; then
        COMPREPLY=($(compgen -W "$top --help --version" -- "$cur"))
        return
    fi
    local subs="" opts="--help"
    case "${words[1]}" in
    encrypt) opts="--help --algorithm --watermark --no-bind --password-file --password-stdin --login-password-file --quiet" ;;
    decrypt) opts="--help --output --in-place --force --allow-costly-kdf --password-file --password-stdin --login-password-file --quiet" ;;
    jobs) subs="list resume cancel" ;;
    config) subs="get set verify" ;;
    account) subs="create" ;;
    totp) subs="uri" ;;
    mail) subs="diagnostics test" ;;
    report) subs="audit compliance" ;;
    diagnostics) subs="export" ;;
    update) subs="check" ;;
    help) COMPREPLY=($(compgen -W "$top" -- "$cur")); return ;;
    esac
    if [[ -n $subs && $cword -eq 2 ]]; then
        COMPREPLY=($(compgen -W "$subs" -- "$cur"))
        return
    fi
    case "${words[1]} ${words[2]}" in
    "jobs resume") opts="--help --password-file --password-stdin --login --login-password-file --quiet" ;;
    "account create") opts="--help --username --email --password-file --password-stdin" ;;
    "totp uri") opts="--help --user --qr --password-file --password-stdin" ;;
    "mail test") opts="--help --to" ;;
    report\ *) opts="--help --output" ;;
    "diagnostics export") opts="--help --login-password-file" ;;
    "update check") opts="--help --download" ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
        return
    fi
    _filedir
}
complete -F _tarnwick_cli tarnwick-cli
