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

# Xvfb and a persistent wineserver for this and the robustness checks; both
# stop when this script ends.
source scripts/wine-env.sh
ctest --preset windows

echo "==== Robustness: sanitizers, fuzzing, soak"
KESTRO_POSIX_BUILD="$root/build/posix" KESTRO_WINDOWS_PROGRAM="$root/build/windows/kestro.exe" \
  scripts/robustness.sh
