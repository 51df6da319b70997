// The score view: the engraved score, drawn from the song's MusicXML by the score library the
// page carries. Its cursor stands where the music is (the page's one clock), and a click or a
// tap on a note moves there. Both the MusicXML and the library are carried compressed; the
// MusicXML is unpacked at once (it is also the download), the library when the score is first
// shown.
import { unpack, base64Of } from "./carried.js";
import { keepInView, isPhone } from "./view.js";

// A single part is drawn this much larger than the full score: its notes half as large again,
// with a little to spare.
const PART_ZOOM = 1.6;
// The library's units: the staff's height, and how many of the drawing's units are one of them.
const STAFF_HEIGHT = 4;
const SVG_PER_UNIT = 10;

// The rehearsal marks' size, in the library's units at a zoom of 1 (its bar numbers are 11.25 px
// at the phone's zoom, and this is 12 px there).
const REHEARSAL_MARK_SIZE = 12;

// The library's script runs as the page's own (an inline script, which the policy allows).
function loadLibrary() {
  return unpack(document.getElementById("score-library"), "gzip").then((bytes) => {
    const script = document.createElement("script");
    script.textContent = new TextDecoder().decode(bytes);
    document.head.append(script);
    script.remove();
    if (!window.opensheetmusicdisplay) {
      throw new Error("the score library did not start");
    }
    return window.opensheetmusicdisplay;
  });
}

