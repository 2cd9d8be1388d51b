#!/usr/bin/env bash
# Installs what is missing, builds everything (the plug-ins, kivo, the tests that load them and the
# Debian package, whose contents the package tests check) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-debian.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build
cmake --build build --target package

# The hosted LV2 editor needs an X display: without one, the tests run on a virtual one.
runner=()
if [[ -z "${DISPLAY:-}" ]] && command -v xvfb-run >/dev/null 2>&1; then
  runner=(xvfb-run --auto-servernum --server-args="-screen 0 1280x1024x24")
fi
"${runner[@]}" ctest --test-dir build --output-on-failure -j2
