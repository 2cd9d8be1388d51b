#!/usr/bin/env bash
# Renders a fixed set of scenes with a kivo binary as 32-bit float WAV files and prints their
# SHA-256 sums, so that two builds (another Debian release, compiler or JUCE) can be compared
# byte for byte:
#   scripts/render-scenarios.sh KIVO OUT_DIR > sums-a.txt
#   scripts/render-scenarios.sh OTHER_KIVO OUT_DIR2 > sums-b.txt && diff sums-a.txt sums-b.txt
# The scenes: the demo at 8 to 384 kHz in blocks of 1 to 8192 samples, with noise, unison and a
# filter sweep; every factory sound on presets/reference-phrase.mid at 48 and 44.1 kHz.
set -euo pipefail
cd "$(dirname "$0")/.."

kivo="${1:?usage: $0 KIVO OUT_DIR}"
out="${2:?usage: $0 KIVO OUT_DIR}"
mkdir -p "$out"
phrase=presets/reference-phrase.mid

render() {
  local name="$1"; shift
  "$kivo" render -q --bits 32 --seed 7 -o "$out/$name.wav" "$@"
}

for rate in 8000 22050 44100 48000 96000 192000 384000; do
  for block in 1 64 512 8192; do
    render "demo-${rate}-${block}" --rate "$rate" --block "$block" --tail 1
  done
done
render demo-noise-unison --set noiseEnable=1 --set voices=7 --set detune=100 --set stereo=100 --tail 1
render demo-sweep --set cutoff=300 --set filterEnvAmount=100 --set filterAttack=0.3 --set resonance=8 --tail 1
render demo-sine --set waveform=Sine --set voices=5 --set detune=60 --tail 1
render demo-saved-state --state tests/fixtures/state-0.1.0.kivostate --tail 1

while IFS=$'\t' read -r name _category; do
  file=$(echo "$name" | tr ' ' '-')
  render "preset-48k-$file" "$phrase" --preset "$name"
  render "preset-44k-$file" "$phrase" --preset "$name" --rate 44100 --block 64
done < <("$kivo" presets)

(cd "$out" && sha256sum -- *.wav)
