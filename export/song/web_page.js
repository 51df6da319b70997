// The page's player, around one clock: the audio context's. The synthesizer in its worklet plays
// the song's own events and says how its ticks stand against that clock; the transport turns the
// clock into song time, bars and beats; the rolls, the score view and the readouts show that time
// every frame; the mixer sets each instrument's level on the synthesizer.
import { readEvents } from "./page/schedule.js";
import {
  timingOf, barAndBeat, clampTempo, tempoLabel, loopOf, barsBetween, startInLoop, songMsAt,
  musicStartsAt, minutesAndSeconds, reportAt,
} from "./page/transport.js";
import { startSynth } from "./page/synth.js";
import { unpack } from "./page/carried.js";
import { makeRolls } from "./page/roll.js";
import { makeMixer } from "./page/mixer.js";
import { makeScoreView } from "./page/score_view.js";
import { keyAction, barStepMs, loopWithEdge, tempoStepped } from "./page/keys.js";
import {
  TRANSPOSE_LIMIT, READINGS, scoreOfMusicXml, readFragment, fragmentOf, writtenUp, keyName,
  transposeName, slugOf,
} from "./page/practice.js";
import { DRUM_CHANNEL } from "./page/schedule.js";

// How long the sound rings on after the song's last message.
const TAIL_MS = 2000;

const button = document.getElementById("play");
const clockShown = document.getElementById("clock");
const where = document.getElementById("where");
const loopButton = document.getElementById("loop");
const unloopButton = document.getElementById("unloop");
const tempoInput = document.getElementById("tempo");
const tempoShown = document.getElementById("tempo-shown");
const metronomeButton = document.getElementById("metronome");
const countInButton = document.getElementById("count-in");
const eventsElement = document.getElementById("song-events");

const measured = {
  readyMs: null, stages: {}, pressToSoundMs: null, scoreLibraryMs: null, scoreReadMs: null,
  scoreDrawnMs: null,
};

const state = {
  engine: null,
  playing: false,
  pausedMs: 0,
  pendingMs: null,  // where a run asked for starts, until the synthesizer says when
  run: null,
  clock: null,
  earlier: [],  // the reports before the last of a run that goes on: {run, clock}
  rate: 1,
  loop: { on: true, bars: null },
  metronome: false,
  countIn: false,
  pressedAt: null,
  playWhenReady: false,
  shownMs: 0,
  frame: 0,
  endOfSoundMs: 0,
  // The player's own part (its name in the address, or null for all), the transposition in
  // semitones, and the instrument read for (an id of READINGS).
  choice: { part: null, transpose: 0, reading: "" },
};

// Buffered for a quick response, so that a press is heard within a tenth of a second: buffered
// for playback instead, the output's own latency took a press to 73 to 113 ms on a quiet machine.
const context = new AudioContext({ latencyHint: "interactive", sampleRate: 48000 });
const sheetSvg = document.querySelector("#roll svg");
let timing = null;

// The audio clock's time of what is leaving the speakers now: the clock runs ahead of the
// sound by the output's buffering, which the playhead must not. After a dropout the browser
// revises the output's timestamp, a few milliseconds back at times; what has been heard stays
// heard, so the time never goes back.
let soundingLast = 0;
function soundingNow() {
  const stamp = context.getOutputTimestamp();
  const now = stamp.performanceTime
    ? stamp.contextTime + Math.max(0, performance.now() - stamp.performanceTime) / 1000
    : context.currentTime - (context.outputLatency || 0);
  soundingLast = Math.max(soundingLast, now);
  return soundingLast;
}

function loop() {
  return loopOf(state.loop, timing);
}

// Where the music is now, in song milliseconds.
function positionMs() {
  if (!state.playing) {
    return state.pausedMs;
  }
  if (state.pendingMs !== null || !state.run) {
    return state.pendingMs ?? state.pausedMs;
  }
  const now = soundingNow();
  const { run, clock } = reportAt([...state.earlier, { run: state.run, clock: state.clock }], now);
  return songMsAt(run, clock, now);
}

