#!/usr/bin/env bash
# Instructions per parsed sentence (x86-64, the build's optimisation): each
# kind's corpus parsed N times under callgrind with counting on only for the
# parse loop.   bench/gnss/instructions.sh [BUILD_DIR] [N]
set -euo pipefail
build=${1:-build} n=${2:-10000}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for kind in rmc gga pjltpos; do
  valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$out/$kind" \
    "$build/bench/gnss_bench" --count "$kind" "$n" >/dev/null 2>&1
  ir=$(awk '/^totals:/ {print $2}' "$out/$kind")
  awk -v k="$kind" -v ir="$ir" -v n="$n" 'BEGIN { printf "%-8s %8.1f instructions per sentence\n", k, ir / n }'
done
