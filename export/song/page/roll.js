// The piano rolls (one for each range of window widths; the style sheet shows one): a playhead
// and the notes under it lit at the time they are shown for, the loop shaded, and a click or a
// drag that moves or loops.
import { keepInView } from "./view.js";

// Clicks this far above a system, on its bar numbers, still count as on it.
const BAR_NUMBER_ROW = 18;
// A touch held this long on a bar number, moving no further than this, is a long press.
const HOLD_MS = 500;
const HOLD_SLOP_PX = 10;

function readRoll(svg) {
  const systems = Array.from(svg.querySelectorAll("g.system"), (element) => ({
    element,
    startMs: Number(element.dataset.startMs),
    endMs: Number(element.dataset.endMs),
    x0: Number(element.dataset.x0),
    x1: Number(element.dataset.x1),
    top: Number(element.dataset.top),
    bottom: Number(element.dataset.bottom),
  }));
  const notes = Array.from(svg.querySelectorAll("g.note"), (element) => ({
    element,
    channel: Number(/\bch(\d+)\b/.exec(element.getAttribute("class"))[1]),
    startMs: Number(element.dataset.startMs),
    endMs: Number(element.dataset.endMs),
  })).sort((a, b) => a.startMs - b.startMs);
  const loopMarks = systems.map(() => {
    const mark = document.createElementNS("http://www.w3.org/2000/svg", "rect");
    mark.setAttribute("class", "loop-range");
    mark.style.display = "none";
    svg.insertBefore(mark, svg.querySelector(".playhead"));
    return mark;
  });
  return { svg, systems, notes, loopMarks, playhead: svg.querySelector(".playhead"),
           lit: new Set(), shownSystem: null };
}

function systemAt(roll, ms) {
  let found = roll.systems[0];
  for (const system of roll.systems) {
    if (ms >= system.startMs) {
      found = system;
    }
  }
  return found;
}

function lightNotesAt(roll, ms) {
  const now = new Set();
  for (const note of roll.notes) {
    if (note.startMs > ms) {
      break;
    }
    if (ms < note.endMs) {
      now.add(note.element);
    }
  }
  for (const element of roll.lit) {
    if (!now.has(element)) {
      element.classList.remove("lit");
    }
  }
  for (const element of now) {
    if (!roll.lit.has(element)) {
      element.classList.add("lit");
    }
  }
  roll.lit = now;
}

function showRoll(roll, ms, playing) {
  const system = systemAt(roll, ms);
  const share = Math.min(1, Math.max(0, (ms - system.startMs) / (system.endMs - system.startMs)));
  const x = system.x0 + share * (system.x1 - system.x0);
  roll.playhead.setAttribute("x1", x);
  roll.playhead.setAttribute("x2", x);
  roll.playhead.setAttribute("y1", system.top);
  roll.playhead.setAttribute("y2", system.bottom);
  if (system !== roll.shownSystem) {
    roll.shownSystem = system;
    if (playing) {
      keepInView(system.element.getBoundingClientRect());
    }
  }
  lightNotesAt(roll, ms);
}

