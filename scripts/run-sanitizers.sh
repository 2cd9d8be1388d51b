#!/usr/bin/env bash
# Builds the test suite with clang under a sanitizer and runs it.
#   scripts/run-sanitizers.sh thread    ThreadSanitizer: audio running while editors open and close, and
#                                       the batch renderer's threads
#   scripts/run-sanitizers.sh address   AddressSanitizer + UndefinedBehaviorSanitizer: every test
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-address}"

case "$kind" in
  thread)  flags="-fsanitize=thread -fno-omit-frame-pointer"; filter="EditorLifecycle.*:EditorFixture.*:SpectrumAnalyzer.*:BatchRenderThreads.*" ;;
  address) flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"; filter="*" ;;
  *) echo "usage: $0 thread|address" >&2; exit 2 ;;
esac

scripts/setup-debian.sh
dir="build-$kind"
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_C_FLAGS=$flags" \
    "-DCMAKE_EXE_LINKER_FLAGS=$flags" "-DCMAKE_SHARED_LINKER_FLAGS=$flags" "-DCMAKE_MODULE_LINKER_FLAGS=$flags"
cmake --build "$dir" --target kivo_tests kivo_allocation_tests kivo

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
"$dir/tests/kivo_tests" --gtest_filter="$filter"
"$dir/tests/kivo_allocation_tests" --gtest_filter="$([[ "$kind" == address ]] && echo '*' || echo 'Robustness.ChangingBlockSizes*')"
