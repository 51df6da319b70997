// The transport: bars and beats, the tempo, the loop and the clock.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  timingOf, barAndBeat, clampTempo, tempoLabel, loopOf, barsBetween, startInLoop, songMsAt,
  musicStartsAt, minutesAndSeconds, reportAt,
} from "../../../../export/song/page/transport.js";
import { channelShares } from "../../../../export/song/page/mixer.js";

// The song's timing: sixteenths of 142 ms, 16 to a bar, 26 bars.
const timing = timingOf(142, 16, 26 * 2272);

test("the song's timing", () => {
  assert.deepEqual([timing.beatMs, timing.barMs, timing.beatsPerBar, timing.bars],
                   [568, 2272, 4, 26]);
});

test("a time as its bar and beat, the end as the last beat", () => {
  const cases = [[0, 1, 1], [567, 1, 1], [568, 1, 2], [2271, 1, 4], [2272, 2, 1],
                 [-5, 1, 1], [59072, 26, 4], [61000, 26, 4]];
  for (const [ms, bar, beat] of cases) {
    assert.deepEqual(barAndBeat(ms, timing), { bar, beat }, String(ms));
  }
});

test("a tempo is kept to whole percents from 25 to 150", () => {
  for (const [asked, kept] of [[100, 100], [24, 25], [151, 150], [49.6, 50], ["75", 75],
                               ["x", 100]]) {
    assert.equal(clampTempo(asked), kept, String(asked));
  }
});

test("the tempo is shown as quarter notes a minute", () => {
  for (const [rate, label] of [[1, "\u2669 = 106"], [0.5, "\u2669 = 53"], [0.25, "\u2669 = 26"],
                               [1.5, "\u2669 = 158"]]) {
    assert.equal(tempoLabel(rate, timing), label);
  }
});

test("the loop: the song, some bars, or none, and where playing starts in it", () => {
  assert.deepEqual(loopOf({ on: true, bars: null }, timing), { startMs: 0, endMs: 59072 });
  assert.deepEqual(loopOf({ on: true, bars: { first: 8, last: 9 } }, timing),
                   { startMs: 18176, endMs: 22720 });
  assert.equal(loopOf({ on: false, bars: null }, timing), null);
  assert.deepEqual(barsBetween(9, 7, timing), { first: 7, last: 9 });
  assert.deepEqual(barsBetween(-2, 40, timing), { first: 0, last: 25 });
  const loop = { startMs: 18176, endMs: 22720 };
  for (const [ms, start] of [[20000, 20000], [18176, 18176], [22720, 18176], [100, 18176]]) {
    assert.equal(startInLoop(ms, loop), start, String(ms));
  }
  assert.equal(startInLoop(100, null), 100);
});

test("the song time on the audio clock follows the synthesizer's ticks at any tempo", () => {
  const run = { fromMs: 18176, loop: { startMs: 18176, endMs: 22720 }, startTick: 3000,
                countInTicks: 2272, continues: false, songEndMs: 59072, endOfSoundMs: 61072 };
  // Half the tempo: 500 ticks a second.
  const clock = { contextTime: 10, tick: 2000, ticksPerSecond: 500 };
  assert.equal(musicStartsAt(run, clock), 12);
  assert.equal(songMsAt(run, clock, 11), 18176);  // the count-in
  assert.equal(songMsAt(run, clock, 13), 18176 + 500);
  assert.equal(songMsAt(run, clock, 12 + 4.544 * 2 + 1), 18176 + 500);  // a round later
});

test("after a change of tempo the music heard moves on from where it was, never back", () => {
  const run = { fromMs: 18176, loop: { startMs: 18176, endMs: 20448 }, startTick: 3000,
                countInTicks: 0, continues: false, songEndMs: 59072, endOfSoundMs: 61072 };
  // Half the tempo until audio-clock time 10 (tick 4000), then one and a half times it.
  const reports = [{ run, clock: { contextTime: 8, tick: 3000, ticksPerSecond: 500 } },
                   { run, clock: { contextTime: 10, tick: 4000, ticksPerSecond: 1500 } }];
  const heard = (seconds) => {
    const { run: heardRun, clock } = reportAt(reports, seconds);
    return songMsAt(heardRun, clock, seconds);
  };
  assert.equal(heard(9.9), 18176 + 950);  // sounding from before the change
  assert.equal(heard(10.1), 18176 + 1150);
  let before = heard(9);
  for (let seconds = 9.001; seconds < 10.5; seconds += 0.001) {
    const at = heard(seconds);
    assert.ok(at >= before, seconds + ": " + before + " -> " + at);
    before = at;
  }
  assert.equal(reportAt(reports.slice(1), 9), reports[1]);  // only one report: that one
});

test("minutes and seconds, the tenths cut", () => {
  for (const [seconds, tenths, text] of [[59.072, true, "0:59.0"], [59.072, false, "0:59"],
                                         [61.99, true, "1:01.9"], [-1, true, "0:00.0"]]) {
    assert.equal(minutesAndSeconds(seconds, tenths), text);
  }
});

test("the mixer: mute wins over solo, and a solo silences the others", () => {
  const part = (mute, solo, volume = 1) => ({ mute, solo, volume });
  const cases = [
    [[part(false, false), part(false, false, 0.5)], [1, 0.5]],
    [[part(true, false), part(false, false)], [0, 1]],
    [[part(false, true), part(false, false)], [1, 0]],
    [[part(true, true), part(false, true, 0.3)], [0, 0.3]],
  ];
  for (const [parts, shares] of cases) {
    assert.deepEqual(channelShares(parts), shares);
  }
});
