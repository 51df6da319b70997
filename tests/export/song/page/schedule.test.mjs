// The event schedule: which notes and clicks a run of the player sends on which tick.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  readEvents, eventsBetween, songMsAtTick, lastTickOf,
} from "../../../../export/song/page/schedule.js";

const timing = { beatMs: 500, barMs: 2000 };
// Two bars: a long note across the bar line (channel 1), and four short ones (channel 2).
const messages = [
  [0, 0xb0, 7, 100, 1], [0, 0xc0, 48, 0, 1],
  [0, 0x90, 60, 90, 2], [400, 0x80, 60, 0, 2],
  [1500, 0x90, 64, 80, 1],
  [2000, 0x90, 62, 90, 2], [2400, 0x90, 62, 0, 2],  // a note-on at velocity 0 ends a note
  [3000, 0x80, 64, 0, 1],
  [3500, 0x90, 67, 70, 2], [4000, 0x80, 67, 0, 2],
];
const { notes, setup } = readEvents(messages);
const run = (more) => ({ fromMs: 0, loop: null, startTick: 100, countInTicks: 0, continues: false,
                         songEndMs: 4000, endOfSoundMs: 6000, ...more });
const notesOnly = (events) => events.filter((e) => e.type !== "click");

test("the messages are read as notes with their ends, and the set-up apart", () => {
  assert.deepEqual(setup.map((m) => [m.status, m.data1]), [[0xb0, 7], [0xc0, 48]]);
  assert.deepEqual(notes.map((n) => [n.startMs, n.endMs, n.channel, n.key, n.velocity]), [
    [0, 400, 2, 60, 90], [1500, 3000, 1, 64, 80], [2000, 2400, 2, 62, 90],
    [3500, 4000, 2, 67, 70]]);
});

test("a run from the start plays every note on its own tick, offs before ons at one tick", () => {
  const events = notesOnly(eventsBetween(run(), notes, timing, 0, 10000));
  assert.deepEqual(events.map((e) => [e.tick, e.type, e.key]), [
    [100, "on", 60], [500, "off", 60], [1600, "on", 64], [2100, "on", 62], [2500, "off", 62],
    [3100, "off", 64], [3600, "on", 67], [4100, "off", 67]]);
  assert.equal(events[0].velocity, 90);
});

test("windows one after another send every event once", () => {
  const looped = run({ loop: { startMs: 2000, endMs: 4000 }, countInTicks: 1000, startTick: 1100 });
  const whole = eventsBetween(looped, notes, timing, 0, 12000);
  const pieces = [];
  for (let tick = 0; tick < 12000; tick += 337) {
    pieces.push(...eventsBetween(looped, notes, timing, tick, Math.min(12000, tick + 337)));
  }
  assert.deepEqual(pieces, whole);
});

test("round a loop every round is the first again, and a note held across its start sounds", () => {
  const loop = { startMs: 2000, endMs: 4000 };
  const events = notesOnly(eventsBetween(run({ fromMs: 2000, loop }), notes, timing, 0, 4101));
  // The note from bar 1 sounds across the loop's start: it sounds from there, each round.
  const round = [[100, "on", 64], [100, "on", 62], [500, "off", 62], [1100, "off", 64],
                 [1600, "on", 67], [2100, "off", 67]];
  const shifted = round.map(([tick, type, key]) => [tick + 2000, type, key]);
  // At the loop point the last round's notes end before the next round's begin; the third
  // round begins on the window's last tick.
  const third = [[4100, "on", 64], [4100, "on", 62]];
  assert.deepEqual(events.map((e) => [e.tick, e.type, e.key]), [...round, ...shifted, ...third]
    .sort((a, b) => a[0] - b[0] || (a[1] === "off" ? -1 : 1) - (b[1] === "off" ? -1 : 1)));
});

test("a note sounding across the loop's end stops there", () => {
  const loop = { startMs: 0, endMs: 2000 };
  const events = notesOnly(eventsBetween(run({ loop }), notes, timing, 0, 2101));
  assert.deepEqual(events.filter((e) => e.key === 64).map((e) => [e.tick, e.type]),
                   [[1600, "on"], [2100, "off"]]);
});

test("a run from inside a note sounds it from there, unless the run goes on without a break", () => {
  const seek = notesOnly(eventsBetween(run({ fromMs: 2200 }), notes, timing, 0, 1000));
  assert.deepEqual(seek.map((e) => [e.tick, e.type, e.key]),
                   [[100, "on", 64], [100, "on", 62], [300, "off", 62], [900, "off", 64]]);
  const goesOn = notesOnly(eventsBetween(run({ fromMs: 2200, continues: true }), notes, timing,
                                         0, 1000));
  assert.deepEqual(goesOn.map((e) => [e.tick, e.type, e.key]),
                   [[300, "off", 62], [900, "off", 64]]);
});

test("the count-in is one bar of beats before the music, and the metronome every beat", () => {
  const counted = run({ fromMs: 2000, startTick: 2100, countInTicks: 2000 });
  const clicks = eventsBetween(counted, notes, timing, 0, 4100).filter((e) => e.type === "click");
  assert.deepEqual(clicks.map((e) => [e.tick, e.accent, e.countIn]), [
    [100, true, true], [600, false, true], [1100, false, true], [1600, false, true],
    [2100, true, false], [2600, false, false], [3100, false, false], [3600, false, false]]);
  // From the middle of a beat, the next click is on the next whole beat of the song.
  const later = eventsBetween(run({ fromMs: 2250 }), notes, timing, 0, 1000)
    .filter((e) => e.type === "click");
  assert.deepEqual(later.map((e) => e.tick), [350, 850]);
});

test("the song time of a tick: still during the count-in, then round the loop", () => {
  const loop = { startMs: 2000, endMs: 4000 };
  const cases = [
    [run({ countInTicks: 500, startTick: 600 }), 300, 0],
    [run(), 1100, 1000],
    [run({ fromMs: 3000, loop }), 100 + 1000 + 500, 2500],
    [run({ fromMs: 3000, loop }), 100 + 1000 + 2000 * 3 + 1999, 3999],
    [run(), 100 + 5999, 5999],
    [run(), 100 + 9000, 6000],
  ];
  for (const [given, tick, ms] of cases) {
    assert.equal(songMsAtTick(given, tick), ms, JSON.stringify({ tick, given }));
  }
  assert.equal(lastTickOf(run()), 6100);
  assert.equal(lastTickOf(run({ loop })), Infinity);
});
