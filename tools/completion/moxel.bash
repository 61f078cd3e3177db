# bash completion for moxel: commands, their options, and the values of the
# options that take a fixed set. Installed as
# /usr/share/bash-completion/completions/moxel; or: source tools/completion/moxel.bash

_moxel_options() {
    local common="--domain --name --verbose -v --help -h"
    case "$1" in
        echo) echo "--all --filter --param --count --once --duration --format $common" ;;
        send) echo "--dest --source --type --data --data-file --aux1 --aux2 --count --interval --expect --settle --duration --wait-ack $common" ;;
        list) echo "--duration --qos --format $common" ;;
        info) echo "--duration --format --json $common" ;;
        record) echo "--all --output -o --filter --param --compression --chunk-size --duration --max-size --split --force --quiet --snapshot --snapshot-budget $common" ;;
        play) echo "--rate --loop --topics --start --duration --wait-subscribers $common" ;;
        cat) echo "--topics --format --json --help -h" ;;
        snapshot) echo "--timeout --help -h" ;;
        stats) echo "--filter --param --duration --window --format $common" ;;
        bridge) echo "--address --port --topics --allow-publish --allow-origin --max-queue --max-clients --threads --metrics $common" ;;
        "security enroll") echo "--publish --subscribe --domain --days --help -h" ;;
        "security renew") echo "--days --help -h" ;;
        "security init" | "security check" | "security revoke" | security) echo "--help -h" ;;
        *) echo "--domain --version --help -h" ;;
    esac
}

_moxel() {
    local current="${COMP_WORDS[COMP_CWORD]}"
    local previous="${COMP_WORDS[COMP_CWORD - 1]}"
    local command="" i word
    # The command words given so far; options and their values are skipped.
    for ((i = 1; i < COMP_CWORD; i++)); do
        word="${COMP_WORDS[i]}"
        case "$word" in
            --domain | --name | --filter | --param | --count | --duration | --timeout | --seconds | --format | \
                --dest | --source | --type | --data | --data-file | --aux1 | --aux2 | --interval | --wait-match | \
                --wait-ack | --expect | --settle | --window | --publish | --subscribe | --days | --output | -o | \
                --compression | --chunk-size | --max-size | --snapshot | --snapshot-budget | --rate | --start | --wait-subscribers | --address | --port | --max-queue | \
                --max-clients | --threads | --allow-origin)
                ((i++)) ;;
            -*) ;;
            *)
                if [ -z "$command" ]; then
                    command="$word"
                elif [ "$command" = security ] && [[ "$word" =~ ^(init|enroll|check|revoke|renew)$ ]]; then
                    command="security $word"
                fi
                ;;
        esac
    done

    case "$previous" in
        --format) mapfile -t COMPREPLY < <(compgen -W "text json" -- "$current"); return ;;
        --data-file | --output | -o) mapfile -t COMPREPLY < <(compgen -f -- "$current"); return ;;
        --compression) mapfile -t COMPREPLY < <(compgen -W "zstd lz4 none" -- "$current"); return ;;
        --domain | --name | --filter | --param | --count | --duration | --dest | --source | --type | --data | \
            --aux1 | --aux2 | --interval | --wait-match | --wait-ack | --expect | --settle | --window | --publish | \
            --subscribe | --days | --chunk-size | --max-size | --snapshot | --snapshot-budget | --rate | --start | --wait-subscribers | --topics | --timeout | \
            --address | --port | --allow-publish | --max-queue | --max-clients | --threads | --allow-origin)
            return ;;
    esac

    if [[ "$current" == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$(_moxel_options "$command")" -- "$current")
    elif [ -z "$command" ]; then
        mapfile -t COMPREPLY < <(compgen -W "echo send list info stats record play cat snapshot bridge security" -- "$current")
    elif [ "$command" = security ]; then
        mapfile -t COMPREPLY < <(compgen -W "init enroll check revoke renew" -- "$current")
    elif [[ "$command" =~ ^(play|cat|snapshot)$ ]]; then
        mapfile -t COMPREPLY < <(compgen -f -- "$current")
    elif [[ "$command" =~ ^(echo|send|info|stats|record)$ ]]; then
        # The bus's own topics; others are discovered, which takes seconds.
        mapfile -t COMPREPLY < <(compgen -W "Command Telemetry" -- "$current")
    elif [[ "$command" =~ ^security\  ]]; then
        mapfile -t COMPREPLY < <(compgen -d -- "$current")
    fi
}

complete -F _moxel moxel
