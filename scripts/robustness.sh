#!/usr/bin/env bash
# Robustness checks. scripts/test.sh runs them beside the Windows suite; they
# can also be run on their own after scripts/test.sh has built both programs.
#
#   1. a smoke run of the benchmarks (a few milliseconds each, figures ignored)
#   2. the whole native test suite built with AddressSanitizer and
#      UndefinedBehaviorSanitizer (preset asan, build/asan)
#   3. every libFuzzer target for KESTRO_FUZZ_SECONDS from its seed corpus
#      in fuzz/corpus/<target> (preset fuzz, build/fuzz)
#   4. the soak test on the Linux daemon (kestro-load soak)
#   5. a short soak test on the Windows program under Wine
# Steps 3 to 5 run side by side, and steps 1 and 2 while they run.
#
#   scripts/robustness.sh [all]       builds presets asan and fuzz, then every step
#   scripts/robustness.sh build       only builds presets asan and fuzz
#   scripts/robustness.sh sanitizers  steps 1 and 2, on builds already made
#   scripts/robustness.sh background  steps 3 and 4, on builds already made
#   scripts/robustness.sh native      steps 1 to 4, on builds already made
#   scripts/robustness.sh wine        step 5, on builds already made
# scripts/test.sh builds everything at once, then runs "background" beside
# both suites, "sanitizers" between them and "wine" after the Windows suite:
# no two test suites run at once, and the Windows program's soak never shares
# the Wine display and server with that suite's windows.
#
# What it relies on from its caller (scripts/test.sh exports all of them):
#   DISPLAY, WINEPREFIX  set up by scripts/wine-env.sh (an Xvfb, a
#                 persistent wineserver in build/windows/wineprefix); when the
#                 caller has not, this script sources it itself
#   KESTRO_POSIX_BUILD      the Linux build holding kestro, kestro-load and
#                           bench/kestro_bench (default build/posix)
#   KESTRO_WINDOWS_PROGRAM  the Windows program (default build/windows/kestro.exe)
# Optional: KESTRO_FUZZ_SECONDS (60), KESTRO_SOAK_SECONDS (150),
# KESTRO_WINE_SOAK_SECONDS (45), KESTRO_SOAK_SEED (the date, printed).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

posix_build=${KESTRO_POSIX_BUILD:-$root/build/posix}
windows_program=${KESTRO_WINDOWS_PROGRAM:-$root/build/windows/kestro.exe}
fuzz_seconds=${KESTRO_FUZZ_SECONDS:-60}
soak_seconds=${KESTRO_SOAK_SECONDS:-150}
wine_soak_seconds=${KESTRO_WINE_SOAK_SECONDS:-45}
soak_seed=${KESTRO_SOAK_SEED:-$(date +%Y%m%d)}
phase=${1:-all}
case "$phase" in
  all | build | sanitizers | background | native | wine) ;;
  *) echo "usage: $0 [all|build|sanitizers|background|native|wine]" >&2; exit 2 ;;
esac
want() {
  [ "$phase" = all ] || [ "$phase" = "$1" ] ||
    { [ "$phase" = native ] && { [ "$1" = sanitizers ] || [ "$1" = background ]; }; }
}

scripts/install-deps.sh test

if want build; then
  echo "==== Builds for the robustness checks: presets asan and fuzz"
  cmake --preset asan >/dev/null
  cmake --build --preset asan
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz
fi
[ "$phase" = build ] && exit 0

for program in "$posix_build/kestro" "$posix_build/kestro-load"; do
  if [ ! -x "$program" ]; then
    echo "robustness: $program is missing (build the posix preset first)" >&2
    exit 1
  fi
done

if want wine; then
  if [ ! -f "$windows_program" ]; then
    echo "robustness: $windows_program is missing (build the windows preset first)" >&2
    exit 1
  fi
  source scripts/wine-env.sh
