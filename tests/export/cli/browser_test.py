"""velmora-export's web page and piano roll in a real browser: headless Chromium driven through
WebDriver. The page is loaded from a file and from a local web server; the screenshots are kept
in the output directory for a person to look at. A second browser plays into a private PulseAudio
server with a null sink, whose monitor parec records, so that the page's synthesizer, its tempo,
metronome, count-in, mixer and loops are heard.

  browser_test.py --exporter PROGRAM --chromium PROGRAM --chromedriver PROGRAM --out DIR
                  --soundfont SF2 --fluidsynth PROGRAM --pulseaudio PROGRAM --parec PROGRAM
                  --pdftoppm PROGRAM --pdftotext PROGRAM
"""
import argparse
import array
import base64
import functools
import glob
import http.server
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import wave

import mido
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.action_builder import ActionBuilder
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.select import Select
from selenium.webdriver.support.ui import WebDriverWait
import xml.etree.ElementTree as ElementTree

ARGS = None
PAGE_LIMIT_BYTES = 3 * 1000 * 1000  # with the default SoundFont, cut to what the song plays
TAIL_SECONDS = 2.0  # the sound rings on this long after the last message
SIZES = {"phone": (400, 860), "laptop": (1280, 800), "screen": (1920, 1080)}
WIDE = SIZES["screen"]
BAR_SECONDS = 16 * 0.142
BEAT_SECONDS = 4 * 0.142
RATE = 48000
ENVELOPE_SECONDS = 0.01  # one envelope value per 10 ms
# How many times a passage held against a render is recorded at most, for one without the
# machine's dropouts.
RECORDINGS_AT_MOST = 3
# The machine's dropouts: digital silence this long at least (5 ms), and the frames before it in
# which the wave is looked for (1 ms).
DROPOUT_SHORTEST_FRAMES = 240
CUT_FRAMES = 48

# Chromium as root in a container, on a machine whose network is closed: no sandbox, no GPU, and
# none of the background connections it would otherwise try.
CHROMIUM_FLAGS = [
    "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-dev-shm-usage", "--autoplay-policy=no-user-gesture-required",
]


class RecordingHandler(http.server.SimpleHTTPRequestHandler):
    """Serves the output directory and notes every path asked for."""

    requests = []

    def log_message(self, format, *args):  # pylint: disable=redefined-builtin
        RecordingHandler.requests.append(self.path)


def start_browser(profile, muted, environment=None):
    options = webdriver.ChromeOptions()
    options.binary_location = ARGS.chromium
    for flag in CHROMIUM_FLAGS + (["--mute-audio"] if muted else []) + ["--user-data-dir=" + profile]:
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(ARGS.chromedriver, env=environment), options=options)
    # Starting the synthesizer takes a while on a busy machine.
    driver.set_script_timeout(180)
    return driver


def wait_ready(driver):
    """Waits until the page's synthesizer is ready to play; whether it could start."""
    return driver.execute_async_script(
        "const done = arguments[arguments.length - 1]; window.velmoraPlayer.ready.then(done);")


def pause_for(driver, seconds):
    driver.execute_async_script(
        "const [ms, done] = arguments; setTimeout(done, ms);", int(seconds * 1000))


class Fixture:
    """The exported files, a web server for them and one muted browser, shared by the tests."""

    def __init__(self):
        self.out = ARGS.out
        shutil.rmtree(self.out, ignore_errors=True)
        os.makedirs(self.out)
        self.page = os.path.join(self.out, "song.html")
        self.roll = os.path.join(self.out, "roll.svg")
        self.midi = os.path.join(self.out, "song.mid")
        self.wav = os.path.join(self.out, "song.wav")
        self.musicxml = os.path.join(self.out, "song.musicxml")
        subprocess.run([ARGS.exporter, "--soundfont", ARGS.soundfont, "--sample-rate", str(RATE),
                        self.page, self.roll, self.midi, self.wav, self.musicxml], check=True)

        handler = functools.partial(RecordingHandler, directory=self.out)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.server_thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.server_thread.start()
        self.base_url = "http://127.0.0.1:%d/" % self.server.server_address[1]

        self.profile = tempfile.mkdtemp(prefix="velmora-chromium-")
        self.driver = start_browser(self.profile, muted=True)
        self.measured = {}

    def close(self):
        self.driver.quit()
        self.server.shutdown()
        self.server.server_close()
        shutil.rmtree(self.profile, ignore_errors=True)
        with open(os.path.join(self.out, "measured.json"), "w", encoding="utf-8") as out:
            json.dump(self.measured, out, indent=1)

    def viewport(self, size, touch=False):
        width, height = size
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": touch})
        self.driver.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {
            "enabled": touch, "maxTouchPoints": 1})

    def console(self):
        """The browser's console messages since the last call."""
        return self.driver.get_log("browser")

    def open_page(self, url=None, size=WIDE):
        """Loads the page and waits until its synthesizer is ready."""
        self.viewport(size)
        self.driver.get(url or "file://" + self.page)
        ready = wait_ready(self.driver)
        self.measured.setdefault("ready_ms", []).append(
            round(self.player("measured.readyMs") or -1))
        return ready

    def player(self, expression):
        return self.driver.execute_script("return window.velmoraPlayer." + expression)

    def seek(self, seconds):
        self.driver.execute_script(
            "window.velmoraPlayer.seek(arguments[0]);"
            "return new Promise((r) => requestAnimationFrame(() => r()))", seconds)

    def playhead(self, roll="wide"):
        return self.driver.execute_script("""
            const line = document.querySelector('.roll-' + arguments[0] + ' .playhead');
            return {x1: +line.getAttribute('x1'), x2: +line.getAttribute('x2'),
                    y1: +line.getAttribute('y1'), y2: +line.getAttribute('y2')};
        """, roll)

    def notes(self, roll="wide"):
        """Every note of a roll: its times, first rectangle and whether it is lit."""
        return self.driver.execute_script("""
            return Array.from(document.querySelectorAll('.roll-' + arguments[0] + ' g.note'),
                              (note, index) => {
              const rect = note.querySelector('rect');
              return {index, start: +note.dataset.startMs, end: +note.dataset.endMs,
                      x: +rect.getAttribute('x'), y: +rect.getAttribute('y'),
                      height: +rect.getAttribute('height'), lit: note.classList.contains('lit')};
            });
        """, roll)

    def systems(self, roll="wide"):
        return self.driver.execute_script("""
            return Array.from(document.querySelectorAll('.roll-' + arguments[0] + ' g.system'),
                              (s) => ({start: +s.dataset.startMs, end: +s.dataset.endMs,
                                       x0: +s.dataset.x0, x1: +s.dataset.x1,
                                       top: +s.dataset.top, bottom: +s.dataset.bottom}));
        """, roll)

    def client_point(self, roll, x, y):
        """Where a point of a roll's drawing is in the window."""
        return self.driver.execute_script("""
            const [roll, x, y] = arguments;
            const svg = document.querySelector('.roll-' + roll + ' svg');
            const p = new DOMPoint(x, y).matrixTransform(svg.getScreenCTM());
            return [p.x, p.y];
        """, roll, x, y)

    def screenshot(self, name, size):
        """Saves the whole document at the viewport's width."""
        self.viewport(size)
        height = self.driver.execute_script(
            "return Math.ceil(document.documentElement.getBoundingClientRect().height)")
        self.viewport((size[0], max(size[1], height)))
        self.driver.save_screenshot(os.path.join(self.out, name))
        self.viewport(size)


FIXTURE = None


def setUpModule():
    global FIXTURE
    FIXTURE = Fixture()


def tearDownModule():
    FIXTURE.close()


def expected_x(systems, ms):
    """Where the playhead belongs at `ms`: across the system that shows that moment."""
    system = systems[0]
    for candidate in systems:
        if ms >= candidate["start"]:
            system = candidate
    share = min(1.0, max(0.0, (ms - system["start"]) / (system["end"] - system["start"])))
    return system, system["x0"] + share * (system["x1"] - system["x0"])


class PageLoads(unittest.TestCase):
    def check_loaded(self, url):
        FIXTURE.console()
        self.assertTrue(FIXTURE.open_page(url), "the synthesizer does not start")
        self.assertEqual(FIXTURE.console(), [], "console messages on loading " + url)
        fetched = FIXTURE.driver.execute_script(
            "return performance.getEntriesByType('resource').map((entry) => entry.name)")
        self.assertEqual([name for name in fetched if not name.startswith("data:")], [],
                         "the page fetched something")

    def test_from_a_file(self):
        self.check_loaded("file://" + FIXTURE.page)

    def test_from_a_web_server_it_asks_for_nothing_but_itself(self):
        RecordingHandler.requests.clear()
        self.check_loaded(FIXTURE.base_url + "song.html")
        FIXTURE.driver.get("about:blank")
        self.assertEqual(RecordingHandler.requests, ["/song.html"])

    def test_the_page_forbids_fetching_and_stays_small(self):
        size = os.path.getsize(FIXTURE.page)
        FIXTURE.measured["page_bytes"] = size
        self.assertLess(size, PAGE_LIMIT_BYTES)
        FIXTURE.open_page()
        policy = FIXTURE.driver.execute_script(
            "return document.querySelector('meta[http-equiv=Content-Security-Policy]').content")
        self.assertIn("default-src 'none'", policy)
        # Anything the page might try to fetch is refused, and says so.
        FIXTURE.console()
        FIXTURE.driver.execute_script(
            "const img = new Image(); img.src = 'http://127.0.0.1:9/x.png'; document.body.append(img);")
        pause_for(FIXTURE.driver, 0.2)
        messages = [entry["message"] for entry in FIXTURE.console()]
        self.assertTrue(any("Content Security Policy" in m for m in messages), messages)

    def test_it_plays_the_songs_own_events_with_a_mixer_row_for_each_instrument(self):
        self.assertTrue(FIXTURE.open_page())
        names = FIXTURE.driver.execute_script(
            "return Array.from(document.querySelectorAll('#mixer .part .name'), (n) => n.textContent)")
        self.assertEqual(len(names), 8, names)
        self.assertIn("Drums", names)
        self.assertEqual(len(FIXTURE.driver.find_elements(By.TAG_NAME, "audio")), 0)
        # The messages the page plays are the MIDI file's, at the same times.
        carried = FIXTURE.player("song.engine.messages")
        song = mido.MidiFile(FIXTURE.midi)
        notes = []
        at = 0.0
        for message in song:  # times in seconds, by the file's tempo
            at += message.time
            if message.type == "note_on" and message.velocity > 0:
                notes.append((round(at * 1000), message.channel, message.note, message.velocity))
        played = [(ms, channel, key, velocity) for ms, status, key, velocity, channel in carried
                  if status == 0x90 and velocity > 0]
        self.assertEqual(len(played), len(notes))
        for (ms, *rest), (file_ms, *file_rest) in zip(sorted(played), sorted(notes)):
            self.assertEqual(rest, file_rest)
            self.assertAlmostEqual(ms, file_ms, delta=1.5)
        self.assertAlmostEqual(FIXTURE.player("endSeconds"), song.length + TAIL_SECONDS, delta=0.1)

    def test_a_page_whose_soundfont_cannot_be_read_says_so(self):
        with open(FIXTURE.page, encoding="utf-8") as page:
            text = page.read()
        broken = os.path.join(FIXTURE.out, "broken.html")
        with open(broken, "w", encoding="utf-8") as page:
            page.write(re.sub(r'(<script id="soundfont"[^>]*>)[^<]*', r"\1AAAAAAAAAAAA", text,
                              count=1))
        self.assertFalse(FIXTURE.open_page("file://" + broken))
        shown = FIXTURE.driver.execute_script("return document.getElementById('where').textContent")
        self.assertTrue(shown.startswith("this browser cannot play the song ("), shown)
        FIXTURE.console()

    def test_the_midi_file_and_the_score_download_from_the_page_itself(self):
        downloads = tempfile.mkdtemp(prefix="velmora-downloads-")
        try:
            FIXTURE.open_page()
            FIXTURE.driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                                           {"behavior": "allow", "downloadPath": downloads})
            for name, media_type, made_path in [
                    ("velmora.mid", "audio/midi", FIXTURE.midi),
                    ("velmora.musicxml", "application/vnd.recordare.musicxml+xml", FIXTURE.musicxml)]:
                with self.subTest(name):
                    link = FIXTURE.driver.find_element(By.CSS_SELECTOR, "a[download='%s']" % name)
                    # The score's address is made by the page's script once it has unpacked it.
                    WebDriverWait(FIXTURE.driver, 20).until(
                        lambda _, link=link: link.get_attribute("href"))
                    self.assertTrue(link.get_attribute("href").startswith(
                        "data:%s;base64," % media_type), link.get_attribute("href")[:60])
                    FIXTURE.driver.execute_script("arguments[0].click()", link)
                    target = os.path.join(downloads, name)
                    WebDriverWait(FIXTURE.driver, 20).until(
                        lambda _, t=target: download_finished(t))
                    with open(target, "rb") as got, open(made_path, "rb") as made:
                        self.assertEqual(got.read(), made.read())
        finally:
            shutil.rmtree(downloads, ignore_errors=True)


def download_finished(path):
    """Whether the browser has finished downloading to `path`. It reserves the name with an empty
    file at once and writes into a partial file beside it, renamed over the name when done."""
    folder = os.path.dirname(path)
    return (os.path.exists(path) and os.path.getsize(path) > 0
            and not any(name.endswith(".crdownload") for name in os.listdir(folder)))


