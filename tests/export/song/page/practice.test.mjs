// The player's choices: the score's parts, the address fragment and the names of keys.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  scoreOfMusicXml, slugOf, readFragment, fragmentOf, writtenUp, keyName, transposeName,
} from "../../../../export/song/page/practice.js";
import { soundingKey, DRUM_CHANNEL } from "../../../../export/song/page/schedule.js";

// Two parts as the exporter writes them: a pitched one, and drums with a sound per key.
const MUSICXML = `<?xml version="1.0"?>
<score-partwise version="4.0">
  <part-list>
    <score-part id="P1">
      <part-name>Acoustic Guitar &amp; Co</part-name>
      <midi-instrument id="P1-I1"><midi-channel>3</midi-channel></midi-instrument>
    </score-part>
    <score-part id="P2">
      <part-name>Drums</part-name>
      <midi-instrument id="P2-I36"><midi-channel>10</midi-channel></midi-instrument>
      <midi-instrument id="P2-I38"><midi-channel>10</midi-channel></midi-instrument>
    </score-part>
  </part-list>
  <part id="P1"><measure number="1"><attributes>
    <key><fifths>5</fifths><mode>major</mode></key></attributes></measure></part>
</score-partwise>`;

test("the score's parts in order, with their channels, and its key", () => {
  assert.deepEqual(scoreOfMusicXml(MUSICXML), {
    parts: [{ index: 0, name: "Acoustic Guitar & Co", slug: "acoustic-guitar-co", channels: [2] },
            { index: 1, name: "Drums", slug: "drums", channels: [9] }],
    key: { fifths: 5, mode: "major" },
  });
  assert.equal(slugOf("Flute"), "flute");
});

test("a fragment is read back as it was written, and what it gets wrong is the default", () => {
  const slugs = ["flute", "piano"];
  const cases = [
    ["#part=flute", { part: "flute", transpose: 0, reading: "" }],
    ["#part=FLUTE&transpose=-6&in=bb", { part: "flute", transpose: -6, reading: "bb" }],
    ["#part=tuba&transpose=7&in=c", { part: null, transpose: 0, reading: "" }],
    ["#transpose=1.5&part=", { part: null, transpose: 0, reading: "" }],
    ["#transpose=%2B3", { part: null, transpose: 3, reading: "" }],
    ["", { part: null, transpose: 0, reading: "" }],
    ["#garbage&&=", { part: null, transpose: 0, reading: "" }],
  ];
  for (const [hash, choice] of cases) {
    assert.deepEqual(readFragment(hash, slugs), choice, hash);
  }
  for (const choice of [{ part: "piano", transpose: 2, reading: "f" },
                        { part: null, transpose: -1, reading: "" }]) {
    assert.deepEqual(readFragment(fragmentOf(choice), slugs), choice);
  }
  assert.equal(fragmentOf({ part: null, transpose: 0, reading: "" }), "");
});

test("only the chosen part is written for the instrument read", () => {
  assert.equal(writtenUp({ part: "flute", transpose: 1, reading: "bb" }), 2);
  assert.equal(writtenUp({ part: "flute", transpose: 0, reading: "eb" }), 9);
  assert.equal(writtenUp({ part: "flute", transpose: 0, reading: "f" }), 7);
  assert.equal(writtenUp({ part: null, transpose: 0, reading: "bb" }), 0);
});

test("a key moved by semitones is named as the score spells it", () => {
  const bMajor = { fifths: 5, mode: "major" };
  const cases = [[0, "B major"], [1, "C major"], [2, "D\u266D major"], [-1, "B\u266D major"],
                 [6, "F major"], [-6, "F major"], [-5, "F\u266F major"], [12, "B major"]];
  for (const [semitones, name] of cases) {
    assert.equal(keyName(bMajor, semitones), name, String(semitones));
  }
  assert.equal(keyName({ fifths: -6, mode: "major" }, 1), "G major");
  assert.equal(keyName({ fifths: 7, mode: "major" }, 0), "D\u266D major");
  assert.equal(keyName({ fifths: 0, mode: "minor" }, 2), "B minor");
  assert.equal(transposeName(-2), "\u22122 semitones");
  assert.equal(transposeName(1), "+1 semitone");
});

test("a transposition moves every pitched key, never a drum's, and stays in MIDI's range", () => {
  assert.equal(soundingKey(0, 60, 1), 61);
  assert.equal(soundingKey(5, 60, -6), 54);
  assert.equal(soundingKey(DRUM_CHANNEL, 38, 3), 38);
  assert.equal(soundingKey(1, 125, 6), 127);
  assert.equal(soundingKey(1, 2, -6), 0);
});