// The rolls of the page. `on` hears what a pointer asks: seek(ms), and loop(firstBar, lastBar,
// thenSeek) for a drag across the bar numbers, a shift-click after a click, or a tap on a bar
// number after a long press on another.
export function makeRolls(timingGiven, on) {
  let timing = timingGiven;
  const rolls = Array.from(document.querySelectorAll("#roll svg"), readRoll);
  let anchorBar = null;  // the bar last clicked, for a shift-click
  let heldBar = null;  // the bar of a long press, for the tap on another that ends the loop

  function placeAt(roll, clientX, clientY) {
    const point = new DOMPoint(clientX, clientY).matrixTransform(roll.svg.getScreenCTM().inverse());
    const system = roll.systems.find((s) => point.y >= s.top - BAR_NUMBER_ROW && point.y <= s.bottom);
    if (!system) {
      return null;
    }
    const share = Math.min(1, Math.max(0, (point.x - system.x0) / (system.x1 - system.x0)));
    const ms = system.startMs + share * (system.endMs - system.startMs);
    const bar = Math.min(timing.bars - 1, Math.floor(ms / timing.barMs));
    return { ms, bar, onNumbers: point.y < system.top };
  }

  for (const roll of rolls) {
    let drag = null;  // a press on the bar numbers: {pointer, bar, moved}
    let dragged = false;
    let hold = null;  // a touch on a bar number that may become a long press: {x, y, timer}
    let held = false;  // a long press has just chosen a bar: the click its release makes is not a tap
    const endHold = () => {
      if (hold) {
        clearTimeout(hold.timer);
        hold = null;
      }
    };
    // Neither a drag across the bar numbers nor a shift-click selects the page's text.
    roll.svg.addEventListener("mousedown", (event) => {
      const place = placeAt(roll, event.clientX, event.clientY);
      if (event.shiftKey || (place && place.onNumbers)) {
        event.preventDefault();
        // As a click elsewhere on the page would, it takes the focus from a control.
        if (document.activeElement instanceof HTMLElement) {
          document.activeElement.blur();
        }
      }
    });
    roll.svg.addEventListener("pointerdown", (event) => {
      held = false;
      endHold();
      const place = placeAt(roll, event.clientX, event.clientY);
      if (place && place.onNumbers && !event.shiftKey) {
        drag = { pointer: event.pointerId, bar: place.bar, moved: false };
        roll.svg.setPointerCapture(event.pointerId);
        if (event.pointerType === "touch") {
          hold = { x: event.clientX, y: event.clientY, timer: setTimeout(() => {
            hold = null;
            held = true;
            heldBar = place.bar;
            on.loop(place.bar, place.bar);
          }, HOLD_MS) };
        }
      }
    });
    // A long press on a bar number would otherwise open the browser's menu.
    roll.svg.addEventListener("contextmenu", (event) => {
      if (held || hold) {
        event.preventDefault();
      }
    });
    roll.svg.addEventListener("pointermove", (event) => {
      if (hold && Math.hypot(event.clientX - hold.x, event.clientY - hold.y) > HOLD_SLOP_PX) {
        endHold();
      }
      if (!drag || event.pointerId !== drag.pointer) {
        return;
      }
      const place = placeAt(roll, event.clientX, event.clientY);
      if (place && place.bar !== drag.bar) {
        drag.moved = true;
        on.loop(drag.bar, place.bar);
      }
    });
    const endDrag = (event) => {
      endHold();
      if (drag && event.pointerId === drag.pointer) {
        dragged = drag.moved;
        drag = null;
      }
    };
    roll.svg.addEventListener("pointerup", endDrag);
    roll.svg.addEventListener("pointercancel", endDrag);
    roll.svg.addEventListener("click", (event) => {
      if (dragged || held) {
        dragged = false;
        held = false;
        return;
      }
      const place = placeAt(roll, event.clientX, event.clientY);
      if (!place) {
        return;
      }
      if (heldBar !== null && place.onNumbers) {
        on.loop(heldBar, place.bar, true);
        heldBar = null;
        return;
      }
      heldBar = null;
      if (event.shiftKey && anchorBar !== null) {
        on.loop(anchorBar, place.bar, true);
        return;
      }
      anchorBar = place.bar;
      on.seek(place.ms);
    });
  }

  return {
    // Only the roll the window shows is drawn; another is brought up to date when it is shown.
    show(ms, playing) {
      for (const roll of rolls) {
        if (roll.svg.getClientRects().length > 0) {
          showRoll(roll, ms, playing);
        } else {
          roll.shownSystem = null;
        }
      }
    },
    // The next system shown is brought into view (when the music starts, or the view changes).
    forgetShown() {
      for (const roll of rolls) {
        roll.shownSystem = null;
      }
    },
    showLoop(loop, ofBars) {
      for (const roll of rolls) {
        roll.systems.forEach((system, index) => {
          const mark = roll.loopMarks[index];
          const from = loop && ofBars ? Math.max(loop.startMs, system.startMs) : 0;
          const to = loop && ofBars ? Math.min(loop.endMs, system.endMs) : 0;
          if (to <= from) {
            mark.style.display = "none";
            return;
          }
          const scale = (system.x1 - system.x0) / (system.endMs - system.startMs);
          mark.setAttribute("x", system.x0 + (from - system.startMs) * scale);
          mark.setAttribute("width", (to - from) * scale);
          mark.setAttribute("y", system.top - BAR_NUMBER_ROW);
          mark.setAttribute("height", system.bottom - system.top + BAR_NUMBER_ROW);
          mark.style.display = "";
        });
      }
    },
    // The notes of the instruments on `channels` (a Set) dimmed, the others not.
    showSilent(channels) {
      for (const roll of rolls) {
        for (const note of roll.notes) {
          note.element.classList.toggle("silent", channels.has(note.channel));
        }
      }
    },
    setTiming(given) {
      timing = given;
    },
    songEndMs: rolls[0].systems[rolls[0].systems.length - 1].endMs,
    svg: rolls[0].svg,
  };
}
