# help_options HELP_TEXT: the options that a `qvz --help` text lists, one a
# line: the long ones (--name, also from --name=N) and the short ones at the
# start of an option line or after a comma or "..": -1 .. -9 gives -1 and
# -9. help_range HELP_TEXT: the levels that such a range stands for, each of
# -1 to -9. Read independently of the completion and the page, which each
# parse it their own way.
help_options() {
    printf '%s\n' "$1" | grep -oE -- '--[a-z][a-z-]*' | sort -u
    printf '%s\n' "$1" | grep -E '^  +-' |
        grep -oE -- '(^ +|, |\.\. )-[A-Za-z0-9]( |,|$)' | grep -oE -- '-[A-Za-z0-9]' | sort -u
}

help_range() {
    printf '%s\n' "$1" | grep -oE -- '-[0-9] \.\. -[0-9]' | while read -r lo _ hi; do
        seq "${lo#-}" "${hi#-}" | sed 's/^/-/'
    done
}