fi
# The checks below share nothing (each relay has a directory and a port of
# its own, each fuzz target its own folders) and run at once; each writes to
# a log of its own, shown when it is over. Whatever still runs when this
# script ends early is stopped with it.
jobs_started=()
stop_jobs() {
  for pid in "${jobs_started[@]}"; do kill "$pid" 2>/dev/null || true; done
  if declare -F kestro_wine_stop >/dev/null; then kestro_wine_stop; fi
}
trap stop_jobs EXIT
trap 'exit 1' TERM INT

mkdir -p build/fuzz/artifacts build/soak
fuzz_pids=()
fuzz_targets=()
want background && fuzz_targets=(intake profile map_invert portmap)
if [ ${#fuzz_targets[@]} -gt 0 ]; then
  echo "==== Fuzz targets (${fuzz_seconds} s each) and the Linux soak, side by side"
fi
for target in "${fuzz_targets[@]}"; do
  work=build/fuzz/work/$target
  mkdir -p "$work"
  options=(-max_total_time="$fuzz_seconds" -timeout=10 -print_final_stats=1
           -artifact_prefix="build/fuzz/artifacts/$target-")
  # The settings services keep parsed copies of files between calls on
  # purpose, which libFuzzer's per-input leak check would take for a leak;
  # LeakSanitizer still checks the whole run at exit.
  [ "$target" = profile ] && options+=(-detect_leaks=0)
  "build/fuzz/fuzz/${target}_fuzz" "${options[@]}" "$work" "fuzz/corpus/$target" \
    >"build/fuzz/$target.log" 2>&1 &
  fuzz_pids+=($!)
  jobs_started+=($!)
done
if want background; then
  "$posix_build/kestro-load" soak --program "$posix_build/kestro" --seconds "$soak_seconds" \
    --seed "$soak_seed" --dir "$root/build/soak" >build/soak/linux.log 2>&1 &
  linux_soak=$!
  jobs_started+=($!)
fi
if want wine; then
  "$posix_build/kestro-load" soak --program "$windows_program" --wine "$root/cmake/wine-run.sh" \
    --seconds "$wine_soak_seconds" --seed "$soak_seed" --dir "$root/build/soak" \
    >build/soak/wine.log 2>&1 &
  wine_soak=$!
  jobs_started+=($!)
fi

# While the fuzz targets and the soaks run, which take the longest.
if want sanitizers; then
  echo "==== Benchmark smoke run"
  if [ -x "$posix_build/bench/kestro_bench" ]; then
    if ! "$posix_build/bench/kestro_bench" --benchmark_min_time=0.005 >build/bench-smoke.log 2>&1; then
      tail -n 30 build/bench-smoke.log
      exit 1
    fi
    grep "^SUMMARY" build/bench-smoke.log | sed "s/^/smoke, figures not meaningful: /"
  else
    echo "no kestro_bench (Google Benchmark missing?)" >&2
    exit 1
  fi

  echo "==== AddressSanitizer and UndefinedBehaviorSanitizer: native tests"
  ctest --preset asan
fi


failed=0
index=0
for target in "${fuzz_targets[@]}"; do
  log=build/fuzz/$target.log
  if wait "${fuzz_pids[$index]}"; then
    grep -E "^#[0-9]+[[:space:]]+DONE" "$log" | sed "s/^/$target: /"
  else
    tail -n 60 "$log"
    echo "fuzz target $target failed; the input is in build/fuzz/artifacts/" >&2
    failed=1
  fi
  index=$((index + 1))
done
if want wine; then
  echo "==== Soak test: Windows program under Wine, ${wine_soak_seconds} s"
  wait "$wine_soak" || failed=1
  cat build/soak/wine.log
fi
if want background; then
  echo "==== Soak test: Linux daemon, ${soak_seconds} s"
  wait "$linux_soak" || failed=1
  cat build/soak/linux.log
fi
if [ "$failed" -ne 0 ]; then
  echo "robustness: a check failed (see above)" >&2
  exit 1
fi

echo "==== Robustness checks passed ($phase)"
