"""The batch page, report.html, in headless Chromium.

A page of hand-made records (every status, each ESR band, a silent level,
figures after a fit, hostile file names and metadata) is checked against
its records: the rows and their figures, sorting, filtering, the fragment
kept across the reloads of a running batch, text that stays text, the
policy blocking injected script, and every file the page names existing.
Then `ombrel batch --report` over a small library (the demo model, models
with hostile names and metadata, a broken file): its page against its
summary.json, the thumbnails, the A/B player in play, and a resumed run;
and `ombrel batch --fit --report`, whose page shows the figures before and
after the fit. With --screenshot, pictures of those pages.

  test_report.py --tool OMBREL --write-report WRITE_REPORT --models MODELS_DIR [--screenshot PNG]
"""

import argparse
import html
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import urllib.parse
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import devtools  # noqa: E402

ARGS = None
CHROMIUM = None

HOSTILE_NAME = "<img src=x onerror=alert(1)>.nam"
ODD_NAME = "50% drive #2?.nam"
HOSTILE_METADATA = "</script><script>window.pwned=1</script>"

# Every row's cells as the page shows them, with the numbers behind the
# figures, in the table's current order (hidden rows left out).
ROWS_SCRIPT = """
(() => {
  const heads = [...document.querySelectorAll('th[data-key]')];
  return [...document.querySelectorAll('#models tbody tr')].filter(r => !r.hidden).map(r => {
    const row = {};
    for (const h of heads) {
      const cell = r.cells[Number(h.dataset.col)];
      row[h.dataset.key] = h.dataset.sort === 'num' ? (cell.dataset.v === undefined ? null : Number(cell.dataset.v))
                                                     : cell.textContent;
    }
    row.meta = [...r.querySelectorAll('td.meta dt')].map(dt => [dt.textContent, dt.nextElementSibling.textContent]);
    row.band = [...r.querySelectorAll('td.esr')].map(td => ['good', 'fair', 'poor', 'none'].find(
      band => td.classList.contains(band)));
    return row;
  });
})()
"""

# Every file the page names: links, images and audio sources.
TARGETS_SCRIPT = """
[...document.querySelectorAll('a[href]')].map(a => a.href)
  .concat([...document.images].map(i => i.src), [...document.querySelectorAll('audio')].map(a => a.src))
"""


def record(name, status="ok", esr=None, fit=None, metadata=None, message="", folder=True, rate=48000.0, weights=2):
    """One summary record of a model called `name`, as the batch writes it."""
    r = {"path": "library/amps/" + name, "sha256": "0" * 64,
         "output": (name.replace(".nam", "") if folder else ""), "architecture": "Linear",
         "sample_rate": rate, "weights": weights, "seconds": 0.25, "status": status, "message": message,
         "resumed": False, "options": "default", "tool_version": "ombrel test", "kernel_path": "avx2"}
    if esr is not None:
        r["esr_percent"] = esr
    if fit is not None:
        r["esr_percent_fit"] = fit
    if metadata is not None:
        r["metadata"] = metadata
    if status != "ok":
        for key in ("architecture", "sample_rate", "weights"):
            r.pop(key)
    return r


def figures(pre18, plain18, pre6, plain6):
    return {"esr_-18db": plain18, "esr_pre_-18db": pre18, "esr_-6db": plain6, "esr_pre_-6db": pre6}


