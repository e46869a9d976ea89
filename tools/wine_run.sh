#!/bin/sh
# Runs a Windows program under Wine for the tests, in a prefix of this user's
# own under /tmp (Wine refuses one that another user owns), made on first
# use. "wine_run.sh -start" starts a server that stays, so that each run
# costs tens of milliseconds, and "wine_run.sh -stop" stops it.
set -e
: "${WINEPREFIX:=/tmp/daychart-wine-$(id -u)}"
WINEDEBUG=-all
# Where the tests shift the clock with libfaketime, file times shifted too
# would make Wine take its prefix for out of date and update it, seconds long.
NO_FAKE_STAT=1
export WINEPREFIX WINEDEBUG NO_FAKE_STAT
if [ ! -e "$WINEPREFIX/.made" ]; then
  # Made here, so that it is ours: Wine makes none in a folder of another's.
  mkdir -p "$WINEPREFIX"
  # One run makes it, the others that start meanwhile wait for it, and all
  # wait until the server that made it is gone, so that -start starts one
  # that stays.
  flock "$WINEPREFIX.lock" sh -c '[ -e "$WINEPREFIX/.made" ] ||
    { wineboot -i && wineserver -w && touch "$WINEPREFIX/.made"; } \
    </dev/null >/dev/null 2>&1'
fi
case "$1" in
  -start)
    wineserver -p </dev/null >/dev/null 2>&1 || true
    # The first program of a server starts Wine's services, which inherit
    # its output and keep it open as long as they run: let them have none
    # of a test's.
    exec wine cmd /c exit </dev/null >/dev/null 2>&1
    ;;
  -stop)
    # Gone when this returns, so that a -start right after starts anew.
    { wineserver -k && wineserver -w; } </dev/null >/dev/null 2>&1 || true
    exit 0
    ;;
esac
exec wine "$@"
