#!/bin/sh
# Runs one Windows executable under Wine with the settings every test relies on:
# a Wine prefix of the build's own (created on first use), Wine's own chatter off,
# and a Japanese locale so the ANSI code page is 932.
# KESTRO_WINEPREFIX may point elsewhere; by default the prefix sits in the
# build directory that holds the executable's CTest files (the working directory).
: "${KESTRO_WINEPREFIX:=${WINEPREFIX:-}}"
if [ -z "$KESTRO_WINEPREFIX" ]; then
  dir=$(pwd)
  while [ "$dir" != "/" ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
  [ -f "$dir/CMakeCache.txt" ] || dir=$(pwd)
  KESTRO_WINEPREFIX="$dir/wineprefix"
fi
WINEPREFIX="$KESTRO_WINEPREFIX"
WINEDEBUG=-all
LC_ALL=ja_JP.UTF-8
WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export WINEPREFIX WINEDEBUG LC_ALL WINEDLLOVERRIDES
if [ -x /usr/lib/wine/wine64 ]; then loader=/usr/lib/wine/wine64; else loader=wine64; fi
exec "$loader" "$@"