// A loop asked for on the roll or the score, which a shift-click also moves to.
function loopFromPointer(a, b, thenSeek) {
  loopTheBars(a, b);
  if (thenSeek) {
    seekTo(loop().startMs);
  }
}

const rolls = makeRolls(null, { seek: (ms) => seekTo(ms), loop: loopFromPointer });
timing = timingOf(Number(sheetSvg.dataset.msPerTick), Number(sheetSvg.dataset.ticksPerBar),
                  rolls.songEndMs);
rolls.setTiming(timing);
const scoreView = makeScoreView(timing, measured, {
  seek: (ms) => seekTo(ms),
  playing: () => state.playing,
  loop: loopFromPointer,
});

function setLevels(levels) {
  rolls.showSilent(new Set(levels.channels.filter(({ share }) => share === 0)
    .map(({ channel }) => channel)));
  if (!state.engine) {
    return;
  }
  for (const { channel, share } of levels.channels) {
    state.engine.level(channel, share);
  }
  state.engine.level(song.engine.clicks.metronomeChannel, state.metronome ? levels.metronome : 0);
  state.engine.level(song.engine.clicks.countInChannel, levels.metronome);
}
const mixer = makeMixer((levels) => {
  setLevels(levels);
  showMine();
});

// The channel of the part the player has chosen as theirs (each part plays on one), or null.
function myPart() {
  const part = chosenPart();
  return part ? part.channels[0] : null;
}

function show() {
  const ms = positionMs();
  state.shownMs = ms;
  rolls.show(ms, state.playing);
  if (scoreView) {
    scoreView.show(ms);
  }
  const songMs = Math.min(ms, timing.songEndMs);
  clockShown.textContent = minutesAndSeconds(songMs / 1000, true) + " / " +
                           minutesAndSeconds(timing.songEndMs / 1000, false);
  const { bar, beat } = barAndBeat(ms, timing);
  where.textContent = "bar " + bar + ", beat " + beat;
}

function animate() {
  show();
  state.frame = state.playing ? requestAnimationFrame(animate) : 0;
}

function showButton() {
  button.textContent = state.playing ? "\u275A\u275A Pause" : "\u25B6 Play";
  button.setAttribute("aria-pressed", String(state.playing));
}

function showLoop() {
  const range = loop();
  const { on, bars } = state.loop;
  loopButton.setAttribute("aria-pressed", String(on));
  loopButton.textContent = !on ? "\u27F2 Off"
    : bars ? "\u27F2 Bars " + (bars.first + 1) +
             (bars.last > bars.first ? "\u2013" + (bars.last + 1) : "")
    : "\u27F2 Song";
  loopButton.title = on ? "Stop looping" : bars ? "Loop the bars again" : "Loop the whole song";
  unloopButton.hidden = !bars;
  rolls.showLoop(range, Boolean(bars));
  if (scoreView) {
    scoreView.showLoop(on ? bars : null);
  }
}

// Starts the synthesizer's run from `ms` (inside the loop), with the count-in if it is on.
function startRun(ms) {
  const from = startInLoop(ms, loop());
  state.pendingMs = from;
  state.run = null;
  state.engine.play(from, loop(), state.countIn);
}

function play() {
  if (state.playing) {
    return;
  }
  state.pressedAt = performance.now();
  if (!state.engine) {
    state.playWhenReady = true;
    button.textContent = "\u231B Loading";
    return;
  }
  context.resume();
  if (state.pausedMs >= state.endOfSoundMs - 10) {
    state.pausedMs = 0;
  }
  state.playing = true;
  startRun(state.pausedMs);
  showButton();
  // The system it starts in is brought into view, as every new one is while it plays.
  rolls.forgetShown();
  if (scoreView) {
    scoreView.forgetShown();
  }
  if (!state.frame) {
    state.frame = requestAnimationFrame(animate);
  }
}

