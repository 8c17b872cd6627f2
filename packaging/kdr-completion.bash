# Bash completion for kdr, many board operations in one process:
#   kdr session
#   kdr sample [-r HZ] [-n COUNT | -t SECONDS] [-o FILE] [--format csv|jsonl]
#              [--end-with-input] CHANNELS
#   kdr sample --view [-r HZ] [-n COUNT | -t SECONDS]
#   kdr --help | --version
# CHANNELS is a comma-separated list of channel names and ranges (ead0-3).
# The numbers after -r, -n and -t are not completed.

# Each family of channels with its highest channel number.
_kdr_channel_families='ead:7 ea:7 eb:15 sb:15'

# The channel names (ead0 ... sb15), or with FAMILY and FIRST the ends of a
# range that starts at FIRST: FAMILY FIRST-1 ... FAMILY FIRST-HIGHEST.
_kdr_channels()
{
    local family=$1 first=$2 entry name high n
    for entry in $_kdr_channel_families; do
        name=${entry%%:*} high=${entry#*:}
        if [[ -z $family ]]; then
            for ((n = 0; n <= high; ++n)); do echo "$name$n"; done
        elif [[ $family == "$name" ]] && ((first < high)); then
            for ((n = first + 1; n <= high; ++n)); do echo "$name$first-$n"; done
        fi
    done
}

# CHANNELS: the names that complete the item after the last comma, each behind
# the items already given; no space after, so that a comma may follow.
_kdr_complete_channels()
{
    local cur=$1 given='' item=$1 candidates
    if [[ $cur == *,* ]]; then
        given=${cur%,*},
        item=${cur##*,}
    fi
    if [[ $item =~ ^([a-z]+)([0-9]+)-[0-9]*$ ]]; then
        candidates=$(_kdr_channels "${BASH_REMATCH[1]}" "$((10#${BASH_REMATCH[2]}))")
    else
        candidates=$(_kdr_channels)
    fi
    local IFS=$'\n'
    COMPREPLY=($(compgen -P "$given" -W "$candidates" -- "$item"))
    compopt -o nospace 2>/dev/null
}

_kdr_complete_sample()
{
    local cur=$1 prev=$2 word i option used=' ' options='' channels_given=''
    case $prev in
        -r | -n | -t) return ;;
        -o)
            compopt -o filenames 2>/dev/null
            local IFS=$'\n'
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        --format)
            COMPREPLY=($(compgen -W 'csv jsonl' -- "$cur"))
            return
            ;;
    esac
    # An option already given is not offered again, nor -n beside -t; the
    # channels are one argument. The view shows every channel and writes no
    # records: no channels, -o, --format or --end-with-input beside --view.
    for ((i = 2; i < COMP_CWORD; ++i)); do
        word=${COMP_WORDS[i]}
        case $word in
            -r) used+="$word "; ((++i)) ;;
            -o | --format) used+="$word --view "; ((++i)) ;;
            --end-with-input) used+="$word --view " ;;
            -n | -t) used+="-n -t "; ((++i)) ;;
            --view) used+="--view -o --format --end-with-input "; channels_given=yes ;;
            -*) ;;
            *) used+="--view "; channels_given=yes ;;
        esac
    done
    if [[ $cur == -* ]]; then
        for option in -r -n -t -o --format --end-with-input --view; do
            [[ $used == *" $option "* ]] || options+=" $option"
        done
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    elif [[ -z $channels_given ]]; then
        _kdr_complete_channels "$cur"
    fi
}

_kdr_complete()
{
    COMPREPLY=()
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    if ((COMP_CWORD == 1)); then
        COMPREPLY=($(compgen -W 'session sample --help --version' -- "$cur"))
    elif [[ ${COMP_WORDS[1]} == sample ]]; then
        _kdr_complete_sample "$cur" "$prev"
    fi
}

complete -F _kdr_complete kdr