// `on.seek(ms)` hears a click on a note; `on.playing()` says whether the music plays;
// `on.loop(firstBar, lastBar, thenSeek)` hears a drag across the bar numbers, or a click on one
// and a shift-click on another (0-based bars).
export function makeScoreView(timing, measured, on) {
  const section = document.getElementById("score");
  if (!section) {
    return null;
  }
  const sheet = document.getElementById("score-sheet");
  const score = {
    osmd: null,     // the drawn score
    drawing: null,  // a promise of the score drawn, made when it is first shown
    stops: [],      // every place the cursor stands, in order: {ms}
    stop: -1,       // the one it stands on
    width: 0,       // the sheet's width and zoom it was last laid out for
    zoom: 0,
    cursorTop: null,  // where the cursor's system was last seen, to scroll to a new one
    shownMs: 0,
    // What the player chose: their part (its index in the score, or null for all), and how many
    // semitones the score, and that part on top, are moved.
    // The drums' parts are never moved.
    choice: { part: null, transpose: 0, writtenUp: 0, drums: [] },
    applied: null,  // the choice the drawn score was laid out with
    loop: null,     // the loop's bars, {first, last} 0-based, or null
    anchorBar: null,  // the bar number last clicked, for a shift-click
  };
  const shading = document.createElement("div");
  shading.className = "score-loop";
  const printed = document.getElementById("score-print");

  const musicXml = unpack(document.getElementById("score-musicxml"), "deflate").then((bytes) => {
    const link = document.getElementById("score-download");
    link.href = "data:" + link.dataset.type + ";base64," + base64Of(bytes);
    return new TextDecoder().decode(bytes);
  });
  // A browser that cannot unpack it says so when the score is asked for, not before.
  musicXml.catch(() => {});

  function prepare() {
    if (!score.drawing) {
      const asked = performance.now();
      score.drawing = Promise.all([loadLibrary(), musicXml]).then(([library, text]) => {
        measured.scoreLibraryMs = performance.now() - asked;
        score.osmd = new library.OpenSheetMusicDisplay(sheet, {
          autoResize: false,  // laid out again by the page, at the zoom for the width
          backend: "svg",
          pageFormat: "Endless",
          drawTitle: true,
          // Every bar numbered, so that any bar's number can start or end a loop.
          drawMeasureNumbers: true,
          measureNumberInterval: 1,
          followCursor: false,
          cursorsOptions: [{ type: 0, color: "#ffb000", alpha: 0.55, follow: false }],
        });
        score.osmd.setLogLevel("warn");
        score.osmd.TransposeCalculator = new library.TransposeCalculator();
        // The rehearsal marks a little larger than the bar numbers, as engravers set them: the
        // library's own size is smaller, and too small to read on a phone's zoom.
        score.osmd.EngravingRules.RehearsalMarkFontSize = REHEARSAL_MARK_SIZE;
        return score.osmd.load(text);
      }).then(() => {
        measured.scoreReadMs = performance.now() - asked;
        section.querySelector(".score-status").hidden = true;
        layOut();
        measured.scoreDrawnMs = performance.now() - asked;
      }, (error) => {
        section.querySelector(".score-status").textContent =
          "This browser cannot draw the score (" + error + ")";
        throw error;
      });
    }
    return score.drawing;
  }

  // The score's time at a place, in milliseconds of the song: its bars are the song's.
  function msOfPlace(measureIndex, inMeasure, measure) {
    return (measureIndex + inMeasure / measure.Duration.RealValue) * timing.barMs;
  }

  // Every place the cursor stands, walked once from the start as the cursor itself steps.
  function readStops() {
    const cursor = score.osmd.cursor;
    cursor.resetIterator();
    const walker = cursor.iterator;
    score.stops = [];
    while (!walker.EndReached) {
      score.stops.push({ ms: msOfPlace(walker.CurrentMeasureIndex,
                                       walker.CurrentRelativeInMeasureTimestamp.RealValue,
                                       walker.CurrentMeasure) });
      walker.moveToNextVisibleVoiceEntry(false);
    }
    cursor.resetIterator();
    score.stop = 0;
  }

  // A phone's score is drawn smaller, so that a system holds more than a bar and its text stays
  // readable.
  function layOut() {
    const width = sheet.clientWidth;
    const zoom = (isPhone() ? 0.75 : 1) * (score.choice.part === null ? 1 : PART_ZOOM);
    if (!score.osmd || section.hidden ||
        (width === score.width && zoom === score.zoom && score.applied === score.choice)) {
      return;
    }
    if (score.applied !== score.choice) {
      applyChoice();
    }
    score.width = width;
    score.zoom = zoom;
    score.osmd.zoom = zoom;
    score.osmd.render();
    readStops();
    score.osmd.cursor.show();
    score.cursorTop = null;
    markBarNumbers();
    showLoop(score.loop);
    printed?.replaceChildren();
    show(score.shownMs);
  }

  // The part alone (the others hidden), and the transpositions, which the library's sheet is
  // calculated again for. The drums are not transposed: their notes are sounds, not pitches.
  function applyChoice() {
    const { part, transpose, writtenUp } = score.choice;
    const sheetOf = score.osmd.Sheet;
    sheetOf.Instruments.forEach((instrument, index) => {
      instrument.Visible = part === null || index === part;
      instrument.Transpose = score.choice.drums.includes(index) ? -transpose
        : index === part ? writtenUp : 0;
    });
    sheetOf.Transpose = transpose;
    score.osmd.updateGraphic();
    score.applied = score.choice;
  }

  // Where a point of the library's drawing (in its units) is in the window.
  function clientOf(x, y) {
    const graphic = score.osmd.GraphicSheet;
    return graphic.svgToDom({ x: x * SVG_PER_UNIT, y: y * SVG_PER_UNIT });
  }

  // Each drawn bar: its bar (0-based), system, and the box of its staves in the library's units.
  function drawnBars() {
    const bars = [];
    score.osmd.GraphicSheet.MeasureList.forEach((measures, bar) => {
      const drawn = measures.filter((m) => m && m.ParentStaffLine && m.ParentStaff &&
                                           m.ParentStaff.ParentInstrument.Visible);
      if (!drawn.length) {
        return;
      }
      const at = drawn.map((m) => m.PositionAndShape.AbsolutePosition);
      bars.push({
        bar,
        system: drawn[0].ParentMusicSystem,
        left: at[0].x,
        right: at[0].x + drawn[0].PositionAndShape.Size.width,
        top: Math.min(...at.map((p) => p.y)),
        bottom: Math.max(...at.map((p) => p.y)) + STAFF_HEIGHT,
      });
    });
    return bars;
  }

  // The bar numbers as the library drew them, each marked with its bar, to be clicked.
  function markBarNumbers() {
    for (const system of score.osmd.GraphicSheet.MusicPages[0].MusicSystems) {
      for (const label of system.MeasureNumberLabels || []) {
        const bar = Number(label.Label.text) - 1;
        if (label.SVGNode && Number.isInteger(bar) && bar >= 0) {
          label.SVGNode.classList.add("score-bar-number");
          label.SVGNode.dataset.bar = String(bar);
        }
      }
    }
  }

  // The loop's bars shaded, as the roll shades them.
  function showLoop(bars) {
    score.loop = bars;
    shading.replaceChildren();
    if (!score.osmd || !score.stops.length || !bars) {
      return;
    }
    if (!shading.isConnected) {
      sheet.append(shading);
    }
    const origin = sheet.getBoundingClientRect();
    for (const drawn of drawnBars()) {
      if (drawn.bar < bars.first || drawn.bar > bars.last) {
        continue;
      }
      // From above the bar's number down to the lowest note of its system.
      const { top, bottom } = reachOf(drawn.system);
      const from = clientOf(drawn.left, Math.min(top, drawn.top - STAFF_HEIGHT));
      const to = clientOf(drawn.right, bottom);
      const mark = document.createElement("div");
      mark.className = "loop-range";
      mark.style.left = from.x - origin.left + "px";
      mark.style.top = from.y - origin.top + "px";
      mark.style.width = to.x - from.x + "px";
      mark.style.height = to.y - from.y + "px";
      shading.append(mark);
    }
  }

  // How far a system's notes reach above its first staff and below its last, in the library's
  // units.
  function reachOf(system) {
    const lines = system.StaffLines;
    const first = lines[0];
    const last = lines[lines.length - 1];
    return { top: first.PositionAndShape.AbsolutePosition.y + Math.min(0, ...first.SkyLine),
             bottom: last.PositionAndShape.AbsolutePosition.y +
                     Math.max(STAFF_HEIGHT, ...last.BottomLine) };
  }

  // For print: each system a picture of its own, cut from the drawing halfway across the space
  // between its notes and the next system's, so that no page's end cuts a system in two. Made
  // only when the page is printed: each picture is a copy of the whole drawing for the browser.
  function makePrintedSystems() {
    if (!printed || !score.osmd || !score.stops.length || section.hidden ||
        printed.childElementCount) {
      return;
    }
    const drawing = sheet.querySelector("svg");
    drawing.id = "score-drawing";
    const box = drawing.getBoundingClientRect();
    const systems = score.osmd.GraphicSheet.MusicPages[0].MusicSystems.map((system) => {
      const { top, bottom } = reachOf(system);
      return { top: clientOf(0, top).y - box.top, bottom: clientOf(0, bottom).y - box.top };
    });
    const svgNs = "http://www.w3.org/2000/svg";
    printed.replaceChildren(...systems.map((system, index) => {
      const top = index > 0 ? (systems[index - 1].bottom + system.top) / 2 : system.top - 4;
      const bottom = index + 1 < systems.length ? (system.bottom + systems[index + 1].top) / 2
        : Math.min(box.height, system.bottom + 4);
      const picture = document.createElementNS(svgNs, "svg");
      picture.setAttribute("class", "printed-system");
      picture.setAttribute("viewBox", [0, top, box.width, bottom - top].join(" "));
      const use = document.createElementNS(svgNs, "use");
      use.setAttribute("href", "#score-drawing");
      picture.append(use);
      return picture;
    }));
  }

  // The bar whose staves are under a point of the window, if any: near its system, across its
  // width.
  function barAt(clientX, clientY) {
    const graphic = score.osmd.GraphicSheet;
    const point = graphic.svgToOsmd(graphic.domToSvg({ x: clientX, y: clientY }));
    let found = null;
    for (const drawn of drawnBars()) {
      if (point.y >= drawn.top - 3 * STAFF_HEIGHT && point.y <= drawn.bottom + STAFF_HEIGHT &&
          point.x >= drawn.left && point.x <= drawn.right) {
        found = drawn.bar;
      }
    }
    return found;
  }

  // The last place the cursor stands at or before `ms`.
  function stopAt(ms) {
    let low = 0;
    let high = score.stops.length - 1;
    while (low < high) {
      const middle = Math.ceil((low + high) / 2);
      if (score.stops[middle].ms <= ms + 0.5) {
        low = middle;
      } else {
        high = middle - 1;
      }
    }
    return low;
  }

  function moveCursorTo(index) {
    const cursor = score.osmd.cursor;
    if (index < score.stop) {
      cursor.resetIterator();
      score.stop = 0;
    }
    for (; score.stop < index; ++score.stop) {
      cursor.iterator.moveToNextVisibleVoiceEntry(false);
    }
    cursor.update();
  }

  function show(ms) {
    score.shownMs = ms;
    if (!score.osmd || !score.stops.length || section.hidden) {
      return;
    }
    const index = stopAt(ms);
    if (index !== score.stop) {
      moveCursorTo(index);
    }
    // While playing, a new system that is out of sight is scrolled into view.
    const box = score.osmd.cursor.cursorElement.getBoundingClientRect();
    const top = box.top + window.scrollY;
    if (on.playing() && top !== score.cursorTop) {
      score.cursorTop = top;
      keepInView(box);
    }
  }

  // The note drawn nearest a point of the window, if there is one close to it. Looked for among
  // every drawn note: the library's own search for the nearest note can give a neighbour where
  // notes stand close together, as on a phone.
  function noteAt(clientX, clientY) {
    const graphic = score.osmd.GraphicSheet;
    const point = graphic.svgToOsmd(graphic.domToSvg({ x: clientX, y: clientY }));
    let nearest = null;
    let nearestDistance = Infinity;
    for (const measures of graphic.MeasureList) {
      for (const measure of measures) {
        for (const entry of measure ? measure.staffEntries : []) {
          for (const voice of entry.graphicalVoiceEntries) {
            for (const note of voice.notes) {
              const at = note.PositionAndShape.AbsolutePosition;
              const dx = Math.abs(at.x - point.x);
              const dy = Math.abs(at.y - point.y);
              const distance = Math.hypot(dx, dy);
              if (dx <= 3 && dy <= 4 && !note.sourceNote.isRest() && distance < nearestDistance) {
                nearest = note;
                nearestDistance = distance;
              }
            }
          }
        }
      }
    }
    return nearest;
  }

  function msOfNote(note) {
    const source = note.sourceNote;
    const measure = source.SourceMeasure;
    return msOfPlace(score.osmd.Sheet.SourceMeasures.indexOf(measure),
                     source.ParentStaffEntry.Timestamp.RealValue, measure);
  }

  // The bar numbers: a drag across them (or across the bars from one) loops those bars, a click
  // on one moves to its start, and a shift-click after that loops from the first to this one.
  let drag = null;  // {pointer, bar, moved}
  let dragged = false;
  const barNumberOf = (event) => {
    const number = event.target instanceof Element && event.target.closest(".score-bar-number");
    return number ? Number(number.dataset.bar) : null;
  };
  sheet.addEventListener("pointerdown", (event) => {
    const bar = score.osmd ? barNumberOf(event) : null;
    if (bar !== null && !event.shiftKey) {
      drag = { pointer: event.pointerId, bar, moved: false };
      sheet.setPointerCapture(event.pointerId);
      event.preventDefault();  // no text selected
    }
  });
  sheet.addEventListener("pointermove", (event) => {
    if (!drag || event.pointerId !== drag.pointer) {
      return;
    }
    const bar = barAt(event.clientX, event.clientY);
    if (bar !== null && bar !== drag.bar) {
      drag.moved = true;
      on.loop(drag.bar, bar, false);
    }
  });
  const endDrag = (event) => {
    if (drag && event.pointerId === drag.pointer) {
      dragged = drag.moved;
      drag = null;
    }
  };
  sheet.addEventListener("pointerup", endDrag);
  sheet.addEventListener("pointercancel", endDrag);

  sheet.addEventListener("click", (event) => {
    if (dragged) {
      dragged = false;
      return;
    }
    const bar = score.osmd && score.stops.length ? barNumberOf(event) : null;
    if (bar !== null) {
      if (event.shiftKey && score.anchorBar !== null) {
        on.loop(score.anchorBar, bar, true);
      } else {
        score.anchorBar = bar;
        on.seek(bar * timing.barMs);
      }
      return;
    }
    const note = score.osmd && score.stops.length ? noteAt(event.clientX, event.clientY) : null;
    if (note) {
      on.seek(msOfNote(note));
    }
  });
  // Made for a print, and let go after it.
  const dropPrintedSystems = () => printed?.replaceChildren();
  window.addEventListener("beforeprint", makePrintedSystems);
  window.addEventListener("afterprint", dropPrintedSystems);
  window.matchMedia("print").addEventListener("change", (query) => {
    if (query.matches) {
      makePrintedSystems();
    } else {
      dropPrintedSystems();
    }
  });
  // Laid out again when the sheet's width changes (the window's, or a scroll bar's coming),
  // once the change settles.
  let relayout = 0;
  new ResizeObserver(() => {
    clearTimeout(relayout);
    relayout = setTimeout(layOut, 150);
  }).observe(sheet);

  // Scrolls the cursor into sight below the controls, whether the music plays or not, with the
  // notes of its system that reach above its staves; at once, since the view has changed. A
  // cursor whose system is in sight from its top, in the upper part of the window, stays there.
  function revealCursor() {
    if (!score.osmd || !score.stops.length || section.hidden) {
      return;
    }
    const box = score.osmd.cursor.cursorElement.getBoundingClientRect();
    const measures = score.osmd.GraphicSheet.MeasureList[score.osmd.cursor.iterator.CurrentMeasureIndex];
    const shown = (measures || []).find((m) => m && m.ParentMusicSystem &&
                                               m.ParentStaff.ParentInstrument.Visible);
    const reach = shown ? Math.min(box.top, clientOf(0, reachOf(shown.ParentMusicSystem).top).y)
      : box.top;
    const covered = document.querySelector(".controls").getBoundingClientRect().bottom;
    if (reach >= covered && box.top <= 0.75 * window.innerHeight) {
      return;
    }
    // A system taller than the window (the full score's) is brought to its cursor.
    const room = window.innerHeight - covered - 16;
    keepInView({ top: box.bottom - reach <= room ? reach : box.top, bottom: box.bottom }, "instant");
  }

  return {
    score,
    section,
    show,
    prepare: () => prepare().then(layOut),
    forgetShown: () => { score.cursorTop = null; },
    msOfNote,
    revealCursor,
    showLoop,
    musicXml,
    // A new choice of part or transposition: the score is laid out again when it is shown.
    choose(choice) {
      score.choice = choice;
      layOut();
      revealCursor();
    },
  };
}
