#!/usr/bin/env bash
# Kivo Synth's LV2 build against mda JX10 through the project's offline LV2 host
# (benchmarks/lv2host.cpp, kivo_lv2host), in one run.
#
#   scripts/lv2-compare.sh [BUILD_DIR [REPEAT [ROUNDS]]]   (defaults build-perf, 5, 3)
#       the phrases chord8 and busy8 (48 kHz, 512-frame blocks), Kivo with its default and its
#       heavy patch;
#   scripts/lv2-compare.sh --bank [--blocks "512 64"] [BUILD_DIR [REPEAT [ROUNDS]]]
#                                                          (defaults build-perf, 2, 2)
#       every factory preset (as its LV2 preset) on busy8 and chord8 at 48 kHz, at each block
#       size (--blocks or KIVO_BANK_BLOCKS, default "512 64"), as a share of JX10's speed on the
#       same phrase and block size; one line per preset, then the median, the slowest preset, how
#       many are below JX10, and whether a preset's worst block (longest single run() over the
#       block's duration) is longer than JX10's, as measured (mostly the machine's interruptions)
#       and steady (each block's shortest time over the runs, the longest of those: the block that
#       is long by its own work), and the same for the blocks after the first, with the first
#       block after activation on its own. Progress goes to stderr.
#
# Every round runs every configuration once (REPEAT fresh instances, best of those); the rounds
# interleave the plug-ins, so that a load change on the shared machine hits all of them, and the
# summary keeps each configuration's best round. In bank mode JX10 runs before, between (every
# twelve presets) and after the presets of each phrase and block size, and counts with its median
# of those runs per round, so that it gets as many draws as a preset; every other round takes the
# presets in reverse order. Two runs per instance by default, so that the worst block is not
# always a fresh process's first block.
#
# BUILD_DIR must hold a Release build with KIVO_BUILD_BENCHMARKS=ON of KivoSynth_LV2, its presets
# (kivo_presets) and kivo_lv2host (`cmake --build BUILD_DIR --target lv2-compare` or
# lv2-compare-bank builds them and runs this). KIVO_BASELINE_LV2=<folder holding another
# "Kivo Synth.lv2"> adds that build (e.g. an older commit) to the same run, in bank mode as
# columns beside the current build's. Needs liblilv-dev lv2-dev mda-lv2
# (scripts/setup-debian.sh). Ratios are meaningful only within one run: the machine is shared.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bank=0
blocks=${KIVO_BANK_BLOCKS:-512 64}
while [[ $# -gt 0 && $1 == --* ]]; do
  case $1 in
    --bank) bank=1; shift ;;
    --blocks) [[ $# -ge 2 ]] || { echo "--blocks needs a list, e.g. \"512 64\"" >&2; exit 2; }
              blocks=${2//,/ }; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
build=$(cd "${1:-$root/build-perf}" && pwd)
if ((bank)); then repeat=${2:-2}; rounds=${3:-2}; else repeat=${2:-5}; rounds=${3:-3}; fi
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

if ((bank)); then
  for b in $blocks; do [[ $b =~ ^[1-9][0-9]*$ ]] || { echo "bad block size '$b'" >&2; exit 2; }; done
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT

  # The factory presets only: the wrapper also lists its own program preset ("Default").
  list_presets() {   # LV2 path -> "URI<tab>label" lines
    LV2_PATH="$1" "$host" "$kivo_uri" --list-presets | grep "^$kivo_uri/preset/" || true
  }
  list_presets "$bundle_dir:/usr/lib/lv2" > "$work/presets"
  [[ -s "$work/presets" ]] || { echo "no factory presets in $bundle_dir (build the target kivo_presets)" >&2; exit 1; }
  mapfile -t preset_uris < <(cut -f1 "$work/presets")
  declare -A label base_has
  while IFS=$'\t' read -r uri name; do label[$uri]=$name; done < "$work/presets"
  if [[ -n "${KIVO_BASELINE_LV2:-}" ]]; then
    list_presets "$KIVO_BASELINE_LV2:/usr/lib/lv2" > "$work/base-presets"
    [[ -s "$work/base-presets" ]] || { echo "no factory presets in the baseline $KIVO_BASELINE_LV2" >&2; exit 1; }
    while IFS=$'\t' read -r uri name; do base_has[$uri]=1; done < "$work/base-presets"
  fi

  # One record per run: kind, round, phrase, block, label, rtf_best, worst_block_load,
  # steady_worst_load, first_block_load, steady_later_load (tab-separated).
  failures=0
  bank_run() {   # kind, label, LV2 path, phrase, block, host arguments...
    local kind=$1 name=$2 path=$3 phrase=$4 block=$5 out rtf worst steady first later
    shift 5
    if out=$(LV2_PATH="$path" "$host" "$@" "$phrase" --rate 48000 --block "$block" --repeat "$repeat" 2> "$work/stderr") \
       && [[ $out =~ rtf_best=([0-9.]+)\ worst_block_load=([0-9.]+)\ .*steady_worst_load=([0-9.]+)\ .*first_block_load=([0-9.]+)\ steady_later_load=([0-9.]+) ]]; then
      rtf=${BASH_REMATCH[1]} worst=${BASH_REMATCH[2]} steady=${BASH_REMATCH[3]} first=${BASH_REMATCH[4]} later=${BASH_REMATCH[5]}
      printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$kind" "$round" "$phrase" "$block" "$name" "$rtf" "$worst" "$steady" "$first" "$later" >> "$work/records"
    else
      failures=$((failures + 1))
      echo "FAILED: $kind '$name' on $phrase at $block frames: $(tr '\n' ' ' < "$work/stderr")$out" >&2
      printf '%s\t%s\t%s\t%s\t%s\tfail\tfail\tfail\tfail\tfail\n' "$kind" "$round" "$phrase" "$block" "$name" >> "$work/records"
    fi
  }

  echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "${#preset_uris[@]} factory presets; blocks: $blocks; $rounds rounds x $repeat runs${KIVO_BASELINE_LV2:+; baseline $KIVO_BASELINE_LV2}"
  started=$SECONDS
  : > "$work/records"
  for round in $(seq "$rounds"); do
    order=("${preset_uris[@]}")
    if ((round % 2 == 0)); then
      for ((i = ${#preset_uris[@]} - 1, j = 0; i >= 0; --i, ++j)); do order[j]=${preset_uris[i]}; done
    fi
    for block in $blocks; do
    for phrase in busy8 chord8; do
      group_start=$SECONDS
      bank_run jx10 JX10 /usr/lib/lv2 "$phrase" "$block" "$jx10_uri"
      n=0
      for uri in "${order[@]}"; do
        bank_run kivo "${label[$uri]}" "$bundle_dir:/usr/lib/lv2" "$phrase" "$block" "$kivo_uri" --preset "$uri"
        if [[ -n "${KIVO_BASELINE_LV2:-}" && -n "${base_has[$uri]:-}" ]]; then
          bank_run base "${label[$uri]}" "$KIVO_BASELINE_LV2:/usr/lib/lv2" "$phrase" "$block" "$kivo_uri" --preset "$uri"
        fi
        if (( ++n % 12 == 0 )); then bank_run jx10 JX10 /usr/lib/lv2 "$phrase" "$block" "$jx10_uri"; fi
      done
      ((n % 12 == 0)) || bank_run jx10 JX10 /usr/lib/lv2 "$phrase" "$block" "$jx10_uri"
      echo "round $round/$rounds, $phrase at $block frames: $((SECONDS - group_start)) s ($((SECONDS - started)) s so far)" >&2
    done
    done
  done
  echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "bank mode took $((SECONDS - started)) s for $(wc -l < "$work/records") runs ($failures failed)"
  echo

  columns=""
  for block in $blocks; do columns+="busy8:$block chord8:$block "; done

  awk -F'\t' -v columns="$columns" -v baseline="${KIVO_BASELINE_LV2:+1}" -v rounds="$rounds" -v repeat="$repeat" '
    function ratio_text(r) { return r == "" ? "-" : sprintf("%.2f ×", r) }
    function median(list, n,    i, j, t, v) {
      for (i = 1; i <= n; ++i) v[i] = list[i]
      for (i = 2; i <= n; ++i) for (j = i; j > 1 && v[j - 1] > v[j]; --j) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
      return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    function keep(key, r, w, s, f, l) {   # best of the rounds: the highest speed, the shortest worst blocks
      if (!(key in rtf) || r > rtf[key]) rtf[key] = r
      if (!(key in worst) || w < worst[key]) worst[key] = w
      if (!(key in steady) || s < steady[key]) steady[key] = s
      if (!(key in first) || f < first[key]) first[key] = f
      if (!(key in later) || l < later[key]) later[key] = l
    }
    {
      kind = $1; key = kind SUBSEP $3 ":" $4 SUBSEP $5
      if (kind == "kivo" && !($5 in listed)) { listed[$5] = 1; names[++count] = $5 }
      if ($6 == "fail") { if (!(key in rtf)) failed[key] = 1; next }
      delete failed[key]
      if (kind != "jx10") { keep(key, $6 + 0, $7 + 0, $8 + 0, $9 + 0, $10 + 0); next }
      # JX10 runs several times per round: its median there is one draw, as a preset has per round.
      group = key SUBSEP $2
      if (!(group in jn)) groups[++ngroups] = group
      n = ++jn[group]; jr[group, n] = $6 + 0; jw[group, n] = $7 + 0; js[group, n] = $8 + 0; jf[group, n] = $9 + 0; jl[group, n] = $10 + 0
    }
    END {
      for (g = 1; g <= ngroups; ++g) {
        group = groups[g]; n = jn[group]
        for (i = 1; i <= n; ++i) { lr[i] = jr[group, i]; lw[i] = jw[group, i]; ls[i] = js[group, i]; lf[i] = jf[group, i]; ll[i] = jl[group, i] }
        split(group, field, SUBSEP)
        keep(field[1] SUBSEP field[2] SUBSEP field[3], median(lr, n), median(lw, n), median(ls, n), median(lf, n), median(ll, n))
      }
      ncol = split(columns, col, " ")
      nkind = baseline ? 2 : 1; kinds[1] = baseline ? "base" : "kivo"; kinds[2] = "kivo"
      kindname["base"] = " baseline"; kindname["kivo"] = ""
      for (c = 1; c <= ncol; ++c) { split(col[c], pb, ":"); title[c] = pb[1] ", " pb[2] }

      printf "Speed as a share of JX10 on the same phrase and block size (realtime factor, best of %d rounds x %d runs):\n\n", rounds, repeat
      line = "| preset |"
      sep = "| --- |"
      for (c = 1; c <= ncol; ++c) for (k = 1; k <= nkind; ++k) { line = line " " title[c] kindname[kinds[k]] " |"; sep = sep " ---: |" }
      print line; print sep
      for (i = 1; i <= count; ++i) {
        line = "| " names[i] " |"
        for (c = 1; c <= ncol; ++c) for (k = 1; k <= nkind; ++k) {
          kind = kinds[k]; key = kind SUBSEP col[c] SUBSEP names[i]; j = "jx10" SUBSEP col[c] SUBSEP "JX10"
          r = ""
          if ((key in rtf) && (j in rtf)) {
            r = rtf[key] / rtf[j]
            n = ++have[kind, c]; ratios[kind, c, n] = r
            if (!((kind, c) in slow) || r < slow[kind, c]) { slow[kind, c] = r; slowname[kind, c] = names[i] }
            if (r < 1.0) below[kind, c]++
            if (worst[key] + 0 > worst[j] + 0) { over[kind, c]++; if (worst[key] + 0 > maxworst[kind, c] + 0) { maxworst[kind, c] = worst[key]; maxname[kind, c] = names[i] } }
            if (steady[key] + 0 > steady[j] + 0) { sover[kind, c]++; if (steady[key] + 0 > smax[kind, c] + 0) { smax[kind, c] = steady[key]; smaxname[kind, c] = names[i] } }
            if (first[key] + 0 > fmax[kind, c] + 0) { fmax[kind, c] = first[key]; fmaxname[kind, c] = names[i] }
            if (later[key] + 0 > later[j] + 0) { lover[kind, c]++; if (later[key] + 0 > lmax[kind, c] + 0) { lmax[kind, c] = later[key]; lmaxname[kind, c] = names[i] } }
          }
          line = line " " (key in failed ? "failed" : ratio_text(r)) " |"
        }
        print line
      }

      print ""
      line = "| |"; sep = "| --- |"
      for (c = 1; c <= ncol; ++c) for (k = 1; k <= nkind; ++k) { line = line " " title[c] kindname[kinds[k]] " |"; sep = sep " ---: |" }
      print line; print sep
      for (row = 1; row <= 10; ++row) {
        if (row == 1) line = "| median of the " count " presets |"
        else if (row == 2) line = "| slowest |"
        else if (row == 3) line = "| presets below 1.0 × |"
        else if (row == 4) line = "| JX10 worst block (share of the block) |"
        else if (row == 5) line = "| presets whose worst block is longer than JX10\047s |"
        else if (row == 6) line = "| JX10 steady worst block (share of the block) |"
        else if (row == 7) line = "| presets whose steady worst block is longer than JX10\047s |"
        else if (row == 8) line = "| first block after activation: JX10\047s; the longest preset\047s (share of the block) |"
        else if (row == 9) line = "| JX10 steady worst block after the first (share of the block) |"
        else line = "| presets whose steady worst block after the first is longer than JX10\047s |"
        for (c = 1; c <= ncol; ++c) for (k = 1; k <= nkind; ++k) {
          kind = kinds[k]; n = have[kind, c] + 0; j = "jx10" SUBSEP col[c] SUBSEP "JX10"
          if (row == 1) cell = n ? ratio_text(median_of(kind, c, n)) (n < count ? " (" n " measured)" : "") : "-"
          else if (row == 2) cell = n ? ratio_text(slow[kind, c]) " (" slowname[kind, c] ")" : "-"
          else if (row == 3) cell = (below[kind, c] + 0) " of " n
          else if (row == 4) cell = (j in worst) ? sprintf("%.2f %%", 100 * worst[j]) : "-"
          else if (row == 5) cell = (over[kind, c] + 0) " of " n ((over[kind, c] + 0) ? sprintf(" (longest %.2f %%, %s)", 100 * maxworst[kind, c], maxname[kind, c]) : "")
          else if (row == 6) cell = (j in steady) ? sprintf("%.2f %%", 100 * steady[j]) : "-"
          else if (row == 7) cell = (sover[kind, c] + 0) " of " n ((sover[kind, c] + 0) ? sprintf(" (longest %.2f %%, %s)", 100 * smax[kind, c], smaxname[kind, c]) : "")
          else if (row == 8) cell = ((j in first) ? sprintf("%.2f %%", 100 * first[j]) : "-") "; " (n ? sprintf("%.2f %% (%s)", 100 * fmax[kind, c], fmaxname[kind, c]) : "-")
          else if (row == 9) cell = (j in later) ? sprintf("%.2f %%", 100 * later[j]) : "-"
          else cell = (lover[kind, c] + 0) " of " n ((lover[kind, c] + 0) ? sprintf(" (longest %.2f %%, %s)", 100 * lmax[kind, c], lmaxname[kind, c]) : "")
          line = line " " cell " |"
        }
        print line
      }

      any = 0; sany = 0; lany = 0
      for (c = 1; c <= ncol; ++c) { if (over["kivo", c] + 0) any = 1; if (sover["kivo", c] + 0) sany = 1; if (lover["kivo", c] + 0) lany = 1 }
      print ""
      print any ? "Some presets have a worst block longer than JX10\047s on the same phrase and block size." \
                : "No preset has a worst block longer than JX10\047s on the same phrase and block size."
      print sany ? "Some presets have a steady worst block (each block\047s shortest time over the runs) longer than JX10\047s." \
                 : "No preset has a steady worst block (each block\047s shortest time over the runs) longer than JX10\047s."
      print lany ? "Some presets have a steady worst block after the first block longer than JX10\047s." \
                 : "No preset has a steady worst block after the first block longer than JX10\047s."
    }
    function median_of(kind, c, n,    i, l) { for (i = 1; i <= n; ++i) l[i] = ratios[kind, c, i]; return median(l, n) }
  ' "$work/records"
  ((failures == 0)) || { echo "$failures runs failed (see above); those presets are left out of the summary" >&2; exit 1; }
  exit 0
fi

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