function pause() {
  if (!state.playing) {
    return;
  }
  state.pausedMs = positionMs();
  state.playing = false;
  state.pendingMs = null;
  state.run = null;
  state.engine.pause();
  showButton();
  show();
}

function seekTo(ms) {
  const at = Math.min(Math.max(0, ms), state.endOfSoundMs);
  if (state.playing) {
    startRun(at);
  } else {
    state.pausedMs = at;
  }
  show();
}

// A new loop takes effect at once: where the music is inside it, it goes on without a break.
function loopChanged() {
  showLoop();
  if (!state.playing) {
    state.pausedMs = startInLoop(state.pausedMs, loop());
    show();
    return;
  }
  const range = loop();
  const now = positionMs();
  if (range && (now < range.startMs || now >= range.endMs)) {
    startRun(range.startMs);
    return;
  }
  state.engine.loop(range, state.countIn);
}

function loopTheBars(a, b) {
  state.loop = { on: true, bars: barsBetween(a, b, timing) };
  loopChanged();
}

function dropTheBars() {
  if (state.loop.bars) {
    state.loop = { on: true, bars: null };
    loopChanged();
  }
}

// [ and ]: the loop's first or last bar moved to the bar the music is in.
function loopEdgeHere(edge) {
  const bar = barAndBeat(positionMs(), timing).bar - 1;
  state.loop = { on: true, bars: loopWithEdge(state.loop.bars, bar, edge, timing) };
  loopChanged();
}

function setTempo(percent) {
  const value = clampTempo(percent);
  state.rate = value / 100;
  tempoInput.value = String(value);
  tempoShown.textContent = tempoLabel(state.rate, timing) + " (" + value + " %)";
  if (state.engine) {
    state.engine.tempo(state.rate);
  }
}

function toggle(buttonElement, key) {
  state[key] = !state[key];
  buttonElement.setAttribute("aria-pressed", String(state[key]));
  setLevels(mixer.levels());
}

// What the synthesizer reports: each run it starts and how its ticks stand against the clock.
function heard(report) {
  if (report.type === "ready") {
    return;
  }
  // A change of tempo or of the loop goes on from where the music is; anything else starts anew.
  const goesOn = report.type === "tempo" || (report.type === "run" && report.run.continues);
  state.earlier = goesOn && state.run && state.pendingMs === null
    ? [...state.earlier, { run: state.run, clock: state.clock }].slice(-4) : [];
  state.clock = report.clock;
  if (report.type === "run") {
    state.run = report.run;
    state.pendingMs = null;
    if (state.pressedAt !== null) {
      // When the run's first sound (its count-in's first click, or its first note) leaves the
      // speakers, against the press.
      const firstSound = musicStartsAt(report.run, report.clock) -
                         report.run.countInTicks / report.clock.ticksPerSecond;
      const stamp = context.getOutputTimestamp();
      measured.pressToSoundMs = stamp.performanceTime +
        (firstSound - stamp.contextTime) * 1000 - state.pressedAt;
      state.pressedAt = null;
    }
  } else if (report.type === "ended" && state.playing) {
    state.playing = false;
    state.run = null;
    state.pausedMs = state.endOfSoundMs;
    showButton();
    show();
  }
}

