#!/usr/bin/env bash
# Builds a fuzzer with clang (libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer) in
# build-fuzz/ and runs it for the given number of seconds (default 120) on a copy of its corpus.
#   scripts/run-fuzzer.sh [SECONDS [state|midi]]
#     state  setStateInformation, seeds in fuzz/corpus (the default)
#     midi   kivo's MIDI file reader, seeds in fuzz/midi-corpus
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-120}"
target="${2:-state}"

case "$target" in
  state|midi) ;;
  *) echo "usage: $0 [SECONDS [state|midi]]" >&2; exit 2 ;;
esac

scripts/setup-debian.sh
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKIVO_BUILD_TESTS=OFF -DKIVO_BUILD_FUZZER=ON -DKIVO_FUZZ_SECONDS="$seconds" \
    "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined" \
    "-DCMAKE_C_FLAGS=-fsanitize=address,undefined,fuzzer-no-link"
cmake --build build-fuzz --target "fuzz-$target"
