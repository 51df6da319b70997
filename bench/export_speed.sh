#!/usr/bin/env bash
# Times velmora-export against the programs a user would otherwise run, with the same SoundFont at
# 44.1 kHz, side by side: each round runs both of a pair, in alternating order, and the medians of
# all rounds give the ratios.
#   one WAV:      velmora-export song.wav  against  fluidsynth -F song.wav
#   the page:     velmora-export song.html  against  fluidsynth -F song.wav
#   six formats:  velmora-export with .wav .flac .ogg .opus .mp3 .html in one call  against
#                 fluidsynth -F, then ffmpeg -af loudnorm=I=-16:TP=-1 into each of the five
#                 recordings (the page plays the song itself and carries none)
# Goals: one WAV at most 0.75 of fluidsynth's time, the page at most 0.5 of it; six formats at
# most 0.25 of the pipeline's.
# Usage: bench/export_speed.sh [ROUNDS]   (BUILD_DIR=build, SOUNDFONT=the system's General MIDI one)
set -euo pipefail
export LC_ALL=C

rounds=${1:-7}
build_dir=${BUILD_DIR:-build}
exporter="$build_dir/export/velmora-export"
[ -x "$exporter" ] || { echo "export_speed: build first ($exporter is missing)" >&2; exit 1; }
for program in fluidsynth ffmpeg; do
  command -v $program >/dev/null ||
    { echo "export_speed: needs $program (scripts/install-deps bench)" >&2; exit 1; }
done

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

fluid_wav() { fluidsynth -ni -F "$work/fluidsynth.wav" -r 44100 "$soundfont" "$work/song.mid"; }
ours_wav() { "$exporter" --soundfont "$soundfont" "$work/velmora.wav"; }
ours_page() { "$exporter" --soundfont "$soundfont" "$work/velmora.html"; }

# What each format gets from ffmpeg: about the exporter's quality for each.
pipeline_six() {
  fluid_wav
  local normalize=(ffmpeg -v error -y -i "$work/fluidsynth.wav" -af loudnorm=I=-16:TP=-1)
  "${normalize[@]}" -ar 44100 "$work/p.wav"
  "${normalize[@]}" -ar 44100 "$work/p.flac"
  "${normalize[@]}" -ar 44100 -c:a libvorbis -q:a 5 "$work/p.ogg"
  "${normalize[@]}" -ar 48000 -c:a libopus -b:a 160k "$work/p.opus"
  "${normalize[@]}" -ar 44100 -c:a libmp3lame -q:a 2 "$work/p.mp3"
}
ours_six() {
  "$exporter" --soundfont "$soundfont" "$work/v.wav" "$work/v.flac" "$work/v.ogg" "$work/v.opus" \
    "$work/v.mp3" "$work/v.html"
}

# Runs the pair `theirs` and `ours` for every round, alternating which goes first, and prints the
# times and ratios under `label`.
compare() {
  local label=$1 theirs=$2 ours=$3
  local their_times=() our_times=() ratios=() their_time our_time
  # One of each first, unmeasured, so that both start with the SoundFont and programs in the cache.
  $theirs >/dev/null 2>&1
  $ours >/dev/null 2>&1
  for ((round = 1; round <= rounds; round++)); do
    if ((round % 2)); then
      their_time=$(seconds $theirs)
      our_time=$(seconds $ours)
    else
      our_time=$(seconds $ours)
      their_time=$(seconds $theirs)
    fi
    their_times+=("$their_time")
    our_times+=("$our_time")
    ratios+=("$(awk -v a="$our_time" -v b="$their_time" 'BEGIN { print a / b }')")
    printf '%s round %d: %s %.3f s, velmora-export %.3f s, ratio %.2f\n' \
      "$label" "$round" "$theirs" "$their_time" "$our_time" "${ratios[-1]}"
  done
  local their_median our_median
  their_median=$(printf '%s\n' "${their_times[@]}" | median)
  our_median=$(printf '%s\n' "${our_times[@]}" | median)
  printf '%s median: %s %.3f s, velmora-export %.3f s, ratio of the medians %.2f, ' \
    "$label" "$theirs" "$their_median" "$our_median" \
    "$(awk -v a="$our_median" -v b="$their_median" 'BEGIN { print a / b }')"
  printf 'median of the ratios %.2f\n' "$(printf '%s\n' "${ratios[@]}" | median)"
}

echo "SoundFont: $soundfont; $rounds rounds; $(nproc) cores; load average $(cut -d' ' -f1-3 /proc/loadavg)"
compare "one WAV" fluid_wav ours_wav
compare "the page" fluid_wav ours_page
compare "six formats" pipeline_six ours_six
echo "load average afterwards $(cut -d' ' -f1-3 /proc/loadavg)"