// The song's events and the engine's set-up, from what the page carries.
function songOf(messages) {
  const { notes } = readEvents(messages);
  const drums = notes.filter((note) => note.channel === DRUM_CHANNEL);
  const counts = new Map();
  for (const note of drums) {
    counts.set(note.key, (counts.get(note.key) || 0) + 1);
  }
  // The metronome plays the song's own drum sounds (so a SoundFont cut to the song has them):
  // its most frequent one on every beat, with its lowest under the bar's first.
  const beatKey = [...counts.entries()].sort((a, b) => b[1] - a[1])[0][0];
  const lowest = Math.min(...counts.keys());
  const used = new Set(notes.map((note) => note.channel));
  const free = [15, 14, 13, 12, 11, 10, 8].filter((channel) => !used.has(channel));
  const drumVolume = messages.find(([, status, control, , channel]) =>
    status === 0xb0 && control === 7 && channel === 9);
  const lastMs = messages[messages.length - 1][0];
  return {
    gainDb: Number(eventsElement.dataset.gainDb),
    engine: {
      messages, timing, songEndMs: timing.songEndMs, endOfSoundMs: lastMs + TAIL_MS,
      clicks: {
        metronomeChannel: free[0], countInChannel: free[1],
        beatKeys: [beatKey], accentKeys: lowest === beatKey ? [beatKey] : [lowest, beatKey],
        velocity: drums.find((note) => note.key === beatKey).velocity,
        volume: drumVolume ? drumVolume[3] : 100, lengthMs: 100,
      },
    },
  };
}

let song = null;
const ready = unpack(eventsElement, "deflate").then((bytes) => {
  song = songOf(JSON.parse(new TextDecoder().decode(bytes)));
  state.endOfSoundMs = song.engine.endOfSoundMs;
  return startSynth(context, song, heard, measured.stages);
}).then((engine) => {
  measured.readyMs = performance.now();
  state.engine = engine;
  engine.tempo(state.rate);
  engine.transpose(state.choice.transpose);
  setLevels(mixer.levels());
  button.disabled = false;
  showButton();
  show();
  if (state.playWhenReady) {
    const pressed = state.pressedAt;
    play();
    state.pressedAt = pressed;
  }
  return true;
}, (error) => {
  button.disabled = true;
  button.textContent = "\u25B6 Play";
  where.textContent = "this browser cannot play the song (" + error.message + ")";
  return false;
});

function showView(view) {
  const toScore = view === "score";
  document.getElementById("roll").hidden = toScore;
  scoreView.section.hidden = !toScore;
  document.getElementById("show-roll").setAttribute("aria-pressed", String(!toScore));
  document.getElementById("show-score").setAttribute("aria-pressed", String(toScore));
  rolls.forgetShown();
  scoreView.forgetShown();
  show();
  // The score opens where the music is.
  return toScore ? scoreView.prepare().then(() => scoreView.revealCursor()) : Promise.resolve();
}

// ---- My part: the choice of one part, a transposition and the instrument read for ----------

const partChoice = document.getElementById("part");
const transposeChoice = document.getElementById("transpose");
const readingChoice = document.getElementById("reading");
const muteMine = document.getElementById("mute-mine");
const soloMine = document.getElementById("solo-mine");
const keyShown = document.getElementById("key-shown");
const printedPart = document.getElementById("print-part");
let parts = [];  // {index, name, slug, channels}, in score order
let songKey = null;  // the key the score is written in, {fifths, mode}

function option(value, text) {
  const element = document.createElement("option");
  element.value = value;
  element.textContent = text;
  return element;
}

// The parts to choose from: the score's, in its order, or without a score the mixer's rows.
const partsRead = (scoreView ? scoreView.musicXml : Promise.reject(new Error("no score")))
  .then((text) => scoreOfMusicXml(text))
  .catch(() => ({
    key: null,
    parts: Array.from(document.querySelectorAll("#mixer .part"), (row, index) => {
      const name = row.querySelector(".name").textContent;
      return { index, name, slug: slugOf(name), channels: [Number(row.dataset.channel)] };
    }),
  }))
  .then((read) => {
    parts = read.parts;
    songKey = read.key;
    partChoice.replaceChildren(option("", "All parts"),
                               ...parts.map((part) => option(part.slug, part.name)));
    choose(readFragment(location.hash, parts.map((part) => part.slug)), false);
  });

