#!/usr/bin/env bash
# Installs what is missing, builds the Debug build with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test against the real local peers, then builds the
# libFuzzer targets with clang and runs each for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh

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
  for target in build/fuzz/fuzz/*_fuzz; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    corpus="$root/fuzz/corpus/$name"
    work=$(mktemp -d)
    echo "fuzz: $name for ${seconds}s"
    seeds=()
    [ -d "$corpus" ] && seeds+=("$corpus")
    "$target" -max_total_time="$seconds" -print_final_stats=0 -artifact_prefix="$work/" "$work" "${seeds[@]}" 2>&1 | tail -n 3
    rm -rf "$work"
  done
fi
echo "all tests passed"
