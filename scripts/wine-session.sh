#!/bin/sh
# Readies the Wine session of $WINEPREFIX for a program about to start there.
#
# A session is the wineserver of a prefix with its system processes; Wine's
# desktop belongs to it and keeps the display of the process that began it,
# and it outlives its last program by about two seconds. A program that
# creates windows (the plug-in's options dialog) fails in a session begun
# without a display, or on an X server that has since gone (each xvfb-run
# starts its own). So:
# - a program without a display joins whatever session is running;
# - a program with a display joins a session begun on the same display;
#   otherwise it waits for the running session to end and begins its own.
#
# A session is begun by a short program, in a process session of its own,
# whose output goes to
# $WINEPREFIX/session.log. The system processes inherit it, so what they print
# (that drive Z: has no volume label, that an X server went away) goes there,
# not into the output of the program that happens to start next.
set -eu
prefix=$WINEPREFIX
want=none
[ -z "${DISPLAY:-}" ] || want="display $DISPLAY ${XAUTHORITY:-}"

exec 8>"$prefix.session-lock"
flock 8
# Signal 0 kills nothing: wineserver answers whether this prefix's server runs.
if wineserver -k0 2>/dev/null; then
    [ "$want" != none ] || exit 0
    [ "$(cat "$prefix/.session" 2>/dev/null || true)" != "$want" ] || exit 0
    if ! timeout 5 wineserver -w; then
        echo "wine-run: waiting for the Wine session in $prefix, begun on another display, to end" >&2
        wineserver -w
    fi
fi
printf '%s\n' "$want" >"$prefix/.session"
# In a session of its own (setsid): the wine server and the system processes
# it starts must not share the process group of the program that happens to
# begin them, or a signal to that group (timeout -s INT, a shell's job
# control) ends the server, and with it the program, before the program can
# finish its file.
setsid wine cmd.exe /c exit </dev/null >"$prefix/session.log" 2>&1 8>&- || true
