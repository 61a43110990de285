#!/usr/bin/env bash
# Runs the libFuzzer targets of a fuzzing build and prints, per target, the
# executions, executions per second and coverage.
#   fuzz/run.sh BUILD_DIR SECONDS [--parallel] [NAME...]
# Each target starts from its seed corpus (fuzz/NAME/corpus) and the past
# crash inputs (fuzz/NAME/regressions); inputs it finds go to
# BUILD_DIR/fuzz-work/NAME/corpus, crashes and hangs to .../artifacts.
# With --parallel all targets run at once, one process each.
# Exits non-zero when a target found a crash or a hang.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1 seconds=$2
shift 2
parallel=0
if [ "${1:-}" = "--parallel" ]; then parallel=1; shift; fi
names=("$@")
[ ${#names[@]} -eq 0 ] && names=(config at at_imt modem gnss ubx stl lfs fwtag flashimg scenario mgmt ble can usb_scsi usb_cdc)

# Per target: input size limit and per-input time limit (seconds).
maxlen() { case $1 in flashimg) echo 65536 ;; lfs) echo 8192 ;; at|at_imt|modem) echo 8192 ;; *) echo 4096 ;; esac; }
timeout_for() { case $1 in at|at_imt|modem) echo 20 ;; *) echo 10 ;; esac; }
# The AT and modem targets keep one running kernel across inputs, whose events and
# threads stay allocated: a leak scan after each input would only slow it.
extra_for() { case $1 in at|at_imt|modem) echo -detect_leaks=0 ;; esac; }

run_one() {
  local n=$1 work=$build/fuzz-work/$1
  mkdir -p "$work/corpus" "$work/artifacts"
  local dict=()
  [ -f "$root/fuzz/$n/$n.dict" ] && dict=(-dict="$root/fuzz/$n/$n.dict")
  local seeds=("$root/fuzz/$n/corpus")
  [ -d "$root/fuzz/$n/regressions" ] && seeds+=("$root/fuzz/$n/regressions")
  "$build/fuzz/fuzz_$n" "$work/corpus" "${seeds[@]}" "${dict[@]}" \
    -max_total_time="$seconds" -max_len="$(maxlen "$n")" -timeout="$(timeout_for "$n")" \
    -rss_limit_mb=4096 $(extra_for "$n") -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
    >"$work/log" 2>&1
  echo $? >"$work/rc"
}

summary() {
  local n=$1 work=$build/fuzz-work/$1
  local rc execs rate cov ft corp
  rc=$(cat "$work/rc" 2>/dev/null || echo 1)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$work/log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$work/log" | tail -1 | cut -d' ' -f2)
  corp=$(grep -o 'corp: [0-9]*' "$work/log" | tail -1 | cut -d' ' -f2)
  local verdict=clean
  if [ "$rc" != 0 ]; then
    verdict="FOUND ($(grep -m1 -oE 'ERROR: [A-Za-z]+: [a-z-]+|ALARM: working on the last Unit for [0-9]+ seconds|deadly signal|out-of-memory' "$work/log" || echo "exit $rc")); see $work/log and $work/artifacts/"
  fi
  printf '%-9s %12s execs %8s exec/s  cov %6s  ft %6s  corpus %5s  %s\n' \
    "$n" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$verdict"
  [ "$rc" = 0 ]
}

if [ $parallel = 1 ]; then
  for n in "${names[@]}"; do run_one "$n" & done
  wait
else
  for n in "${names[@]}"; do run_one "$n"; done
fi
status=0
for n in "${names[@]}"; do summary "$n" || status=1; done
exit $status
