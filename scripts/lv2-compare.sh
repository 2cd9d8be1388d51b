#!/usr/bin/env bash
# Kivo Synth's LV2 build against mda JX10 through the project's offline LV2 host
# (benchmarks/lv2host.cpp, kivo_lv2host), in one run: the phrases chord8 and busy8 (48 kHz,
# 512-frame blocks), Kivo with its default and its heavy patch.
#
#   scripts/lv2-compare.sh [BUILD_DIR [REPEAT [ROUNDS]]]   (defaults build-perf, 5, 3)
#
# Every round runs every configuration once (REPEAT fresh instances, best of those); the rounds
# interleave the plug-ins, so that a load change on the shared machine hits all of them, and the
# summary keeps each configuration's best round.
#
# BUILD_DIR must hold a Release build with KIVO_BUILD_BENCHMARKS=ON of KivoSynth_LV2 and
# kivo_lv2host (`cmake --build BUILD_DIR --target lv2-compare` builds both and runs this).
# KIVO_BASELINE_LV2=<folder holding another "Kivo Synth.lv2"> adds that build (e.g. an older
# commit) to the same run. Needs liblilv-dev lv2-dev mda-lv2 (scripts/setup-debian.sh). Ratios
# are meaningful only within one run: the machine is shared.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-perf}" && pwd)
repeat=${2:-5}
rounds=${3:-3}
[[ -z "${KIVO_BASELINE_LV2:-}" ]] || KIVO_BASELINE_LV2=$(cd "$KIVO_BASELINE_LV2" && pwd)
host="$build/benchmarks/kivo_lv2host"
bundle_dir="$build/KivoSynth_artefacts/Release/LV2"
kivo_uri=https://kivosynth.dev/plugins/kivo-synth
jx10_uri=http://drobilla.net/plugins/mda/JX10
heavy=(--param voices=7 --param detune=100 --param stereo=100 --param noiseEnable=1 --param filterEnvAmount=100)

[[ -x "$host" ]] || { echo "no $host: build the target kivo_lv2host (KIVO_BUILD_BENCHMARKS=ON)" >&2; exit 1; }
[[ -d "$bundle_dir/Kivo Synth.lv2" ]] || { echo "no LV2 bundle in $bundle_dir" >&2; exit 1; }

run() {   # label, LV2 path, host arguments...
  local label=$1 path=$2
  shift 2
  local line
  line=$(LV2_PATH="$path" "$host" "$@" --repeat "$repeat" | grep '^RESULT')
  echo "$label $line"
}

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
results=()
for round in $(seq "$rounds"); do
for phrase in chord8 busy8; do
  results+=("$(run "$phrase kivo_default" "$bundle_dir:/usr/lib/lv2" "$kivo_uri" "$phrase")")
  results+=("$(run "$phrase kivo_heavy" "$bundle_dir:/usr/lib/lv2" "$kivo_uri" "$phrase" "${heavy[@]}")")
  results+=("$(run "$phrase jx10" "/usr/lib/lv2" "$jx10_uri" "$phrase")")
  if [[ -n "${KIVO_BASELINE_LV2:-}" ]]; then
    results+=("$(run "$phrase baseline_default" "$KIVO_BASELINE_LV2:/usr/lib/lv2" "$kivo_uri" "$phrase")")
    results+=("$(run "$phrase baseline_heavy" "$KIVO_BASELINE_LV2:/usr/lib/lv2" "$kivo_uri" "$phrase" "${heavy[@]}")")
  fi
done
done

printf '%s\n' "${results[@]}"
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "realtime factor (best of $rounds rounds x $repeat runs) and share of JX10 in this run:"
printf '%s\n' "${results[@]}" | awk '
  { k = $1 " " $2
    for (i = 3; i <= NF; ++i) if ($i ~ /^rtf_best=/) { split($i, kv, "="); if (kv[2] + 0 > rtf[k] + 0) rtf[k] = kv[2] }
    if (!(k in seen)) { seen[k] = 1; order[++n] = k } }
  END { for (i = 1; i <= n; ++i) { k = order[i]; split(k, p, " ");
          printf "  %-8s %-18s %8.1f x realtime  %6.1f %% of JX10\n", p[1], p[2], rtf[k], 100 * rtf[k] / rtf[p[1] " jx10"] } }'
