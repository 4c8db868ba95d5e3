#!/usr/bin/env bash
# The Windows program's test surroundings: an X display of its own (Xvfb), a
# persistent wineserver in the Wine prefix of the checkout's Windows build,
# and that prefix's windows unmanaged. Two ways to use it:
#
#   source scripts/wine-env.sh      # in a bash script or shell; all is
#                                   # stopped again when that shell exits
#   scripts/wine-env.sh COMMAND...  # runs COMMAND inside, e.g.
#                                   # scripts/wine-env.sh ctest --preset windows
#
# It works from any checkout: the prefix is <checkout>/build/windows/wineprefix
# unless WINEPREFIX is set. When the caller has already set everything up (a
# script run from another that sourced this one), it does nothing and leaves
# the stopping to that caller.

kestro_wine_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$kestro_wine_root/build/windows/wineprefix}
export WINEDEBUG=-all

if [ "${KESTRO_WINE_READY:-}" != "$WINEPREFIX" ] || [ -z "${DISPLAY:-}" ]; then
  kestro_wineserver=/usr/lib/wine/wineserver
  [ -x "$kestro_wineserver" ] || kestro_wineserver=wineserver
  kestro_xvfb=

  kestro_wine_stop() {
    "$kestro_wineserver" -k 2>/dev/null || true
    if [ -n "$kestro_xvfb" ]; then
      kill "$kestro_xvfb" 2>/dev/null || true
      wait "$kestro_xvfb" 2>/dev/null || true
    fi
  }
  trap kestro_wine_stop EXIT

  # A display of our own: the tests move and click windows, which must not
  # land on someone's desktop, and several checkouts may test at once.
  kestro_displayfile=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$kestro_displayfile" >/dev/null 2>&1 &
  kestro_xvfb=$!
  for _ in $(seq 100); do [ -s "$kestro_displayfile" ] && break; sleep 0.1; done
  if [ ! -s "$kestro_displayfile" ]; then
    rm -f "$kestro_displayfile"
    echo "wine-env: Xvfb did not start" >&2
    return 1 2>/dev/null || exit 1
  fi
  export DISPLAY=":$(head -n1 "$kestro_displayfile")"
  rm -f "$kestro_displayfile"

  # A persistent wineserver keeps each test's start to a fraction of a
  # second. The first program run creates the prefix and starts Wine's
  # background services; its output goes nowhere, so those services hold no
  # pipe of the test runs open.
  mkdir -p "$WINEPREFIX"
  "$kestro_wineserver" -p
  # With no window manager on the display, Wine's X11 driver waits about two
  # seconds for every managed window it hides or destroys. The test suite's
  # windows and those of explorer.exe (whose tray window every tray-icon
  # removal waits for) are unmanaged: Wine draws their frames itself and they
  # go at once. The relay program itself stays managed, as on a desktop: the
  # end-to-end tests find and answer its message boxes from outside, which an
  # unmanaged box now and then does not let them do. Wine reads the setting
  # when a process starts, so the first set-up of a prefix restarts it.
  kestro_unmanaged='HKCU\Software\Wine\AppDefaults\%s\X11 Driver'
  kestro_wine_changed=
  for kestro_exe in kestro_tests.exe kestro_shell_tests.exe explorer.exe; do
    # shellcheck disable=SC2059
    kestro_key=$(printf "$kestro_unmanaged" "$kestro_exe")
    # Into a file, not a pipe: the first run in a new prefix starts Wine's
    # background services, which would hold a pipe open.
    "$kestro_wine_root/cmake/wine-run.sh" reg query "$kestro_key" /v Managed \
      >"$WINEPREFIX/.kestro-query" 2>/dev/null </dev/null || true
    if ! grep -q 'REG_SZ[[:space:]]*N' "$WINEPREFIX/.kestro-query"; then
      if ! "$kestro_wine_root/cmake/wine-run.sh" reg add "$kestro_key" /v Managed /t REG_SZ \
          /d N /f >/dev/null 2>&1 </dev/null; then
        echo "wine-env: could not set up the Wine prefix $WINEPREFIX" >&2
        return 1 2>/dev/null || exit 1
      fi
      kestro_wine_changed=1
    fi
  done
  rm -f "$WINEPREFIX/.kestro-query"
  if [ -n "$kestro_wine_changed" ]; then
    "$kestro_wineserver" -k
    "$kestro_wineserver" -w
    "$kestro_wineserver" -p
    # The background services start again with the first program: once more
    # with its output going nowhere.
    "$kestro_wine_root/cmake/wine-run.sh" reg query 'HKCU\Software\Wine' \
      >/dev/null 2>&1 </dev/null || true
  fi
  export KESTRO_WINE_READY=$WINEPREFIX
fi

if [ "${BASH_SOURCE[0]}" = "$0" ] && [ $# -gt 0 ]; then
  "$@"
fi
