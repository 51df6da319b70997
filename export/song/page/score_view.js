// The score view: the engraved score, drawn from the song's MusicXML by the score library the
// page carries. Its cursor stands where the music is (the page's one clock), and a click or a
// tap on a note moves there. Both the MusicXML and the library are carried compressed; the
// MusicXML is unpacked at once (it is also the download), the library when the score is first
// shown.
import { unpack, base64Of } from "./carried.js";
import { keepInView, isPhone } from "./view.js";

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

// `on.seek(ms)` hears a click on a note; `on.playing()` says whether the music plays.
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
  };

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
          followCursor: false,
          cursorsOptions: [{ type: 0, color: "#ffb000", alpha: 0.55, follow: false }],
        });
        score.osmd.setLogLevel("warn");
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
    const zoom = isPhone() ? 0.75 : 1;
    if (!score.osmd || section.hidden || (width === score.width && zoom === score.zoom)) {
      return;
    }
    score.width = width;
    score.zoom = zoom;
    score.osmd.zoom = zoom;
    score.osmd.render();
    readStops();
    score.osmd.cursor.show();
    score.cursorTop = null;
    show(score.shownMs);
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

  sheet.addEventListener("click", (event) => {
    const note = score.osmd && score.stops.length ? noteAt(event.clientX, event.clientY) : null;
    if (note) {
      on.seek(msOfNote(note));
    }
  });
  // Laid out again when the sheet's width changes (the window's, or a scroll bar's coming),
  // once the change settles.
  let relayout = 0;
  new ResizeObserver(() => {
    clearTimeout(relayout);
    relayout = setTimeout(layOut, 150);
  }).observe(sheet);

  return {
    score,
    section,
    show,
    prepare: () => prepare().then(layOut),
    forgetShown: () => { score.cursorTop = null; },
    msOfNote,
  };
}
