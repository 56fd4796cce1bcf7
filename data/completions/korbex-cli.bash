# bash completion for korbex-cli
_korbex_cli()
{
    # Plain COMP_WORDS, so that it works with or without the bash-completion package.
    local cur="${COMP_WORDS[COMP_CWORD]}" prev="${COMP_WORDS[COMP_CWORD - 1]}"
    local -a words=("${COMP_WORDS[@]}")
    local cword=$COMP_CWORD

    local commands="login refresh show accounts switch-account teams switch-team logout help"
    local command="" i
    for ((i = 1; i < cword; i++)); do
        case "${words[i]}" in
            -*) ;;
            *) command="${words[i]}"; break ;;
        esac
    done

    if [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "$commands --help --version --verbose" -- "$cur"))
        return
    fi

    case $command in
        refresh) COMPREPLY=($(compgen -W "--sales-only --help --verbose" -- "$cur")) ;;
        show | accounts | teams) COMPREPLY=($(compgen -W "--json --help --verbose" -- "$cur")) ;;
        help)
            [[ $prev == help ]] && COMPREPLY=($(compgen -W "$commands" -- "$cur"))
            ;;
        switch-account)
            # The stored Apple IDs, as korbex-cli lists them.
            if [[ $cur != -* && $prev == switch-account ]]; then
                local accounts
                accounts=$(korbex-cli accounts 2>/dev/null | sed -e 's/^[* ]*//' -e 's/[[:space:]].*$//')
                COMPREPLY=($(compgen -W "$accounts" -- "$cur"))
            else
                COMPREPLY=($(compgen -W "--help --verbose" -- "$cur"))
            fi
            ;;
        switch-team)
            if [[ $cur != -* && $prev == switch-team ]]; then
                local teams
                teams=$(korbex-cli teams 2>/dev/null | sed -e 's/^[* ]*//' -e 's/[[:space:]].*$//')
                COMPREPLY=($(compgen -W "$teams" -- "$cur"))
            else
                COMPREPLY=($(compgen -W "--help --verbose" -- "$cur"))
            fi
            ;;
        *) COMPREPLY=($(compgen -W "--help --verbose" -- "$cur")) ;;
    esac
} &&
    complete -F _korbex_cli korbex-cli
