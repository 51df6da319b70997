// The transport: the song's time in bars and beats, the tempo, the loop, and where the music is
// on the audio clock. Pure functions of their arguments; the page's one clock is the audio
// context's, and the synthesizer says how its ticks stand against it.
import { songMsAtTick } from "./schedule.js";

// The tempo's range, as a share of the song's own.
export const SLOWEST = 0.25;
export const FASTEST = 1.5;

// The song's timing from its sixteenth's length and its bars.
export function timingOf(msPerSixteenth, sixteenthsPerBar, songEndMs) {
  const beatMs = msPerSixteenth * 4;
  return { msPerSixteenth, beatMs, barMs: msPerSixteenth * sixteenthsPerBar,
           beatsPerBar: sixteenthsPerBar / 4, songEndMs,
           bars: Math.round(songEndMs / (msPerSixteenth * sixteenthsPerBar)) };
}

// The bar and beat (counted from 1) at song time `ms`; the end of the song reads as its last beat.
export function barAndBeat(ms, timing) {
  const at = Math.min(Math.max(0, ms), timing.songEndMs - 1);
  const bar = Math.floor(at / timing.barMs);
  const beat = Math.floor((at - bar * timing.barMs) / timing.beatMs);
  return { bar: bar + 1, beat: beat + 1 };
}

// A tempo given in percent, kept to the range and to whole percents.
export function clampTempo(percent) {
  const value = Math.round(Number(percent));
  if (!Number.isFinite(value)) {
    return 100;
  }
  return Math.min(FASTEST * 100, Math.max(SLOWEST * 100, value));
}

// Quarter notes a minute at `rate` times the song's tempo, as a musician reads it.
export function quarterNotesPerMinute(rate, timing) {
  return Math.round((60000 / timing.beatMs) * rate);
}

export function tempoLabel(rate, timing) {
  return "\u2669 = " + quarterNotesPerMinute(rate, timing);
}

// The loop in song milliseconds: the whole song, bars `first`..`last` (from 0), or none.
export function loopOf(state, timing) {
  if (!state.on) {
    return null;
  }
  if (!state.bars) {
    return { startMs: 0, endMs: timing.songEndMs };
  }
  return { startMs: state.bars.first * timing.barMs, endMs: (state.bars.last + 1) * timing.barMs };
}

// The bars from `a` to `b` in either order, kept inside the song.
export function barsBetween(a, b, timing) {
  const clamp = (bar) => Math.min(timing.bars - 1, Math.max(0, bar));
  return { first: clamp(Math.min(a, b)), last: clamp(Math.max(a, b)) };
}

// Where playing from `ms` starts with `loop`: there if it is inside the loop, else the loop's start.
export function startInLoop(ms, loop) {
  if (loop && (ms < loop.startMs || ms >= loop.endMs)) {
    return loop.startMs;
  }
  return ms;
}

// The synthesizer's tick at audio-clock time `seconds`, from the last report of its clock:
// {contextTime, tick, ticksPerSecond}.
export function tickAt(clock, seconds) {
  return clock.tick + (seconds - clock.contextTime) * clock.ticksPerSecond;
}

// The song time sounding at audio-clock time `seconds` in `run`, reported with `clock`.
export function songMsAt(run, clock, seconds) {
  return songMsAtTick(run, tickAt(clock, seconds));
}

// Of the synthesizer's reports of one run going on (oldest first, each {run, clock}), the one in
// effect at audio-clock time `seconds`. The sound leaves the speakers later than the synthesizer
// makes it, so for a moment after a change of tempo or of the loop, what is heard still follows
// the report before it; read with the newer one, the music would seem to jump back.
export function reportAt(reports, seconds) {
  for (let i = reports.length - 1; i > 0; --i) {
    if (reports[i].clock.contextTime <= seconds) {
      return reports[i];
    }
  }
  return reports[0];
}

// The audio-clock time at which `run`'s music starts (its count-in done).
export function musicStartsAt(run, clock) {
  return clock.contextTime + (run.startTick - clock.tick) / clock.ticksPerSecond;
}

// Minutes and seconds, with tenths cut (not rounded, so that the end reads the song's length).
export function minutesAndSeconds(seconds, tenths) {
  const whole = Math.max(0, seconds);
  const minutes = Math.floor(whole / 60);
  const rest = whole - minutes * 60;
  const text = tenths ? (Math.floor(rest * 10) / 10).toFixed(1).padStart(4, "0")
                      : String(Math.round(rest)).padStart(2, "0");
  return minutes + ":" + text;
}
