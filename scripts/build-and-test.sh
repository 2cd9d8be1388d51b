#!/usr/bin/env bash
# Installs what is missing, builds everything (the plug-ins, kivo and the tests that load them) and
# runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-debian.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build
ctest --test-dir build --output-on-failure -j2
