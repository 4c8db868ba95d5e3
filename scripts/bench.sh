#!/usr/bin/env bash
# Builds the relay, the load tool and the benchmarks as the posix preset builds
# them (preset bench: g++, RelWithDebInfo, in build/perf-bench), then measures,
# in one run, every figure of docs/performance.md's table:
#   - the hot-path benchmarks (intake with real and in-memory tables, entries,
#     broadcast builds with their allocations)
#   - the idle relay's wake-ups and CPU
#   - kestro-load against the relay and its baseline server at 5, 200 and
#     1,000 mixed clients, mutual connection on, real name tables; at 200 and
#     1,000 the two take turns over KESTRO_BENCH_ROUNDS rounds, so that a load
#     that drifts on a shared machine weighs on both alike
#   - kestro-load against the relay alone at 2,000 clients (every message
#     whole, peak RSS)
#   - past what one relay serves: 3,500 and 5,000 clients with every socket the
#     relay accepts given Debian's send-buffer cap (SO_SNDBUF 212,992, the
#     default net.core.wmem_max, so 2 x 212,992 bytes of buffer), set by an
#     LD_PRELOAD library of the bench's own (kestro-load --send-buffer); each
#     measured over a window of seconds, as the relay may run fewer ticks
#   - slow readers under the same cap: 2,000 RO-GPS clients with 1,000-byte
#     reports (messages of about 2 MB), 1,500 of them reading one message every
#     6 to 8 s from staggered starts through a 64 KiB receive buffer: clients
#     closed, the relay's peak RSS, the kernel's TCP memory (/proc/net/sockstat)
#     and how old the data the slow readers take is
#   - the Windows program under Wine at 1,000 clients (the windows preset is
#     built for it, and run with scripts/wine-env.sh's display and prefix), and
#     at 3,000, where Wine's socket layer makes it late, over a window of
#     seconds: clients closed and whole messages, whatever its delivery
# and ends with the figures and their targets as a Markdown table. Takes about
# fifteen minutes; the machine's load (uptime) before and after is printed, as
# the CPU figures depend on it.
#   KESTRO_BENCH_TICKS   ticks measured per load run (default 15)
#   KESTRO_BENCH_ROUNDS  relay/baseline turns at 200 and 1,000 clients (default 2)
#   KESTRO_BENCH_WINDOW  seconds measured at 3,500 and 5,000 clients (default 20)
#   KESTRO_BENCH_SLOW_WINDOW  seconds measured with the slow readers (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build/perf-bench
ticks=${KESTRO_BENCH_TICKS:-15}
rounds=${KESTRO_BENCH_ROUNDS:-2}
window=${KESTRO_BENCH_WINDOW:-20}
slow_window=${KESTRO_BENCH_SLOW_WINDOW:-60}
debian_cap=212992
runs=$root/build/perf-bench/runs
log=$build/bench.log

scripts/install-deps.sh test
cmake --preset bench >/dev/null
cmake --build --preset bench
cmake --preset windows >/dev/null
cmake --build --preset windows --target kestro
mkdir -p "$runs"
: >"$log"

run() {
  echo "\$ $*" | sed "s#$root/##g" | tee -a "$log"
  "$@" 2>&1 | tee -a "$log" || true
}

load_before=$(uptime)
echo "load before: $load_before" | tee -a "$log"
run "$build/bench/kestro_bench" --benchmark_min_time=0.2 --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true
run "$build/kestro-load" idle --program "$build/kestro" --seconds 20 --dir "$runs"
run "$build/kestro-load" measure --program "$build/kestro" --clients 5 --ticks "$ticks" \
  --dir "$runs"
for clients in 200 1000; do
  run "$build/kestro-load" measure --program "$build/kestro" --clients "$clients" --ticks "$ticks" \
    --rounds "$rounds" --dir "$runs"
done
run "$build/kestro-load" measure --program "$build/kestro" --clients 2000 --ticks "$ticks" \
  --no-baseline --dir "$runs"
for clients in 3500 5000; do
  run "$build/kestro-load" measure --program "$build/kestro" --clients "$clients" \
    --send-buffer "$debian_cap" --window-seconds "$window" --no-baseline --dir "$runs"
done
run "$build/kestro-load" measure --program "$build/kestro" --clients 2000 --mix 1:0:0 \
  --report-bytes 1000 --send-buffer "$debian_cap" --slow-readers 1500 --slow-receive-buffer 65536 \
  --window-seconds "$slow_window" --no-baseline --dir "$runs"
