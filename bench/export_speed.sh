#!/usr/bin/env bash
# Times a WAV recording of the song by velmora-export against FluidSynth's own command-line
# renderer playing the exporter's MIDI file with the same SoundFont, side by side: each round runs
# both, in alternating order, and the medians of all rounds give the ratio.
# Usage: bench/export_speed.sh [ROUNDS]   (BUILD_DIR=build, SOUNDFONT=the system's General MIDI one)
set -euo pipefail
export LC_ALL=C

rounds=${1:-7}
build_dir=${BUILD_DIR:-build}
exporter="$build_dir/export/velmora-export"
[ -x "$exporter" ] || { echo "export_speed: build first ($exporter is missing)" >&2; exit 1; }
command -v fluidsynth >/dev/null || { echo "export_speed: needs fluidsynth (scripts/install-deps bench)" >&2; exit 1; }

# The SoundFont the exporter takes by itself, looked for in the same order.
soundfont=${SOUNDFONT:-}
if [ -z "$soundfont" ]; then
  for name in default-GM.sf2 default.sf2 FluidR3_GM.sf2 TimGM6mb.sf2; do
    for folder in /usr/share/sounds/sf2 /usr/share/soundfonts /usr/local/share/soundfonts; do
      if [ -z "$soundfont" ] && [ -r "$folder/$name" ]; then soundfont="$folder/$name"; fi
    done
  done
fi
[ -n "$soundfont" ] || { echo "export_speed: no General MIDI SoundFont; set SOUNDFONT" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$exporter" "$work/song.mid"

# Seconds taken by a command, its output discarded.
seconds() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1
  local end=$EPOCHREALTIME
  awk -v start="$start" -v end="$end" 'BEGIN { print end - start }'
}

median() {
  sort -g | awk '{ value[NR] = $1 } END { print (NR % 2) ? value[(NR + 1) / 2] : (value[NR / 2] + value[NR / 2 + 1]) / 2 }'
}

fluid_cmd=(fluidsynth -ni -F "$work/fluidsynth.wav" -r 44100 "$soundfont" "$work/song.mid")
ours_cmd=("$exporter" --soundfont "$soundfont" "$work/velmora.wav")
# One of each first, unmeasured, so that both start with the SoundFont and programs in the cache.
"${fluid_cmd[@]}" >/dev/null 2>&1
"${ours_cmd[@]}"

echo "SoundFont: $soundfont; $rounds rounds; $(nproc) cores"
fluid_times=()
ours_times=()
ratios=()
for ((round = 1; round <= rounds; round++)); do
  if ((round % 2)); then
    fluid=$(seconds "${fluid_cmd[@]}")
    ours=$(seconds "${ours_cmd[@]}")
  else
    ours=$(seconds "${ours_cmd[@]}")
    fluid=$(seconds "${fluid_cmd[@]}")
  fi
  fluid_times+=("$fluid")
  ours_times+=("$ours")
  ratios+=("$(awk -v a="$ours" -v b="$fluid" 'BEGIN { print a / b }')")
  printf 'round %d: fluidsynth %.3f s, velmora-export %.3f s, ratio %.2f\n' \
    "$round" "$fluid" "$ours" "${ratios[-1]}"
done

fluid_median=$(printf '%s\n' "${fluid_times[@]}" | median)
ours_median=$(printf '%s\n' "${ours_times[@]}" | median)
printf 'median: fluidsynth %.3f s, velmora-export %.3f s\n' "$fluid_median" "$ours_median"
printf 'ratio of the medians (velmora-export / fluidsynth): %.2f\n' \
  "$(awk -v a="$ours_median" -v b="$fluid_median" 'BEGIN { print a / b }')"
printf 'median of the rounds'"'"' ratios: %.2f\n' "$(printf '%s\n' "${ratios[@]}" | median)"