class Playhead(unittest.TestCase):
    def setUp(self):
        FIXTURE.open_page()
        FIXTURE.console()

    def tearDown(self):
        FIXTURE.driver.execute_script("window.velmoraPlayer.pause()")
        self.assertEqual(FIXTURE.console(), [])

    def test_it_stands_at_the_start_of_a_note_when_the_time_is_set_there(self):
        notes = FIXTURE.notes()
        systems = FIXTURE.systems()
        self.assertGreater(len(systems), 1, "the song is drawn in one system")
        # The first note of every system, one from the middle and the very last.
        chosen = []
        for system in systems:
            chosen.append(min((n for n in notes if n["start"] >= system["start"]),
                              key=lambda n: n["start"]))
        chosen.append(notes[len(notes) // 2])
        chosen.append(max(notes, key=lambda n: n["start"]))
        for note in chosen:
            ms = note["start"] + 1  # just inside the note
            FIXTURE.seek(ms / 1000)
            line = FIXTURE.playhead()
            self.assertAlmostEqual(line["x1"], note["x"], delta=0.5, msg=note)
            self.assertEqual(line["x1"], line["x2"])
            self.assertLessEqual(line["y1"], note["y"], note)
            self.assertGreaterEqual(line["y2"], note["y"] + note["height"], note)
            now = FIXTURE.notes()
            lit = {n["index"] for n in now if n["lit"]}
            sounding = {n["index"] for n in now if n["start"] <= ms < n["end"]}
            self.assertIn(note["index"], lit)
            self.assertEqual(lit, sounding, "the lit notes are not those sounding at %d ms" % ms)

    def test_the_end_reads_the_last_bar_and_the_songs_length(self):
        systems = FIXTURE.systems()
        heading = FIXTURE.driver.find_element(By.CSS_SELECTOR, ".roll-wide .facts").text
        self.assertIn("26 bars \u00b7 0:59", heading)
        FIXTURE.driver.execute_script("document.getElementById('loop').click()")  # loop off
        for seconds in (FIXTURE.player("songEndSeconds") - 0.01,
                        FIXTURE.player("endSeconds") - 0.2):
            FIXTURE.seek(seconds)
            line = FIXTURE.playhead()
            self.assertAlmostEqual(line["x1"], systems[-1]["x1"], delta=0.5)
            self.assertEqual(line["y1"], systems[-1]["top"])
            shown = FIXTURE.driver.execute_script(
                "return [document.getElementById('clock').textContent,"
                " document.getElementById('where').textContent]")
            self.assertEqual(shown, ["0:59.0 / 0:59", "bar 26, beat 4"], seconds)

    def test_it_follows_the_sound_while_it_plays(self):
        systems = FIXTURE.systems()
        FIXTURE.seek(systems[1]["start"] / 1000 - 1.0)  # across the break between two systems
        samples = FIXTURE.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const player = window.velmoraPlayer;
            const line = document.getElementById('playhead');
            const samples = [];
            let first = null;
            function sample(now) {
              if (player.playing) {
                if (first === null) { first = now; }
                samples.push({ms: player.shownMs, now: player.position() * 1000,
                              x: +line.getAttribute('x1'), y: +line.getAttribute('y1')});
              }
              if (first === null || now - first < 2500) { requestAnimationFrame(sample); }
              else { player.pause(); done(samples); }
            }
            player.play();
            requestAnimationFrame(sample);
        """)
        played = samples[-1]["ms"] - samples[0]["ms"]
        self.assertGreater(played, 1500, "the sound hardly moved")
        self.assertGreater(len({s["x"] for s in samples}), 40, "the playhead moved in few steps")
        # What is drawn is the time the sound was at when the frame was drawn: a frame or two (or
        # a long frame of a busy machine) behind the sound.
        for s in samples:
            self.assertLess(abs(s["now"] - s["ms"]), 300, s)
        tolerance = 1  # ms: the line is drawn where the time it was drawn for belongs
        # It never goes back, not even when the browser revises the output's timestamp after a
        # dropout of the machine's.
        for before, after in zip(samples, samples[1:]):
            self.assertGreaterEqual(after["ms"], before["ms"], (before, after))
        for s in samples:
            system_then, _ = expected_x(systems, s["ms"] - tolerance)
            system_now, _ = expected_x(systems, s["ms"] + tolerance)
            if system_then is not system_now:
                continue  # at the break the line jumps to the next system
            system, x = expected_x(systems, s["ms"])
            ms_per_unit = (system["end"] - system["start"]) / (system["x1"] - system["x0"])
            self.assertAlmostEqual(s["x"], x, delta=tolerance / ms_per_unit, msg=s)
            self.assertEqual(s["y"], system["top"], s)
        self.assertEqual({s["y"] for s in samples}, {systems[0]["top"], systems[1]["top"]})

    def test_a_click_on_the_roll_moves_there(self):
        notes = FIXTURE.notes()
        systems = FIXTURE.systems()
        # A long note of the second system, clicked in its middle.
        note = max((n for n in notes if systems[1]["start"] <= n["start"] < systems[1]["end"]),
                   key=lambda n: n["end"] - n["start"])
        element = FIXTURE.driver.find_elements(By.CSS_SELECTOR, ".roll-wide g.note")[note["index"]]
        rect = element.find_element(By.TAG_NAME, "rect")
        FIXTURE.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", rect)
        ActionChains(FIXTURE.driver).move_to_element(rect).click().perform()
        FIXTURE.driver.execute_script("return new Promise((r) => requestAnimationFrame(() => r()))")
        at = FIXTURE.player("position()")
        self.assertTrue(note["start"] < at * 1000 < note["end"], (note, at))
        self.assertFalse(FIXTURE.player("playing"), "a click only moves, it does not play")
        self.assertTrue(note["x"] < FIXTURE.playhead()["x1"])
        self.assertTrue(FIXTURE.notes()[note["index"]]["lit"])

    def test_a_touch_on_the_narrow_roll_moves_there(self):
        FIXTURE.viewport(SIZES["phone"], touch=True)
        systems = FIXTURE.systems("narrow")
        system = systems[5]
        target_ms = (system["start"] + system["end"]) / 2
        _, x = expected_x(systems, target_ms)
        FIXTURE.driver.execute_script(
            "document.querySelectorAll('.roll-narrow g.system')[5].scrollIntoView({block: 'center'})")
        px, py = FIXTURE.client_point("narrow", x, (system["top"] + system["bottom"]) / 2)
        for kind in ("touchStart", "touchEnd"):
            FIXTURE.driver.execute_cdp_cmd("Input.dispatchTouchEvent", {
                "type": kind, "touchPoints": [] if kind == "touchEnd" else [{"x": px, "y": py}]})
        WebDriverWait(FIXTURE.driver, 5).until(
            lambda _: abs(FIXTURE.player("position()") * 1000 - target_ms) < 60)
        hints = FIXTURE.driver.execute_script("""
            return Array.from(document.querySelectorAll('p.hint'),
                              (h) => [h.classList.contains('touch'), h.getClientRects().length > 0]);
        """)
        self.assertEqual(sorted(hints), [[False, False], [True, True]], "the touch hint shows")
        FIXTURE.viewport(WIDE)
        hints = FIXTURE.driver.execute_script("""
            return Array.from(document.querySelectorAll('p.hint'),
                              (h) => [h.classList.contains('touch'), h.getClientRects().length > 0]);
        """)
        self.assertEqual(sorted(hints), [[False, True], [True, False]], "the keys hint shows")
        self.assertIn("Space bar", FIXTURE.driver.find_element(By.CSS_SELECTOR, "p.hint.keys").text)

    def test_the_space_bar_and_the_button_play_and_pause(self):
        driver = FIXTURE.driver
        body = driver.find_element(By.TAG_NAME, "body")
        button = driver.find_element(By.ID, "play")
        playing = lambda: FIXTURE.player("playing")
        shows = lambda label: WebDriverWait(driver, 5).until(lambda _: label in button.text)
        self.assertIn("Play", button.text)
        body.send_keys(Keys.SPACE)
        WebDriverWait(driver, 5).until(lambda _: playing())
        self.assertTrue(shows("Pause"))
        body.send_keys(Keys.SPACE)
        self.assertFalse(playing())
        self.assertEqual(driver.execute_script("return window.scrollY"), 0,
                         "the space bar scrolled the page")
        button.click()
        WebDriverWait(driver, 5).until(lambda _: playing())
        button.click()
        self.assertFalse(playing())
        self.assertTrue(shows("Play"))


class Tempo(unittest.TestCase):
    def setUp(self):
        FIXTURE.open_page()
        FIXTURE.console()

    def tearDown(self):
        FIXTURE.driver.execute_script(
            "window.velmoraPlayer.pause(); window.velmoraPlayer.setTempo(100);"
            "window.velmoraPlayer.dropLoop()")
        self.assertEqual(FIXTURE.console(), [])

    def advance(self, seconds, loop_seconds=None):
        """How far the music goes for each second of the clock while it plays for `seconds`,
        counted round a loop of `loop_seconds`. The playhead follows the sound, so after a
        dropout of the machine's it steps back a little: only a fall of over half the loop is
        the loop coming round."""
        return FIXTURE.driver.execute_async_script("""
            const [seconds, loopSeconds, done] = arguments;
            const player = window.velmoraPlayer;
            let last = null, moved = 0, first = null;
            function sample(now) {
              if (player.run) {
                const at = player.position();
                if (last !== null) {
                  let step = at - last;
                  if (loopSeconds && step < -loopSeconds / 2) { step += loopSeconds; }
                  moved += step;
                } else { first = now; }
                last = at;
                if (now - first >= seconds * 1000) { done(moved / ((now - first) / 1000)); return; }
              }
              requestAnimationFrame(sample);
            }
            requestAnimationFrame(sample);
        """, seconds, loop_seconds)

    def test_it_is_shown_as_quarter_notes_a_minute_and_kept_in_its_range(self):
        driver = FIXTURE.driver
        for percent, shown in [(100, 100), (50, 50), (25, 25), (150, 150), (10, 25), (400, 150)]:
            driver.execute_script("window.velmoraPlayer.setTempo(arguments[0])", percent)
            label = driver.find_element(By.ID, "tempo-shown").text
            bpm = round(60 / BEAT_SECONDS * shown / 100)
            self.assertEqual(label, "\u2669 = %d (%d %%)" % (bpm, shown))
            self.assertEqual(FIXTURE.player("tempo"), shown)

    def test_the_music_goes_at_the_tempo_and_keeps_it_round_a_loop(self):
        driver = FIXTURE.driver
        driver.execute_script("window.velmoraPlayer.setTempo(50)")
        FIXTURE.seek(8 * BAR_SECONDS)
        driver.execute_script("window.velmoraPlayer.play()")
        self.assertAlmostEqual(self.advance(2.0), 0.5, delta=0.05)
        shown = driver.find_element(By.ID, "where").text
        self.assertTrue(shown.startswith("bar 9, beat "), shown)
        # Changed while it plays; kept when a one-bar loop comes round again.
        driver.execute_script("window.velmoraPlayer.setTempo(150);"
                              "window.velmoraPlayer.loopBars(9, 9)")
        self.assertAlmostEqual(self.advance(3.5, BAR_SECONDS), 1.5, delta=0.1)
        position = FIXTURE.player("position()")
        self.assertTrue(8 * BAR_SECONDS <= position < 9 * BAR_SECONDS, position)


class Loops(unittest.TestCase):
    def setUp(self):
        FIXTURE.open_page()
        FIXTURE.console()

    def tearDown(self):
        self.assertEqual(FIXTURE.console(), [])

    def loop(self):
        return FIXTURE.driver.execute_script("""
            const range = window.velmoraPlayer.loopRange();
            return {range, label: document.getElementById('loop').textContent,
                    unloop: !document.getElementById('unloop').hidden};
        """)

    def bar_number_point(self, bar):
        """The middle of bar `bar`'s (counted from 1) number row on the wide roll."""
        systems = FIXTURE.systems()
        ms = (bar - 0.5) * BAR_SECONDS * 1000
        system, x = expected_x(systems, ms)
        return FIXTURE.client_point("wide", x, system["top"] - 9)

    def test_the_whole_song_loops_by_default(self):
        state = self.loop()
        self.assertEqual(state["range"]["start"], 0)
        self.assertAlmostEqual(state["range"]["end"], 26 * BAR_SECONDS, delta=0.001)
        self.assertIn("Song", state["label"])
        self.assertFalse(state["unloop"])

    def test_a_drag_across_the_bar_numbers_loops_those_bars_and_the_cross_drops_them(self):
        driver = FIXTURE.driver
        driver.execute_script("window.scrollTo(0, 0)")
        x1, y1 = self.bar_number_point(5)
        x2, _ = self.bar_number_point(8)
        actions = ActionBuilder(driver)
        actions.pointer_action.move_to_location(int(x1), int(y1)).pointer_down() \
            .move_to_location(int((x1 + x2) / 2), int(y1)).move_to_location(int(x2), int(y1)) \
            .pointer_up()
        actions.perform()
        state = self.loop()
        self.assertAlmostEqual(state["range"]["start"], 4 * BAR_SECONDS, delta=0.001)
        self.assertAlmostEqual(state["range"]["end"], 8 * BAR_SECONDS, delta=0.001)
        self.assertEqual(state["label"], "\u27f2 Bars 5\u20138")
        self.assertTrue(state["unloop"])
        marks = driver.execute_script(
            "return Array.from(document.querySelectorAll('.roll-wide .loop-range'))"
            ".filter((m) => m.style.display !== 'none').length")
        self.assertEqual(marks, 1)
        self.assertAlmostEqual(FIXTURE.player("position()"), 4 * BAR_SECONDS, delta=0.001,
                               msg="the sound goes to the start of the loop it is outside")
        driver.find_element(By.ID, "unloop").click()
        self.assertAlmostEqual(self.loop()["range"]["end"], 26 * BAR_SECONDS, delta=0.001)

    def test_a_shift_click_loops_from_the_bar_clicked_before_and_escape_drops_it(self):
        driver = FIXTURE.driver
        driver.execute_script("window.scrollTo(0, 0)")
        body = driver.find_element(By.TAG_NAME, "body")
        x1, y1 = self.bar_number_point(14)
        x2, y2 = self.bar_number_point(12)
        actions = ActionBuilder(driver)
        actions.pointer_action.move_to_location(int(x1), int(y1)).click()
        actions.perform()
        actions = ActionBuilder(driver)
        actions.key_action.key_down(Keys.SHIFT)
        actions.pointer_action.pause(0).move_to_location(int(x2), int(y2)).click()
        actions.key_action.pause(0).pause(0).key_up(Keys.SHIFT)
        actions.perform()
        state = self.loop()
        self.assertAlmostEqual(state["range"]["start"], 11 * BAR_SECONDS, delta=0.001)
        self.assertAlmostEqual(state["range"]["end"], 14 * BAR_SECONDS, delta=0.001)
        self.assertAlmostEqual(FIXTURE.player("position()"), 11 * BAR_SECONDS, delta=0.001)
        body.send_keys(Keys.ESCAPE)
        self.assertAlmostEqual(self.loop()["range"]["end"], 26 * BAR_SECONDS, delta=0.001)
        driver.find_element(By.ID, "loop").click()
        self.assertIsNone(self.loop()["range"], "the loop button turns looping off")
        self.assertIn("Off", self.loop()["label"])


def bar_number_point(bar, roll="wide"):
    """The middle of bar `bar`'s (counted from 1) number row on a roll, in the window."""
    system, x = expected_x(FIXTURE.systems(roll), (bar - 0.5) * BAR_SECONDS * 1000)
    return FIXTURE.client_point(roll, x, system["top"] - 9)


# The loop as the page shows it, and the text the page has selected.
LOOP_AND_SELECTION = """
    const range = window.velmoraPlayer.loopRange();
    return {range, label: document.getElementById('loop').textContent,
            unloop: !document.getElementById('unloop').hidden,
            selected: String(window.getSelection())};
"""


def loop_shown():
    return FIXTURE.driver.execute_script(LOOP_AND_SELECTION)


def touch_at(x, y, hold_seconds=0.0):
    """A finger on the screen at a point of the window, held for a while, then lifted."""
    FIXTURE.driver.execute_cdp_cmd("Input.dispatchTouchEvent", {
        "type": "touchStart", "touchPoints": [{"x": x, "y": y}]})
    if hold_seconds:
        pause_for(FIXTURE.driver, hold_seconds)
    FIXTURE.driver.execute_cdp_cmd("Input.dispatchTouchEvent", {"type": "touchEnd",
                                                                "touchPoints": []})


class LoopChoosing(unittest.TestCase):
    """Choosing the loop's bars: no text selected on the way, the loop button that keeps them, and
    on a touch screen a long press and a tap, which reach across systems."""

    def setUp(self):
        FIXTURE.open_page()
        FIXTURE.console()

    def tearDown(self):
        FIXTURE.viewport(WIDE)
        self.assertEqual(FIXTURE.console(), [])

    def assert_bars(self, state, first, last):
        self.assertAlmostEqual(state["range"]["start"], (first - 1) * BAR_SECONDS, delta=0.001)
        self.assertAlmostEqual(state["range"]["end"], last * BAR_SECONDS, delta=0.001)

    def test_a_drag_and_a_shift_click_on_the_bar_numbers_select_no_text(self):
        driver = FIXTURE.driver
        driver.execute_script("window.scrollTo(0, 0)")
        x1, y1 = bar_number_point(5)
        x2, _ = bar_number_point(8)
        actions = ActionBuilder(driver)
        actions.pointer_action.move_to_location(int(x1), int(y1)).pointer_down() \
            .move_to_location(int((x1 + x2) / 2), int(y1)).move_to_location(int(x2), int(y1)) \
            .pointer_up()
        actions.perform()
        state = loop_shown()
        self.assert_bars(state, 5, 8)
        self.assertEqual(state["selected"], "", "the drag selected text")
        # From a click in the heading's text, so that a shift-click could extend a selection.
        x0, y0 = FIXTURE.client_point("wide", 40, 20)
        click_at(int(x0), int(y0))
        x1, y1 = bar_number_point(14)
        x2, y2 = bar_number_point(12)
        click_at(int(x1), int(y1))
        actions = ActionBuilder(driver)
        actions.key_action.key_down(Keys.SHIFT)
        actions.pointer_action.pause(0).move_to_location(int(x2), int(y2)).click()
        actions.key_action.pause(0).pause(0).key_up(Keys.SHIFT)
        actions.perform()
        state = loop_shown()
        self.assert_bars(state, 12, 14)
        self.assertEqual(state["selected"], "", "the shift-click selected text")

    def test_the_loop_button_turns_the_chosen_bars_off_and_on_again_and_escape_drops_them(self):
        driver = FIXTURE.driver
        body = driver.find_element(By.TAG_NAME, "body")
        loop_button = driver.find_element(By.ID, "loop")
        FIXTURE.player("loopBars(12, 14)")
        steps = [  # (what is done, the label after it, the bars looped: None off, () the song)
            (loop_button.click, "Off", None),
            (loop_button.click, "Bars 12\u201314", (12, 14)),
            (loop_button.click, "Off", None),
            (loop_button.click, "Bars 12\u201314", (12, 14)),
            (lambda: body.send_keys(Keys.ESCAPE), "Song", ()),
            (loop_button.click, "Off", None),
            (loop_button.click, "Song", ()),
        ]
        for index, (act, label, bars) in enumerate(steps):
            act()
            state = loop_shown()
            with self.subTest(step=index):
                self.assertEqual(state["label"], "\u27f2 " + label)
                if bars is None:
                    self.assertIsNone(state["range"])
                elif bars:
                    self.assert_bars(state, *bars)
                else:
                    self.assert_bars(state, 1, 26)
                self.assertEqual(state["unloop"], label != "Song" and index < 4,
                                 "the cross shows while bars are chosen")

    def test_a_long_press_on_one_bar_number_and_a_tap_on_another_line_loop_those_bars(self):
        driver = FIXTURE.driver
        FIXTURE.viewport(SIZES["phone"], touch=True)
        # The phone's roll has two bars a system: bar 5 starts the third, bar 8 ends the fourth.
        systems = FIXTURE.systems("narrow")
        self.assertEqual([systems[2]["start"], systems[3]["end"]],
                         [round(4 * BAR_SECONDS * 1000), round(8 * BAR_SECONDS * 1000)])
        scroll_to = "document.querySelectorAll('.roll-narrow g.system')[arguments[0]]" \
                    ".scrollIntoView({block: 'center'}); return scrollY;"
        # Two quick taps only move there.
        driver.execute_script(scroll_to, 2)
        touch_at(*bar_number_point(5, "narrow"))
        driver.execute_script(scroll_to, 3)
        touch_at(*bar_number_point(8, "narrow"))
        WebDriverWait(driver, 5).until(
            lambda _: FIXTURE.player("position()") > 7 * BAR_SECONDS)
        self.assertIn("Song", loop_shown()["label"])
        # A long press on bar 5 loops it alone; a tap on bar 8, a line further on, stretches the
        # loop to it, and the playhead goes to the loop's start.
        scrolled = driver.execute_script(scroll_to, 2)
        touch_at(*bar_number_point(5, "narrow"), hold_seconds=0.9)
        state = loop_shown()
        self.assert_bars(state, 5, 5)
        self.assertEqual(state["label"], "\u27f2 Bars 5")
        self.assertEqual(driver.execute_script("return scrollY"), scrolled,
                         "the long press scrolled the page")
        driver.execute_script(scroll_to, 3)
        touch_at(*bar_number_point(8, "narrow"))
        WebDriverWait(driver, 5).until(lambda _: "Bars 5\u20138" in loop_shown()["label"])
        state = loop_shown()
        self.assert_bars(state, 5, 8)
        self.assertEqual(state["selected"], "")
        self.assertAlmostEqual(FIXTURE.player("position()"), 4 * BAR_SECONDS, delta=0.001)
        # A tap after that is a tap again: it moves, and keeps the loop.
        touch_at(*bar_number_point(7, "narrow"))
        WebDriverWait(driver, 5).until(
            lambda _: FIXTURE.player("position()") > 6 * BAR_SECONDS)
        self.assert_bars(loop_shown(), 5, 8)


# The state the keys change: where the music is, whether it plays, the loop, the tempo, and the
# mixer's mute and solo buttons (each row's [mute, solo]).
KEYED_STATE = """
    const player = window.velmoraPlayer;
    const range = player.loopRange();
    return {at: player.position(), playing: player.playing, tempo: player.tempo,
            loop: range && [range.start, range.end],
            mixer: Array.from(document.querySelectorAll('#mixer .part'), (row) =>
              [row.querySelector('.mute'), row.querySelector('.solo')].map(
                (b) => b.getAttribute('aria-pressed') === 'true')),
            focus: document.activeElement.id};
"""


class KeyboardKeys(unittest.TestCase):
    """Every key the hint lists, pressed on the page and with the tempo field focused."""

    # What the hint shows, and the key that is pressed for it.
    KEYS = {"Space bar": Keys.SPACE, "\u2190": Keys.ARROW_LEFT, "\u2192": Keys.ARROW_RIGHT,
            "Home": Keys.HOME, "[": "[", "]": "]", "Esc": Keys.ESCAPE, "M": "m", "S": "s",
            "+": "+", "\u2212": "-"}

    def setUp(self):
        # Away first: opened again at the same address, the page would only be scrolled.
        FIXTURE.driver.get("about:blank")
        FIXTURE.open_page("file://" + FIXTURE.page + "#part=flute")
        FIXTURE.console()
        self.body = FIXTURE.driver.find_element(By.TAG_NAME, "body")

    def tearDown(self):
        FIXTURE.driver.execute_script("window.velmoraPlayer.pause()")
        self.assertEqual(FIXTURE.console(), [])

    def state(self):
        return FIXTURE.driver.execute_script(KEYED_STATE)

    def flute_row(self):
        names = FIXTURE.driver.execute_script(
            "return Array.from(document.querySelectorAll('#mixer .part .name'), (n) => n.textContent)")
        return names.index("Flute")

    def test_every_key_in_the_hint_does_what_it_says(self):
        hinted = FIXTURE.driver.execute_script(
            "return Array.from(document.querySelectorAll('p.hint.keys kbd'), (k) => k.textContent)")
        self.assertEqual(sorted(hinted), sorted(self.KEYS))
        flute = self.flute_row()
        self.assertEqual(FIXTURE.player("myPart()"), FIXTURE.driver.execute_script(
            "return +document.querySelectorAll('#mixer .part')[arguments[0]].dataset.channel",
            flute))
        bar = BAR_SECONDS
        FIXTURE.seek(5.5 * bar)  # the middle of bar 6
        song = [0, 26 * bar]
        # (key, where the music is after it, the loop, the tempo, flute's [mute, solo])
        steps = [
            ("\u2192", 6 * bar, song, 100, [False, False]),
            ("\u2190", 5 * bar, song, 100, [False, False]),
            ("\u2190", 4 * bar, song, 100, [False, False]),
            ("[", 4 * bar, [4 * bar, 5 * bar], 100, [False, False]),
            ("\u2192", 5 * bar, [4 * bar, 5 * bar], 100, [False, False]),
            ("\u2192", 6 * bar, [4 * bar, 5 * bar], 100, [False, False]),
            ("]", 6 * bar, [4 * bar, 7 * bar], 100, [False, False]),
            ("Home", 0, [4 * bar, 7 * bar], 100, [False, False]),
            ("Esc", 0, song, 100, [False, False]),
            ("+", 0, song, 105, [False, False]),
            ("+", 0, song, 110, [False, False]),
            ("\u2212", 0, song, 105, [False, False]),
            ("M", 0, song, 105, [True, False]),
            ("S", 0, song, 105, [True, True]),
            ("M", 0, song, 105, [False, True]),
            ("S", 0, song, 105, [False, False]),
        ]
        for index, (label, at, loop, tempo, mine) in enumerate(steps):
            self.body.send_keys(self.KEYS[label])
            state = self.state()
            with self.subTest(step=index, key=label):
                self.assertAlmostEqual(state["at"], at, delta=0.001)
                self.assertEqual(len(state["loop"]), 2)
                for got, want in zip(state["loop"], loop):
                    self.assertAlmostEqual(got, want, delta=0.001)
                self.assertEqual(state["tempo"], tempo)
                self.assertEqual(state["mixer"][flute], mine)
                others = [row for i, row in enumerate(state["mixer"]) if i != flute]
                self.assertEqual(others, [[False, False]] * len(others))
        self.assertEqual(FIXTURE.driver.execute_script("return scrollY"), 0,
                         "a key scrolled the page")
        self.body.send_keys(Keys.SPACE)
        WebDriverWait(FIXTURE.driver, 5).until(lambda _: FIXTURE.player("playing"))
        self.body.send_keys(Keys.SPACE)
        self.assertFalse(FIXTURE.player("playing"))

    def test_after_a_click_on_a_button_or_the_tempo_the_keys_are_the_pages_again(self):
        driver = FIXTURE.driver
        FIXTURE.seek(5.5 * BAR_SECONDS)
        # A click on the tempo field gives it the focus; one on the metronome's button takes it
        # back to the page; a click on a bar number does too.
        driver.find_element(By.ID, "tempo").click()
        self.assertEqual(self.state()["focus"], "tempo")
        driver.find_element(By.ID, "metronome").click()
        self.assertNotEqual(self.state()["focus"], "metronome")
        ActionChains(driver).send_keys(Keys.ARROW_RIGHT).perform()
        self.assertAlmostEqual(self.state()["at"], 6 * BAR_SECONDS, delta=0.001)
        driver.find_element(By.ID, "tempo").click()
        driver.execute_script("window.scrollTo(0, 0)")
        click_at(*[int(v) for v in bar_number_point(3)])
        ActionChains(driver).send_keys("[").perform()
        range_ = self.state()["loop"]
        self.assertAlmostEqual(range_[0], 2 * BAR_SECONDS, delta=0.001)
        self.assertAlmostEqual(range_[1], 3 * BAR_SECONDS, delta=0.001)

    def test_with_no_part_chosen_m_and_s_act_on_nothing(self):
        FIXTURE.open_page()
        for key in ("m", "s"):
            self.body = FIXTURE.driver.find_element(By.TAG_NAME, "body")
            self.body.send_keys(key)
            mixer = self.state()["mixer"]
            self.assertEqual(mixer, [[False, False]] * len(mixer), key)

    def test_no_key_fires_while_the_tempo_field_has_focus(self):
        tempo = FIXTURE.driver.find_element(By.ID, "tempo")
        FIXTURE.seek(5.5 * BAR_SECONDS)
        FIXTURE.player("loopBars(4, 6)")
        # The slider takes its own arrows and Home (its value, and so the tempo, moves by them);
        # nothing else changes anything.
        slider_keys = {"\u2190", "\u2192", "Home"}
        for label, key in self.KEYS.items():
            before = self.state()
            tempo.send_keys(key)
            pause_for(FIXTURE.driver, 0.05)
            after = self.state()
            with self.subTest(key=label):
                self.assertEqual(after["focus"], "tempo")
                for name in ("at", "playing", "loop", "mixer"):
                    self.assertEqual(after[name], before[name], name)
                if label not in slider_keys:
                    self.assertEqual(after["tempo"], before["tempo"])


# The page's instruments: the mixer's rows with the colour of each row's swatch, and the notes of
# each channel on the wide roll with their fill and their opacity as drawn.
INSTRUMENTS_SHOWN = """
    const rows = Array.from(document.querySelectorAll('#mixer .part'), (row) => ({
      channel: +row.dataset.channel, name: row.querySelector('.name').textContent,
      swatch: getComputedStyle(row.querySelector('.swatch')).backgroundColor}));
    const notes = {};
    for (const note of document.querySelectorAll('.roll-wide g.note')) {
      const channel = /\\bch(\\d+)\\b/.exec(note.getAttribute('class'))[1];
      const style = getComputedStyle(note);
      (notes[channel] = notes[channel] || []).push([style.fill, +style.opacity]);
    }
    return {rows, notes, legends: document.querySelectorAll('#roll .legend, #roll .legend-entry').length};
"""


class MixerAsLegend(unittest.TestCase):
    """The mixer is the page's one list of instruments, in the roll's colours, and what it silences
    is dimmed in the roll."""

    def setUp(self):
        FIXTURE.open_page()
        FIXTURE.console()

    def test_the_mixer_names_the_rolls_colours_and_mute_and_solo_dim_the_parts_silenced(self):
        driver = FIXTURE.driver
        shown = driver.execute_script(INSTRUMENTS_SHOWN)
        self.assertEqual(shown["legends"], 0, "the roll lists the instruments again")
        with open(FIXTURE.roll, encoding="utf-8") as roll:
            self.assertIn('class="legend-entry', roll.read(), "the bare roll keeps its legend")
        self.assertEqual(sorted(str(row["channel"]) for row in shown["rows"]),
                         sorted(shown["notes"]))
        for row in shown["rows"]:
            fills = {fill for fill, _ in shown["notes"][str(row["channel"])]}
            self.assertEqual(fills, {row["swatch"]}, row["name"])
        rows = driver.find_elements(By.CSS_SELECTOR, "#mixer .part")
        first = shown["rows"][0]["channel"]
        cases = [  # (the button pressed, the channels then dimmed)
            (rows[0].find_element(By.CSS_SELECTOR, ".mute"), {first}),
            (rows[-1].find_element(By.CSS_SELECTOR, ".solo"),
             {row["channel"] for row in shown["rows"][:-1]}),
            (rows[-1].find_element(By.CSS_SELECTOR, ".solo"), {first}),
            (rows[0].find_element(By.CSS_SELECTOR, ".mute"), set()),
        ]
        for index, (button, dimmed) in enumerate(cases):
            button.click()
            notes = driver.execute_script(INSTRUMENTS_SHOWN)["notes"]
            with self.subTest(step=index):
                for channel, drawn in notes.items():
                    opacities = {opacity for _, opacity in drawn}
                    if int(channel) in dimmed:
                        self.assertLess(max(opacities), 0.5, channel)
                    else:
                        self.assertEqual(opacities, {1.0}, channel)
        self.assertEqual(FIXTURE.console(), [])


# What the first screen shows: the box of the music (the roll or the score, as shown), the
# controls' bottom, and whether the mixer's rows and its button are drawn.
FIRST_SCREEN = """
    const shownBox = (selector) => {
      const element = Array.from(document.querySelectorAll(selector))
                           .find((e) => e.getClientRects().length);
      return element && element.getBoundingClientRect().toJSON();
    };
    const score = !document.getElementById('score').hidden;
    return {music: shownBox(score ? '#score-sheet svg' : '#roll svg'),
            firstSystem: score ? null : shownBox('#roll svg g.system'),
            controls: document.querySelector('.controls').getBoundingClientRect().bottom,
            mixerRows: Array.from(document.querySelectorAll('#mixer .part'))
                            .filter((row) => row.getClientRects().length).length,
            switchShown: document.getElementById('mixer-switch').getClientRects().length > 0,
            expanded: document.getElementById('mixer-switch').getAttribute('aria-expanded'),
            height: innerHeight, scroll: scrollY};
"""


class Phone(unittest.TestCase):
    """At a phone's 400 px the music fills the first screen, the mixer folded behind a button."""

    def setUp(self):
        FIXTURE.viewport(SIZES["phone"], touch=True)
        FIXTURE.driver.get("file://" + FIXTURE.page)
        wait_ready(FIXTURE.driver)
        FIXTURE.console()

    def tearDown(self):
        FIXTURE.viewport(WIDE)
        self.assertEqual(FIXTURE.console(), [])

    def look(self):
        return FIXTURE.driver.execute_script(FIRST_SCREEN)

    def assert_music_fills_the_first_screen(self, look, what):
        music = look["music"]
        # The music starts in the top third, and from there on fills the screen.
        self.assertLess(music["top"], look["height"] / 3, "%s starts too low: %s" % (what, look))
        self.assertGreaterEqual(music["bottom"], look["height"], look)
        self.assertGreaterEqual(music["width"], 0.95 * SIZES["phone"][0] - 20, look)

    def test_the_music_fills_the_first_screen_and_the_mixer_waits_behind_its_button(self):
        driver = FIXTURE.driver
        look = self.look()
        self.assertEqual(look["scroll"], 0)
        self.assertEqual(look["mixerRows"], 0, "the mixer is not folded")
        self.assertTrue(look["switchShown"])
        self.assert_music_fills_the_first_screen(look, "the roll")
        system = look["firstSystem"]
        self.assertTrue(look["controls"] <= system["top"] and system["bottom"] <= look["height"],
                        "the roll's first system is not wholly in the first screen: %s" % look)
        driver.save_screenshot(os.path.join(FIXTURE.out, "page-phone.png"))
        switch = driver.find_element(By.ID, "mixer-switch")
        switch.click()
        look = self.look()
        self.assertEqual(look["expanded"], "true")
        self.assertEqual(look["mixerRows"], 8)
        driver.save_screenshot(os.path.join(FIXTURE.out, "page-phone-mixer.png"))
        switch.click()
        self.assertEqual(self.look()["mixerRows"], 0)
        show_score(driver)
        driver.execute_script("window.scrollTo(0, 0)")
        self.assert_music_fills_the_first_screen(self.look(), "the score")
        driver.save_screenshot(os.path.join(FIXTURE.out, "page-phone-score.png"))
        # Wider than a phone the mixer is always there, without its button.
        FIXTURE.viewport(SIZES["laptop"])
        look = self.look()
        self.assertEqual(look["mixerRows"], 8)
        self.assertFalse(look["switchShown"])


# ---- The score view ---------------------------------------------------------------------------

# Every note the score draws (no rest), as the library's graphical model holds it: kept in the page
# as window.scoreNotes, and returned with its time, its system and where its notehead is drawn.
SCORE_NOTES = """
    const osmd = window.velmoraPlayer.score.osmd;
    const systems = osmd.GraphicSheet.MusicPages[0].MusicSystems;
    window.scoreNotes = [];
    const out = [];
    for (const measures of osmd.GraphicSheet.MeasureList) {
      for (const measure of measures) {
        if (!measure) { continue; }
        for (const entry of measure.staffEntries) {
          for (const voice of entry.graphicalVoiceEntries) {
            for (const note of voice.notes) {
              if (note.sourceNote.isRest()) { continue; }
              const tie = note.sourceNote.NoteTie;
              out.push({index: window.scoreNotes.length, ms: window.velmoraPlayer.msOfNote(note),
                        system: systems.indexOf(measure.ParentMusicSystem),
                        tied: Boolean(tie && tie.StartNote !== note.sourceNote)});
              window.scoreNotes.push(note);
            }
          }
        }
      }
    }
    return out;
"""

# Where the cursor is against a note's notehead, and whether the cursor's notes include it.
CURSOR_AND_NOTE = """
    const note = window.scoreNotes[arguments[0]];
    const cursor = window.velmoraPlayer.score.osmd.cursor;
    const head = note.getSVGGElement().querySelector('.vf-notehead') || note.getSVGGElement();
    const c = cursor.cursorElement.getBoundingClientRect();
    const n = head.getBoundingClientRect();
    return {under: cursor.NotesUnderCursor().includes(note.sourceNote),
            cursor: [c.left, c.right, c.top, c.bottom], head: [n.left, n.right, n.top, n.bottom],
            shown: getComputedStyle(cursor.cursorElement).display !== 'none'};
"""


# Whether the score's cursor is in the window: wholly, or in part.
CURSOR_SEEN = """
    const r = window.velmoraPlayer.score.osmd.cursor.cursorElement.getBoundingClientRect();
    return {whole: r.height > 0 && r.top >= 0 && r.bottom <= innerHeight,
            part: r.height > 0 && r.bottom > 0 && r.top < innerHeight};
"""


def click_at(x, y):
    """A real click of the mouse at a point of the window."""
    action = ActionBuilder(FIXTURE.driver)
    action.pointer_action.move_to_location(x, y)
    action.pointer_action.click()
    action.perform()


def show_score(driver):
    """Shows the score view with its own button and waits until the score is drawn."""
    driver.find_element(By.ID, "show-score").click()
    driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        window.velmoraPlayer.showScore().then(() => done(true), (e) => done(String(e)));
    """)


class ScoreView(unittest.TestCase):
    def setUp(self):
        FIXTURE.open_page()
        FIXTURE.console()
        started = time.monotonic()
        show_score(FIXTURE.driver)
        FIXTURE.measured.setdefault("score_first_drawn_seconds", []).append(
            round(time.monotonic() - started, 2))
        # From the press of the switch: the library unpacked and started, and the score drawn.
        for key, name in (("scoreLibraryMs", "score_library_started_ms"),
                          ("scoreReadMs", "score_read_ms"), ("scoreDrawnMs", "score_drawn_ms")):
            FIXTURE.measured.setdefault(name, []).append(round(FIXTURE.player("measured." + key)))

    def tearDown(self):
        FIXTURE.driver.execute_script("window.velmoraPlayer.pause()")
        self.assertEqual(FIXTURE.console(), [])

    def check_cursor_on(self, note):
        got = FIXTURE.driver.execute_script(CURSOR_AND_NOTE, note["index"])
        self.assertTrue(got["shown"], "the cursor is hidden")
        self.assertTrue(got["under"], "the cursor is not on the note at %s: %s" % (note, got))
        left, right, top, bottom = got["cursor"]
        head_left, head_right, head_top, head_bottom = got["head"]
        self.assertTrue(left <= head_right and right >= head_left,
                        "the cursor is beside the note, not over it: %s" % got)
        # A note above or below its staves is still in the cursor's system, whose height is the
        # staves': the next system is a system's height away.
        margin = 0.1 * (bottom - top)
        self.assertTrue(top - margin <= (head_top + head_bottom) / 2 <= bottom + margin,
                        "the cursor is in another system than the note: %s" % got)

    def test_the_switch_shows_the_score_and_the_roll_again_and_nothing_is_fetched(self):
        shown = FIXTURE.driver.execute_script("""
            return {roll: document.getElementById('roll').getClientRects().length > 0,
                    score: document.querySelectorAll('#score-sheet svg').length,
                    pressed: document.getElementById('show-score').getAttribute('aria-pressed'),
                    library: document.getElementById('score-library').dataset.version,
                    fetched: performance.getEntriesByType('resource').map((e) => e.name)
                                 .filter((name) => !name.startsWith('data:'))};
        """)
        self.assertEqual(shown, {"roll": False, "score": 1, "pressed": "true",
                                 "library": shown["library"], "fetched": []})
        FIXTURE.measured["score_library_version"] = shown["library"]
        FIXTURE.driver.find_element(By.ID, "show-roll").click()
        back = FIXTURE.driver.execute_script("""
            return [document.getElementById('roll').getClientRects().length > 0,
                    document.getElementById('score').getClientRects().length > 0,
                    document.getElementById('show-roll').getAttribute('aria-pressed')];
        """)
        self.assertEqual(back, [True, False, "true"])

    def test_the_cursor_stands_on_the_note_sounding_when_the_time_is_set_there(self):
        notes = FIXTURE.driver.execute_script(SCORE_NOTES)
        systems = sorted({n["system"] for n in notes})
        self.assertGreater(len(systems), 2, "the score is drawn in two systems or fewer")
        # Each score note starts where a note of the song starts (the roll's times, which are
        # the sound's): the score's bars and beats are the song's.
        roll_starts = {n["start"] for n in FIXTURE.notes()}
        for note in notes:
            if not note["tied"]:
                self.assertTrue(any(abs(note["ms"] - start) <= 1 for start in roll_starts), note)
        # The first note of every system (so across every system break), one from the middle
        # and the very last, each found by the cursor after the time was set just inside it.
        chosen = [min((n for n in notes if n["system"] == system), key=lambda n: n["ms"])
                  for system in systems]
        chosen.append(notes[len(notes) // 2])
        chosen.append(max(notes, key=lambda n: n["ms"]))
        for note in chosen + list(reversed(chosen)):
            FIXTURE.seek((note["ms"] + 1) / 1000)
            self.check_cursor_on(note)

    def test_the_cursor_follows_the_sound_across_a_system_break(self):
        for percent in (100, 50):
            with self.subTest(tempo=percent):
                FIXTURE.driver.execute_script("window.velmoraPlayer.setTempo(arguments[0])",
                                              percent)
                try:
                    self.check_cursor_follows_across_a_system_break()
                finally:
                    FIXTURE.driver.execute_script("window.velmoraPlayer.setTempo(100)")

    def check_cursor_follows_across_a_system_break(self):
        notes = FIXTURE.driver.execute_script(SCORE_NOTES)
        second = min((n for n in notes if n["system"] == 1), key=lambda n: n["ms"])
        FIXTURE.seek(second["ms"] / 1000 - 1.0)
        FIXTURE.driver.execute_script("window.velmoraPlayer.play()")
        WebDriverWait(FIXTURE.driver, 20, poll_frequency=0.05).until(
            lambda _: FIXTURE.player("position()") * 1000 > second["ms"] + 40)
        FIXTURE.driver.execute_script("window.velmoraPlayer.pause()")
        at = FIXTURE.player("position()") * 1000
        # The cursor stands on the last of its places that began by now, in the second system,
        # and in sight.
        stop = FIXTURE.driver.execute_script("""
            const s = window.velmoraPlayer.score;
            const r = s.osmd.cursor.cursorElement.getBoundingClientRect();
            return {ms: s.stops[s.stop].ms,
                    next: s.stop + 1 < s.stops.length ? s.stops[s.stop + 1].ms : 1e9,
                    seen: r.bottom > 0 && r.top < innerHeight};
        """)
        self.assertTrue(second["ms"] <= stop["ms"] <= at + 0.5 < stop["next"], (stop, at, second))
        self.assertTrue(stop["seen"], "the cursor is out of sight")
        got = FIXTURE.driver.execute_script(CURSOR_AND_NOTE, second["index"])
        _, _, top, bottom = got["cursor"]
        margin = 0.1 * (bottom - top)
        self.assertTrue(top - margin <= (got["head"][2] + got["head"][3]) / 2 <= bottom + margin,
                        "the cursor is not in the second system: %s" % got)

    def click_point(self, note):
        """The middle of a note's notehead, scrolled into view, in the window's pixels."""
        return FIXTURE.driver.execute_script("""
            const note = window.scoreNotes[arguments[0]];
            const head = note.getSVGGElement().querySelector('.vf-notehead');
            head.scrollIntoView({block: 'center'});
            const r = head.getBoundingClientRect();
            return [r.left + r.width / 2, r.top + r.height / 2];
        """, note["index"])

    def test_a_click_on_a_note_moves_to_its_start(self):
        notes = FIXTURE.driver.execute_script(SCORE_NOTES)
        # A note in the middle of the second system, then one of the first (going back).
        second = [n for n in notes if n["system"] == 1 and not n["tied"]]
        first = [n for n in notes if n["system"] == 0 and not n["tied"]]
        for note in (second[len(second) // 2], first[len(first) // 2]):
            x, y = self.click_point(note)
            click_at(x, y)
            WebDriverWait(FIXTURE.driver, 5).until(
                lambda _, n=note: abs(FIXTURE.player("position()") * 1000 - n["ms"]) < 1)
            self.assertFalse(FIXTURE.player("playing"), "a click only moves, it does not play")
            FIXTURE.driver.execute_script(
                "return new Promise((r) => requestAnimationFrame(() => r()))")
            self.check_cursor_on(note)
        # Away from every note (above the title), a click moves nothing.
        before = FIXTURE.player("position()")
        x, y = FIXTURE.driver.execute_script("""
            window.scrollTo(0, 0);
            const r = document.querySelector('#score-sheet svg').getBoundingClientRect();
            return [r.left + r.width / 2, r.top + 5];
        """)
        click_at(x, y)
        self.assertEqual(FIXTURE.player("position()"), before)

    def test_a_touch_on_a_note_of_the_phones_score_moves_there(self):
        FIXTURE.viewport(SIZES["phone"], touch=True)
        FIXTURE.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            // Laid out again for the narrower window once the resizing settles.
            setTimeout(() => window.velmoraPlayer.showScore().then(() => done()), 400);
        """)
        notes = FIXTURE.driver.execute_script(SCORE_NOTES)
        note = [n for n in notes if n["system"] == 4 and not n["tied"]][-1]
        x, y = self.click_point(note)
        for kind in ("touchStart", "touchEnd"):
            FIXTURE.driver.execute_cdp_cmd("Input.dispatchTouchEvent", {
                "type": kind, "touchPoints": [] if kind == "touchEnd" else [{"x": x, "y": y}]})
        WebDriverWait(FIXTURE.driver, 5).until(
            lambda _: abs(FIXTURE.player("position()") * 1000 - note["ms"]) < 1)
        FIXTURE.viewport(WIDE)


# ---- My part, printing, the score's loop and transposition -----------------------------------

def choose(driver, select_id, value):
    """Makes a choice with one of the page's selects, as a person would."""
    Select(driver.find_element(By.ID, select_id)).select_by_value(value)


def wait_parts(driver):
    """Waits until the page knows its parts and has read its address fragment."""
    driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        window.velmoraPlayer.partsRead.then(() => done(true), (e) => done(String(e)));
    """)


def score_channels():
    """Each part of the exported MusicXML by name: its 0-based MIDI channels."""
    root = ElementTree.parse(FIXTURE.musicxml).getroot()
    return {part.findtext("part-name"): sorted({int(c.text) - 1 for c in part.iter("midi-channel")})
            for part in root.iter("score-part")}


# The score as drawn: its staves and systems, the size of its noteheads, where the cursor is
# against the sticky controls, and the choice the page shows.
SCORE_DRAWN = """
    const osmd = window.velmoraPlayer.score.osmd;
    const heads = Array.from(document.querySelectorAll('#score-sheet .vf-notehead'),
                             (h) => h.getBoundingClientRect().height)
      .filter((h) => h > 0).sort((a, b) => a - b);
    const cursor = osmd.cursor.cursorElement.getBoundingClientRect();
    // The staves the cursor stands across, with everything drawn on them.
    const middle = (cursor.top + cursor.bottom) / 2;
    const across = Array.from(document.querySelectorAll('#score-sheet g.staffline'),
                              (s) => s.getBoundingClientRect())
      .filter((s) => s.top <= middle && middle <= s.bottom);
    return {
      staff: across.length ? [Math.min(...across.map((s) => s.top)),
                              Math.max(...across.map((s) => s.bottom))] : null,
      staves: document.querySelectorAll('#score-sheet g.staffline').length,
      systems: osmd.GraphicSheet.MusicPages[0].MusicSystems.length,
      labels: Array.from(document.querySelectorAll('#score-sheet svg text'), (t) => t.textContent),
      head: heads[Math.floor(heads.length / 2)],
      cursor: [cursor.top, cursor.bottom],
      covered: document.querySelector('.controls').getBoundingClientRect().bottom,
      height: innerHeight,
      hash: location.hash,
      part: document.getElementById('part').value,
    };
"""

# Every drawn note of the score: its part, its pitch as the MusicXML has it and as it is written.
SCORE_PITCHES = """
    const osmd = window.velmoraPlayer.score.osmd;
    const out = [];
    for (const measures of osmd.GraphicSheet.MeasureList) {
      for (const measure of measures) {
        if (!measure || !measure.ParentStaff.ParentInstrument.Visible) { continue; }
        const part = measure.ParentStaff.ParentInstrument.Name;
        for (const entry of measure.staffEntries) {
          for (const voice of entry.graphicalVoiceEntries) {
            for (const note of voice.notes) {
              const source = note.sourceNote;
              if (source.isRest() || !source.Pitch) { continue; }
              const written = source.TransposedPitch || source.Pitch;
              out.push([part, source.Pitch.getHalfTone(), written.getHalfTone()]);
            }
          }
        }
      }
    }
    return out;
"""


def key_signatures(driver):
    """The accidentals of each key signature drawn on the score."""
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#score-sheet .vf-keysignature'),"
        " (k) => k.querySelectorAll('path').length)")


def score_bar_number_point(driver, bar):
    """The middle of bar `bar`'s (counted from 1) number on the score, scrolled into view."""
    return driver.execute_script("""
        const number = document.querySelector('#score-sheet [data-bar="' + (arguments[0] - 1) + '"]');
        number.scrollIntoView({block: 'center'});
        const r = number.getBoundingClientRect();
        return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
    """, bar)


def drag_across_score_bar_numbers(driver, first, last):
    """A drag of the mouse from one bar number of the score to another."""
    x1, y1 = score_bar_number_point(driver, first)
    x2, y2 = score_bar_number_point(driver, last)
    actions = ActionBuilder(driver)
    actions.pointer_action.move_to_location(x1, y1).pointer_down() \
        .move_to_location((x1 + x2) // 2, (y1 + y2) // 2).move_to_location(x2, y2).pointer_up()
    actions.perform()


class PartChoiceCase(unittest.TestCase):
    """A page at SIZE with its parts read, the choice of part put back afterwards."""
    SIZE = "laptop"
    SCORE = False

    def setUp(self):
        FIXTURE.open_page(size=SIZES[self.SIZE])
        wait_parts(FIXTURE.driver)
        if self.SCORE:
            show_score(FIXTURE.driver)
        FIXTURE.console()

    def tearDown(self):
        FIXTURE.driver.execute_script("window.velmoraPlayer.choose({})")
        FIXTURE.viewport(WIDE)
        self.assertEqual(FIXTURE.console(), [])


class MyPart(PartChoiceCase):
    SIZE = "phone"

    def check_flute_alone(self, full):
        drawn = FIXTURE.driver.execute_script(SCORE_DRAWN)
        self.assertEqual((drawn["part"], drawn["hash"]), ("flute", "#part=flute"))
        self.assertEqual(drawn["staves"], drawn["systems"], "more than the flute's staff is drawn")
        self.assertNotIn("Violin", drawn["labels"])
        ratio = drawn["head"] / full["head"]
        FIXTURE.measured["part_view_notehead_size_against_the_full_score"] = round(ratio, 2)
        self.assertGreaterEqual(ratio, 1.5, (drawn["head"], full["head"]))
        # The staff the cursor stands on, with all its notes, in sight below the sticky controls.
        try:
            WebDriverWait(FIXTURE.driver, 5, poll_frequency=0.1).until(lambda _: (
                lambda d: d["staff"] and d["covered"] <= d["staff"][0] and
                d["staff"][1] <= d["height"])(FIXTURE.driver.execute_script(SCORE_DRAWN)))
        except TimeoutException:
            self.fail("the cursor is not in sight below the controls: %s" %
                      FIXTURE.driver.execute_script(SCORE_DRAWN))
        # The roll: every note of another part dimmed, none of the flute's.
        channel = score_channels()["Flute"][0]
        notes = FIXTURE.driver.execute_script(
            "return Array.from(document.querySelectorAll('.roll-narrow g.note'),"
            " (n) => [n.getAttribute('class'), n.classList.contains('other-part')])")
        wrong = [n for n in notes if (("ch%d" % channel) in n[0].split()) == n[1]]
        self.assertEqual(wrong, [])

    def test_the_flute_alone_at_a_phone_larger_clear_of_the_controls_and_so_from_its_link(self):
        driver = FIXTURE.driver
        show_score(driver)
        full = driver.execute_script(SCORE_DRAWN)
        self.assertGreater(full["staves"], full["systems"] * 8, "the full score has every staff")
        choose(driver, "part", "flute")
        self.check_flute_alone(full)
        driver.save_screenshot(os.path.join(FIXTURE.out, "page-part-400.png"))
        # A fresh page opened with that address opens the same way.
        driver.get("about:blank")
        FIXTURE.open_page("file://" + FIXTURE.page + "#part=flute", size=SIZES["phone"])
        wait_parts(driver)
        show_score(driver)
        self.check_flute_alone(full)

    def test_mute_and_solo_of_my_part_are_one_press_each(self):
        driver = FIXTURE.driver
        choose(driver, "part", "violin")
        row = """
            const part = Array.from(document.querySelectorAll('#mixer .part')).find(
              (p) => arguments[0].includes(+p.dataset.channel));
            return [part.querySelector('.mute').getAttribute('aria-pressed'),
                    part.querySelector('.solo').getAttribute('aria-pressed'),
                    document.getElementById('mute-mine').getAttribute('aria-pressed'),
                    document.getElementById('solo-mine').getAttribute('aria-pressed'),
                    document.querySelectorAll('#mixer .part.silent').length];
        """
        channels = score_channels()["Violin"]
        others = len(driver.find_elements(By.CSS_SELECTOR, "#mixer .part")) - len(channels)
        driver.find_element(By.ID, "mute-mine").click()
        self.assertEqual(driver.execute_script(row, channels),
                         ["true", "false", "true", "false", len(channels)])
        driver.find_element(By.ID, "mute-mine").click()
        driver.find_element(By.ID, "solo-mine").click()
        self.assertEqual(driver.execute_script(row, channels),
                         ["false", "true", "false", "true", others])
        driver.find_element(By.ID, "solo-mine").click()
        self.assertEqual(driver.execute_script(row, channels), ["false", "false", "false", "false", 0])
        choose(driver, "part", "")
        self.assertFalse(driver.find_element(By.ID, "mute-mine").is_enabled())


def read_ppm(path):
    """A binary PPM picture: (width, height, bytes of RGB rows)."""
    with open(path, "rb") as file:
        data = file.read()
    fields = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    width, height = int(fields.group(1)), int(fields.group(2))
    return width, height, data[fields.end():]


def staves_on_page(width, height, pixels, dark=160):
    """The staves drawn on a page: the rows holding a long dark line, grouped into staves of
    lines close together; each staff as the number of its lines."""
    long_rows = []
    for y in range(height):
        row = pixels[y * width * 3:(y + 1) * width * 3]
        longest = run = 0
        for x in range(width):
            if row[3 * x] < dark:
                run += 1
                longest = max(longest, run)
            else:
                run = 0
        if longest >= width // 4:
            long_rows.append(y)
    lines = []
    for y in long_rows:  # a line drawn across two rows is one line
        if lines and y - lines[-1][-1] <= 1:
            lines[-1].append(y)
        else:
            lines.append([y])
    centres = [sum(line) / len(line) for line in lines]
    staves = []
    for a, b in zip([None] + centres, centres):
        if a is not None and b - a <= 16 and staves:
            staves[-1].append(b)
        else:
            staves.append([b])
    return [len(staff) for staff in staves]


def orange_pixels(width, height, pixels):
    """How many pixels have the cursor's orange (or any strong warm colour)."""
    count = 0
    for i in range(0, width * height * 3, 3):
        r, g, b = pixels[i], pixels[i + 1], pixels[i + 2]
        if r > 200 and r - b > 80 and g > 120:
            count += 1
    return count


class Printing(PartChoiceCase):
    def test_the_part_prints_whole_systems_with_its_name_and_no_cursor_or_controls(self):
        driver = FIXTURE.driver
        show_score(driver)
        choose(driver, "part", "flute")
        FIXTURE.seek(4 * BAR_SECONDS)  # the cursor inside the music, where it would print
        systems = driver.execute_script(
            "return window.velmoraPlayer.score.osmd.GraphicSheet.MusicPages[0].MusicSystems.length")
        printed = driver.execute_cdp_cmd("Page.printToPDF", {
            "paperWidth": 8.27, "paperHeight": 11.69, "marginTop": 0.5, "marginBottom": 0.5,
            "marginLeft": 0.5, "marginRight": 0.5, "printBackground": True})
        # The pictures of the systems are made for the print only, each a copy of the drawing.
        self.assertEqual(driver.execute_script(
            "return document.getElementById('score-print').childElementCount"), 0)
        pdf = os.path.join(FIXTURE.out, "part-flute.pdf")
        with open(pdf, "wb") as file:
            file.write(base64.b64decode(printed["data"]))
        text = subprocess.run([ARGS.pdftotext, "-layout", pdf, "-"], check=True,
                              capture_output=True, text=True).stdout
        pages = text.split("\f")
        heading = pages[0].split("\n")[:3]
        self.assertTrue(any("Velmora" in line for line in heading), heading)
        self.assertTrue(any(line.strip() == "Flute" for line in heading), heading)
        for control in ("Play", "Tempo", "Metronome", "My part", "Transpose", "Mute", "MIDI file"):
            self.assertNotIn(control, text)
        prefix = os.path.join(FIXTURE.out, "part-flute-page")
        subprocess.run([ARGS.pdftoppm, "-r", "100", pdf, prefix], check=True)
        subprocess.run([ARGS.pdftoppm, "-r", "40", "-png", "-singlefile", pdf,
                        os.path.join(FIXTURE.out, "page-print")], check=True)
        found = []
        margin = int(0.5 * 100)
        for page in sorted(glob.glob(prefix + "-*.ppm")):
            width, height, pixels = read_ppm(page)
            self.assertEqual(orange_pixels(width, height, pixels), 0, "the cursor is printed")
            # Nothing touches the printable area's top or bottom edge, as a cut system would.
            for y in (margin, margin + 1, height - margin - 2, height - margin - 1):
                row = pixels[y * width * 3:(y + 1) * width * 3]
                self.assertEqual(min(row), 255,
                                 "ink on the page's edge at row %d of %s" % (y, page))
            found.extend(staves_on_page(width, height, pixels))
        FIXTURE.measured["part_printout"] = {"pages": len(glob.glob(prefix + "-*.ppm")),
                                             "staves": len(found), "systems": systems}
        # Every system's staff whole, on one page: five lines each, as many as the systems.
        self.assertEqual(found, [5] * systems)


class ScoreAndLoop(unittest.TestCase):
    def setUp(self):
        FIXTURE.open_page(size=SIZES["laptop"])
        FIXTURE.console()

    def tearDown(self):
        FIXTURE.driver.execute_script("window.velmoraPlayer.dropLoop()")
        FIXTURE.viewport(WIDE)
        self.assertEqual(FIXTURE.console(), [])

    def test_switching_to_the_score_at_bar_18_puts_the_cursor_in_sight(self):
        FIXTURE.seek(17 * BAR_SECONDS + 0.1)
        show_score(FIXTURE.driver)
        WebDriverWait(FIXTURE.driver, 5, poll_frequency=0.1).until(
            lambda _: FIXTURE.driver.execute_script(CURSOR_SEEN)["whole"])
        drawn = FIXTURE.driver.execute_script(SCORE_DRAWN)
        self.assertGreaterEqual(drawn["cursor"][0], drawn["covered"], "under the controls")

    def test_a_drag_across_the_scores_bar_numbers_loops_those_bars_shaded_as_on_the_roll(self):
        driver = FIXTURE.driver
        show_score(driver)
        drag_across_score_bar_numbers(driver, 9, 10)
        self.assertEqual(FIXTURE.player("loopRange()"),
                         {"start": round(8 * BAR_SECONDS, 3), "end": round(10 * BAR_SECONDS, 3)})
        self.assertEqual(driver.find_element(By.ID, "loop").text, "\u27f2 Bars 9\u201310")
        # Shaded over bars 9 and 10 from above their numbers down across every staff, and over
        # no other bar's number.
        shaded = driver.execute_script("""
            const marks = Array.from(document.querySelectorAll('#score-sheet .loop-range'),
                                     (m) => m.getBoundingClientRect());
            const inside = (r) => marks.some((m) => m.left <= r.left + r.width / 2 &&
                r.left + r.width / 2 <= m.right && m.top <= r.top && r.bottom <= m.bottom);
            const covered = Array.from(document.querySelectorAll('#score-sheet [data-bar]'))
              .filter((n) => inside(n.getBoundingClientRect())).map((n) => +n.dataset.bar + 1);
            // The staves the first mark crosses, and whether each is shaded to its bottom line.
            const m = marks[0];
            const x = (m.left + m.right) / 2;
            const crossed = Array.from(document.querySelectorAll('#score-sheet g.staffline'),
                                       (s) => s.getBoundingClientRect())
              .filter((s) => s.left <= x && x <= s.right && m.top <= s.top && s.top <= m.bottom);
            const osmd = window.velmoraPlayer.score.osmd;
            return {covered, crossed: crossed.length, whole: crossed.every((s) => s.bottom <= m.bottom + 1),
                    staves: osmd.GraphicSheet.MusicPages[0].MusicSystems[0].StaffLines.length};
        """)
        self.assertEqual(shaded["covered"], [9, 10], shaded)
        driver.save_screenshot(os.path.join(FIXTURE.out, "page-score-loop.png"))
        self.assertEqual(shaded["crossed"], shaded["staves"], "a staff is left unshaded")
        self.assertTrue(shaded["whole"], shaded)
        roll_marks = driver.execute_script(
            "return Array.from(document.querySelectorAll('.roll-large .loop-range'))"
            ".filter((m) => m.style.display !== 'none').length")
        self.assertGreaterEqual(roll_marks, 1)
        driver.find_element(By.ID, "unloop").click()
        self.assertEqual(driver.execute_script(
            "return document.querySelectorAll('#score-sheet .loop-range').length"), 0)


class Transposition(PartChoiceCase):
    SCORE = True

    def test_up_a_semitone_from_b_major_the_score_is_in_c_major(self):
        driver = FIXTURE.driver
        before = driver.execute_script(SCORE_PITCHES)
        self.assertEqual(set(key_signatures(driver)), {5}, "B major has five sharps")
        choose(driver, "transpose", "1")
        self.assertEqual(key_signatures(driver), [], "C major has no key signature")
        self.assertIn("C major", driver.find_element(By.ID, "key-shown").text)
        self.assertEqual(driver.execute_script("return location.hash"), "#transpose=1")
        after = driver.execute_script(SCORE_PITCHES)
        self.assertEqual([(p, a) for p, a, _ in after], [(p, a) for p, a, _ in before])
        moved = {(part, written - sounding) for part, sounding, written in after}
        self.assertEqual(moved, {(part, 1) for part, _, _ in after if part != "Drums"} |
                         ({("Drums", 0)} if any(p == "Drums" for p, _, _ in after) else set()))

    def test_for_a_b_flat_instrument_the_flute_is_written_a_whole_tone_up(self):
        driver = FIXTURE.driver
        choose(driver, "part", "flute")
        choose(driver, "reading", "bb")
        shown = driver.find_element(By.ID, "key-shown").text
        self.assertIn("in B\u266d", shown)
        self.assertIn("D\u266d major", shown)
        pitches = driver.execute_script(SCORE_PITCHES)
        self.assertTrue(pitches)
        self.assertEqual({(part, written - sounding) for part, sounding, written in pitches},
                         {("Flute", 2)})
        self.assertEqual(set(key_signatures(driver)), {5}, "D\u266d major has five flats")


def strongest_cents(samples, frequency, span=150, step=1, partials=3):
    """How many cents from `frequency` the note's pitch is: where the power of its first
    `partials` harmonics together is strongest (the higher ones tell the pitch more finely)."""
    powers = {cents: sum(goertzel_power(samples, k * frequency * 2 ** (cents / 1200))
                         for k in range(1, partials + 1))
              for cents in range(-span, span + 1, step)}
    return max(powers, key=powers.get)


class HeardPractice(unittest.TestCase):
    """The part choice, the transposition and the score's loop, recorded as the mixer's tests
    record the page (with their sound server and helpers)."""

    @classmethod
    def setUpClass(cls):
        global SOUND
        SOUND = SoundServer()
        SOUND.driver.set_window_size(1280, 900)
        SOUND.driver.get("file://" + FIXTURE.page)
        if not wait_ready(SOUND.driver):
            raise RuntimeError("the synthesizer does not start")
        wait_parts(SOUND.driver)
        cls.mix_samples, _ = read_wav(FIXTURE.wav)

    @classmethod
    def tearDownClass(cls):
        SOUND.close()

    def setUp(self):
        Heard.setUp(self)
        SOUND.run("window.velmoraPlayer.choose({}); window.velmoraPlayer.showRoll();"
                  "window.scrollTo(0, 0)")

    def press(self, name):
        Heard.press(self, name)

    def play_and_record(self, name, from_seconds, seconds, during=None):
        return Heard.play_and_record(self, name, from_seconds, seconds, during)

    def play_and_record_whole(self, name, from_seconds, seconds):
        return Heard.play_and_record_whole(self, name, from_seconds, seconds)

    def pitch_of(self, name, start, seconds, frequency):
        """Plays a held note of `seconds` from its start and returns how many cents from
        `frequency` it sounds."""
        recorded = self.play_and_record(name, start, seconds + 0.4)
        onset = next(i for i, value in enumerate(recorded) if (value or 0) > 30)
        steps = int(seconds / ENVELOPE_SECONDS)
        return strongest_cents(self.samples[(onset + 8) * 480:(onset + steps - 8) * 480],
                               frequency)

    def test_up_a_semitone_a_held_note_sounds_a_semitone_higher(self):
        name, start, key = Heard.held_note(self)
        self.press((name, "solo"))
        pitch = 440 * 2 ** ((key - 69) / 12)
        at_key = self.pitch_of("held-note-in-key", start, 1.6, pitch)
        choose(SOUND.driver, "transpose", "1")
        up = self.pitch_of("held-note-up-a-semitone", start, 1.6, pitch * 2 ** (1 / 12))
        FIXTURE.measured["held_note_cents_off_in_key_and_up_a_semitone"] = [at_key, up]
        rise = 100 + up - at_key
        FIXTURE.measured["up_a_semitone_rise_cents"] = rise
        self.assertLessEqual(abs(rise - 100), 10, "it rose %d cents" % rise)

    def test_for_a_b_flat_instrument_the_flute_sounds_as_at_concert_pitch(self):
        channel = score_channels()["Flute"][0]
        _, start, key = Heard.held_note(self, channel, 500)
        SOUND.run("window.velmoraPlayer.choose({part: 'flute', reading: 'bb'})")
        SOUND.driver.find_element(By.ID, "solo-mine").click()
        pitch = 440 * 2 ** ((key - 69) / 12)
        off = self.pitch_of("flute-read-in-b-flat", start, 0.5, pitch)
        FIXTURE.measured["flute_in_b_flat_cents_from_concert_pitch"] = off
        self.assertLessEqual(abs(off), 10, "the flute sounds %d cents off" % off)

    def test_a_loop_set_from_the_scores_bar_numbers_repeats_every_4_544_seconds(self):
        show_score(SOUND.driver)

        def from_the_score():
            drag_across_score_bar_numbers(SOUND.driver, 9, 10)
            self.assertEqual(SOUND.run("return window.velmoraPlayer.loopRange()"),
                             {"start": round(8 * BAR_SECONDS, 3),
                              "end": round(10 * BAR_SECONDS, 3)})
            # Heard with the roll shown, as the other loops are: the score's cursor is work for
            # the page that a busy machine need not share with the recording.
            # And after the drawing's work has settled (its garbage collected).
            SOUND.run("window.velmoraPlayer.showRoll()")
            pause_for(SOUND.driver, 2.0)
        Heard.check_loop(self, 100, from_the_score)


class Fitting(unittest.TestCase):
    """At a phone's, a laptop's and a screen's width: nothing sideways, text readable, and the
    playhead and lit notes in sight while it plays."""

    def check_fits(self, url, size, page=True):
        FIXTURE.viewport(size)
        FIXTURE.console()
        FIXTURE.driver.get(url)
        if page:
            wait_ready(FIXTURE.driver)
        view = FIXTURE.driver.execute_script("""
            // The smallest text drawn: its computed size times the scale it is drawn at.
            let smallest = Infinity, where = '';
            const walker = document.createTreeWalker(document.documentElement, NodeFilter.SHOW_TEXT);
            for (let node = walker.nextNode(); node; node = walker.nextNode()) {
              const element = node.parentElement;
              if (!node.textContent.trim() || element.closest('title, style, script') ||
                  !element.getClientRects().length) { continue; }
              let size = parseFloat(getComputedStyle(element).fontSize);
              const svg = element.closest('svg');
              if (svg) { size *= svg.getScreenCTM().a; }
              if (size < smallest) { smallest = size; where = node.textContent.slice(0, 30); }
            }
            const svg = Array.from(document.querySelectorAll('svg')).find((s) => s.getClientRects().length);
            const controls = document.querySelector('.controls');
            // One row: every control overlaps every other from top to bottom.
            const boxes = controls ? Array.from(controls.children).filter((c) => !c.hidden)
                                         .map((c) => c.getBoundingClientRect()) : [];
            const oneRow = boxes.length === 0 ||
              Math.max(...boxes.map((b) => b.top)) < Math.min(...boxes.map((b) => b.bottom));
            return {inner: window.innerWidth, scroll: document.documentElement.scrollWidth,
                    svg: svg.getBoundingClientRect().width, smallest, where,
                    oneRow, controlsWidth: controls ? controls.scrollWidth : 0};
        """)
        self.assertLessEqual(view["scroll"], view["inner"], "a horizontal scrollbar at %s" % (size,))
        self.assertLessEqual(view["svg"], view["inner"] + 0.5)
        self.assertGreaterEqual(view["svg"], 0.95 * view["inner"] - 20,
                                "the roll does not fill the width")
        self.assertEqual(FIXTURE.console(), [])
        return view

    def test_the_bare_roll_fits_a_wide_and_a_narrow_window(self):
        url = "file://" + FIXTURE.roll
        wide = self.check_fits(url, WIDE, page=False)
        self.assertGreaterEqual(wide["smallest"], 11, wide)
        self.check_fits(url, (700, 900), page=False)
        FIXTURE.screenshot("roll.png", WIDE)
        FIXTURE.screenshot("roll-narrow.png", (700, 900))

    def test_the_page_at_a_phone_a_laptop_and_a_screen(self):
        for name, size in SIZES.items():
            with self.subTest(name):
                view = self.check_fits("file://" + FIXTURE.page, size)
                self.assertGreaterEqual(view["smallest"], 11, view)
                self.assertTrue(view["oneRow"], "the controls wrap at %s" % (size,))
                self.assertLessEqual(view["controlsWidth"], size[0], "the controls overflow")
                # The roll drawn for the window's width.
                roll = ("narrow" if size[0] < 700 else "medium" if size[0] < 1200
                        else "large" if size[0] < 1620 else "wide")
                shown = FIXTURE.driver.execute_script(
                    "return Array.from(document.querySelectorAll('#roll > div'))"
                    ".filter((d) => d.getClientRects().length).map((d) => d.className)")
                self.assertEqual(shown, ["roll-" + roll])
                FIXTURE.driver.execute_script(
                    "window.velmoraPlayer.seek(20); window.velmoraPlayer.play();")
                look = """
                    const roll = arguments[0];
                    const inView = (r) => r.height > 0 && r.bottom > 0 && r.top < innerHeight &&
                                          r.right >= 0 && r.left <= innerWidth;
                    const line = document.querySelector('.roll-' + roll + ' .playhead')
                                         .getBoundingClientRect();
                    const lit = Array.from(document.querySelectorAll('.roll-' + roll + ' .note.lit rect'))
                                     .filter((r) => inView(r.getBoundingClientRect())).length;
                    return {line: inView(line), lit, playing: window.velmoraPlayer.playing,
                            top: line.top, bottom: line.bottom, y: scrollY,
                            at: window.velmoraPlayer.position()};
                """
                # The page scrolls smoothly to the playhead's system; a busy machine takes a while.
                try:
                    WebDriverWait(FIXTURE.driver, 10, poll_frequency=0.2).until(
                        lambda driver: (lambda v: v["line"] and v["lit"] > 0)(
                            driver.execute_script(look, roll)))
                except TimeoutException:
                    pass
                seen = FIXTURE.driver.execute_script(look, roll)
                FIXTURE.driver.save_screenshot(os.path.join(FIXTURE.out, "page-%d.png" % size[0]))
                self.assertTrue(seen["playing"])
                self.assertTrue(seen["line"], "the playhead is out of sight at %s: %s" % (size, seen))
                self.assertGreater(seen["lit"], 0, "no lit note in sight at %s" % (size,))
                FIXTURE.driver.execute_script("window.velmoraPlayer.pause()")

    def test_the_score_at_a_phone_a_laptop_and_a_screen(self):
        systems = {}
        for name, size in SIZES.items():
            with self.subTest(name):
                self.check_fits("file://" + FIXTURE.page, size)  # the roll first
                show_score(FIXTURE.driver)
                look = FIXTURE.driver.execute_script("""
                    let smallest = Infinity, where = '';
                    for (const text of document.querySelectorAll('#score-sheet svg text')) {
                      if (!text.textContent.trim()) { continue; }
                      const size = parseFloat(getComputedStyle(text).fontSize) *
                                   text.closest('svg').getScreenCTM().a;
                      if (size < smallest) { smallest = size; where = text.textContent; }
                    }
                    const svg = document.querySelector('#score-sheet svg').getBoundingClientRect();
                    const osmd = window.velmoraPlayer.score.osmd;
                    // The width inside the scroll bar, which the page must not overflow.
                    return {inner: document.documentElement.clientWidth,
                            scroll: document.documentElement.scrollWidth,
                            left: svg.left, right: svg.right, smallest, where,
                            systems: osmd.GraphicSheet.MusicPages[0].MusicSystems.length};
                """)
                self.assertLessEqual(look["scroll"], look["inner"],
                                     "a horizontal scrollbar: %s" % (look,))
                self.assertGreaterEqual(look["left"], 0, look)
                self.assertLessEqual(look["right"], look["inner"] + 0.5, look)
                self.assertGreaterEqual(look["right"] - look["left"], 0.9 * look["inner"] - 20,
                                        look)
                self.assertGreaterEqual(look["smallest"], 11, look)
                systems[name] = look["systems"]
                FIXTURE.measured.setdefault("score_smallest_text_px", {})[name] = round(
                    look["smallest"], 2)
                # Playing, the cursor is in sight.
                FIXTURE.driver.execute_script(
                    "window.velmoraPlayer.seek(20); window.velmoraPlayer.play();")
                # Whole in sight once the smooth scroll is done; in sight at least in the end.
                try:
                    WebDriverWait(FIXTURE.driver, 10, poll_frequency=0.2).until(
                        lambda d: d.execute_script(CURSOR_SEEN)["whole"])
                except TimeoutException:
                    pass
                FIXTURE.driver.save_screenshot(
                    os.path.join(FIXTURE.out, "page-score-%d.png" % size[0]))
                self.assertTrue(FIXTURE.driver.execute_script(CURSOR_SEEN)["part"],
                                "the cursor is out of sight at %s" % (size,))
                FIXTURE.driver.execute_script("window.velmoraPlayer.pause()")
                self.assertEqual(FIXTURE.console(), [])
        FIXTURE.measured["score_systems"] = systems
        # Narrower, the score reflows into more systems of fewer bars.
        self.assertGreater(systems["phone"], systems["laptop"])
        self.assertGreaterEqual(systems["laptop"], systems["screen"])

    def test_the_score_picture(self):
        FIXTURE.open_page(size=SIZES["laptop"])
        show_score(FIXTURE.driver)
        # In bar 6, the second system's, with the cursor in sight.
        FIXTURE.seek(5 * BAR_SECONDS + 0.3)
        FIXTURE.driver.execute_script("""
            const cursor = window.velmoraPlayer.score.osmd.cursor.cursorElement;
            window.scrollTo(0, cursor.getBoundingClientRect().top + scrollY - 220);
        """)
        FIXTURE.driver.save_screenshot(os.path.join(FIXTURE.out, "page-score.png"))

    def test_the_mixer_picture(self):
        FIXTURE.open_page(size=SIZES["laptop"])
        FIXTURE.driver.execute_script("""
            const parts = document.querySelectorAll('#mixer .part');
            parts[0].querySelector('.mute').click();
            parts[parts.length - 2].querySelector('.solo').click();
            parts[2].querySelector('.volume').value = 0.6;
            window.velmoraPlayer.loopBars(5, 8);
            window.velmoraPlayer.seek(6 * 2.272);
        """)
        FIXTURE.driver.find_element(By.CSS_SELECTOR, "body").screenshot(
            os.path.join(FIXTURE.out, "page-mixer.png"))


# ---- Heard: the page playing into a private sound server --------------------------------------

def read_wav(path):
    """A WAV file as mono samples (the mean of its channels) and its rate."""
    with wave.open(path, "rb") as file:
        channels, rate = file.getnchannels(), file.getframerate()
        data = array.array("h", file.readframes(file.getnframes()))
    return mono(data, channels), rate


def mono(data, channels=2):
    if channels == 1:
        return list(data)
    return [(data[i] + data[i + 1]) / 2 for i in range(0, len(data) - 1, 2)]


def envelope(samples, rate=RATE):
    """Root mean square over each 10 ms."""
    hop = int(rate * ENVELOPE_SECONDS)
    return [math.sqrt(sum(x * x for x in samples[i:i + hop]) / hop)
            for i in range(0, len(samples) - hop + 1, hop)]


def onsets(env):
    """How sharply the level rises at each step: the onset strength (None next to a dropout)."""
    logs = [None if value is None else math.log(1.0 + value) for value in env]
    return [None if a is None or b is None else max(0.0, b - a) for a, b in zip(logs, logs[1:])]


def dropouts(frames):
    """The machine's dropouts in a stereo recording (interleaved samples), as (first, end) frame
    ranges: on a busy machine the browser's audio can be starved for a moment, which is the
    machine, not the page. A dropout is digital silence in both channels for 5 ms or more that
    cuts the sound off wherever the wave was; music falls silent by dying away, through samples of
    1 and -1, and the drums between their hits are only a little louder than that. Silence that
    lasts to the end of the recording is the music's end."""
    data = frames.tobytes()
    found = []
    for run in re.finditer(rb"\x00{%d,}" % (4 * DROPOUT_SHORTEST_FRAMES), data):
        first, end = (run.start() + 3) // 4, run.end() // 4
        if end - first < DROPOUT_SHORTEST_FRAMES or first == 0 or run.end() == len(data):
            continue
        before = frames[2 * max(0, first - CUT_FRAMES):2 * first]
        if max(abs(x) for x in before) > 1:
            found.append((first, end))
    return found


def without_dropouts(env, cuts, hop=int(RATE * ENVELOPE_SECONDS)):
    """The envelope with every step that one of the machine's dropouts reaches marked None. The
    rest stays where it was recorded: in the drums' recordings kept, the sound after a dropout of
    3 to 38 steps came 0 to 7 steps later than before it, so the browser loses most of what it
    could not play, and closing the gap up would shift the rest further than the dropout did."""
    marked = list(env)
    for first, end in cuts:
        for step in range(first // hop, min(len(env), (end - 1) // hop + 1)):
            marked[step] = None
    return marked


def stretches(env, shortest):
    """The (start, end) of each run of `shortest` steps or more between the machine's dropouts."""
    found = []
    start = 0
    for i, value in enumerate(env + [None]):
        if value is None:
            if i - start >= shortest:
                found.append((start, i))
            start = i + 1
    return found


def stretch_lags(recorded, reference, first_lags, shortest=50):
    """The lag at which `reference` best matches each stretch of the recording between the
    machine's dropouts, as (start, end, lag): between two, the recording is continuous. The first
    stretch's lag is one of `first_lags`; each later one lies between the lag before and that lag
    plus the steps lost since, as a dropout holds back none, part or all of what it missed."""
    found = []
    for start, end in stretches(recorded, shortest):
        if found:
            _, end_before, lag = found[-1]
            lags = range(lag - 2, lag + start - end_before + 3)
        else:
            lags = first_lags

        def overlap(candidate):
            return max(start, candidate), min(end, candidate + len(reference))

        def score(candidate):
            first, last = overlap(candidate)
            return correlation(recorded[first:last], reference[first - candidate:last - candidate])

        lags = [c for c in lags if overlap(c)[1] - overlap(c)[0] >= shortest]
        if lags:
            found.append((start, end, max(lags, key=score)))
    return found


def held_at(series, found, length):
    """The recording's `series` at the reference's `length` steps, each stretch at its lag of
    `found` (None where no stretch is held)."""
    held = [None] * length
    for start, end, lag in found:
        first, last = max(start, lag), min(end, lag + length, len(series))
        held[first - lag:last - lag] = series[first:last]
    return held


def correlation(a, b):
    """Pearson's correlation of two series over their common length, leaving out the steps
    where either is None (a dropout of a busy machine's sound, not the page's)."""
    pairs = [(x, y) for x, y in zip(a, b) if x is not None and y is not None]
    n = len(pairs)
    if n < 2:
        return 0.0
    a, b = [x for x, _ in pairs], [y for _, y in pairs]
    ma, mb = sum(a) / n, sum(b) / n
    num = sum((x - ma) * (y - mb) for x, y in zip(a, b))
    den = math.sqrt(sum((x - ma) ** 2 for x in a) * sum((y - mb) ** 2 for y in b))
    return num / den if den else 0.0


def smoothed(env, steps=5):
    """The envelope averaged over `steps` steps around each (50 ms by default), leaving out the
    steps marked None: the level's course, without the detail of each attack."""
    out = []
    for i in range(len(env)):
        near = [v for v in env[max(0, i - steps // 2):i + steps // 2 + 1] if v is not None]
        out.append(sum(near) / len(near) if near else None)
    return out


def best_alignment(recorded, reference, max_lag):
    """The lag (in steps) at which `reference` best matches `recorded`, and how well."""
    best = (0, -1.0)
    for lag in range(0, max_lag):
        score = correlation(recorded[lag:lag + len(reference)], reference)
        if score > best[1]:
            best = (lag, score)
    return best


def rms(samples):
    return math.sqrt(sum(x * x for x in samples) / max(1, len(samples)))


class SoundServer:
    """A private PulseAudio server with one null sink, parec on its monitor, and an unmuted
    browser whose sound goes there."""

    def __init__(self):
        # The server, the recorder and the browser run at a higher priority than the rest of a
        # busy machine, so that the browser's audio thread and the server are not starved into
        # dropouts: what is heard is then the page, not the load.
        os.setpriority(os.PRIO_PROCESS, 0, -10)
        try:
            self.start()
        finally:
            os.setpriority(os.PRIO_PROCESS, 0, 0)

    def start(self):
        self.directory = tempfile.mkdtemp(prefix="velmora-pulse-")
        self.environment = dict(os.environ, XDG_RUNTIME_DIR=self.directory, HOME=self.directory,
                                PULSE_RUNTIME_PATH=os.path.join(self.directory, "pulse"))
        for name in ("PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS"):
            self.environment.pop(name, None)
        socket_path = os.path.join(self.directory, "native")
        self.log = open(os.path.join(self.directory, "pulseaudio.log"), "w", encoding="utf-8")
        self.server = subprocess.Popen(
            [ARGS.pulseaudio, "-n", "--daemonize=no", "--system=no", "--use-pid-file=no",
             "--exit-idle-time=-1", "--disable-shm=yes", "--log-target=stderr",
             "-L", "module-null-sink sink_name=velmora_test",
             "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket_path],
            env=self.environment, stderr=self.log)
        deadline = time.monotonic() + 20
        while not os.path.exists(socket_path):
            if time.monotonic() > deadline or self.server.poll() is not None:
                raise RuntimeError("the sound server did not start")
            time.sleep(0.1)
        self.environment["PULSE_SERVER"] = "unix:" + socket_path
        self.recording = os.path.join(self.directory, "recording.raw")
        self.recording_file = open(self.recording, "wb")
        self.recorder = subprocess.Popen(
            [ARGS.parec, "--device=velmora_test.monitor", "--format=s16le", "--rate=%d" % RATE,
             "--channels=2", "--latency-msec=20", "--raw"],
            env=self.environment, stdout=self.recording_file, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while os.path.getsize(self.recording) == 0:
            if time.monotonic() > deadline:
                raise RuntimeError("the recorder did not start")
            time.sleep(0.1)
        self.driver = start_browser(os.path.join(self.directory, "profile"), muted=False,
                                    environment=self.environment)

    def close(self):
        self.driver.quit()
        for process in (self.recorder, self.server):
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.log.close()
        self.recording_file.close()
        shutil.rmtree(self.directory, ignore_errors=True)

    def recorded_bytes(self):
        return os.path.getsize(self.recording)

    def take(self, start, keep_as=None):
        """The stereo samples (interleaved) recorded since byte `start`, kept as a WAV file when
        named."""
        with open(self.recording, "rb") as file:
            file.seek(start)
            data = file.read()
        if keep_as:
            with wave.open(keep_as, "wb") as kept:
                kept.setnchannels(2)
                kept.setsampwidth(2)
                kept.setframerate(RATE)
                kept.writeframes(data[:len(data) // 4 * 4])
        samples = array.array("h")
        samples.frombytes(data[:len(data) // 4 * 4])
        return samples

    def wait_for_quiet(self, level=30, within=5.0):
        """Waits until a tenth of a second goes by under `level` (the envelope's scale), so that
        a recording starts after the tail of what played before it."""
        deadline = time.monotonic() + within
        while time.monotonic() < deadline:
            start = self.recorded_bytes()
            time.sleep(0.1)
            if max(envelope(mono(self.take(start))) or [0]) < level:
                return
        raise AssertionError("the sound server did not go quiet within %.1f s" % within)

    def run(self, script, *args):
        return self.driver.execute_script(script, *args)


def render_part_of_song(midi_path, keep, out_path):
    """A drums-only or pitched-only offline render: FluidSynth's own program on a MIDI file
    holding only the notes `keep` accepts (every other message kept)."""
    song = mido.MidiFile(midi_path)
    for track in song.tracks:
        delay = 0
        kept = []
        for message in track:
            delay += message.time
            if message.type in ("note_on", "note_off") and not keep(message.channel):
                continue
            kept.append(message.copy(time=delay))
            delay = 0
        track[:] = kept
    filtered = out_path + ".mid"
    song.save(filtered)
    subprocess.run([ARGS.fluidsynth, "-ni", "-q", "-r", str(RATE), "-F", out_path, "-T", "wav",
                    ARGS.soundfont, filtered], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return read_wav(out_path)[0]


def strongest_lag(strength, lags):
    """Of `lags` (in steps), the one at which the onset strength best repeats itself, and how well
    each repeats."""
    scores = {lag: correlation(strength, strength[lag:]) for lag in lags}
    return max(scores, key=scores.get), scores


def onset_peaks(env, share=0.35, spacing=15):
    """The steps where the level rises sharply (at least `share` of the sharpest rise), each the
    sharpest within `spacing` steps either side. A rise is taken over its step and the next, since
    an attack that begins late in a step rises across two: a drum hit so split gave 1.6 and 1.5,
    each under the floor, where the same hit within one step gave 3.9."""
    strength = [value or 0.0 for value in onsets(env)]
    rise = [a + b for a, b in zip(strength, strength[1:] + [0.0])]
    floor = share * max(rise)
    return [i for i, value in enumerate(strength) if rise[i] >= floor and
            value == max(strength[max(0, i - spacing):i + spacing + 1])]


def goertzel_power(samples, frequency, rate=RATE):
    """The power of one frequency in the samples (Goertzel's filter)."""
    coefficient = 2 * math.cos(2 * math.pi * frequency / rate)
    before = earlier = 0.0
    for x in samples:
        before, earlier = x + coefficient * before - earlier, before
    return before * before + earlier * earlier - coefficient * before * earlier


def cpu_seconds_of_threads(name_part):
    """The processor time so far of every thread of Chromium's processes whose name holds
    `name_part` (the audio worklet's thread: "Realtime AudioWorklet")."""
    total = 0
    for comm in glob.glob("/proc/[0-9]*/task/*/comm"):
        try:
            with open(comm, encoding="utf-8") as file:
                if name_part not in file.read():
                    continue
            with open(comm[:-4] + "stat", encoding="utf-8") as file:
                fields = file.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


SOUND = None


class Heard(unittest.TestCase):
    """What comes out of the page, recorded. The machine may be busy: windows are generous and
    the sound is compared by correlation, not by exact times."""

    @classmethod
    def setUpClass(cls):
        global SOUND
        SOUND = SoundServer()
        SOUND.driver.get("file://" + FIXTURE.page)
        # Pressed as soon as the page has loaded, before its synthesizer is ready.
        SOUND.run("window.velmoraPlayer.play()")
        if not wait_ready(SOUND.driver):
            raise RuntimeError("the synthesizer does not start")
        WebDriverWait(SOUND.driver, 10).until(
            lambda _: SOUND.run("return window.velmoraPlayer.measured.pressToSoundMs") is not None)
        cls.press_at_load_ms = SOUND.run("return window.velmoraPlayer.measured.pressToSoundMs")
        FIXTURE.measured["press_at_load_to_sound_ms"] = round(cls.press_at_load_ms, 1)
        SOUND.run("window.velmoraPlayer.pause()")
        drums = os.path.join(FIXTURE.out, "drums-only.wav")
        pitched = os.path.join(FIXTURE.out, "pitched-only.wav")
        cls.drums = envelope(render_part_of_song(FIXTURE.midi, lambda c: c == 9, drums))
        cls.pitched = envelope(render_part_of_song(FIXTURE.midi, lambda c: c != 9, pitched))
        cls.mix_samples, _ = read_wav(FIXTURE.wav)
        cls.mix = envelope(cls.mix_samples)

    @classmethod
    def tearDownClass(cls):
        SOUND.close()

    def setUp(self):
        SOUND.run("""
            const player = window.velmoraPlayer;
            player.pause();
            player.dropLoop();
            player.setTempo(100);
            player.setMetronome(false);
            player.setCountIn(false);
            for (const button of document.querySelectorAll('#mixer button[aria-pressed=true]')) {
              button.click();
            }
        """)

    def press(self, name):
        """Presses mute or solo on the named instrument's row."""
        SOUND.run("""
            const [name, kind] = arguments;
            const part = Array.from(document.querySelectorAll('#mixer .part'))
              .find((p) => p.querySelector('.name').textContent === name);
            part.querySelector('.' + kind).click();
        """, *name)

    def names(self):
        return SOUND.run("return Array.from(document.querySelectorAll('#mixer .part .name'),"
                         " (n) => n.textContent)")

    def play_and_record(self, name, from_seconds, seconds, during=None):
        """Plays from `from_seconds` for about `seconds` (running `during` = (after, script) that
        many seconds in) and returns the recording's envelope, which starts a little before the
        sound does, with the machine's dropouts marked None."""
        SOUND.wait_for_quiet()
        start = SOUND.recorded_bytes()
        SOUND.run("window.velmoraPlayer.seek(arguments[0]); window.velmoraPlayer.play();",
                  from_seconds)
        if during:
            pause_for(SOUND.driver, during[0])
            SOUND.run(during[1])
            seconds -= during[0]
        pause_for(SOUND.driver, seconds)
        SOUND.run("window.velmoraPlayer.pause()")
        pause_for(SOUND.driver, 0.3)
        measured = SOUND.run("return window.velmoraPlayer.measured.pressToSoundMs")
        FIXTURE.measured.setdefault("press_to_sound_ms", []).append(round(measured, 1))
        frames = SOUND.take(start, os.path.join(FIXTURE.out, "heard-%s.wav" % name))
        self.samples = mono(frames)
        heard = without_dropouts(envelope(self.samples), dropouts(frames))
        FIXTURE.measured.setdefault("dropout_steps", {})[name] = heard.count(None)
        return heard

    def play_and_record_whole(self, name, from_seconds, seconds):
        """As play_and_record, recorded again while the recording had a dropout of the machine's:
        one shifts the rest of the recording by a part of its length (the browser makes up part
        of what it missed and loses the rest), which a measure at one lag, or of the gaps between
        onsets, does not stand. The last recording is the one judged."""
        for _ in range(RECORDINGS_AT_MOST):
            cpu_before = cpu_seconds_of_threads("AudioW")
            wall_before = time.monotonic()
            recorded = self.play_and_record(name, from_seconds, seconds)
            FIXTURE.measured.setdefault("synthesis_core_share", {})[name] = round(
                (cpu_seconds_of_threads("AudioW") - cpu_before) / (time.monotonic() - wall_before),
                3)
            dropped = FIXTURE.measured["dropout_steps"][name]
            FIXTURE.measured.setdefault("dropout_steps_by_recording", {}).setdefault(
                name, []).append(dropped)
            if dropped == 0:
                break
        return recorded

    def test_a_press_is_heard_at_once(self):
        self.assertLess(self.press_at_load_ms, 1000, "pressed at load, heard only later")
        recorded = self.play_and_record("press", 4 * BAR_SECONDS, 1.0)
        self.assertLess(SOUND.run("return window.velmoraPlayer.measured.pressToSoundMs"), 100)
        self.assertGreater(max(v or 0 for v in recorded), 300, "nothing was heard")

    def test_the_drums_alone_sound_like_a_drums_only_render(self):
        self.press(("Drums", "solo"))
        first_bar = 8
        recorded = self.play_and_record_whole("drums-solo", first_bar * BAR_SECONDS, 10.0)
        steps = int(BAR_SECONDS / ENVELOPE_SECONDS)
        window = slice(first_bar * steps, (first_bar + 2) * steps)  # two bars of each reference
        # A dropout of the machine's shifts what follows it by a part of its length, which spoils
        # a measure of sharp onsets at one lag (0.69 in a recording that gave 0.95 at one lag for
        # each stretch between its dropouts): a last recording with dropouts is held to the
        # render a stretch at a time. Drums repeat by the beat, so any lag may match at first.
        reference = self.drums[window]
        found = stretch_lags(onsets(recorded), onsets(reference), range(500))
        held = held_at(onsets(recorded), found, len(reference) - 1)
        covered = len(held) - held.count(None)
        FIXTURE.measured["drums_solo_steps_held_to_the_render"] = covered
        self.assertGreater(covered, steps, "the machine's dropouts left less than a bar to judge")
        with_drums = correlation(held, onsets(self.drums[window]))
        with_pitched = correlation(held, onsets(self.pitched[window]))
        with_mix = correlation(held, onsets(self.mix[window]))
        FIXTURE.measured["drums_solo_onset_correlation"] = {
            "drums_only": round(with_drums, 3), "pitched_only": round(with_pitched, 3),
            "mix": round(with_mix, 3)}
        self.assertGreater(with_drums, 0.9, "the soloed drums do not match the drums-only render")
        self.assertGreater(with_drums, with_pitched + 0.2, (with_drums, with_pitched))
        self.assertGreater(with_drums, with_mix, (with_drums, with_mix))
        # Onsets on the drums' 284 ms grid: the onset strength repeats at that lag.
        start = next(i for i, value in enumerate(recorded) if (value or 0) > 30)
        best, _ = strongest_lag(onsets(recorded[start:start + 4 * steps]), range(20, 40))
        self.assertAlmostEqual(best * ENVELOPE_SECONDS, 0.284, delta=0.015)
        # Little energy where only the pitched parts sound: the quietest tenth of the drums-only
        # render, where the pitched parts are loud, stays quiet in the recording.
        heard = held_at(recorded, found, len(reference))
        order = sorted(range(len(reference)), key=lambda i: reference[i])
        quiet = [i for i in order[:len(order) // 10]
                 if self.pitched[window][i] > 0 and heard[i] is not None]
        self.assertTrue(quiet)
        mix_there = sum(self.mix[window][i] for i in quiet) / len(quiet)
        heard_there = sum(heard[i] for i in quiet) / len(quiet)
        FIXTURE.measured["drums_solo_level_where_only_pitched_sound"] = round(
            heard_there / mix_there, 3)
        self.assertLess(heard_there, 0.3 * mix_there, (heard_there, mix_there))

    def test_every_instrument_muted_is_silence_and_unmuted_is_the_exporters_render(self):
        names = self.names()
        for name in names:
            self.press((name, "mute"))
        pause_for(SOUND.driver, 2.0)  # the sound before rings out
        silent = self.play_and_record("all-muted", 10 * BAR_SECONDS, 2.5)
        FIXTURE.measured["all_muted_peak_envelope"] = round(max(v or 0 for v in silent), 2)
        self.assertLess(max(v or 0 for v in silent), 3, "muted, something still sounds")
        for name in names:
            self.press((name, "mute"))
        first_bar = 4
        recorded = self.play_and_record_whole("unmuted", first_bar * BAR_SECONDS, 10.0)
        steps = int(BAR_SECONDS / ENVELOPE_SECONDS)
        window = slice(first_bar * steps, (first_bar + 4) * steps)
        # Held to the render by the level envelope, smoothed: the onset strength of a mix this
        # dense turns on timing well under a step, so that a second render of the same events
        # started 44 ms later reaches only 0.47 on it, while the smoothed envelope tells the bars
        # played (0.98) from other bars (0.38).
        lag, score = best_alignment(smoothed(recorded), smoothed(self.mix[window]), 500)
        FIXTURE.measured["unmuted_envelope_correlation_with_the_wav"] = round(score, 3)
        self.assertGreaterEqual(score, 0.9, "unmuted, the sound is not the exporter's render")
        pairs = [(x, y) for x, y in zip(recorded[lag:], self.mix[window]) if x is not None]
        heard = rms([x for x, _ in pairs])
        mastered = rms([y for _, y in pairs])
        level = 20 * math.log10(heard / mastered)
        FIXTURE.measured["unmuted_level_db_against_the_wav"] = round(level, 2)
        self.assertLess(abs(level), 1.0, "unmuted, the mix is %.2f dB from its mastered level" % level)

    def test_at_half_tempo_the_drums_sit_on_a_568_ms_grid(self):
        self.press(("Drums", "solo"))
        SOUND.run("window.velmoraPlayer.setTempo(50)")
        recorded = self.play_and_record("drums-half-tempo", 8 * BAR_SECONDS, 8.0)
        start = next(i for i, value in enumerate(recorded) if (value or 0) > 30)
        best, scores = strongest_lag(onsets(recorded[start:start + 700]), range(20, 80))
        FIXTURE.measured["half_tempo_drum_grid_seconds"] = round(best * ENVELOPE_SECONDS, 3)
        self.assertAlmostEqual(best * ENVELOPE_SECONDS, 0.568, delta=0.02)
        self.assertGreater(scores[best], scores[28] + 0.2, "still on the full tempo's grid")

    def held_note(self, only_channel=None, shortest_ms=1000):
        """A long note (of `shortest_ms` or more) of a pitched instrument (of one channel, if
        given) that sounds alone on its channel: (its instrument's name, its start in seconds,
        its key)."""
        names = dict(SOUND.run("return Array.from(document.querySelectorAll('#mixer .part'),"
                               " (p) => [+p.dataset.channel, p.querySelector('.name').textContent])"))
        notes = SOUND.run("return window.velmoraPlayer.song.engine.messages")
        starts = {}
        found = []
        for ms, status, key, velocity, channel in notes:
            if status == 0x90 and velocity > 0:
                starts[(channel, key)] = ms
            elif status in (0x80, 0x90) and (channel, key) in starts:
                begun = starts.pop((channel, key))
                if channel != 9 and ms - begun >= shortest_ms and only_channel in (None, channel):
                    found.append((begun, ms, channel, key))
        lonely = [(b, e, c, k) for b, e, c, k in found
                  if not any(c2 == c and (b2, k2) != (b, k) and b2 < e and e2 > b
                             for b2, e2, c2, k2 in found)]
        begun, _, channel, key = max(lonely or found, key=lambda n: n[1] - n[0])
        return names[channel], begun / 1000, key

    def test_at_half_tempo_the_pitch_is_unchanged(self):
        name, start, key = self.held_note()
        self.press((name, "solo"))
        SOUND.run("window.velmoraPlayer.setTempo(50)")
        recorded = self.play_and_record("held-note-half-tempo", start, 1.6)
        onset = next(i for i, value in enumerate(recorded) if (value or 0) > 30)
        samples = self.samples[(onset + 15) * 480:(onset + 115) * 480]  # a second of the note
        pitch = 440 * 2 ** ((key - 69) / 12)
        powers = {shift: goertzel_power(samples, pitch * 2 ** (shift / 1200))
                  for shift in range(-1200, 101, 10)}
        strongest = max(powers, key=powers.get)
        FIXTURE.measured["half_tempo_held_note_cents_off"] = strongest
        self.assertLessEqual(abs(strongest), 30, "the note sounds %d cents off" % strongest)

    def test_a_tempo_change_while_playing_leaves_no_gap_and_the_next_notes_at_the_new_tempo(self):
        self.press(("Drums", "solo"))
        recorded = self.play_and_record("tempo-change", 8 * BAR_SECONDS, 8.0,
                                        (3.0, "window.velmoraPlayer.setTempo(50)"))
        start = next(i for i, value in enumerate(recorded) if (value or 0) > 30)
        # Before, the eighths of the full tempo; after, those of half the tempo, which repeat
        # better at their own length than at the old one.
        before, _ = strongest_lag(onsets(recorded[start:start + 250]), range(20, 45))
        after, scores = strongest_lag(onsets(recorded[start + 350:start + 750]), range(20, 80))
        self.assertGreater(scores[after], scores[28])
        FIXTURE.measured["tempo_change_grids_seconds"] = [
            round(before * ENVELOPE_SECONDS, 3), round(after * ENVELOPE_SECONDS, 3)]
        self.assertAlmostEqual(before * ENVELOPE_SECONDS, 0.284, delta=0.02)
        self.assertAlmostEqual(after * ENVELOPE_SECONDS, 0.568, delta=0.02)
        # No gap: the drums' onsets go on, never further apart than the slower grid's eighth
        # and a half.
        peaks = onset_peaks(recorded[start:start + 750])
        longest = max(b - a for a, b in zip(peaks, peaks[1:])) * ENVELOPE_SECONDS
        FIXTURE.measured["tempo_change_longest_gap_seconds"] = round(longest, 3)
        self.assertLess(longest, 1.5 * 0.568, "a gap of %.2f s" % longest)

    def test_the_metronome_clicks_every_beat_with_the_first_of_the_bar_accented(self):
        for name in self.names():
            self.press((name, "mute"))
        SOUND.run("window.velmoraPlayer.setMetronome(true)")
        # A dropout of the machine's holds the clicks after it back by a part of its length: they
        # are recorded again after one.
        recorded = self.play_and_record_whole("metronome", 4 * BAR_SECONDS,
                                              2 * BAR_SECONDS + 0.4)
        peaks = onset_peaks(recorded)
        gaps = [(b - a) * ENVELOPE_SECONDS for a, b in zip(peaks, peaks[1:])]
        FIXTURE.measured["metronome_click_gaps_seconds"] = [round(g, 3) for g in gaps]
        self.assertGreaterEqual(len(peaks), 8, peaks)
        # A dropout of the machine's between clicks, not seen as one, can hold one click back;
        # the page's beats are the rest.
        on_the_beat = [gap for gap in gaps if abs(gap - BEAT_SECONDS) <= 0.025]
        self.assertGreaterEqual(len(on_the_beat), len(gaps) - 1, gaps)
        # It starts on the first beat of bar 5: every fourth click, from the first, is louder.
        loudness = [max(v or 0 for v in recorded[p:p + 8]) for p in peaks]
        accents = [level for i, level in enumerate(loudness) if i % 4 == 0]
        others = [level for i, level in enumerate(loudness) if i % 4 != 0]
        FIXTURE.measured["metronome_accent_against_beat"] = round(min(accents) / max(others), 2)
        self.assertGreater(min(accents), 1.2 * max(others), loudness)

    def test_the_count_in_is_one_bar_of_clicks_before_the_first_note(self):
        SOUND.run("window.velmoraPlayer.setCountIn(true)")
        recorded = self.play_and_record_whole("count-in", 4 * BAR_SECONDS, BAR_SECONDS + 3.0)
        first = next(i for i, value in enumerate(recorded) if (value or 0) > 30)
        bar = int(round(BAR_SECONDS / ENVELOPE_SECONDS))
        clicks = [p for p in onset_peaks(recorded[:first + bar - 5]) if p >= first - 5]
        FIXTURE.measured["count_in_clicks"] = len(clicks)
        self.assertEqual(len(clicks), 4, clicks)
        gaps = [(b - a) * ENVELOPE_SECONDS for a, b in zip(clicks, clicks[1:])]
        FIXTURE.measured["count_in_click_gaps_seconds"] = [round(g, 3) for g in gaps]
        self.assertGreaterEqual(len([g for g in gaps if abs(g - BEAT_SECONDS) <= 0.025]), 2, gaps)
        # Then bar 5 itself, one bar after the first click, as the exporter's render has it.
        steps = int(BAR_SECONDS / ENVELOPE_SECONDS)
        # The first note: the first attack after the four clicks, one bar after the first click.
        attacks = [p for p in onset_peaks(recorded) if p > clicks[-1] + 10]
        self.assertTrue(attacks, "no music after the count-in")
        FIXTURE.measured["count_in_music_starts_after_seconds"] = round(
            (attacks[0] - clicks[0]) * ENVELOPE_SECONDS, 3)
        self.assertAlmostEqual((attacks[0] - clicks[0]) * ENVELOPE_SECONDS, BAR_SECONDS, delta=0.03)
        # And it is bar 5, as the render has it, by the level envelope as the unmuted mix is held
        # (bar 5 gave 0.95 in two recordings, bar 10 against them 0.40).
        reference = smoothed(self.mix[4 * steps:5 * steps])
        _, score = best_alignment(smoothed(recorded), reference, first + bar + 30)
        FIXTURE.measured["count_in_bar_envelope_correlation"] = round(score, 3)
        self.assertGreater(score, 0.6)

    def check_loop(self, percent, set_loop=None):
        """A loop of bars 9 and 10 at `percent` of the tempo (set by `set_loop`, if given): it
        repeats every round, without a gap, and its first round is those bars."""
        rate = percent / 100
        if set_loop:
            set_loop()
            SOUND.run("window.velmoraPlayer.setTempo(%d)" % percent)
        else:
            SOUND.run("window.velmoraPlayer.loopBars(9, 10); window.velmoraPlayer.setTempo(%d)"
                      % percent)
        name = "loop-bars-9-10-at-%d%s" % (percent, "-from-the-score" if set_loop else "")
        recorded = self.play_and_record_whole(name, 8 * BAR_SECONDS,
                                              3 * 2 * BAR_SECONDS / rate + 1.0)
        period = 2 * BAR_SECONDS / rate
        round_steps = int(round(period / ENVELOPE_SECONDS))
        # Bars 9 and 10 of the mix, each step held as long as the tempo holds it.
        bars = self.mix_samples[round(8 * BAR_SECONDS * RATE):round(10 * BAR_SECONDS * RATE)]
        reference = [value for value in envelope(bars) for _ in range(int(1 / rate))]
        # The recording held to three rounds of them a stretch between the machine's dropouts at
        # a time, as the soloed drums are: the half-tempo loop's 28 s seldom go without one, and
        # its rounds held against each other at one lag gave 0.75 where a lag for each stretch
        # gave 0.96. The first lag is within half a round of the recording's start, so that the
        # first round held is the first round played.
        repeated = reference * 3
        found = stretch_lags(recorded, repeated, range(len(reference) // 2))
        held = held_at(recorded, found, len(repeated))
        score = correlation(held[:len(reference)], reference)
        FIXTURE.measured[name + "_first_round_correlation"] = round(score, 3)
        self.assertGreater(score, 0.7, "the loop's first round is not bars 9 and 10")
        # Every round is the one before: the recording repeats itself at the loop's length. The
        # drums repeat every eighth whatever the loop does, so the repetition is looked for
        # between the lags an eighth shorter and longer, and must beat both of those.
        eighth = int(round(0.284 / rate / ENVELOPE_SECONDS))
        strength = onsets(held)
        first_round = strength[:round_steps]
        lags = {step: correlation(first_round, strength[step:step + round_steps])
                for step in range(round_steps - eighth, round_steps + eighth + 1)}
        best = max(range(round_steps - eighth + 4, round_steps + eighth - 3), key=lags.get)
        FIXTURE.measured[name + "_period_seconds"] = round(best * ENVELOPE_SECONDS, 3)
        self.assertAlmostEqual(best * ENVELOPE_SECONDS, period, delta=0.03)
        self.assertGreater(lags[best], max(lags[round_steps - eighth], lags[round_steps + eighth]))
        rounds = correlation(held[:len(reference)], held[len(reference):2 * len(reference)])
        FIXTURE.measured[name + "_round_to_round_correlation"] = round(rounds, 3)
        self.assertGreater(rounds, 0.8, "the second round is not the first again")
        # No gap at the loop points: around each, the sound is as loud as the bars it joins.
        # Each round ends in the recording at the loop's own length, which the reference (cut to
        # whole steps) falls short of by a part of a step each round; it is looked for at the lag
        # of the stretch it falls in.
        for round_end in (1, 2):
            at = round_end * len(reference)
            steps = int(round(round_end * period / ENVELOPE_SECONDS))
            heard_at = next((lag + steps for start, end, lag in found
                             if start <= lag + steps < end), None)
            self.assertIsNotNone(heard_at, "the machine dropped the sound at the loop point")
            pairs = [(x, y) for x, y in zip(recorded[heard_at - 5:heard_at + 5],
                                            repeated[at - 5:at + 5]) if x is not None]
            self.assertGreater(len(pairs), 5, "the machine dropped the sound at the loop point")
            heard = sum(x for x, _ in pairs)
            expected = sum(y for _, y in pairs)
            FIXTURE.measured.setdefault(name + "_loop_point_level_share", []).append(
                round(heard / expected, 3))
            self.assertGreater(heard, 0.5 * expected, "a gap at the loop point %d" % round_end)

    def test_a_two_bar_loop_repeats_every_4_544_seconds_at_full_tempo(self):
        self.check_loop(100)

    def test_a_two_bar_loop_repeats_every_9_088_seconds_at_half_tempo(self):
        self.check_loop(50)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("--exporter", "--chromium", "--chromedriver", "--out", "--soundfont",
                   "--fluidsynth", "--pulseaudio", "--parec", "--pdftoppm", "--pdftotext"):
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.out = os.path.abspath(ARGS.out)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
