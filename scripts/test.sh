#!/usr/bin/env bash
# Installs what is missing, builds both programs and runs every test: the
# native suite, then the Windows suite under Wine with a display of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/install-deps.sh test

echo "==== Linux build and tests"
cmake --preset posix
cmake --build --preset posix
ctest --preset posix

echo "==== Windows build and tests (Wine)"
cmake --preset windows
cmake --build --preset windows

export WINEPREFIX="$root/build/windows/wineprefix"
export WINEDEBUG=-all
wineserver=/usr/lib/wine/wineserver
[ -x "$wineserver" ] || wineserver=wineserver

displayfile=$(mktemp)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$displayfile" >/dev/null 2>&1 &
xvfb=$!
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  rm -f "$displayfile"
}
trap cleanup EXIT
for _ in $(seq 100); do [ -s "$displayfile" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$displayfile")"

# A persistent wineserver keeps each test's start to a fraction of a second.
# The first program run creates the prefix and starts Wine's background
# services; its output goes nowhere, so those services hold no pipe of the
# test runs open.
mkdir -p "$WINEPREFIX"
"$wineserver" -p
cmake/wine-run.sh build/windows/tests/kestro_tests.exe --gtest_list_tests >/dev/null 2>&1 </dev/null
ctest --preset windows

echo "==== Robustness: sanitizers, fuzzing, soak"
KESTRO_POSIX_BUILD="$root/build/posix" KESTRO_WINDOWS_PROGRAM="$root/build/windows/kestro.exe" \
  scripts/robustness.sh
