#!/usr/bin/env bash
# Builds the setStateInformation fuzzer with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs it for the given number of seconds
# (default 120) on a copy of fuzz/corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-120}"

scripts/setup-debian.sh
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKIVO_BUILD_TESTS=OFF -DKIVO_BUILD_FUZZER=ON -DKIVO_FUZZ_SECONDS="$seconds" \
    "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined" \
    "-DCMAKE_C_FLAGS=-fsanitize=address,undefined,fuzzer-no-link"
cmake --build build-fuzz --target fuzz-state
