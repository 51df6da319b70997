"use strict";
// Keeps the piano roll and the recording together: the playhead and the lit notes follow the
// recording's time, and a click on the roll or the play button moves or starts it.
(() => {
  const audio = document.getElementById("recording");
  const button = document.getElementById("play");
  const clock = document.getElementById("clock");
  const where = document.getElementById("where");
  const controls = document.querySelector(".controls");
  const roll = document.querySelector("#roll svg");
  const playhead = document.getElementById("playhead");
  const msPerTick = Number(roll.dataset.msPerTick);
  const ticksPerBar = Number(roll.dataset.ticksPerBar);
  // Clicks this far above a system, on its bar numbers, still count as on it.
  const barNumberRow = 18;

  const systems = Array.from(roll.querySelectorAll("g.system"), (element) => ({
    element,
    startMs: Number(element.dataset.startMs),
    endMs: Number(element.dataset.endMs),
    x0: Number(element.dataset.x0),
    x1: Number(element.dataset.x1),
    top: Number(element.dataset.top),
    bottom: Number(element.dataset.bottom),
  }));
  const notes = Array.from(roll.querySelectorAll("g.note"), (element) => ({
    element,
    startMs: Number(element.dataset.startMs),
    endMs: Number(element.dataset.endMs),
  })).sort((a, b) => a.startMs - b.startMs);

  let lit = new Set();
  let shownSystem = null;
  let frame = 0;

  function systemAt(ms) {
    let found = systems[0];
    for (const system of systems) {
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
    const text = tenths ? rest.toFixed(1).padStart(4, "0") : String(Math.round(rest)).padStart(2, "0");
    return minutes + ":" + text;
  }

  function barAndBeat(ms) {
    const tick = Math.floor(Math.max(0, ms) / msPerTick);
    const bar = Math.floor(tick / ticksPerBar) + 1;
    const beat = Math.floor((tick % ticksPerBar) / 4) + 1;
    return "bar " + bar + ", beat " + beat;
  }

  function lightNotesAt(ms) {
    const now = new Set();
    for (const note of notes) {
      if (note.startMs > ms) {
        break;
      }
      if (ms < note.endMs) {
        now.add(note.element);
      }
    }
    for (const element of lit) {
      if (!now.has(element)) {
        element.classList.remove("lit");
      }
    }
    for (const element of now) {
      if (!lit.has(element)) {
        element.classList.add("lit");
      }
    }
    lit = now;
  }

  // While playing, a new system that is out of sight is scrolled into view.
  function keepInView(system) {
    const box = system.element.getBoundingClientRect();
    const covered = controls.getBoundingClientRect().bottom;
    if (box.top < covered || box.bottom > window.innerHeight) {
      window.scrollBy({ top: box.top - covered - 8, behavior: "smooth" });
    }
  }

  function show() {
    const ms = audio.currentTime * 1000;
    const system = systemAt(ms);
    const share = Math.min(1, Math.max(0, (ms - system.startMs) / (system.endMs - system.startMs)));
    const x = system.x0 + share * (system.x1 - system.x0);
    playhead.setAttribute("x1", x);
    playhead.setAttribute("x2", x);
    playhead.setAttribute("y1", system.top);
    playhead.setAttribute("y2", system.bottom);
    if (system !== shownSystem) {
      shownSystem = system;
      if (!audio.paused) {
        keepInView(system);
      }
    }
    lightNotesAt(ms);
    const duration = Number.isFinite(audio.duration) ? audio.duration : 0;
    clock.textContent =
      minutesAndSeconds(audio.currentTime, true) + " / " + minutesAndSeconds(duration, false);
    where.textContent = barAndBeat(ms);
  }

  function animate() {
    show();
    frame = audio.paused ? 0 : requestAnimationFrame(animate);
  }

  function showButton() {
    button.textContent = audio.paused ? "\u25B6 Play" : "\u275A\u275A Pause";
    button.setAttribute("aria-pressed", String(!audio.paused));
  }

  function playOrPause() {
    if (audio.paused) {
      audio.play().catch((error) => {
        where.textContent = "cannot play: " + error.message;
      });
    } else {
      audio.pause();
    }
  }

  // The time under a point of the roll, or null off the systems.
  function msAt(clientX, clientY) {
    const point = new DOMPoint(clientX, clientY).matrixTransform(roll.getScreenCTM().inverse());
    const system = systems.find((s) => point.y >= s.top - barNumberRow && point.y <= s.bottom);
    if (!system) {
      return null;
    }
    const share = Math.min(1, Math.max(0, (point.x - system.x0) / (system.x1 - system.x0)));
    return system.startMs + share * (system.endMs - system.startMs);
  }

  roll.addEventListener("click", (event) => {
    const ms = msAt(event.clientX, event.clientY);
    if (ms !== null) {
      audio.currentTime = ms / 1000;
      show();
    }
  });
  button.addEventListener("click", playOrPause);
  document.addEventListener("keydown", (event) => {
    if (event.code !== "Space" || event.repeat) {
      return;
    }
    // A focused button takes the space bar itself.
    if (event.target instanceof Element && event.target.closest("button, input, select, textarea")) {
      return;
    }
    event.preventDefault();
    playOrPause();
  });
  audio.addEventListener("play", () => {
    showButton();
    if (!frame) {
      frame = requestAnimationFrame(animate);
    }
  });
  audio.addEventListener("pause", () => {
    showButton();
    show();
  });
  for (const name of ["seeked", "seeking", "timeupdate", "loadedmetadata", "durationchange", "ended"]) {
    audio.addEventListener(name, show);
  }
  audio.addEventListener("error", () => {
    button.disabled = true;
    where.textContent = "this browser cannot play the recording (Ogg Opus)";
  });
  showButton();
  show();
})();
