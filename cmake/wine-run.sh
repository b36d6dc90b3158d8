#!/bin/sh
# Runs the Windows build under wine, headless, with wine's prefix, HOME and
# generated locales kept in WINE_DIR inside the build tree.
#
#   wine-run.sh WINE_DIR start             create the prefix once, start the server
#   wine-run.sh WINE_DIR stop              stop the server and wait for it
#   wine-run.sh WINE_DIR PROGRAM [ARG...]  run PROGRAM
#
# The server and wine's services are started with all three standard streams
# on /dev/null: a service that inherited a test's pipe would keep it open and
# hang whoever reads it. UNQVZ_WINE_LANG picks the locale of a run, and so its
# ANSI code page (ja_JP.UTF-8: 932, the default; en_US.UTF-8: 1252).
set -eu
mkdir -p "$1"
dir=$(cd "$1" && pwd)
shift
wine_bin() { command -v "$1" 2>/dev/null || echo "/usr/lib/wine/$1"; }
wine=${UNQVZ_WINE:-$(wine_bin wine64)}
server=${UNQVZ_WINESERVER:-$(wine_bin wineserver)}

export WINEPREFIX="$dir/prefix" HOME="$dir/home" LOCPATH="$dir/locale"
export WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree,mshtml=;winedbg.exe=d"
export LANG="${UNQVZ_WINE_LANG:-ja_JP.UTF-8}"
unset LC_ALL LC_CTYPE LC_MESSAGES LANGUAGE

case "$1" in
start)
    mkdir -p "$HOME" "$LOCPATH"
    for l in ja_JP en_US; do
        [ -e "$LOCPATH/$l.UTF-8" ] || localedef -i "$l" -f UTF-8 "$LOCPATH/$l.UTF-8" \
            </dev/null >/dev/null 2>&1 || [ -e "$LOCPATH/$l.UTF-8" ]
    done
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        "$wine" wineboot -i </dev/null >"$dir/wineboot.log" 2>&1
        "$server" -w
    fi
    echo disable >"$WINEPREFIX/.update-timestamp"
    "$server" -p </dev/null >/dev/null 2>&1
    "$wine" wineboot </dev/null >/dev/null 2>&1
    ;;
stop)
    "$server" -k </dev/null >/dev/null 2>&1 || true
    "$server" -w </dev/null >/dev/null 2>&1 || true
    ;;
*)
    exec "$wine" "$@"
    ;;
esac
