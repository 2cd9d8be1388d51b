#!/usr/bin/env bash
# Kivo Synth's LV2 build against mda JX10 through the offline LV2 host lv2render, in one run:
# chord8 and busy8 (48 kHz, 512-frame blocks), Kivo with its default and its heavy patch.
#
#   scripts/lv2-compare.sh [BUILD_DIR [REPEAT [ROUNDS]]]   (defaults build-perf, 5, 3)
#
# Every round runs every configuration once (lv2render --repeat REPEAT, best of those); the
# rounds interleave the plug-ins, so that a load change on the shared machine hits all of them,
# and the summary keeps each configuration's best round.
#
# BUILD_DIR must hold a Release build of KivoSynth_LV2 (`cmake --build BUILD_DIR --target
# lv2-compare` builds it and runs this). KIVO_BASELINE_LV2=<folder holding another
# "Kivo Synth.lv2"> adds that build (e.g. an older commit) to the same run.
# Needs liblilv-dev lv2-dev mda-lv2 (scripts/setup-debian.sh). Ratios are meaningful only
# within one run: the machine is shared.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-perf}" && pwd)
repeat=${2:-5}
rounds=${3:-3}
[[ -z "${KIVO_BASELINE_LV2:-}" ]] || KIVO_BASELINE_LV2=$(cd "$KIVO_BASELINE_LV2" && pwd)
bench_src=${KIVO_LV2BENCH:-$root/../shared/lv2bench}
work="$build/lv2bench"
bundle_dir="$build/KivoSynth_artefacts/Release/LV2"
kivo_uri=https://kivosynth.dev/plugins/kivo-synth
jx10_uri=http://drobilla.net/plugins/mda/JX10
heavy=(--param voices=7 --param detune=100 --param stereo=100 --param noiseEnable=1 --param filterEnvAmount=100)

[[ -d "$bundle_dir/Kivo Synth.lv2" ]] || { echo "no LV2 bundle in $bundle_dir" >&2; exit 1; }

make -s -C "$bench_src" O="$work" >/dev/null
python3 "$bench_src/mkmidi.py" "$work" >/dev/null

run() {   # label, LV2 path, lv2render arguments...
  local label=$1 path=$2
  shift 2
  local line
  line=$(LV2_PATH="$path" "$work/lv2render" "$@" --repeat "$repeat" --quiet | grep '^RESULT')
  echo "$label $line"
}

results=()
for round in $(seq "$rounds"); do
for midi in chord8 busy8; do
  m="$work/$midi.mid"
  results+=("$(run "$midi kivo_default" "$bundle_dir:/usr/lib/lv2" "$kivo_uri" "$m" -)")
  results+=("$(run "$midi kivo_heavy" "$bundle_dir:/usr/lib/lv2" "$kivo_uri" "$m" - "${heavy[@]}")")
  results+=("$(run "$midi jx10" "/usr/lib/lv2" "$jx10_uri" "$m" -)")
  if [[ -n "${KIVO_BASELINE_LV2:-}" ]]; then
    results+=("$(run "$midi baseline_default" "$KIVO_BASELINE_LV2:/usr/lib/lv2" "$kivo_uri" "$m" -)")
    results+=("$(run "$midi baseline_heavy" "$KIVO_BASELINE_LV2:/usr/lib/lv2" "$kivo_uri" "$m" - "${heavy[@]}")")
  fi
done
done

printf '%s\n' "${results[@]}"
echo
echo "realtime factor (best of $rounds rounds x $repeat runs) and share of JX10 in this run:"
printf '%s\n' "${results[@]}" | awk '
  { k = $1 " " $2
    for (i = 3; i <= NF; ++i) if ($i ~ /^rtf_best=/) { split($i, kv, "="); if (kv[2] + 0 > rtf[k] + 0) rtf[k] = kv[2] }
    if (!(k in seen)) { seen[k] = 1; order[++n] = k } }
  END { for (i = 1; i <= n; ++i) { k = order[i]; split(k, p, " ");
          printf "  %-8s %-18s %8.1f x realtime  %6.1f %% of JX10\n", p[1], p[2], rtf[k], 100 * rtf[k] / rtf[p[1] " jx10"] } }'