for (let semitones = -TRANSPOSE_LIMIT; semitones <= TRANSPOSE_LIMIT; ++semitones) {
  transposeChoice.append(option(String(semitones), (semitones > 0 ? "+" : semitones < 0
    ? "\u2212" : "\u00B1") + Math.abs(semitones)));
}
transposeChoice.value = "0";
readingChoice.replaceChildren(...READINGS.map((reading) => option(reading.id, reading.name)));

const chosenPart = () => parts.find((part) => part.slug === state.choice.part) || null;

// The mute and solo of my part stand as the mixer's rows of its channels stand.
function showMine() {
  const part = chosenPart();
  for (const [element, kind] of [[muteMine, "mute"], [soloMine, "solo"]]) {
    element.disabled = !part;
    element.setAttribute("aria-pressed", String(Boolean(part) && mixer.isPressed(part.channels, kind)));
  }
}

// Shows a choice everywhere it matters: the selects, the roll (the other parts dimmed), the
// score, the synthesizer's transposition, what the choice is called, and the address.
function choose(choice, remember = true) {
  const transposed = choice.transpose !== state.choice.transpose;
  state.choice = choice;
  const part = chosenPart();
  partChoice.value = choice.part || "";
  transposeChoice.value = String(choice.transpose);
  readingChoice.value = choice.reading;
  readingChoice.disabled = !part;
  for (const note of document.querySelectorAll("#roll g.note")) {
    const channel = Number((/\bch(\d+)\b/.exec(note.getAttribute("class")) || [0, -1])[1]);
    note.classList.toggle("other-part", Boolean(part) && !part.channels.includes(channel));
  }
  showMine();
  const up = writtenUp(choice);
  const reading = READINGS.find((r) => r.id === choice.reading);
  const names = [transposeName(choice.transpose)];
  if (songKey) {
    names.push(keyName(songKey, choice.transpose));
  }
  if (part && up) {
    names.push(part.name + " " + reading.name + ", written in " + keyName(songKey || { fifths: 0 },
                                                                          choice.transpose + up));
  }
  keyShown.textContent = names.join(" \u00B7 ");
  printedPart.textContent = [part ? part.name : "Full score",
                             ...(choice.transpose ? [names[0], names[1]] : []),
                             ...(part && up ? [reading.name] : [])].filter(Boolean).join(" \u00B7 ");
  if (scoreView) {
    scoreView.choose({
      part: part ? part.index : null, transpose: choice.transpose, writtenUp: up,
      drums: parts.filter((p) => p.channels.includes(DRUM_CHANNEL)).map((p) => p.index),
    });
  }
  if (transposed && state.engine) {
    state.engine.transpose(choice.transpose);
  }
  if (remember) {
    const fragment = fragmentOf(choice);
    history.replaceState(null, "", fragment || location.pathname + location.search);
  }
}

partChoice.addEventListener("change", () => {
  choose({ ...state.choice, part: partChoice.value || null,
           reading: partChoice.value ? state.choice.reading : "" });
});
transposeChoice.addEventListener("change", () => {
  choose({ ...state.choice, transpose: Number(transposeChoice.value) });
});
readingChoice.addEventListener("change", () => {
  choose({ ...state.choice, reading: readingChoice.value });
});
muteMine.addEventListener("click", () => pressMine("mute"));
soloMine.addEventListener("click", () => pressMine("solo"));
window.addEventListener("hashchange", () => {
  choose(readFragment(location.hash, parts.map((part) => part.slug)), false);
});

if (scoreView) {
  document.getElementById("show-roll").addEventListener("click", () => { showView("roll"); });
  document.getElementById("show-score").addEventListener("click", () => {
    showView("score").catch(() => {});
  });
}