def handmade_records():
    records = [
        record("clean.nam", esr=figures(0.12, 0.3, 0.5, 0.9), fit=figures(0.05, 0.1, 0.2, 0.4),
               metadata={"name": "Clean channel", "modeled_by": "tests", "gear_type": "amp"}),
        record("crunch.nam", esr=figures(2.5, 4.0, 3.25, 6.0), fit=figures(1.5, 2.0, 2.25, 3.0), weights=1234567),
        record("fuzz.nam", esr=figures(7.5, 12.0, 18.0, 40.0), rate=44100.0),
        record("quiet.nam", esr=figures(0.4, 0.8, None, None)),
        record(HOSTILE_NAME, esr=figures(1.0, 5.0, 5.0, 1.0), metadata={"name": HOSTILE_METADATA, "level": 3}),
        record(ODD_NAME, esr=figures(0.75, 0.875, 9.5, 11.0), metadata={"tone_type": "hi-gain & <b>"}),
        record("broken.nam", status="failed", message="Unrecognized architecture: <Transformer>", folder=False),
        record("slow.nam", status="timeout", message="no result within 300 s; the worker was stopped",
               folder=False),
    ]
    for i, r in enumerate(records):  # folder names as the batch makes them: file-name safe
        if r["output"]:
            r["output"] = "model%d-%016x" % (i, i)
    return records


def build_folder(root, records, files):
    """The batch folder: summary.json and, in each record's folder, these files."""
    os.makedirs(root, exist_ok=True)
    for r in records:
        if r["output"]:
            os.makedirs(os.path.join(root, r["output"]), exist_ok=True)
            for f in files:
                with open(os.path.join(root, r["output"], f), "wb"):
                    pass
    with open(os.path.join(root, "summary.json"), "w", encoding="utf-8") as out:
        json.dump(records, out, indent=2)


def file_url(path):
    return "file://" + urllib.parse.quote(os.path.abspath(path))


def sort_key(value, descending):
    """Missing figures last in either direction, as the page promises."""
    if value is None:
        return (1, 0)
    return (0, -value if descending else value)


class PageChecks:
    """Checks shared by every page: set self.browser, self.folder, self.records and cls.temp (removed at the end)."""

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        shutil.rmtree(cls.temp, ignore_errors=True)

    def rows(self):
        return self.browser.evaluate(ROWS_SCRIPT)

    def check_rows_match_records(self, records=None):
        records = self.records if records is None else records
        rows = self.rows()
        self.assertEqual(len(rows), len(records))
        by_path = {r["path"]: r for r in records}
        for row in rows:
            r = by_path[row["path"]]
            self.assertEqual(row["name"], os.path.basename(r["path"]))
            self.assertEqual(row["status"], r["status"])
            self.assertEqual(row["message"], r["message"])
            self.assertEqual(row["architecture"], r.get("architecture", ""))
            self.assertEqual(row["rate"], r.get("sample_rate"))
            self.assertEqual(row["weights"], r.get("weights"))
            for field, suffix in (("esr_percent", ""), ("esr_percent_fit", "_after")):
                for figure, value in r.get(field, {}).items():
                    self.assertEqual(row[figure + suffix], value, "%s %s" % (r["path"], figure + suffix))
            strings = [[k, v] for k, v in r.get("metadata", {}).items() if isinstance(v, str)]
            self.assertEqual(row["meta"], strings)
        return rows

    def check_targets_exist(self, folder=None):
        folder = self.folder if folder is None else folder
        page_path = urllib.parse.urlsplit(self.browser.evaluate("location.href")).path
        targets = self.browser.evaluate(TARGETS_SCRIPT)
        self.assertTrue(targets)
        for url in targets:
            parts = urllib.parse.urlsplit(url)
            if parts.scheme == "file" and parts.path == page_path:
                continue  # the page itself
            self.assertEqual(parts.scheme, "file", url)
            path = urllib.parse.unquote(parts.path)
            self.assertTrue(os.path.isfile(path), "the page names %s, which does not exist" % url)
            self.assertTrue(os.path.abspath(path).startswith(os.path.abspath(folder) + os.sep), url)

    def check_no_script_ran_from_file_text(self):
        self.assertEqual(self.browser.evaluate("typeof window.pwned"), "undefined")
        self.assertEqual(self.browser.events("Page.javascriptDialogOpening"), [])
        self.assertEqual(self.browser.events("Runtime.exceptionThrown"), [])
        names = self.browser.evaluate("[...document.querySelectorAll('td.name')].map(td => td.textContent)")
        self.assertIn(HOSTILE_NAME, names)


