#!/usr/bin/env bash
# Installs what is missing, builds the tests (and the kivo tool they drive) and runs them all.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-debian.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build --target kivo_tests kivo_allocation_tests kivo
ctest --test-dir build --output-on-failure -j2
