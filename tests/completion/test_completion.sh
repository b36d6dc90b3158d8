#!/usr/bin/env bash
# test_completion.sh QVZ COMPLETION
#
# Completes qvz command lines with COMPLETION (completion/qvz.bash) under
# bash-completion, as bash would on a TAB at the end of each line: the
# words in COMP_WORDS (an = is a word of its own), COMP_CWORD, COMP_LINE
# and COMP_POINT, QVZ as the command. Checks the exact COMPREPLY of each,
# in a directory of a few files, and that `QVZ -<TAB>` offers exactly the
# options `QVZ --help` lists, read from it here. Exit 0, 1 on a failure,
# 77 (skipped) without bash-completion.
set -uo pipefail
if [ $# -ne 2 ]; then
    echo "usage: test_completion.sh QVZ COMPLETION" >&2
    exit 1
fi
qvz=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
completion=$2
here=$(cd "$(dirname "$0")" && pwd)

lib=
for f in "${BASH_COMPLETION_LIB-}" /usr/share/bash-completion/bash_completion \
         /usr/local/share/bash-completion/bash_completion; do
    [ -n "$f" ] && [ -f "$f" ] && { lib=$f; break; }
done
if [ -z "$lib" ]; then
    echo "bash-completion is not installed: skipped (apt-get install bash-completion)"
    exit 77
fi
# shellcheck disable=SC1090
. "$lib"
# shellcheck disable=SC1090
. "$completion"
. "$here/../support/help_options.sh"
[ "$(complete -p qvz 2>/dev/null)" = "complete -F _qvz qvz" ] || {
    echo "FAIL: $completion does not register _qvz for qvz"
    exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir sub
touch a.qvz B.QVZ notes.txt -- -n.bin

# compopt works only under readline's completion: here it records nospace.
nospace=
compopt() { [ "$*" = "-o nospace" ] && nospace=1; return 0; }

# complete LINE: COMPREPLY for a TAB at the end of LINE, sorted, on one
# line, with " (nospace)" after it when no space is to follow.
complete_line() {
    local line=$1 w
    local -a split=()
    read -ra split <<<"$line"
    [[ $line == *' ' ]] && split+=("")
    COMP_WORDS=()
    for w in "${split[@]}"; do
        if [[ $w == *=* ]]; then
            COMP_WORDS+=("${w%%=*}" "=")
            [[ -n ${w#*=} || $w == "${split[-1]}" ]] && COMP_WORDS+=("${w#*=}")
        else
            COMP_WORDS+=("$w")
        fi
    done
    COMP_WORDS[0]=$qvz
    COMP_LINE="$qvz ${line#qvz }"
    COMP_POINT=${#COMP_LINE}
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    nospace=
    _qvz "$qvz" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//'
    [ -z "$nospace" ] || printf ' (nospace)'
}

failures=0 ran=0
check() {
    local got
    got=$(complete_line "$1")
    ran=$((ran + 1))
    if [ "$got" != "$2" ]; then
        printf 'FAIL: %-22s gave [%s]\n      %-22s want [%s]\n' "'$1'" "$got" "" "$2"
        failures=$((failures + 1))
    fi
}

help=$("$qvz" --help) || { echo "FAIL: $qvz --help exited with status $?"; exit 1; }
options=$( { help_options "$help"; help_range "$help"; } | LC_ALL=C sort -u | tr '\n' ' ')
options=${options% }
[[ $options == *--threads* && $options == *-T* ]] ||
    { echo "FAIL: no options read from $qvz --help: [$options]"; exit 1; }
offered=$(complete_line 'qvz -' | tr ' ' '\n' | sed 's/=$//' | LC_ALL=C sort -u | tr '\n' ' ')
offered=${offered% }
ran=$((ran + 1))
if [ "$offered" != "$options" ]; then
    echo "FAIL: 'qvz -' offers other options than $qvz --help lists"
    echo "  offered: $offered"
    echo "  --help:  $options"
    failures=$((failures + 1))
fi

numbers=$(seq 0 "$(nproc 2>/dev/null || echo 8)" | LC_ALL=C sort | tr '\n' ' ')
numbers=${numbers% }
files='-n.bin B.QVZ a.qvz notes.txt sub'
containers='B.QVZ a.qvz sub'

# line                       COMPREPLY
check 'qvz --th'             '--threads --threads= (nospace)'
check 'qvz --de'             '--decompress'
check 'qvz -T '              "$numbers"
check 'qvz --threads='       "$numbers"
check 'qvz --threads=1'      "$(tr ' ' '\n' <<<"$numbers" | grep '^1' | tr '\n' ' ' | sed 's/ $//')"
check 'qvz -9T '             "$numbers"
check 'qvz -T4 '             "$files"
check 'qvz -T 4 '            "$files"
check 'qvz --threads=4 '     "$files"
check 'qvz -o '              "$files"
check 'qvz -e '              ''
check 'qvz -O '              'sub'
check 'qvz --output-dir='    'sub'
check 'qvz --ou'             '--output-dir= --output= (nospace)'
check 'qvz -e d '            "$files"
check 'qvz '                 "$files"
check 'qvz no'               'notes.txt'
check 'qvz -d '              "$containers"
check 'qvz -dc '             "$containers"
check 'qvz -t x.qvz '        "$containers"
check 'qvz --list '          "$containers"
check 'qvz -o -d '           "$files"
check 'qvz -d -o '           "$files"
check 'qvz -- -'             '-n.bin'
check 'qvz -d -- -'          ''
check 'qvz -- -d '           "$files"

echo "$((ran - failures)) passed, $failures failed"
[ $failures -eq 0 ]
