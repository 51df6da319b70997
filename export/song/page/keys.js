// The page's keys: which key does what, when the page may take a key at all, and the moves the
// keys ask for, as pure functions of the song's timing.
import { barsBetween, clampTempo } from "./transport.js";

// Each key's action; `repeats` says whether a key held down repeats it.
const ACTIONS = new Map([
  [" ", { action: "playPause", repeats: false }],
  ["ArrowLeft", { action: "barBack", repeats: true }],
  ["ArrowRight", { action: "barForward", repeats: true }],
  ["Home", { action: "start", repeats: false }],
  ["[", { action: "loopStart", repeats: false }],
  ["]", { action: "loopEnd", repeats: false }],
  ["m", { action: "muteMine", repeats: false }],
  ["s", { action: "soloMine", repeats: false }],
  // "=" is "+" without the shift key on many keyboards.
  ["+", { action: "faster", repeats: true }],
  ["=", { action: "faster", repeats: true }],
  ["-", { action: "slower", repeats: true }],
  ["Escape", { action: "dropLoop", repeats: false }],
]);

// The tempo's step for + and -, in percent.
export const TEMPO_STEP = 5;

// Elements that take keys themselves (a slider its arrows, a button its space bar).
const CONTROLS = new Set(["BUTTON", "INPUT", "SELECT", "TEXTAREA", "A"]);

// Whether `element` (the key's target) is a control or inside one.
export function inControl(element) {
  for (let at = element; at; at = at.parentElement) {
    if (CONTROLS.has(String(at.tagName).toUpperCase()) || at.isContentEditable) {
      return true;
    }
  }
  return false;
}

// The action a key event asks of the page, or null: none with Ctrl, Alt or Meta (the browser's
// own shortcuts), none while a control has focus, and a held key only where repeating makes sense.
export function keyAction(event) {
  if (event.ctrlKey || event.altKey || event.metaKey || inControl(event.target)) {
    return null;
  }
  const key = event.key.length === 1 ? event.key.toLowerCase() : event.key;
  const found = ACTIONS.get(key);
  if (!found || (event.repeat && !found.repeats)) {
    return null;
  }
  return found.action;
}

// The start of the bar `step` bars from the one `ms` is in, kept inside the song.
export function barStepMs(ms, step, timing) {
  const bar = Math.floor(Math.max(0, ms) / timing.barMs) + step;
  return Math.min(timing.bars - 1, Math.max(0, bar)) * timing.barMs;
}

// The loop's bars with its first (`edge` "start") or last ("end") bar moved to `bar`. The other
// end stays where it was if it still lies on its side; otherwise the loop is that bar alone.
export function loopWithEdge(bars, bar, edge, timing) {
  if (edge === "start") {
    return barsBetween(bar, bars && bars.last >= bar ? bars.last : bar, timing);
  }
  return barsBetween(bars && bars.first <= bar ? bars.first : bar, bar, timing);
}

// The tempo, in percent, one step faster (`direction` 1) or slower (-1).
export function tempoStepped(percent, direction) {
  return clampTempo(percent + direction * TEMPO_STEP);
}
