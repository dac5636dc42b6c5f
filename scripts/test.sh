#!/usr/bin/env bash
# Installs what is missing, builds the Debug build with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test against the real local peers, then builds the
# libFuzzer targets with clang and runs each for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh

# No include may run up a floor or across between siblings (docs/architecture.md).
/usr/bin/python3 scripts/check-floors.py

jobs=$(nproc)
export ORIG_HOME="$HOME"

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDAZE_SANITIZE=ON -DDAZE_BENCH=ON
cmake --build build/test -j "$jobs"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_init_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
source scripts/signals.sh
run_forwarding_signals scripts/with-services.sh ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 600

if [ "${DAZE_SKIP_FUZZ:-0}" != 1 ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDAZE_FUZZ=ON
  cmake --build build/fuzz -j "$jobs" --target daze_fuzzers
  seconds="${DAZE_FUZZ_SECONDS:-30}"
  # The targets run side by side, each for its whole time (libFuzzer's limit is wall time), so
  # the step takes about one target's time per round of DAZE_FUZZ_JOBS targets, however many
  # targets there are. One line per target as it ends; a failing target's report follows it.
  fuzz_jobs="${DAZE_FUZZ_JOBS:-$jobs}"
  fuzz_out=$(mktemp -d)
  trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$fuzz_out"; exit 130' INT
  trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$fuzz_out"; exit 143' TERM
  trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$fuzz_out"; exit 129' HUP
  fuzz_one() {
    local target=$1 name work seeds=() status=0 runs
    name=$(basename "$target")
    work="$fuzz_out/$name"
    mkdir -p "$work/corpus"
    [ -d "$root/fuzz/corpus/$name" ] && seeds+=("$root/fuzz/corpus/$name")
    "$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/" \
      "$work/corpus" "${seeds[@]}" >"$work/log" 2>&1 || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)
    if [ "$status" = 0 ]; then
      echo "fuzz: $name: ok, ${runs:-?} runs in ${seconds}s"
    else
      echo "fuzz: $name: FAILED (exit $status)"
      tail -n 40 "$work/log"
      return 1
    fi
  }
  started=$(date +%s)
  fuzz_failed=0
  running=0
  for target in build/fuzz/fuzz/*_fuzz; do
    [ -x "$target" ] || continue
    if [ "$running" -ge "$fuzz_jobs" ]; then
      wait -n || fuzz_failed=$((fuzz_failed + 1))
      running=$((running - 1))
    fi
    fuzz_one "$target" &
    running=$((running + 1))
  done
  while [ "$running" -gt 0 ]; do
    wait -n || fuzz_failed=$((fuzz_failed + 1))
    running=$((running - 1))
  done
  trap - INT TERM HUP
  rm -rf "$fuzz_out"
  echo "fuzz: $(ls build/fuzz/fuzz/*_fuzz | wc -l) targets, $fuzz_jobs at a time, in $(($(date +%s) - started))s"
  if [ "$fuzz_failed" -gt 0 ]; then
    echo "fuzz: $fuzz_failed target(s) failed" >&2
    exit 1
  fi
fi
echo "all tests passed"