button.addEventListener("click", () => (state.playing ? pause() : play()));
// Looping off and on again keeps the bars chosen: only ✕ and Esc drop them.
loopButton.addEventListener("click", () => {
  state.loop = { on: !state.loop.on, bars: state.loop.bars };
  loopChanged();
});
unloopButton.addEventListener("click", dropTheBars);
// On a phone the mixer folds away behind its button (the style sheet shows the button there only).
const mixerSwitch = document.getElementById("mixer-switch");
mixerSwitch.addEventListener("click", () => {
  const open = mixerSwitch.getAttribute("aria-expanded") !== "true";
  mixerSwitch.setAttribute("aria-expanded", String(open));
  document.getElementById("mixer").classList.toggle("open", open);
});
tempoInput.addEventListener("input", () => setTempo(tempoInput.value));
metronomeButton.addEventListener("click", () => toggle(metronomeButton, "metronome"));
countInButton.addEventListener("click", () => toggle(countInButton, "countIn"));
// Mutes or solos my part, as the mixer's rows of its channels would; nothing without a part.
function pressMine(kind) {
  const part = chosenPart();
  if (part) {
    mixer.press(part.channels, kind);
  }
}

const KEY_ACTIONS = {
  playPause: () => (state.playing ? pause() : play()),
  barBack: () => seekTo(barStepMs(positionMs(), -1, timing)),
  barForward: () => seekTo(barStepMs(positionMs(), 1, timing)),
  start: () => seekTo(0),
  loopStart: () => loopEdgeHere("start"),
  loopEnd: () => loopEdgeHere("end"),
  muteMine: () => pressMine("mute"),
  soloMine: () => pressMine("solo"),
  faster: () => setTempo(tempoStepped(Math.round(state.rate * 100), 1)),
  slower: () => setTempo(tempoStepped(Math.round(state.rate * 100), -1)),
  dropLoop: dropTheBars,
};
// A button clicked with the pointer gives the focus back, so that the page's keys work straight
// after it; one pressed from the keyboard keeps it.
document.addEventListener("click", (event) => {
  const clicked = event.detail > 0 && event.target instanceof Element &&
                  event.target.closest("button");
  if (clicked) {
    clicked.blur();
  }
});
document.addEventListener("keydown", (event) => {
  const action = keyAction(event);
  if (action) {
    // The page's key, not the browser's: the space bar, the arrows and Home do not scroll.
    event.preventDefault();
    KEY_ACTIONS[action]();
  }
});
window.addEventListener("resize", show);

// For scripts and tests: the player's state, and ways to move it without the pointer.
window.velmoraPlayer = {
  ready,
  position: () => positionMs() / 1000,
  get playing() { return state.playing; },
  get endSeconds() { return state.endOfSoundMs / 1000; },
  get shownMs() { return state.shownMs; },
  get run() { return state.run; },
  get clock() { return state.clock; },
  get tempo() { return Math.round(state.rate * 100); },
  get song() { return song; },
  songEndSeconds: timing.songEndMs / 1000,
  loopRange: () => {
    const range = loop();
    return range && { start: range.startMs / 1000, end: range.endMs / 1000 };
  },
  measured,
  play,
  pause,
  seek: (seconds) => { seekTo(seconds * 1000); },
  loopBars: (firstBar, lastBar) => { loopTheBars(firstBar - 1, lastBar - 1); },
  dropLoop: dropTheBars,
  setTempo,
  setMetronome: (on) => { if (on !== state.metronome) { toggle(metronomeButton, "metronome"); } },
  myPart,
  setCountIn: (on) => { if (on !== state.countIn) { toggle(countInButton, "countIn"); } },
  showScore: () => (scoreView ? showView("score") : Promise.reject(new Error("no score"))),
  showRoll: () => (scoreView ? showView("roll") : Promise.resolve()),
  get score() { return scoreView && scoreView.score; },
  msOfNote: (note) => scoreView.msOfNote(note),
  partsRead,
  get choice() { return state.choice; },
  choose: (choice) => choose({ part: null, transpose: 0, reading: "", ...choice }),
  get transpose() { return state.choice.transpose; },
};

setTempo(100);
showLoop();
show();
