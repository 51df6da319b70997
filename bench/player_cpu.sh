#!/usr/bin/env bash
# The CPU the player's embedded synthesizer costs, next to FluidSynth's command-line player with
# its defaults (`fluidsynth -ni SOUNDFONT song.mid`), both playing the song with the same
# SoundFont into the same private PulseAudio server with a null sink.
#
#   bench/player_cpu.sh            (BUILD_DIR=build ROUNDS=5 MEASURE_SECONDS=10)
#
# Each round plays each of the two in turn (which goes first alternates), lets it settle for
# two seconds, then reads the CPU time (utime + stime from /proc/PID/stat) of the player and of
# the server over MEASURE_SECONDS. Prints every run, then the medians and their ratios.
set -euo pipefail

BUILD_DIR=${BUILD_DIR:-build}
ROUNDS=${ROUNDS:-5}
MEASURE_SECONDS=${MEASURE_SECONDS:-10}
SETTLE_SECONDS=2

velmora=$BUILD_DIR/velmora
exporter=$BUILD_DIR/export/velmora-export
for program in "$velmora" "$exporter" pulseaudio fluidsynth; do
  command -v "$program" >/dev/null || {
    echo "player_cpu: $program is missing (make build; scripts/install-deps play bench)" >&2
    exit 1
  }
done

# The SoundFont the program takes: the first of its candidates that is there.
soundfont=
for candidate in /usr/share/sounds/sf2/default-GM.sf2 /usr/share/soundfonts/default-GM.sf2 \
  /usr/local/share/soundfonts/default-GM.sf2 /usr/share/sounds/sf3/default-GM.sf3 \
  /usr/share/sounds/sf2/default.sf2 /usr/share/sounds/sf2/FluidR3_GM.sf2 \
  /usr/share/sounds/sf2/TimGM6mb.sf2; do
  if [ -r "$candidate" ]; then
    soundfont=$(readlink -f "$candidate")
    break
  fi
done
[ -n "$soundfont" ] || { echo "player_cpu: no General MIDI SoundFont" >&2; exit 1; }

dir=$(mktemp -d)
server_pid=
player_pid=
cleanup() {
  [ -z "$player_pid" ] || kill "$player_pid" 2>/dev/null || true
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

export XDG_RUNTIME_DIR=$dir HOME=$dir PULSE_RUNTIME_PATH=$dir/pulse PULSE_SERVER=unix:$dir/native
unset DBUS_SESSION_BUS_ADDRESS
pulseaudio -n --daemonize=no --system=no --use-pid-file=no --exit-idle-time=-1 \
  --disable-shm=yes --log-target=stderr \
  -L "module-null-sink sink_name=bench" \
  -L "module-native-protocol-unix auth-anonymous=1 socket=$dir/native" 2>"$dir/server.log" &
server_pid=$!
for _ in $(seq 100); do
  [ -S "$dir/native" ] && break
  sleep 0.1
done
[ -S "$dir/native" ] || { cat "$dir/server.log" >&2; exit 1; }

"$exporter" "$dir/song.mid"

ticks_per_second=$(getconf CLK_TCK)
cpu_ticks() { # utime + stime of a process
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}

# Plays one player and prints "player_percent server_percent" of one core.
measure() {
  "$@" >/dev/null 2>&1 &
  player_pid=$!
  sleep "$SETTLE_SECONDS"
  local player_before server_before player_after server_after
  player_before=$(cpu_ticks "$player_pid")
  server_before=$(cpu_ticks "$server_pid")
  sleep "$MEASURE_SECONDS"
  player_after=$(cpu_ticks "$player_pid")
  server_after=$(cpu_ticks "$server_pid")
  kill "$player_pid"
  wait "$player_pid" 2>/dev/null || true
  player_pid=
  awk -v p=$((player_after - player_before)) -v s=$((server_after - server_before)) \
    -v t="$ticks_per_second" -v n="$MEASURE_SECONDS" \
    'BEGIN { printf "%.2f %.2f\n", 100 * p / t / n, 100 * s / t / n }'
}

: >"$dir/velmora.runs"
: >"$dir/fluidsynth.runs"
echo "SoundFont: $soundfont; $ROUNDS rounds of ${MEASURE_SECONDS} s each (percent of one core)"
for round in $(seq "$ROUNDS"); do
  order=(velmora fluidsynth)
  [ $((round % 2)) -eq 1 ] || order=(fluidsynth velmora)
  for who in "${order[@]}"; do
    if [ "$who" = velmora ]; then
      result=$(measure "$velmora")
    else
      result=$(measure fluidsynth -ni "$soundfont" "$dir/song.mid")
    fi
    echo "$result" >>"$dir/$who.runs"
    read -r player server <<<"$result"
    printf 'round %d  %-10s  player %6.2f %%  server %6.2f %%\n' "$round" "$who" "$player" "$server"
  done
done

median() { # column $2 of file $1
  sort -n -k"$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END {
    if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
sum_median() { # median of column 1 + column 2
  awk '{ print $1 + $2 }' "$1" | sort -n | awk '{ v[NR] = $1 } END {
    if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
v_player=$(median "$dir/velmora.runs" 1)
f_player=$(median "$dir/fluidsynth.runs" 1)
v_total=$(sum_median "$dir/velmora.runs")
f_total=$(sum_median "$dir/fluidsynth.runs")
awk -v vp="$v_player" -v fp="$f_player" -v vt="$v_total" -v ft="$f_total" 'BEGIN {
  printf "median  velmora %.2f %% (with the server %.2f %%), fluidsynth %.2f %% (with the server %.2f %%)\n", vp, vt, fp, ft
  printf "CPU ratio velmora / fluidsynth: %.2f (player alone), %.2f (player and server)\n", vp / fp, vt / ft
}'
