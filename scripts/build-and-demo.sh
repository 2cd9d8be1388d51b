#!/usr/bin/env bash
# Installs what is missing, builds everything (plug-ins, kivo, tests) and renders the demo.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-debian.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build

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
