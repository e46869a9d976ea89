#!/bin/sh
# Runs a Windows program under Wine for the tests, in a prefix of this user's
# own under /tmp (Wine refuses one that another user owns), made on first
# use. "wine_run.sh -server ARGS" runs that prefix's wineserver instead.
set -e
: "${WINEPREFIX:=/tmp/daychart-wine-$(id -u)}"
WINEDEBUG=-all
export WINEPREFIX WINEDEBUG
if [ ! -e "$WINEPREFIX/.made" ]; then
  # Made here, so that it is ours: Wine makes none in a folder of another's.
  mkdir -p "$WINEPREFIX"
  # One run makes it; the others that start meanwhile wait for it.
  flock "$WINEPREFIX.lock" sh -c \
    '[ -e "$WINEPREFIX/.made" ] || { wineboot -i >/dev/null 2>&1 && touch "$WINEPREFIX/.made"; }'
fi
if [ "$1" = -server ]; then
  shift
  exec wineserver "$@"
fi
exec wine "$@"