source scripts/wine-env.sh
run "$build/kestro-load" measure --program "$root/build/windows/kestro.exe" \
  --wine "$root/cmake/wine-run.sh" --clients 1000 --ticks "$ticks" --no-baseline --dir "$runs"
run "$build/kestro-load" measure --program "$root/build/windows/kestro.exe" \
  --wine "$root/cmake/wine-run.sh" --clients 3000 --window-seconds "$window" --warmup-seconds 240 \
  --no-baseline --dir "$runs"
load_after=$(uptime)
echo "load after: $load_after" | tee -a "$log"

field() {  # field NAME LINE
  sed -n "s/.*[ ]$1=\([^ ]*\).*/\1/p" <<<"$2"
}
summary() {  # summary PATTERN
  grep -E "$1" "$log" | head -n1 || true
}
verdict() {  # verdict AWK-CONDITION: "met" or "missed"
  if awk "BEGIN { exit !($1) }"; then echo met; else echo missed; fi
}

echo
echo "Load: before ${load_before#*load average: }; after ${load_after#*load average: } (1, 5, 15 min)"
echo
echo "| Figure | Measured | Target | |"
echo "|---|---|---|---|"
for family in RO-GPS RagPos AcoNavi; do
  line=$(summary "^SUMMARY intake $family:")
  ratio=$(sed -n 's/.*ratio \([0-9.]*\).*/\1/p' <<<"$line")
  measured=$(sed -n 's/.*: \([0-9]*\) ns with real tables, \([0-9]*\) ns from memory.*/\1 ns \/ \2 ns/p' <<<"$line")
  echo "| intake of one $family report, real tables / from memory | $measured = $ratio | <= 1.5 | $(verdict "${ratio:-99} <= 1.5") |"
done
line=$(summary "^SUMMARY file check:")
echo "| one \`stat()\` of a table file (no lookup makes one now) | $(sed 's/.*check: \([0-9]*\) ns.*/\1 ns/' <<<"$line") | | |"
for family in RO-GPS RagPos AcoNavi; do
  line=$(summary "^SUMMARY entry for $family:")
  echo "| entry written for $family receivers | $(sed 's/.*: //' <<<"$line") | | |"
done
for count in 5 100 1000; do
  line=$(summary "^SUMMARY broadcast build of $count slots:")
  allocs=$(sed -n 's/.*(\([0-9.]*\) per entry).*/\1/p' <<<"$line")
  echo "| broadcast build, $count mixed slots | $(sed 's/.*slots: //' <<<"$line") | no allocation per entry | $(verdict "${allocs:-99} < 1") |"
done
idle=$(summary "^RESULT idle_")
wakeups=$(field idle_wakeups_per_s "$idle")
echo "| idle relay | ${wakeups:-?} wake-ups/s, $(field idle_cpu_percent "$idle") % of a core | 1 wake-up/s | $(verdict "${wakeups:-99} <= 1.05") |"
line=$(summary "^RESULT clients=5 ")
cpu=$(field relay_cpu_per_s "$line")
echo "| 5 clients: relay CPU | $(awk -v c="${cpu:-0}" 'BEGIN { printf "%.3f", c * 100 }') % of a core | < 0.2 % | $(verdict "${cpu:-1} < 0.002") |"
for clients in 200 1000; do
  line=$(summary "^RESULT clients=$clients ")
  ratio=$(field ratio "$line")
  echo "| $clients clients: relay / baseline CPU per delivered entry ($(field rounds "$line") rounds) | $(field relay_us_per_entry "$line") / $(field baseline_us_per_entry "$line") us = $ratio | <= 1.15 | $(verdict "${ratio:-99} <= 1.15") |"
  echo "| $clients clients: relay CPU, peak RSS | $(awk -v c="$(field relay_cpu_per_s "$line")" 'BEGIN { printf "%.2f", c * 100 }') % of a core, $(field relay_peak_rss_kib "$line") KiB | | |"
done
for clients in 5 200 1000 2000; do
  line=$(summary "^RESULT clients=$clients ")
  missed=$(field missed "$line"); short=$(field short "$line"); malformed=$(field malformed "$line")
  bad=$(( ${missed:-1} + ${short:-1} + ${malformed:-1} ))
  echo "| $clients clients: missed / short / malformed, tick jitter | ${missed:-?} / ${short:-?} / ${malformed:-?}, max $(field jitter_max_ms "$line") ms | 0 / 0 / 0 | $(verdict "$bad == 0") |"
