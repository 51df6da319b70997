// The event schedule: the song's notes laid out on the synthesizer's clock for one run of the
// player (from where it starts, round a loop as often as it comes), a window at a time. The clock
// counts ticks of the song's own milliseconds, so that the tempo is only how fast the ticks go
// and a change of tempo moves nothing that is already scheduled.
//
// A run starts the music at song time `fromMs` on tick `startTick`, after `countInTicks` of
// count-in clicks. Without a loop it plays to the song's end; with one ({startMs, endMs}) it plays
// to the loop's end and then the loop's bars again and again.

export const NOTE_ON = 0x90;
export const NOTE_OFF = 0x80;
export const DRUM_CHANNEL = 9;

// The key a note sounds at, transposed by `semitones`: the drums' keys are their sounds, not
// pitches, and stay; no key goes outside MIDI's range.
export function soundingKey(channel, key, semitones) {
  return channel === DRUM_CHANNEL ? key : Math.min(127, Math.max(0, key + semitones));
}

// The song's messages ([ms, status, data1, data2, channel]) as notes and the set-up before them.
export function readEvents(messages) {
  const notes = [];
  const setup = [];
  const open = new Map();  // channel and key -> the note sounding
  for (const [ms, status, key, velocity, channel] of messages) {
    const id = channel * 128 + key;
    if (status === NOTE_ON && velocity > 0) {
      const note = { startMs: ms, endMs: ms, channel, key, velocity };
      open.set(id, note);
      notes.push(note);
    } else if (status === NOTE_OFF || status === NOTE_ON) {
      const note = open.get(id);
      if (note) {
        note.endMs = ms;
        open.delete(id);
      }
    } else {
      setup.push({ ms, status, data1: key, data2: velocity, channel });
    }
  }
  notes.sort((a, b) => a.startMs - b.startMs || a.channel - b.channel || a.key - b.key);
  return { notes, setup };
}

// The stretches of song time a run plays, in order, each with the tick it starts on: the first
// from `fromMs` to the loop's (or the song's) end, then the loop over and over.
function stretchesBetween(run, fromTick, toTick) {
  const { loop } = run;
  const firstEnd = loop ? loop.endMs : run.songEndMs;
  const stretches = [];
  const first = { index: 0, startMs: run.fromMs, endMs: firstEnd, tick: run.startTick };
  if (first.tick < toTick && first.tick + (first.endMs - first.startMs) > fromTick) {
    stretches.push(first);
  }
  if (!loop) {
    return stretches;
  }
  const length = loop.endMs - loop.startMs;
  const loopsFrom = run.startTick + (firstEnd - run.fromMs);
  const firstRound = Math.max(0, Math.floor((fromTick - loopsFrom) / length));
  for (let round = firstRound; loopsFrom + round * length < toTick; ++round) {
    stretches.push({ index: round + 1, startMs: loop.startMs, endMs: loop.endMs,
                     tick: loopsFrom + round * length });
  }
  return stretches;
}

// The song time at `tick` of a run: where the music is (still at its start during the count-in).
export function songMsAtTick(run, tick) {
  const played = tick - run.startTick;
  if (played <= 0) {
    return run.fromMs;
  }
  const { loop } = run;
  const firstEnd = loop ? loop.endMs : run.songEndMs;
  if (!loop || played < firstEnd - run.fromMs) {
    return Math.min(run.fromMs + played, loop ? loop.endMs : run.endOfSoundMs);
  }
  const length = loop.endMs - loop.startMs;
  return loop.startMs + ((played - (firstEnd - run.fromMs)) % length);
}

// The tick on which a run has nothing more to play: its last note ended and its tail rung out.
// Infinity for a run round a loop.
export function lastTickOf(run) {
  return run.loop ? Infinity : run.startTick + (run.endOfSoundMs - run.fromMs);
}

// The beats of the metronome, at song times that are whole beats from the song's start.
function beatsIn(startMs, endMs, beatMs) {
  const beats = [];
  for (let ms = Math.ceil(startMs / beatMs) * beatMs; ms < endMs; ms += beatMs) {
    beats.push(ms);
  }
  return beats;
}

// Every event of a run whose tick is in [fromTick, toTick), in tick order (at one tick the
// note-offs first). A note that sounds across the start of a stretch sounds from that start
// (unless the run goes on from there without a break, `continues`, when it is already sounding
// and only its end is scheduled); one that sounds across its end stops there.
// Events: {tick, type: "on" | "off", channel, key, velocity} and {tick, type: "click", accent,
// countIn}.
export function eventsBetween(run, notes, timing, fromTick, toTick) {
  const events = [];
  const within = (tick) => tick >= fromTick && tick < toTick;
  if (run.countInTicks > 0) {
    const beats = Math.round(run.countInTicks / timing.beatMs);
    for (let beat = 0; beat < beats; ++beat) {
      const tick = run.startTick - run.countInTicks + beat * timing.beatMs;
      if (within(tick)) {
        events.push({ tick, type: "click", accent: beat === 0, countIn: true });
      }
    }
  }
  for (const stretch of stretchesBetween(run, fromTick, toTick)) {
    const tickOf = (ms) => stretch.tick + (ms - stretch.startMs);
    const carriedOver = stretch.index > 0 || !run.continues;
    for (const note of notes) {
      if (note.startMs >= stretch.endMs) {
        break;
      }
      if (note.endMs <= stretch.startMs) {
        continue;
      }
      const starts = note.startMs >= stretch.startMs;
      const onTick = tickOf(Math.max(note.startMs, stretch.startMs));
      const offTick = tickOf(Math.min(note.endMs, stretch.endMs));
      if ((starts || carriedOver) && within(onTick)) {
        events.push({ tick: onTick, type: "on", channel: note.channel, key: note.key,
                      velocity: note.velocity });
      }
      if (within(offTick)) {
        events.push({ tick: offTick, type: "off", channel: note.channel, key: note.key });
      }
    }
    for (const ms of beatsIn(stretch.startMs, stretch.endMs, timing.beatMs)) {
      const tick = tickOf(ms);
      if (within(tick)) {
        events.push({ tick, type: "click", accent: ms % timing.barMs === 0, countIn: false });
      }
    }
  }
  const order = { off: 0, click: 1, on: 2 };
  events.sort((a, b) => a.tick - b.tick || order[a.type] - order[b.type]);
  return events;
}
