# bash completion for qvz                                  -*- shell-script -*-
#
# Installed as share/bash-completion/completions/qvz, where bash-completion
# loads it the first time qvz is completed. The options are read from the
# `--help` of the qvz being completed, so that they are that program's own;
# an option's value is completed by its placeholder there: N a number, NAME
# or FILE a file, DIR a directory, anything else (EXT) nothing. After -d, -t or -l the FILEs
# offered are containers.

# Fills the caller's opts with every option of `$1 --help` as it is offered
# (--threads= for one whose value follows an =), and its takes with each
# option that takes a value and that value's placeholder. An option line
# starts with a few spaces and a dash: options separated by commas, each
# maybe followed by its placeholder, a range written "-1 .. -9", then the
# description.
_qvz_read_help()
{
    local line w o last want comma range k
    local -a t
    while IFS= read -r line; do
        [[ $line =~ ^\ {1,6}- ]] || continue
        read -ra t <<<"$line"
        want=opt last='' range=''
        for w in "${t[@]}"; do
            comma=''
            [[ $w == *, ]] && comma=1 w=${w%,}
            if [[ $want == opt && $w == -?* && $w != -- ]]; then
                if [[ $w == --*=* ]]; then
                    o=${w%%=*}
                    opts+=("$o=")
                    takes[$o]=${w#*=}
                    want=''
                elif [[ $range && $last =~ ^-[0-9]$ && $w =~ ^-[0-9]$ ]]; then
                    for ((k = ${last#-} + 1; k <= ${w#-}; k++)); do
                        opts+=("-$k")
                    done
                    want=arg
                else
                    opts+=("$w")
                    want=arg
                fi
                last=$w range=''
            elif [[ $want == arg && $w =~ ^[A-Z]+$ ]]; then
                takes[$last]=$w
                want=''
            elif [[ $want == arg && $w == .. && ! $comma ]]; then
                range=1 want=opt
                continue
            else
                break
            fi
            if [[ $comma ]]; then
                want=opt
            elif [[ ! $want ]]; then
                break
            fi
        done
    done < <("$1" --help 2>/dev/null)
}

_qvz()
{
    local cur prev words cword split
    _init_completion -s || return

    local -a opts=()
    local -A takes=()
    _qvz_read_help "$1"

    # One pass over the words before the cursor: the values of options,
    # where -- ends the options, and whether -d, -t or -l was given (alone,
    # combined as in -dc, or spelled out).
    local i k w c ph='' ended='' decoding=''
    for ((i = 1; i < cword; i++)); do
        w=${words[i]}
        if [[ $ph ]]; then
            ph=''
            continue
        fi
        [[ $ended ]] && continue
        case $w in
            --) ended=1 ;;
            --decompress | --test | --list) decoding=1 ;;
            --*=*) ;;
            --?*) ph=${takes[$w]-} ;;
            -?*)
                # Combined short options: one that takes a value takes the
                # rest of the word, or the next word when it is last.
                for ((k = 1; k < ${#w}; k++)); do
                    c=-${w:k:1}
                    [[ $c == -[dtl] ]] && decoding=1
                    if [[ ${takes[$c]-} ]]; then
                        ((k == ${#w} - 1)) && ph=${takes[$c]}
                        break
                    fi
                done
                ;;
        esac
    done
    # --threads=<TAB>: the value after the =.
    if [[ $split == true ]]; then
        ph=${takes[$prev]-}
        [[ $ph ]] || return
    fi

    if [[ $ph ]]; then
        case $ph in
            N)
                local n
                n=$(nproc 2>/dev/null) || n=8
                mapfile -t COMPREPLY < <(compgen -W "$(seq 0 "$n")" -- "$cur")
                ;;
            NAME | FILE) _filedir ;;
            DIR) _filedir -d ;;
        esac
        return
    fi

    if [[ ! $ended && $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "${opts[*]}" -- "$cur")
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
        return
    fi
    if [[ $decoding ]]; then
        _filedir qvz
    else
        _filedir
    fi
}
complete -F _qvz qvz

# ex: filetype=sh
