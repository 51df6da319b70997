"""velmora-export's web page and piano roll in a real browser: headless Chromium driven through
WebDriver. The page is loaded from a file and from a local web server; the screenshots are kept
in the output directory for a person to look at.

  browser_test.py --exporter PROGRAM --chromium PROGRAM --chromedriver PROGRAM --out DIR
"""
import argparse
import functools
import http.server
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

import mido
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

ARGS = None
PAGE_LIMIT_BYTES = 4 * 1024 * 1024
TAIL_SECONDS = 2.0  # the recording rings on this long after the last message
WIDE = (1800, 1000)
NARROW = (700, 900)

# Chromium as root in a container, on a machine whose network is closed: no sandbox, no GPU, and
# none of the background connections it would otherwise try.
CHROMIUM_FLAGS = [
    "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-dev-shm-usage", "--autoplay-policy=no-user-gesture-required", "--mute-audio",
]


class RecordingHandler(http.server.SimpleHTTPRequestHandler):
    """Serves the output directory and notes every path asked for."""

    requests = []

    def log_message(self, format, *args):  # pylint: disable=redefined-builtin
        RecordingHandler.requests.append(self.path)


class Fixture:
    """The exported files, a web server for them and one browser, shared by the tests."""

    def __init__(self):
        self.out = ARGS.out
        shutil.rmtree(self.out, ignore_errors=True)
        os.makedirs(self.out)
        self.page = os.path.join(self.out, "song.html")
        self.roll = os.path.join(self.out, "roll.svg")
        self.midi = os.path.join(self.out, "song.mid")
        subprocess.run([ARGS.exporter, self.page, self.roll, self.midi], check=True)

        handler = functools.partial(RecordingHandler, directory=self.out)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.server_thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.server_thread.start()
        self.base_url = "http://127.0.0.1:%d/" % self.server.server_address[1]

        self.profile = tempfile.mkdtemp(prefix="velmora-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = ARGS.chromium
        for flag in CHROMIUM_FLAGS + ["--user-data-dir=" + self.profile]:
            options.add_argument(flag)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service(ARGS.chromedriver), options=options)
        self.driver.set_script_timeout(30)

    def close(self):
        self.driver.quit()
        self.server.shutdown()
        self.server.server_close()
        shutil.rmtree(self.profile, ignore_errors=True)

    def viewport(self, size):
        width, height = size
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})

    def console(self):
        """The browser's console messages since the last call."""
        return self.driver.get_log("browser")

    def open_page(self, url):
        """Loads the page and waits until its recording's length is known."""
        self.driver.get(url)
        return self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const audio = document.getElementById('recording');
            const report = () => done({duration: audio.duration, error: audio.error && audio.error.code});
            if (audio.readyState >= 1 || audio.error) { report(); }
            else { audio.addEventListener('loadedmetadata', report); audio.addEventListener('error', report); }
        """)

    def seek(self, seconds):
        """Moves the recording to `seconds` and waits until it has got there."""
        self.driver.execute_async_script("""
            const [seconds, done] = arguments;
            const audio = document.getElementById('recording');
            audio.addEventListener('seeked', () => requestAnimationFrame(() => done()), {once: true});
            audio.currentTime = seconds;
        """, seconds)

    def playhead(self):
        return self.driver.execute_script("""
            const line = document.getElementById('playhead');
            return {x1: +line.getAttribute('x1'), x2: +line.getAttribute('x2'),
                    y1: +line.getAttribute('y1'), y2: +line.getAttribute('y2')};
        """)

    def notes(self):
        """Every note of the roll: its times, first rectangle and whether it is lit."""
        return self.driver.execute_script("""
            return Array.from(document.querySelectorAll('#roll g.note'), (note, index) => {
              const rect = note.querySelector('rect');
              return {index, start: +note.dataset.startMs, end: +note.dataset.endMs,
                      x: +rect.getAttribute('x'), y: +rect.getAttribute('y'),
                      height: +rect.getAttribute('height'), lit: note.classList.contains('lit')};
            });
        """)

    def systems(self):
        return self.driver.execute_script("""
            return Array.from(document.querySelectorAll('#roll g.system'), (s) => ({
              start: +s.dataset.startMs, end: +s.dataset.endMs, x0: +s.dataset.x0,
              x1: +s.dataset.x1, top: +s.dataset.top, bottom: +s.dataset.bottom}));
        """)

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
        FIXTURE.viewport(WIDE)
        FIXTURE.console()
        loaded = FIXTURE.open_page(url)
        self.assertIsNone(loaded["error"], "the recording does not decode")
        self.assertEqual(FIXTURE.console(), [], "console messages on loading " + url)
        fetched = FIXTURE.driver.execute_script(
            "return performance.getEntriesByType('resource').map((entry) => entry.name)")
        self.assertEqual([name for name in fetched if not name.startswith("data:")], [],
                         "the page fetched something")
        return loaded

    def test_from_a_file(self):
        self.check_loaded("file://" + FIXTURE.page)

    def test_from_a_web_server_it_asks_for_nothing_but_itself(self):
        RecordingHandler.requests.clear()
        self.check_loaded(FIXTURE.base_url + "song.html")
        FIXTURE.driver.get("about:blank")
        self.assertEqual(RecordingHandler.requests, ["/song.html"])

    def test_the_page_forbids_fetching_and_stays_small(self):
        self.assertLess(os.path.getsize(FIXTURE.page), PAGE_LIMIT_BYTES)
        FIXTURE.open_page("file://" + FIXTURE.page)
        policy = FIXTURE.driver.execute_script(
            "return document.querySelector('meta[http-equiv=Content-Security-Policy]').content")
        self.assertIn("default-src 'none'", policy)
        # Anything the page might try to fetch is refused, and says so.
        FIXTURE.console()
        FIXTURE.driver.execute_script(
            "const img = new Image(); img.src = 'http://127.0.0.1:9/x.png'; document.body.append(img);")
        FIXTURE.driver.execute_script("return new Promise((r) => setTimeout(r, 200))")
        messages = [entry["message"] for entry in FIXTURE.console()]
        self.assertTrue(any("Content Security Policy" in m for m in messages), messages)

    def test_the_recording_is_one_repetition_and_the_tail(self):
        loaded = FIXTURE.open_page("file://" + FIXTURE.page)
        song_seconds = mido.MidiFile(FIXTURE.midi).length
        self.assertAlmostEqual(loaded["duration"], song_seconds + TAIL_SECONDS, delta=0.1)
        source = FIXTURE.driver.execute_script(
            "return document.getElementById('recording').getAttribute('src').slice(0, 40)")
        self.assertTrue(source.startswith("data:audio/ogg;codecs=opus;base64,"), source)
        self.assertEqual(len(FIXTURE.driver.find_elements(By.TAG_NAME, "audio")), 1)

    def test_a_recording_the_browser_cannot_play_is_reported(self):
        with open(FIXTURE.page, encoding="utf-8") as page:
            text = page.read()
        broken = os.path.join(FIXTURE.out, "broken.html")
        with open(broken, "w", encoding="utf-8") as page:
            page.write(re.sub(r'base64,[^"]*"', 'base64,AAAAAAAAAAAA"', text, count=1))
        loaded = FIXTURE.open_page("file://" + broken)
        self.assertIsNotNone(loaded["error"])
        shown = FIXTURE.driver.execute_script(
            "return [document.getElementById('where').textContent, "
            "document.getElementById('play').disabled]")
        self.assertEqual(shown, ["this browser cannot play the recording (Ogg Opus)", True])


class Playhead(unittest.TestCase):
    def setUp(self):
        FIXTURE.viewport(WIDE)
        FIXTURE.open_page("file://" + FIXTURE.page)
        FIXTURE.console()

    def tearDown(self):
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

    def test_it_stays_at_the_end_through_the_tail(self):
        systems = FIXTURE.systems()
        FIXTURE.seek(FIXTURE.driver.execute_script(
            "return document.getElementById('recording').duration") - 0.2)
        line = FIXTURE.playhead()
        self.assertAlmostEqual(line["x1"], systems[-1]["x1"], delta=0.01)
        self.assertEqual(line["y1"], systems[-1]["top"])

    def test_it_follows_the_recording_while_it_plays(self):
        systems = FIXTURE.systems()
        FIXTURE.seek(systems[1]["start"] / 1000 - 1.0)  # across the break between two systems
        samples = FIXTURE.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const audio = document.getElementById('recording');
            const line = document.getElementById('playhead');
            const samples = [];
            let first = null;
            function sample(now) {
              if (first === null) { first = now; }
              samples.push({ms: audio.currentTime * 1000, x: +line.getAttribute('x1'),
                            y: +line.getAttribute('y1'), paused: audio.paused});
              if (now - first < 2500) { requestAnimationFrame(sample); }
              else { audio.pause(); done(samples); }
            }
            audio.play().then(() => requestAnimationFrame(sample), (e) => done(String(e)));
        """)
        self.assertIsInstance(samples, list, samples)
        played = samples[-1]["ms"] - samples[0]["ms"]
        self.assertGreater(played, 1500, "the recording hardly moved")
        positions = [s["x"] for s in samples]
        self.assertGreater(len(set(positions)), 40, "the playhead moved in few steps")
        tolerance = 60  # ms: a frame or two between the recording's time and the drawing
        for before, after in zip(samples, samples[1:]):
            self.assertGreaterEqual(after["ms"], before["ms"])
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

    def test_a_click_on_the_roll_moves_the_recording_there(self):
        notes = FIXTURE.notes()
        systems = FIXTURE.systems()
        # A long note of the second system, clicked in its middle.
        note = max((n for n in notes if systems[1]["start"] <= n["start"] < systems[1]["end"]),
                   key=lambda n: n["end"] - n["start"])
        element = FIXTURE.driver.find_elements(By.CSS_SELECTOR, "#roll g.note")[note["index"]]
        rect = element.find_element(By.TAG_NAME, "rect")
        FIXTURE.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", rect)
        ActionChains(FIXTURE.driver).move_to_element(rect).click().perform()
        FIXTURE.driver.execute_script("return new Promise((r) => requestAnimationFrame(() => r()))")
        state = FIXTURE.driver.execute_script(
            "const a = document.getElementById('recording'); return {t: a.currentTime, paused: a.paused}")
        self.assertTrue(note["start"] < state["t"] * 1000 < note["end"], (note, state))
        self.assertTrue(state["paused"], "a click only moves, it does not start playing")
        line = FIXTURE.playhead()
        self.assertTrue(note["x"] < line["x1"], (note, line))
        self.assertTrue(FIXTURE.notes()[note["index"]]["lit"])

    def test_the_space_bar_and_the_button_play_and_pause(self):
        driver = FIXTURE.driver
        paused = "return document.getElementById('recording').paused"
        body = driver.find_element(By.TAG_NAME, "body")
        button = driver.find_element(By.ID, "play")
        # The label follows the recording's own play and pause events, which come a moment after.
        shows = lambda label: WebDriverWait(driver, 5).until(lambda _: label in button.text)
        self.assertIn("Play", button.text)
        body.send_keys(Keys.SPACE)
        self.assertFalse(driver.execute_script(paused))
        self.assertTrue(shows("Pause"))
        body.send_keys(Keys.SPACE)
        self.assertTrue(driver.execute_script(paused))
        self.assertEqual(driver.execute_script("return window.scrollY"), 0,
                         "the space bar scrolled the page")
        button.click()
        self.assertFalse(driver.execute_script(paused))
        button.click()
        self.assertTrue(driver.execute_script(paused))
        self.assertTrue(shows("Play"))


