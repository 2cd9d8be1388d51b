#!/usr/bin/env bash
# Installs what is missing, builds everything (plug-ins, kivo, tests) and the Debian package, and
# renders the demo.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-debian.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build
cmake --build build --target package

mkdir -p out
build/tools/kivo/kivo render -o out/kivo-demo.wav
build/tools/kivo/kivo snapshot -o out/kivo-editor.png --set cutoff=3000 --note 48 --note 55 --note 64

artefacts="build/KivoSynth_artefacts/Release"
echo
echo "Demo WAV:        $(pwd)/out/kivo-demo.wav"
echo "Editor picture:  $(pwd)/out/kivo-editor.png"
echo "VST3 bundle:     $(pwd)/$artefacts/VST3/Kivo Synth.vst3"
echo "LV2 bundle:      $(pwd)/$artefacts/LV2/Kivo Synth.lv2"
echo "Standalone app:  $(pwd)/$artefacts/Standalone/Kivo Synth"
echo "kivo:            $(pwd)/build/tools/kivo/kivo"

# The file name CPack writes, kivo-synth_<project version>_<architecture>.deb.
deb="build/$(sed -n 's/^set(CPACK_DEBIAN_FILE_NAME "\(.*\)")$/\1/p' build/CPackConfig.cmake)"
echo "Debian package:  $(pwd)/$deb"
echo
echo "Install it (the plug-ins, kivo-synth, kivo and their manual pages) with:"
echo "  sudo apt-get install ./$deb"
