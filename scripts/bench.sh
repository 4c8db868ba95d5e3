#!/usr/bin/env bash
# Builds the relay, the load tool and the benchmarks as the posix preset builds
# them (g++, RelWithDebInfo) in build/perf-bench, then measures what the README's
# "Performance and robustness" table shows:
#   - the hot-path benchmarks (intake with real and in-memory tables, entries,
#     broadcast builds with their allocations)
#   - the idle relay's wake-ups and CPU
#   - kestro-load against the relay and its baseline server at 5, 200 and
#     1,000 mixed clients, mutual connection on, real name tables
# and ends with the figures as a Markdown table. Takes about five minutes;
# nothing else should run on the machine meanwhile.
#   KESTRO_BENCH_TICKS   ticks measured per load run (default 30)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build/perf-bench
ticks=${KESTRO_BENCH_TICKS:-30}
runs=$root/build/perf-bench/runs
log=$build/bench.log

scripts/install-deps.sh test
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ \
  -DKESTRO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j3 --target kestro kestro-load kestro_bench
mkdir -p "$runs"
: >"$log"

run() {
  echo "\$ $*" | sed "s#$root/##g" | tee -a "$log"
  "$@" 2>&1 | tee -a "$log" || true
}

run "$build/bench/kestro_bench" --benchmark_min_time=0.2 --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true
run "$build/kestro-load" idle --program "$build/kestro" --seconds 20 --dir "$runs"
for clients in 5 200 1000; do
  run "$build/kestro-load" measure --program "$build/kestro" --clients "$clients" --ticks "$ticks" \
    --dir "$runs"
done

field() {  # field NAME LINE
  sed -n "s/.*[ ]$1=\([^ ]*\).*/\1/p" <<<"$2"
}
summary() {  # summary PATTERN
  grep -E "$1" "$log" | head -n1
}

echo
echo "| Figure | Measured | Target |"
echo "|---|---|---|"
for family in RO-GPS RagPos AcoNavi; do
  line=$(summary "^SUMMARY intake $family:")
  echo "| intake of one $family report: real tables / in memory | $(sed 's/.*: //' <<<"$line") | ratio <= 3 |"
done
line=$(summary "^SUMMARY file check:")
echo "| one stat() of a table file (every lookup makes one) | $(sed 's/.*check: \([0-9]*\) ns.*/\1 ns/' <<<"$line") | |"
for count in 5 100 1000; do
  line=$(summary "^SUMMARY broadcast build of $count slots:")
  echo "| broadcast build, $count mixed slots | $(sed 's/.*slots: //' <<<"$line") | no allocation per entry |"
done
idle=$(summary "^RESULT idle_")
echo "| idle relay | $(field idle_wakeups_per_s "$idle") wake-ups/s, $(field idle_cpu_percent "$idle") % of a core | 1 wake-up/s |"
for clients in 5 200 1000; do
  line=$(summary "^RESULT clients=$clients ")
  cpu=$(field relay_cpu_per_s "$line")
  echo "| $clients clients: relay / baseline CPU per delivered entry | $(field relay_us_per_entry "$line") / $(field baseline_us_per_entry "$line") us = $(field ratio "$line") | <= 1.3 (200 and 1,000) |"
  echo "| $clients clients: relay CPU, peak RSS | $(awk -v c="$cpu" 'BEGIN { printf "%.3f", c * 100 }') % of a core, $(field relay_peak_rss_kib "$line") KiB | 5: < 0.2 %; 1,000: < 12 MiB |"
  echo "| $clients clients: missed / short / malformed, tick jitter | $(field missed "$line") / $(field short "$line") / $(field malformed "$line"), max $(field jitter_max_ms "$line") ms | 0 / 0 / 0 |"
done
echo
echo "Full output: ${log#$root/}"
