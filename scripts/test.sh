#!/usr/bin/env bash
# Installs what is missing, builds both programs and runs every test: the
# native suite, then the Windows suite under Wine with a display of its own,
# with the robustness checks beside it, and last the network lab on its own.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/install-deps.sh test

# The four builds share nothing but the machine: they run at once, each into
# a log of its own that is shown when it fails.
echo "==== Builds: Linux, Windows, sanitizers and fuzz targets, side by side"
mkdir -p build/logs
for preset in posix windows asan fuzz; do
  cmake --preset "$preset" >"build/logs/configure-$preset.log" 2>&1 ||
    { cat "build/logs/configure-$preset.log"; exit 1; }
done
build_pids=()
for preset in posix windows asan fuzz; do
  cmake --build --preset "$preset" >"build/logs/build-$preset.log" 2>&1 &
  build_pids+=($!)
done
index=0
build_failed=0
for preset in posix windows asan fuzz; do
  if wait "${build_pids[$index]}"; then
    echo "built: $preset"
  else
    tail -n 60 "build/logs/build-$preset.log"
    echo "build of preset $preset failed (build/logs/build-$preset.log)" >&2
    build_failed=1
  fi
  index=$((index + 1))
done
[ "$build_failed" -eq 0 ] || exit 1

export KESTRO_POSIX_BUILD="$root/build/posix" KESTRO_WINDOWS_PROGRAM="$root/build/windows/kestro.exe"

# Fuzzing and the Linux soak need neither Wine nor the display, and the soak
# is the longest step of all: they start first and run beside everything
# else. The test suites run one after another (they share the machine's
# ports and the Wine server): the Linux suite, the sanitizer build's suite,
# the Windows suite, then the Windows program's soak.
scripts/robustness.sh background >build/logs/robustness-background.log 2>&1 &
background_checks=$!
trap 'kill "$background_checks" 2>/dev/null || true' EXIT

# Each step runs to its end whatever the others did; what failed is named at
# the end.
failed_steps=()
step() {
  local name=$1
  shift
  echo "==== $name"
  "$@" || failed_steps+=("$name")
}

# The Linux suite and the sanitizer build's run side by side: both are
# native, their relays take free ports through locks, and the default port
# is shared through its lock as well. Each writes to a log of its own, shown
# in order once both are done.
run_logged() {
  local log=$1
  shift
  "$@" >"$log" 2>&1
}
run_logged build/logs/linux-tests.log ctest --preset posix &
linux_tests=$!
run_logged build/logs/sanitizers.log scripts/robustness.sh sanitizers &
sanitizers=$!
show_logged() {
  local log=$1 pid=$2
  wait "$pid"
  local status=$?
  cat "$log"
  return $status
}
step "Linux tests" show_logged build/logs/linux-tests.log "$linux_tests"
step "Robustness: benchmark smoke run and the sanitizer build's tests" \
  show_logged build/logs/sanitizers.log "$sanitizers"

# Xvfb and a persistent wineserver for the Windows suite and the Wine soak;
# both stop when this script ends.
source scripts/wine-env.sh
trap 'kill "$background_checks" 2>/dev/null || true; kestro_wine_stop' EXIT

step "Windows tests (Wine)" ctest --preset windows
step "Robustness: the Windows program's soak" scripts/robustness.sh wine
step "Robustness: fuzzing and the Linux soak" wait "$background_checks"
trap kestro_wine_stop EXIT
cat build/logs/robustness-background.log

# The network lab's timing targets need the machine to themselves: it runs
# after everything else has ended, with its own namespaces, display and
# wineserver (the suite's are stopped first).
kestro_wine_stop
trap - EXIT
step "Network lab: shaped links, vanishing and returning tools (both programs)" \
  tests/netlab/netlab.sh
if [ ${#failed_steps[@]} -gt 0 ]; then
  printf 'test.sh: failed: %s\n' "${failed_steps[@]}" >&2
  exit 1
fi
echo "==== All tests passed"