done
line=$(summary "^SUMMARY accept:")
ratio=$(sed -n 's/.*ratio \([0-9.]*\).*/\1/p' <<<"$line")
echo "| accept into 10,000 slots: empty / 9,999 taken | $(sed -n 's/.*accept: \([0-9.]*\) us into an empty table, \([0-9.]*\) us.*/\1 us \/ \2 us/p' <<<"$line") = ${ratio:-?} | the same cost (<= 1.2) | $(verdict "${ratio:-99} <= 1.2") |"
line=$(summary "^RESULT clients=2000 ")
rss=$(field relay_peak_rss_kib "$line")
echo "| 2,000 clients: relay peak RSS, CPU | ${rss:-?} KiB, $(awk -v c="$(field relay_cpu_per_s "$line")" 'BEGIN { printf "%.1f", c * 100 }') % of a core | < 16 MiB | $(verdict "${rss:-99999} < 16384") |"
for clients in 3500 5000; do
  line=$(summary "^RESULT clients=$clients .*send_buffer=$debian_cap")
  closed=$(field closed "$line"); short=$(field short "$line"); malformed=$(field malformed "$line")
  delivery=$(field delivery "$line"); gap=$(field gap_ratio "$line")
  echo "| $clients clients, Debian cap: clients closed | ${closed:-?} | 0 | $(verdict "${closed:-1} == 0") |"
  echo "| $clients clients, Debian cap: malformed / short messages | ${malformed:-?} / ${short:-?} | 0 / 0 | $(verdict "${malformed:-1} + ${short:-1} == 0") |"
  echo "| $clients clients, Debian cap: messages per client a second / ticks run a second | $(field msgs_per_client_s "$line") / $(field ticks_per_s "$line") = ${delivery:-?} | >= 0.95 | $(verdict "${delivery:-0} >= 0.95") |"
  echo "| $clients clients, Debian cap: largest gap / mean gap | ${gap:-?} | <= 2 | $(verdict "${gap:-99} <= 2") |"
  echo "| $clients clients, Debian cap: relay CPU, peak RSS | $(awk -v c="$(field relay_cpu_per_s "$line")" 'BEGIN { printf "%.1f", c * 100 }') % of a core, $(field relay_peak_rss_kib "$line") KiB | | |"
done
line=$(summary "^RESULT clients=2000 .*slow_readers=1500")
closed=$(field closed "$line"); rss=$(field relay_peak_rss_kib "$line")
echo "| 2,000 clients, 1,000-byte reports, 1,500 slow readers, Debian cap: clients closed | ${closed:-?} | 0 | $(verdict "${closed:-1} == 0") |"
echo "| 2,000 clients, 1,000-byte reports, 1,500 slow readers, Debian cap: relay peak RSS | ${rss:-?} KiB | < 64 MiB | $(verdict "${rss:-99999} < 65536") |"
echo "| 2,000 clients, 1,000-byte reports, 1,500 slow readers, Debian cap: kernel TCP memory peak, oldest data a slow reader took | $(field tcp_mem_peak_kib "$line") KiB, $(field slow_age_max_s "$line") s | | |"
line=$(grep -A20 -- "--program build/windows/kestro.exe" "$log" | grep -m1 "^RESULT clients=1000 " || true)
missed=$(field missed "$line"); short=$(field short "$line"); malformed=$(field malformed "$line"); closed=$(field closed "$line")
bad=$(( ${missed:-1} + ${short:-1} + ${malformed:-1} + ${closed:-1} ))
echo "| Windows program under Wine, 1,000 clients: missed / short / malformed / closed | ${missed:-?} / ${short:-?} / ${malformed:-?} / ${closed:-?}, gap ratio $(field gap_ratio "$line"), relay CPU $(awk -v c="$(field relay_cpu_per_s "$line")" 'BEGIN { printf "%.1f", c * 100 }') % | 0 / 0 / 0 / 0 | $(verdict "$bad == 0") |"
line=$(grep -A20 -- "--program build/windows/kestro.exe" "$log" | grep -m1 "^RESULT clients=3000 " || true)
closed=$(field closed "$line"); short=$(field short "$line"); malformed=$(field malformed "$line")
bad=$(( ${short:-1} + ${malformed:-1} + ${closed:-1} ))
echo "| Windows program under Wine, 3,000 clients: closed / short / malformed, delivery | ${closed:-?} / ${short:-?} / ${malformed:-?}, $(field msgs_per_client_s "$line") / $(field ticks_per_s "$line") = $(field delivery "$line"), gap ratio $(field gap_ratio "$line"), relay CPU $(awk -v c="$(field relay_cpu_per_s "$line")" 'BEGIN { printf "%.1f", c * 100 }') % | 0 / 0 / 0, any delivery | $(verdict "$bad == 0") |"
echo
echo "Full output: ${log#$root/}"
