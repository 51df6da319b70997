// The page's keys: what each does, when none fires, and the moves they ask for.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  keyAction, inControl, barStepMs, loopWithEdge, tempoStepped,
} from "../../../../export/song/page/keys.js";
import { timingOf } from "../../../../export/song/page/transport.js";

const timing = timingOf(142, 16, 26 * 2272);

// An element as the key handler sees it: its tag and its parent.
function element(tagName, parentElement = null, isContentEditable = false) {
  return { tagName, parentElement, isContentEditable };
}
const body = element("BODY", element("HTML"));
const press = (key, more = {}) => keyAction({ key, target: body, repeat: false, ...more });

test("each key's action", () => {
  const cases = [[" ", "playPause"], ["ArrowLeft", "barBack"], ["ArrowRight", "barForward"],
                 ["Home", "start"], ["[", "loopStart"], ["]", "loopEnd"], ["m", "muteMine"],
                 ["M", "muteMine"], ["s", "soloMine"], ["S", "soloMine"], ["+", "faster"],
                 ["=", "faster"], ["-", "slower"], ["Escape", "dropLoop"], ["x", null],
                 ["End", null], ["{", null], ["Enter", null]];
  for (const [key, action] of cases) {
    assert.equal(press(key), action, key);
  }
});

test("no key fires with Ctrl, Alt or Meta, and a held key repeats only a step", () => {
  for (const modifier of ["ctrlKey", "altKey", "metaKey"]) {
    assert.equal(press("s", { [modifier]: true }), null, modifier);
    assert.equal(press("-", { [modifier]: true }), null, modifier);
  }
  assert.equal(press("m", { shiftKey: true }), "muteMine");
  for (const [key, action] of [["ArrowRight", "barForward"], ["ArrowLeft", "barBack"],
                               ["+", "faster"], ["-", "slower"], [" ", null], ["m", null],
                               ["[", null], ["Escape", null]]) {
    assert.equal(press(key, { repeat: true }), action, key);
  }
});

test("no key fires while a control, or something inside one, has focus", () => {
  const controls = element("DIV", body);
  const slider = element("INPUT", element("LABEL", controls));
  const inButton = element("SPAN", element("BUTTON", controls));
  const svgNote = element("g", element("svg", element("MAIN", body)));
  const cases = [[body, false], [controls, false], [svgNote, false], [slider, true],
                 [inButton, true], [element("SELECT", body), true], [element("A", body), true],
                 [element("TEXTAREA", body), true], [element("DIV", body, true), true]];
  for (const [target, taken] of cases) {
    assert.equal(inControl(target), taken, target.tagName);
    for (const key of [" ", "ArrowLeft", "Home", "[", "m", "+", "Escape"]) {
      assert.equal(keyAction({ key, target, repeat: false }) === null, taken, key);
    }
  }
});

test("a bar back or forward goes to that bar's start, inside the song", () => {
  const bar = timing.barMs;
  const cases = [[0, 1, bar], [0, -1, 0], [bar * 4.5, 1, bar * 5], [bar * 4.5, -1, bar * 3],
                 [bar * 5, -1, bar * 4], [bar * 25.9, 1, bar * 25], [-10, -1, 0]];
  for (const [ms, step, to] of cases) {
    assert.equal(barStepMs(ms, step, timing), to, ms + " " + step);
  }
});

test("[ and ] move the loop's start and end to a bar", () => {
  const bars = (first, last) => ({ first, last });
  const cases = [
    [null, 4, "start", bars(4, 4)], [null, 7, "end", bars(7, 7)],
    [bars(4, 7), 2, "start", bars(2, 7)], [bars(4, 7), 6, "start", bars(6, 7)],
    [bars(4, 7), 9, "start", bars(9, 9)], [bars(4, 7), 11, "end", bars(4, 11)],
    [bars(4, 7), 5, "end", bars(4, 5)], [bars(4, 7), 1, "end", bars(1, 1)],
    [bars(4, 7), 40, "end", bars(4, 25)],
  ];
  for (const [given, bar, edge, kept] of cases) {
    assert.deepEqual(loopWithEdge(given, bar, edge, timing), kept, JSON.stringify([given, bar]));
  }
});

test("+ and - step the tempo inside its range", () => {
  for (const [percent, direction, to] of [[100, 1, 105], [100, -1, 95], [148, 1, 150],
                                          [27, -1, 25], [25, -1, 25]]) {
    assert.equal(tempoStepped(percent, direction), to, percent + " " + direction);
  }
});
