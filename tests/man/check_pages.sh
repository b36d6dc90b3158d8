#!/bin/sh
# check_pages.sh QVZ QVZ_PAGE [PAGE]...
#
# Every PAGE formats under groff's man macros with all warnings on, on the
# default device and on utf8 (the one man uses on a UTF-8 terminal), and
# prints nothing. QVZ_PAGE, the page of the built packer QVZ, names every
# option that `QVZ --help` lists, so that the page cannot fall behind the
# program. Exit 0, 1 on any failure, 77 (skipped) when all that could be
# checked passed but groff is not installed.

if [ $# -lt 2 ]; then
    echo "usage: check_pages.sh QVZ QVZ_PAGE [PAGE]..." >&2
    exit 1
fi
qvz=$1
shift
qvz_page=$1
status=0

fail() {
    echo "FAIL: $*" >&2
    status=1
}

# The options of --help: long ones (--name, --name=N) and short ones at the
# start of an option line or after a comma (-1 .. -9, -T N, -c, ...).
. "$(dirname "$0")/../support/help_options.sh"
help=$("$qvz" --help) || fail "$qvz --help exited with status $?"
options=$(help_options "$help")
printf '%s\n' "$options" | grep -q -- '^--' || fail "no long option found in $qvz --help"
printf '%s\n' "$options" | grep -q -- '^-[^-]' || fail "no short option found in $qvz --help"

# The page's text as written: comments dropped, \- as -, font changes and
# \& removed.
text=$(sed -e '/^\.\\"/d' -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\f\[[A-Z]*\]//g' \
    -e 's/\\&//g' "$qvz_page") || fail "cannot read $qvz_page"
for opt in $options; do
    printf '%s\n' "$text" | grep -qE -- "(^|[^-A-Za-z0-9])$opt([^-A-Za-z0-9]|\$)" ||
        fail "$qvz_page does not mention $opt, which $qvz --help lists"
done

if ! command -v groff >/dev/null 2>&1; then
    echo "groff is not installed: the pages are not formatted" >&2
    [ $status -eq 0 ] && exit 77
    exit $status
fi
for page in "$@"; do
    for dev in "" -Tutf8; do
        out=$(groff -man -ww -z $dev "$page" 2>&1)
        rc=$?
        if [ $rc -ne 0 ] || [ -n "$out" ]; then
            fail "groff -man -ww -z $dev $page: exit status $rc"
            printf '%s\n' "$out" >&2
        fi
    done
done
exit $status
