#!/usr/bin/env bash
# Robustness checks. scripts/test.sh runs this at its end; it can also be run
# on its own after scripts/test.sh has built both programs.
#
#   1. a smoke run of the benchmarks (a few milliseconds each, figures ignored)
#   2. the whole native test suite built with AddressSanitizer and
#      UndefinedBehaviorSanitizer (preset asan, build/asan)
#   3. every libFuzzer target for KESTRO_FUZZ_SECONDS from its seed corpus
#      in fuzz/corpus/<target> (preset fuzz, build/fuzz)
#   4. the soak test on the Linux daemon (kestro-load soak)
#   5. a short soak test on the Windows program under Wine
#
# What it relies on from its caller (scripts/test.sh exports all of them):
#   DISPLAY       an X display for the Windows program (an Xvfb); when it is
#                 unset this script starts an Xvfb of its own
#   WINEPREFIX    the Wine prefix, with a persistent wineserver already
#                 running in it (default build/windows/wineprefix; a missing
#                 prefix is created on the first start, which takes longer)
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
export WINEPREFIX=${WINEPREFIX:-$root/build/windows/wineprefix}
export WINEDEBUG=-all

scripts/install-deps.sh test

xvfb=
cleanup() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
}
trap cleanup EXIT

for program in "$posix_build/kestro" "$posix_build/kestro-load"; do
  if [ ! -x "$program" ]; then
    echo "robustness: $program is missing (build the posix preset first)" >&2
    exit 1
  fi
done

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
cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan

echo "==== Fuzz targets, ${fuzz_seconds} s each"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
mkdir -p build/fuzz/artifacts
for target in intake profile map_invert; do
  work=build/fuzz/work/$target
  mkdir -p "$work"
  options=(-max_total_time="$fuzz_seconds" -timeout=10 -print_final_stats=1
           -artifact_prefix="build/fuzz/artifacts/$target-")
  # The settings services keep parsed copies of files between calls on
  # purpose, which libFuzzer's per-input leak check would take for a leak;
  # LeakSanitizer still checks the whole run at exit.
  [ "$target" = profile ] && options+=(-detect_leaks=0)
  log=build/fuzz/$target.log
  if ! "build/fuzz/fuzz/${target}_fuzz" "${options[@]}" "$work" "fuzz/corpus/$target" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz target $target failed; the input is in build/fuzz/artifacts/" >&2
    exit 1
  fi
  grep -E "^#[0-9]+[[:space:]]+DONE" "$log" | sed "s/^/$target: /"
done

echo "==== Soak test: Linux daemon, ${soak_seconds} s"
mkdir -p build/soak
"$posix_build/kestro-load" soak --program "$posix_build/kestro" --seconds "$soak_seconds" \
  --seed "$soak_seed" --dir "$root/build/soak"

echo "==== Soak test: Windows program under Wine, ${wine_soak_seconds} s"
if [ ! -f "$windows_program" ]; then
  echo "robustness: $windows_program is missing (build the windows preset first)" >&2
  exit 1
fi
if [ -z "${DISPLAY:-}" ]; then
  displayfile=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$displayfile" >/dev/null 2>&1 &
  xvfb=$!
  for _ in $(seq 100); do [ -s "$displayfile" ] && break; sleep 0.1; done
  export DISPLAY=":$(head -n1 "$displayfile")"
  rm -f "$displayfile"
fi
"$posix_build/kestro-load" soak --program "$windows_program" --wine "$root/cmake/wine-run.sh" \
  --seconds "$wine_soak_seconds" --seed "$soak_seed" --dir "$root/build/soak"

echo "==== Robustness checks passed"
