"use strict";
// The page's player: every instrument's recording decoded once, all of them started together on
// one Web Audio clock (so they stay in sample sync), each through a gain of its own that the
// mixer sets. The rolls' playheads and lit notes follow that clock; a click or a touch on a roll
// moves there, and a drag across the bar numbers loops whole bars.
(() => {
  const button = document.getElementById("play");
  const clock = document.getElementById("clock");
  const where = document.getElementById("where");
  const loopButton = document.getElementById("loop");
  const unloopButton = document.getElementById("unloop");
  const controls = document.querySelector(".controls");
  // Clicks this far above a system, on its bar numbers, still count as on it.
  const barNumberRow = 18;
  // Gain changes glide over a few milliseconds, so that none clicks.
  const glideSeconds = 0.012;
  // Sources are started this far ahead, all at the same moment of the audio clock.
  const startAheadSeconds = 0.03;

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

  const rolls = Array.from(document.querySelectorAll("#roll svg"), readRoll);
  const first = rolls[0].svg;
  const msPerTick = Number(first.dataset.msPerTick);
  const ticksPerBar = Number(first.dataset.ticksPerBar);
  const msPerBar = msPerTick * ticksPerBar;
  const lastSystem = rolls[0].systems[rolls[0].systems.length - 1];
  // The song ends with its last bar; the recordings ring on after it, but that is no bar.
  const songEndMs = lastSystem.endMs;
  const bars = Math.round(songEndMs / msPerBar);

  const parts = Array.from(document.querySelectorAll("#mixer .part"), (element) => ({
    element,
    channel: Number(element.dataset.channel),
    mute: element.querySelector(".mute"),
    solo: element.querySelector(".solo"),
    volume: element.querySelector(".volume"),
    buffer: null,
    gain: null,
    source: null,
  }));

  // At the recordings' own rate, so that decoding them need not resample them too. Buffered for
  // playback rather than for instant response: a busy computer or a phone then plays without
  // dropouts, and a press still sounds within a moment.
  const context = new AudioContext({ latencyHint: "playback", sampleRate: 48000 });
  for (const part of parts) {
    part.gain = context.createGain();
    part.gain.connect(context.destination);
  }

  let recordingSeconds = 0;
  let ready = false;
  let playing = false;
  let startedAt = 0;    // the audio clock's time at which `startOffset` sounds
  let startOffset = 0;  // seconds into the recordings
  let pausedAt = 0;
  let loopOn = true;
  let loopBars = null;  // {first, last}, counted from 0, or null for the whole song
  let anchorBar = null; // the bar last clicked, for a shift-click
  let frame = 0;
  let shownMs = 0;  // the time the rolls were last drawn for
  let pressedAt = null;
  let playWhenReady = false;  // Play was pressed while the recordings were still being decoded
  // What the page measured, for anyone who asks (the tests do).
  const measured = {
    decodeMs: null, pressToSoundMs: null,
    scoreLibraryMs: null, scoreReadMs: null, scoreDrawnMs: null,
  };

  function loopRange() {
    if (!loopOn) {
      return null;
    }
    if (!loopBars) {
      return { start: 0, end: songEndMs / 1000 };
    }
    return { start: (loopBars.first * msPerBar) / 1000, end: ((loopBars.last + 1) * msPerBar) / 1000 };
  }

  // The audio clock's time of what is leaving the speakers now: the clock runs ahead of the
  // sound by the output's buffering, which the playhead must not.
  function soundingNow() {
    const stamp = context.getOutputTimestamp();
    if (!stamp.performanceTime) {
      return context.currentTime - (context.outputLatency || 0);
    }
    return stamp.contextTime + Math.max(0, performance.now() - stamp.performanceTime) / 1000;
  }

  // Where the sound is now, in seconds into the recordings.
  function position() {
    if (!playing) {
      return pausedAt;
    }
    let at = startOffset + Math.max(0, soundingNow() - startedAt);
    const loop = loopRange();
    if (loop && startOffset < loop.end && at >= loop.end) {
      at = loop.start + ((at - loop.end) % (loop.end - loop.start));
    }
    return Math.min(at, recordingSeconds);
  }

  function audible(part) {
    const anySolo = parts.some((p) => p.solo.getAttribute("aria-pressed") === "true");
    const muted = part.mute.getAttribute("aria-pressed") === "true";
    const soloed = part.solo.getAttribute("aria-pressed") === "true";
    return !muted && (!anySolo || soloed);
  }

  function setGains() {
    for (const part of parts) {
      const value = audible(part) ? Number(part.volume.value) : 0;
      part.element.classList.toggle("silent", value === 0);
      part.gain.gain.cancelScheduledValues(context.currentTime);
      part.gain.gain.setTargetAtTime(value, context.currentTime, glideSeconds / 3);
    }
  }

  function stopSources() {
    for (const part of parts) {
      if (part.source) {
        part.source.onended = null;
        part.source.stop();
        part.source.disconnect();
        part.source = null;
      }
    }
  }

  function startSources(offset) {
    const loop = loopRange();
    if (loop && (offset < loop.start || offset >= loop.end)) {
      offset = loop.start;
    }
    const when = context.currentTime + startAheadSeconds;
    for (const part of parts) {
      const source = context.createBufferSource();
      source.buffer = part.buffer;
      applyLoop(source, loop);
      source.connect(part.gain);
      source.start(when, offset);
      part.source = source;
    }
    parts[0].source.onended = () => {
      // The end of the recordings, reached without a loop.
      if (playing) {
        playing = false;
        pausedAt = recordingSeconds;
        stopSources();
        showButton();
        show();
      }
    };
    startedAt = when;
    startOffset = offset;
    return when;
  }

  function applyLoop(source, loop) {
    source.loop = loop !== null;
    if (loop) {
      source.loopStart = loop.start;
      source.loopEnd = loop.end;
    }
  }

  // A new loop takes effect at once: where the sound is inside it, it goes on without a break.
  function loopChanged() {
    showLoop();
    if (!playing) {
      const loop = loopRange();
      if (loop && (pausedAt < loop.start || pausedAt >= loop.end)) {
        pausedAt = loop.start;
      }
      show();
      return;
    }
    const now = position();
    const loop = loopRange();
    if (loop && (now < loop.start || now >= loop.end)) {
      seekTo(loop.start);
      return;
    }
    startOffset = now;
    startedAt = soundingNow();
    for (const part of parts) {
      applyLoop(part.source, loop);
    }
  }

  function play() {
    if (playing) {
      return;
    }
    pressedAt = performance.now();
    if (!ready) {
      playWhenReady = true;
      button.textContent = "\u231B Loading";
      return;
    }
    context.resume().then(() => {
      if (playing) {
        return;
      }
      if (pausedAt >= recordingSeconds - 0.01) {
        pausedAt = 0;
      }
      setGains();
      const when = startSources(pausedAt);
      playing = true;
      const stamp = context.getOutputTimestamp();
      const latency = context.outputLatency || context.baseLatency || 0;
      measured.pressToSoundMs =
        stamp.performanceTime + (when - stamp.contextTime + latency) * 1000 - pressedAt;
      showButton();
      // The system it starts in is brought into view, as every new one is while it plays.
      for (const roll of rolls) {
        roll.shownSystem = null;
      }
      score.cursorTop = null;
      if (!frame) {
        frame = requestAnimationFrame(animate);
      }
    });
  }

  function pause() {
    if (!playing) {
      return;
    }
    pausedAt = position();
    playing = false;
    stopSources();
    showButton();
    show();
  }

  function seekTo(seconds) {
    const at = Math.min(Math.max(0, seconds), recordingSeconds);
    if (playing) {
      stopSources();
      startSources(at);
    } else {
      pausedAt = at;
    }
    show();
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

  function minutesAndSeconds(seconds, tenths) {
    const whole = Math.max(0, seconds);
    const minutes = Math.floor(whole / 60);
    const rest = whole - minutes * 60;
    // Tenths are cut, not rounded, so that the end of the song reads its own length.
    const text = tenths ? (Math.floor(rest * 10) / 10).toFixed(1).padStart(4, "0")
                        : String(Math.round(rest)).padStart(2, "0");
    return minutes + ":" + text;
  }

  function barAndBeat(ms) {
    const tick = Math.floor(Math.max(0, ms) / msPerTick);
    const bar = Math.floor(tick / ticksPerBar) + 1;
    const beat = Math.floor((tick % ticksPerBar) / 4) + 1;
    return "bar " + bar + ", beat " + beat;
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

  function shown(roll) {
    return roll.svg.getClientRects().length > 0;
  }

  // While playing, a new system that is out of sight is scrolled into view.
  function keepInView(system) {
    const box = system.element.getBoundingClientRect();
    const covered = controls.getBoundingClientRect().bottom;
    if (box.top < covered || box.bottom > window.innerHeight) {
      // To a place in the page, not by a distance: a scroll still under way must not add to it.
      window.scrollTo({ top: window.scrollY + box.top - covered - 8, behavior: "smooth" });
    }
  }

  function showRoll(roll, ms) {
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
        keepInView(system);
      }
    }
    lightNotesAt(roll, ms);
  }

  function show() {
    const ms = position() * 1000;
    shownMs = ms;
    // Only the roll the window shows is drawn; another is brought up to date when it is shown.
    for (const roll of rolls) {
      if (shown(roll)) {
        showRoll(roll, ms);
      } else {
        roll.shownSystem = null;
      }
    }
    showScore(ms);
    const songMs = Math.min(ms, songEndMs);
    clock.textContent =
      minutesAndSeconds(songMs / 1000, true) + " / " + minutesAndSeconds(songEndMs / 1000, false);
    // The tail after the last bar reads as the end of that bar.
    where.textContent = barAndBeat(Math.min(ms, songEndMs - 1));
  }

  function animate() {
    show();
    frame = playing ? requestAnimationFrame(animate) : 0;
  }

  function showButton() {
    button.textContent = playing ? "\u275A\u275A Pause" : "\u25B6 Play";
    button.setAttribute("aria-pressed", String(playing));
  }

  function showLoop() {
    const loop = loopRange();
    loopButton.setAttribute("aria-pressed", String(loopOn));
    loopButton.textContent = !loopOn ? "\u27F2 Off"
      : loopBars ? "\u27F2 Bars " + (loopBars.first + 1) +
                   (loopBars.last > loopBars.first ? "\u2013" + (loopBars.last + 1) : "")
      : "\u27F2 Song";
    loopButton.title = !loopOn ? "Loop the whole song" : "Stop looping";
    unloopButton.hidden = !(loopOn && loopBars);
    for (const roll of rolls) {
      roll.systems.forEach((system, index) => {
        const mark = roll.loopMarks[index];
        const from = loop && loopBars ? Math.max(loop.start * 1000, system.startMs) : 0;
        const to = loop && loopBars ? Math.min(loop.end * 1000, system.endMs) : 0;
        if (to <= from) {
          mark.style.display = "none";
          return;
        }
        const scale = (system.x1 - system.x0) / (system.endMs - system.startMs);
        mark.setAttribute("x", system.x0 + (from - system.startMs) * scale);
        mark.setAttribute("width", (to - from) * scale);
        mark.setAttribute("y", system.top - barNumberRow);
        mark.setAttribute("height", system.bottom - system.top + barNumberRow);
        mark.style.display = "";
      });
    }
  }

  function loopTheBars(a, b) {
    loopOn = true;
    loopBars = { first: Math.min(a, b), last: Math.max(a, b) };
    loopChanged();
  }

  function dropTheBars() {
    if (loopBars) {
      loopBars = null;
      loopChanged();
    }
  }

  // The time and bar under a point of a roll, or null off its systems.
  function placeAt(roll, clientX, clientY) {
    const point = new DOMPoint(clientX, clientY).matrixTransform(roll.svg.getScreenCTM().inverse());
    const system = roll.systems.find((s) => point.y >= s.top - barNumberRow && point.y <= s.bottom);
    if (!system) {
      return null;
    }
    const share = Math.min(1, Math.max(0, (point.x - system.x0) / (system.x1 - system.x0)));
    const ms = system.startMs + share * (system.endMs - system.startMs);
    const bar = Math.min(bars - 1, Math.floor(ms / msPerBar));
    return { ms, bar, onNumbers: point.y < system.top };
  }

  for (const roll of rolls) {
    let drag = null;  // a press on the bar numbers: {pointer, bar, moved}
    let dragged = false;
    roll.svg.addEventListener("pointerdown", (event) => {
      const place = placeAt(roll, event.clientX, event.clientY);
      if (place && place.onNumbers && !event.shiftKey) {
        drag = { pointer: event.pointerId, bar: place.bar, moved: false };
        roll.svg.setPointerCapture(event.pointerId);
      }
    });
    roll.svg.addEventListener("pointermove", (event) => {
      if (!drag || event.pointerId !== drag.pointer) {
        return;
      }
      const place = placeAt(roll, event.clientX, event.clientY);
      if (place && place.bar !== drag.bar) {
        drag.moved = true;
        loopTheBars(drag.bar, place.bar);
      }
    });
    const endDrag = (event) => {
      if (drag && event.pointerId === drag.pointer) {
        dragged = drag.moved;
        drag = null;
      }
    };
    roll.svg.addEventListener("pointerup", endDrag);
    roll.svg.addEventListener("pointercancel", endDrag);
    roll.svg.addEventListener("click", (event) => {
      if (dragged) {
        dragged = false;
        return;
      }
      const place = placeAt(roll, event.clientX, event.clientY);
      if (!place) {
        return;
      }
      if (event.shiftKey && anchorBar !== null) {
        loopTheBars(anchorBar, place.bar);
        seekTo(loopRange().start);
        return;
      }
      anchorBar = place.bar;
      seekTo(place.ms / 1000);
    });
  }

  for (const part of parts) {
    for (const toggle of [part.mute, part.solo]) {
      toggle.addEventListener("click", () => {
        toggle.setAttribute("aria-pressed", String(toggle.getAttribute("aria-pressed") !== "true"));
        setGains();
      });
    }
    part.volume.addEventListener("input", setGains);
  }

  button.addEventListener("click", () => (playing ? pause() : play()));
  loopButton.addEventListener("click", () => {
    loopOn = !loopOn;
    if (!loopOn) {
      loopBars = null;
    }
    loopChanged();
  });
  unloopButton.addEventListener("click", dropTheBars);
  document.addEventListener("keydown", (event) => {
    if (event.repeat) {
      return;
    }
    if (event.code === "Escape") {
      dropTheBars();
      return;
    }
    if (event.code !== "Space") {
      return;
    }
    // A focused control takes the space bar itself.
    if (event.target instanceof Element && event.target.closest("button, input, select, textarea, a")) {
      return;
    }
    event.preventDefault();
    if (playing) {
      pause();
    } else {
      play();
    }
  });
  window.addEventListener("resize", show);

  // Base64 (a data: URI's, or bare) to bytes without fetching it, which the page's policy forbids.
  function bytesOf(uri) {
    const text = atob(uri.slice(uri.indexOf(",") + 1).trim());
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; ++i) {
      bytes[i] = text.charCodeAt(i);
    }
    return bytes.buffer;
  }

  const decodeStart = performance.now();
  const decoded = Promise.all(parts.map((part) =>
    context.decodeAudioData(bytesOf(part.element.dataset.recording)).then((buffer) => {
      part.buffer = buffer;
      recordingSeconds = Math.max(recordingSeconds, buffer.duration);
    })));
  decoded.then(() => {
    measured.decodeMs = performance.now() - decodeStart;
    ready = parts.length > 0;
    button.disabled = !ready;
    setGains();
    showButton();
    show();
    if (ready && playWhenReady) {
      const pressed = pressedAt;
      play();
      pressedAt = pressed;
    }
  }, () => {
    button.disabled = true;
    button.textContent = "\u25B6 Play";
    where.textContent = "this browser cannot play the recordings (Ogg Opus)";
  });

  // ---- The score view: the engraved score, drawn from the song's MusicXML by the score library
  // the page carries. Its cursor stands where the sound is (the rolls' clock), and a click or a
  // tap on a note moves there. Both the MusicXML and the library are carried compressed; the
  // MusicXML is unpacked at once (it is also the download), the library when the score is first
  // shown.
  const scoreSection = document.getElementById("score");
  const scoreSheet = document.getElementById("score-sheet");
  const rollView = document.getElementById("roll");
  const showRollButton = document.getElementById("show-roll");
  const showScoreButton = document.getElementById("show-score");
  const score = {
    osmd: null,     // the drawn score
    drawing: null,  // a promise of the score drawn, made when it is first shown
    stops: [],      // every place the cursor stands, in order: {ms}
    stop: -1,       // the one it stands on
    width: 0,       // the sheet's width and zoom it was last laid out for
    zoom: 0,
    cursorTop: null,  // where the cursor's system was last seen, to scroll to a new one
  };

  // Bytes carried in base64 inside an element, through the browser's own decompression.
  function unpack(element, format) {
    const stream = new Blob([bytesOf(element.textContent)]).stream()
      .pipeThrough(new DecompressionStream(format));
    return new Response(stream).arrayBuffer().then((buffer) => new Uint8Array(buffer));
  }

  function base64Of(bytes) {
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }

  const musicXml = scoreSection ? unpack(document.getElementById("score-musicxml"), "deflate")
    .then((bytes) => {
      const link = document.getElementById("score-download");
      link.href = "data:" + link.dataset.type + ";base64," + base64Of(bytes);
      return new TextDecoder().decode(bytes);
    }) : null;
  // A browser that cannot unpack it says so when the score is asked for, not before.
  if (musicXml) {
    musicXml.catch(() => {});
  }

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

  // A phone's score is drawn smaller, so that a system holds more than a bar and its text stays
  // readable.
  function scoreZoom() {
    return window.innerWidth < 700 ? 0.75 : 1;
  }

  function prepareScore() {
    if (!score.drawing) {
      const asked = performance.now();
      score.drawing = Promise.all([loadLibrary(), musicXml]).then(([library, text]) => {
        measured.scoreLibraryMs = performance.now() - asked;
        score.osmd = new library.OpenSheetMusicDisplay(scoreSheet, {
          autoResize: false,  // laid out again by the page, at the zoom for the width
          backend: "svg",
          pageFormat: "Endless",
          drawTitle: true,
          followCursor: false,
          cursorsOptions: [{ type: 0, color: "#ffb000", alpha: 0.55, follow: false }],
        });
        score.osmd.setLogLevel("warn");
        return score.osmd.load(text);
      }).then(() => {
        measured.scoreReadMs = performance.now() - asked;
        scoreSection.querySelector(".score-status").hidden = true;
        layOutScore();
        measured.scoreDrawnMs = performance.now() - asked;
      }, (error) => {
        scoreSection.querySelector(".score-status").textContent =
          "This browser cannot draw the score (" + error + ")";
        throw error;
      });
    }
    return score.drawing;
  }

  // The score's time at the cursor's place, in milliseconds of the song: its bars are the song's.
  function msOfPlace(measureIndex, inMeasure, measure) {
    return (measureIndex + inMeasure / measure.Duration.RealValue) * msPerBar;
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

  function layOutScore() {
    const width = scoreSheet.clientWidth;
    const zoom = scoreZoom();
    if (!score.osmd || scoreSection.hidden || (width === score.width && zoom === score.zoom)) {
      return;
    }
    score.width = width;
    score.zoom = zoom;
    score.osmd.zoom = zoom;
    score.osmd.render();
    readStops();
    score.osmd.cursor.show();
    score.cursorTop = null;
    showScore(shownMs);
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

  function showScore(ms) {
    if (!score.osmd || !score.stops.length || scoreSection.hidden) {
      return;
    }
    const index = stopAt(ms);
    if (index !== score.stop) {
      moveCursorTo(index);
    }
    // While playing, a new system that is out of sight is scrolled into view.
    const box = score.osmd.cursor.cursorElement.getBoundingClientRect();
    const top = box.top + window.scrollY;
    if (playing && top !== score.cursorTop) {
      score.cursorTop = top;
      const covered = controls.getBoundingClientRect().bottom;
      if (box.top < covered || box.bottom > window.innerHeight) {
        window.scrollTo({ top: top - covered - 8, behavior: "smooth" });
      }
    }
  }

  // The note drawn nearest a point of the window, if there is one close to it.
  function noteAt(clientX, clientY) {
    const graphic = score.osmd.GraphicSheet;
    const point = graphic.svgToOsmd(graphic.domToSvg({ x: clientX, y: clientY }));
    const note = graphic.GetNearestNote(point, { x: 2, y: 2 });
    if (!note) {
      return null;
    }
    const at = note.PositionAndShape.AbsolutePosition;
    return Math.abs(at.x - point.x) <= 3 && Math.abs(at.y - point.y) <= 4 ? note : null;
  }

  function msOfNote(note) {
    const source = note.sourceNote;
    const measure = source.SourceMeasure;
    return msOfPlace(score.osmd.Sheet.SourceMeasures.indexOf(measure),
                     source.ParentStaffEntry.Timestamp.RealValue, measure);
  }

  function showView(view) {
    const toScore = view === "score";
    rollView.hidden = toScore;
    scoreSection.hidden = !toScore;
    showRollButton.setAttribute("aria-pressed", String(!toScore));
    showScoreButton.setAttribute("aria-pressed", String(toScore));
    for (const roll of rolls) {
      roll.shownSystem = null;
    }
    score.cursorTop = null;
    show();
    return toScore ? prepareScore().then(layOutScore) : Promise.resolve();
  }

  if (scoreSection) {
    showRollButton.addEventListener("click", () => { showView("roll"); });
    showScoreButton.addEventListener("click", () => { showView("score").catch(() => {}); });
    scoreSheet.addEventListener("click", (event) => {
      const note = score.osmd && score.stops.length ? noteAt(event.clientX, event.clientY) : null;
      if (note) {
        seekTo(msOfNote(note) / 1000);
      }
    });
    // Laid out again when the sheet's width changes (the window's, or a scroll bar's coming),
    // once the change settles.
    let relayout = 0;
    new ResizeObserver(() => {
      clearTimeout(relayout);
      relayout = setTimeout(layOutScore, 150);
    }).observe(scoreSheet);
  }

  // For scripts and tests: the player's state, and ways to move it without the pointer.
  window.velmoraPlayer = {
    decoded: decoded.then(() => true, () => false),
    position,
    get playing() { return playing; },
    get recordingSeconds() { return recordingSeconds; },
    get shownMs() { return shownMs; },
    songEndSeconds: songEndMs / 1000,
    loopRange,
    measured,
    play,
    pause,
    seek: (seconds) => { seekTo(seconds); },
    loopBars: (firstBar, lastBar) => { loopTheBars(firstBar - 1, lastBar - 1); },
    dropLoop: dropTheBars,
    // The score view: showing it draws the score the first time (the promise says when).
    showScore: () => (scoreSection ? showView("score") : Promise.reject(new Error("no score"))),
    showRoll: () => (scoreSection ? showView("roll") : Promise.resolve()),
    get score() { return score; },
    msOfNote: (note) => msOfNote(note),
  };

  showLoop();
  show();
})();