class Fitting(unittest.TestCase):
    def check_fits(self, url, size):
        FIXTURE.viewport(size)
        FIXTURE.console()
        FIXTURE.driver.get(url)
        view = FIXTURE.driver.execute_script("""
            const svg = document.querySelector('svg');
            const number = document.querySelector('.bar-number').getBoundingClientRect();
            return {inner: window.innerWidth, scroll: document.documentElement.scrollWidth,
                    svg: svg.getBoundingClientRect().width, text: number.height};
        """)
        self.assertLessEqual(view["scroll"], view["inner"], "a horizontal scrollbar at %s" % (size,))
        self.assertLessEqual(view["svg"], view["inner"] + 0.5)
        self.assertGreaterEqual(view["svg"], 0.95 * view["inner"], "the roll does not fill the width")
        self.assertEqual(FIXTURE.console(), [])
        return view

    def test_the_bare_roll_fits_a_wide_and_a_narrow_window(self):
        url = "file://" + FIXTURE.roll
        wide = self.check_fits(url, WIDE)
        self.assertGreaterEqual(wide["text"], 11, "bar numbers too small to read at 1800 px")
        self.check_fits(url, NARROW)
        FIXTURE.screenshot("roll.png", WIDE)
        FIXTURE.screenshot("roll-narrow.png", NARROW)

    def test_the_page_fits_a_wide_and_a_narrow_window(self):
        url = "file://" + FIXTURE.page
        self.check_fits(url, WIDE)
        self.check_fits(url, NARROW)
        FIXTURE.open_page(url)
        FIXTURE.seek(20.0)
        FIXTURE.screenshot("page.png", WIDE)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("--exporter", "--chromium", "--chromedriver", "--out"):
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.out = os.path.abspath(ARGS.out)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