class HandmadePage(PageChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.mkdtemp(prefix="ombrel-page-")
        cls.folder = os.path.join(cls.temp, "batch out")
        cls.records = handmade_records()
        build_folder(cls.folder, cls.records, ["plot.png", "plot.svg", "g1.wav", "g2.wav", "event.json",
                                               "result.json", "clip_model_-18db.flac", "clip_capture_-18db.flac"])
        cls.page_url = file_url(os.path.join(cls.folder, "report.html"))
        cls.browser = devtools.Browser(CHROMIUM, seconds=540)

    def write(self, running=None):
        args = [ARGS.write_report, self.folder] + ([str(n) for n in running] if running else [])
        self.assertEqual(os.spawnv(os.P_WAIT, args[0], args), 0)

    def open(self, fragment=""):
        self.write()
        self.browser.open(self.page_url + fragment)

    def click_head(self, key):
        self.browser.click("th[data-key='%s'] button" % key)

    def test_rows_show_the_records(self):
        self.open()
        rows = self.check_rows_match_records()
        bands = {row["name"]: row["band"] for row in rows}
        self.assertEqual(bands["clean.nam"], ["good"] * 8)
        # Pre -18 dB before and after, then -6 dB; plain ESR the same.
        self.assertEqual(bands["crunch.nam"], ["fair", "fair", "fair", "fair", "fair", "fair", "poor", "fair"])
        self.assertEqual(bands["quiet.nam"], ["good", "none", "none", "none", "good", "none", "none", "none"])

    def test_sorting_orders_rows_and_survives_a_reload(self):
        self.open()
        for key, clicks in (("esr_pre_-18db", 1), ("esr_pre_-6db", 2), ("esr_-6db_after", 1), ("weights", 2)):
            for _ in range(clicks):
                self.click_head(key)
            descending = clicks == 2
            values = [row[key] for row in self.rows()]
            self.assertEqual(values, sorted(values, key=lambda v: sort_key(v, descending)), key)
        self.click_head("name")
        names = [row["name"] for row in self.rows() if row["name"][0].isalpha()]  # the collation of symbols aside
        self.assertEqual(names, sorted(names, key=str.lower))
        self.assertEqual(self.browser.evaluate("location.hash"), "#sort=name")
        self.browser.open(self.page_url + "#sort=esr_pre_-18db&order=desc")
        values = [row["esr_pre_-18db"] for row in self.rows()]
        self.assertEqual(values, sorted(values, key=lambda v: sort_key(v, True)))

    def test_filter_hides_rows(self):
        self.open()
        self.browser.click("#filter")
        self.browser.call("Input.insertText", text="%")
        self.assertEqual([row["name"] for row in self.rows()], [ODD_NAME])
        self.assertEqual(self.browser.evaluate("document.getElementById('shown').textContent"), "1 of 8 shown")
        self.browser.evaluate("(() => { const f = document.getElementById('filter'); f.value = 'AMPS/C';"
                              " f.dispatchEvent(new Event('input')); })()")
        self.assertEqual(sorted(row["name"] for row in self.rows()), ["clean.nam", "crunch.nam"])
        self.browser.open(self.page_url + "#status=failed")
        self.assertEqual([row["name"] for row in self.rows()], ["broken.nam"])
        self.assertEqual(self.browser.evaluate("document.getElementById('status').value"), "failed")

    def test_file_text_stays_text_and_injected_script_is_blocked(self):
        self.open()
        self.check_no_script_ran_from_file_text()
        meta = [value for row in self.rows() for _, value in row["meta"]]
        self.assertIn(HOSTILE_METADATA, meta)
        self.assertIn("hi-gain & <b>", meta)
        # Script added to the page after it loaded is not the page's own:
        # the policy refuses it.
        blocked = self.browser.evaluate("""new Promise(done => {
          document.addEventListener('securitypolicyviolation', e => done(e.violatedDirective));
          const s = document.createElement('script');
          s.textContent = 'window.injected = 1';
          document.body.appendChild(s);
        })""")
        self.assertTrue(blocked.startswith("script-src"), blocked)
        self.assertEqual(self.browser.evaluate("typeof window.injected"), "undefined")

    def test_every_named_file_exists(self):
        self.open()
        self.check_targets_exist()

    def test_running_batch_reloads_and_keeps_sort_and_filter(self):
        self.write(running=(6, 8))
        self.browser.open(self.page_url + "#q=n")
        self.click_head("esr_pre_-18db")
        self.write()  # the batch ends: its last page stops reloading
        self.browser.wait_for("Page.loadEventFired", seconds=30)
        self.assertEqual(self.browser.evaluate("location.hash"), "#sort=esr_pre_-18db&q=n")
        self.assertEqual(self.browser.evaluate("document.body.dataset.reload"), None)
        values = [row["esr_pre_-18db"] for row in self.rows()]
        self.assertEqual(values, sorted(values, key=lambda v: sort_key(v, False)))
        self.assertEqual(len(values), sum("n" in (r["path"].lower()) for r in self.records))


def linear_model(weights, metadata=None):
    document = {"version": "0.5.4", "architecture": "Linear",
                "config": {"receptive_field": len(weights), "bias": False}, "weights": weights, "sample_rate": 48000}
    if metadata is not None:
        document["metadata"] = metadata
    return json.dumps(document)


class BatchPage(PageChecks, unittest.TestCase):
    """The page `ombrel batch --report` writes."""

    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.mkdtemp(prefix="ombrel-batch-page-")
        library = os.path.join(cls.temp, "library")
        os.makedirs(os.path.join(library, "amps"))
        shutil.copy(os.path.join(ARGS.models, "demo.nam"), os.path.join(library, "amps", "demo.nam"))
        models = {
            HOSTILE_NAME: linear_model([0.5, 0.0]),
            ODD_NAME: linear_model([0.6, 0.3, 0.1], {"name": HOSTILE_METADATA, "modeled_by": "the tests",
                                                     "loudness": -12.5}),
            "broken.nam": '{"version": "0.5.4", "architecture": "Transformer", "config": {}, "weights": []}',
        }
        for name, text in models.items():
            with open(os.path.join(library, name), "w", encoding="utf-8") as out:
                out.write(text)
        cls.folder = os.path.join(cls.temp, "out")
        cls.command = [ARGS.tool, "batch", library, "--out", cls.folder, "--report", "-j", "2"]
        cls.first_run = subprocess.run(cls.command, capture_output=True, text=True, timeout=600)
        with open(os.path.join(cls.folder, "summary.json"), encoding="utf-8") as f:
            cls.records = json.load(f)
        cls.page_url = file_url(os.path.join(cls.folder, "report.html"))
        cls.browser = devtools.Browser(CHROMIUM, seconds=540)

    def setUp(self):
        self.browser.open(self.page_url)

    def test_rows_show_the_summary_and_the_files_exist(self):
        self.assertEqual(self.first_run.returncode, 1, self.first_run.stderr)  # the broken model
        self.assertEqual(len(self.records), 4)
        self.check_rows_match_records()
        self.check_targets_exist()
        self.check_no_script_ran_from_file_text()
        odd = [r for r in self.records if r["path"].endswith(ODD_NAME)][0]
        self.assertEqual(odd["metadata"], {"name": HOSTILE_METADATA, "modeled_by": "the tests"})
        with open(os.path.join(self.folder, odd["output"], "result.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["metadata"], odd["metadata"])
        if ARGS.screenshot:
            self.browser.screenshot(ARGS.screenshot, full_page=True)

    def test_thumbnails_show_the_plots(self):
        sizes = self.browser.evaluate("""Promise.all([...document.images].map(i => i.decode().then(
            () => [i.naturalWidth, i.naturalHeight], () => [0, 0])))""")
        self.assertEqual(len(sizes), 3)  # every model measured
        self.assertTrue(all(size == [1200, 900] for size in sizes), sizes)

    def test_switching_between_model_and_capture_keeps_the_position(self):
        select = ("[...document.querySelectorAll('#models tbody tr')].find(r => r.cells[1].textContent === 'demo.nam')"
                  ".querySelectorAll('.ab')[1]")
        self.browser.evaluate("window.pair = " + select + "; window.pair.id = 'playing-pair'; 0")
        self.browser.click("#playing-pair a.clip[data-clip='0']")
        played = self.browser.evaluate("""new Promise((done, fail) => {
            const model = window.pair.querySelectorAll('audio')[0];
            const check = () => { if (model.currentTime > 0.5) done(model.currentTime); };
            model.addEventListener('timeupdate', check);
            model.addEventListener('error', () => fail(new Error('cannot play ' + model.src)));
            setTimeout(() => fail(new Error('the model clip did not play')), 30000);
        })""", seconds=60)
        self.assertGreater(played, 0.5)
        self.browser.click("#playing-pair a.clip[data-clip='1']")
        state = self.browser.evaluate("""new Promise(done => {
            const [model, capture] = window.pair.querySelectorAll('audio');
            const report = () => done({model: model.currentTime, modelPaused: model.paused,
                                       capture: capture.currentTime, capturePaused: capture.paused,
                                       on: [...window.pair.querySelectorAll('a.clip.on')].map(a => a.textContent),
                                       now: document.getElementById('now').textContent});
            // The links follow the media events, which arrive after the click.
            const settled = () => { if (!capture.paused && model.paused &&
                                        window.pair.querySelector('a.clip.on[data-clip="1"]') &&
                                        !window.pair.querySelector('a.clip.on[data-clip="0"]')) report();
                                    else setTimeout(settled, 20); };
            settled();
        })""", seconds=60)
        self.assertTrue(state["modelPaused"])
        self.assertFalse(state["capturePaused"])
        self.assertGreaterEqual(state["capture"], state["model"] - 0.05)  # from where the model stopped
        self.assertEqual(state["on"], ["capture"])
        self.assertTrue(state["now"].startswith("demo.nam \u2014 capture at \u22126 dB"), state["now"])
        self.browser.click("#playing-pair a.clip[data-clip='1']")  # pauses

    def test_resumed_run_reports_the_earlier_results(self):
        # Into a copy, so that the other cases keep the first run's page.
        folder = os.path.join(self.temp, "resumed")
        shutil.copytree(self.folder, folder)
        command = [folder if arg == self.folder else arg for arg in self.command]
        again = subprocess.run(command, capture_output=True, text=True, timeout=600)
        self.assertEqual(again.returncode, 1, again.stderr)
        with open(os.path.join(folder, "summary.json"), encoding="utf-8") as f:
            resumed = json.load(f)
        self.assertEqual([r["resumed"] for r in resumed], [r["status"] == "ok" for r in resumed])
        for before, after in zip(self.records, resumed):
            self.assertEqual(after.get("esr_percent"), before.get("esr_percent"))
            self.assertEqual(after.get("metadata"), before.get("metadata"))
        self.browser.open(file_url(os.path.join(folder, "report.html")))
        self.check_rows_match_records(resumed)
        self.check_targets_exist(folder)
        self.assertEqual(self.browser.evaluate("document.querySelectorAll('.ab').length"), 6)


def write_recording(path, seconds=0.1, rate=48000):
    """White noise as 16-bit PCM, as an ordinary recorder writes it: every band alike in each part of it."""
    seed = 1
    frames = bytearray()
    for _ in range(int(seconds * rate)):
        seed = (seed * 1664525 + 1013904223) % 2**32
        frames += struct.pack("<h", int(round(0.5 * (seed / 2**32 * 2 - 1) * 32767)))
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(bytes(frames))


class FittedBatchPage(PageChecks, unittest.TestCase):
    """The page of `ombrel batch --fit --report`: the figures before and after the fit side by side."""

    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.mkdtemp(prefix="ombrel-fit-page-")
        library = os.path.join(cls.temp, "library")
        os.makedirs(library)
        # One model, a gain of 10, then a hard limit at +-1: the page's
        # columns before and after the fit are the same for any number of
        # rows, and each fit takes its whole budget of evaluations.
        with open(os.path.join(library, "limit.nam"), "w", encoding="utf-8") as out:
            out.write(json.dumps({"version": "0.5.4", "architecture": "ConvNet",
                                  "config": {"channels": 1, "batchnorm": False, "dilations": [1],
                                             "activation": "Hardtanh"},
                                  "weights": [0.0, 10.0, 0.0, 1.0, 0.0], "sample_rate": 48000}))
        material = os.path.join(cls.temp, "di.wav")
        write_recording(material)
        cls.folder = os.path.join(cls.temp, "out")
        # From the default analysis, which leaves the fit something to gain;
        # on the shortest recording the fit takes, which keeps it quick.
        cls.batch = subprocess.run([ARGS.tool, "batch", library, "--out", cls.folder, "--report", "--fit",
                                  "--fit-start", "default", "--fit-material", material],
                                   capture_output=True, text=True, timeout=600)
        with open(os.path.join(cls.folder, "summary.json"), encoding="utf-8") as f:
            cls.records = json.load(f)
        cls.browser = devtools.Browser(CHROMIUM, seconds=540)
        cls.browser.open(file_url(os.path.join(cls.folder, "report.html")))

    def test_rows_show_the_figures_before_and_after_the_fit(self):
        self.assertEqual(self.batch.returncode, 0, self.batch.stderr)
        self.assertEqual(len(self.records), 1)
        for r in self.records:
            self.assertEqual(len(r["esr_percent_fit"]), 8, r["path"])
            self.assertEqual(sorted(r["esr_percent_fit"]), sorted(r["esr_percent"]), r["path"])
        rows = self.check_rows_match_records()
        self.check_targets_exist()
        heads = self.browser.evaluate("[...document.querySelectorAll('th[data-key]')].map(h => h.dataset.key)")
        for figure in self.records[0]["esr_percent"]:
            self.assertIn(figure, heads)
            self.assertIn(figure + "_after", heads)
        limit = [row for row in rows if row["name"] == "limit.nam"][0]
        self.assertLess(limit["esr_pre_0db_after"], limit["esr_pre_0db"])
        # The plot says the capture is fitted, and from which start.
        output = [r["output"] for r in self.records if r["path"].endswith("limit.nam")][0]
        with open(os.path.join(self.folder, output, "plot.svg"), encoding="utf-8") as f:
            drawing = html.unescape(f.read())  # the text is written as character references
        for text in ("fitted (--fit) from the default analysis", "g1, g2 before the fit"):
            self.assertTrue(text in drawing, text)
        if ARGS.screenshot:
            root, ending = os.path.splitext(ARGS.screenshot)
            self.browser.screenshot(root + "_fit" + ending, full_page=True)


def main():
    global ARGS, CHROMIUM
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--write-report", required=True)
    parser.add_argument("--models", required=True)
    parser.add_argument("--screenshot", help="where to save a picture of the page of the batch")
    ARGS, rest = parser.parse_known_args()
    CHROMIUM = devtools.find_chromium()
    if CHROMIUM is None:
        print("skipped: no chromium on PATH (install it with scripts/setup.sh, or set OMBREL_CHROMIUM)")
        return 77
    result = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
