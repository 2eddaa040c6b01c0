"""How long the batch page of many models takes to load and to sort in
headless Chromium; a measurement, not a test.

  measure_report.py WRITE_REPORT [--models N] [--repeat R] [--folder DIR]

Without --folder it makes a folder of N hand-made records (with files in
every model's folder, so that the page has its thumbnails, links and
players) and writes its page with WRITE_REPORT; with --folder it measures
the report.html an `ombrel batch --report` wrote there. It prints the page's
size, the load (navigation start to the end of the load event, medians of R
loads) and a sort by an ESR column (the script's own time, and the time to
the next painted frame).
"""

import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import devtools  # noqa: E402
import test_report  # noqa: E402

SORT_SCRIPT = """new Promise(done => {
  const button = document.querySelector("th[data-key='%s'] button");
  const start = performance.now();
  button.click();
  const sorted = performance.now();
  requestAnimationFrame(() => setTimeout(() => done([sorted - start, performance.now() - start])));
})"""

LOAD_SCRIPT = """(() => { const n = performance.getEntriesByType('navigation')[0];
  return [n.domContentLoadedEventEnd, n.loadEventEnd]; })()"""


def many_records(count):
    records = []
    for i in range(count):
        pre = 0.05 * 1.013 ** ((i * 7919) % count)  # spread over the three bands, in no order
        records.append(test_report.record("model %04d.nam" % i, esr=test_report.figures(pre, 2 * pre, 1.5 * pre,
                                                                                        3 * pre),
                                          metadata={"name": "Model %d" % i, "modeled_by": "measure"}))
        records[-1]["output"] = "model_%04d-%016x" % (i, i)
    return records


def plain_table(page, folder):
    """A page of the same rows and cells as `page` holding only short text, with the page's own script."""
    with open(page, encoding="utf-8") as f:
        html = f.read()
    script = html.split("<script>", 1)[1].split("</script>", 1)[0]
    rows = html.count("<tr data-status")
    cells = html.split("<tr data-status", 2)[1].count("<td")
    head = "".join("<th data-key='esr_pre_-18db' data-col='%d' data-sort='num'><button>h</button></th>" % j
                   if j == 8 else "<th>h</th>" for j in range(cells))
    body = "".join("<tr data-status='ok'>" + "".join("<td data-v='%d'>cell %d</td>" % ((i * 7919 + j) % rows, j)
                                                      for j in range(cells)) + "</tr>" for i in range(rows))
    path = os.path.join(folder, "plain.html")
    with open(path, "w", encoding="utf-8") as out:
        out.write("<!DOCTYPE html><html><body><input id=filter><select id=status><option value=''></option>"
                  "</select><span id=shown></span><table id=models><thead><tr>%s</tr></thead><tbody>%s</tbody>"
                  "</table><div id=now hidden></div><script>%s</script></body></html>" % (head, body, script))
    return path


def measure(browser, page, repeat):
    loads, sorts, frames = [], [], []
    for _ in range(repeat):
        browser.open("about:blank")
        browser.open(test_report.file_url(page))
        loads.append(browser.evaluate(LOAD_SCRIPT))
        for _ in range(2):  # ascending, then descending
            script_ms, frame_ms = browser.evaluate(SORT_SCRIPT % "esr_pre_-18db")
            sorts.append(script_ms)
            frames.append(frame_ms)
    return {"dom_content_loaded_ms": statistics.median(l[0] for l in loads),
            "load_ms": statistics.median(l[1] for l in loads),
            "sort_script_ms": statistics.median(sorts),
            "sort_to_frame_ms": statistics.median(frames)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("write_report")
    parser.add_argument("--models", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--folder")
    args = parser.parse_args()
    chromium = devtools.find_chromium()
    if chromium is None:
        sys.exit("no chromium on PATH; set OMBREL_CHROMIUM")
    temp = tempfile.mkdtemp(prefix="ombrel-measure-")
    try:
        folder = args.folder
        if folder is None:
            folder = os.path.join(temp, "batch")
            test_report.build_folder(folder, many_records(args.models),
                                     ["plot.png", "plot.svg", "g1.wav", "g2.wav", "event.json", "result.json"] +
                                     ["clip_%s_%ddb.flac" % (w, l) for w in ("model", "capture") for l in (-18, -6)])
            if os.spawnv(os.P_WAIT, args.write_report, [args.write_report, folder]) != 0:
                sys.exit("write_report failed")
        page = os.path.join(folder, "report.html")
        with devtools.Browser(chromium) as browser:
            figures = measure(browser, page, args.repeat)
            rows = browser.evaluate("document.querySelectorAll('#models tbody tr').length")
            plain = measure(browser, plain_table(page, temp), args.repeat)
        result = {"rows": rows, "page_bytes": os.path.getsize(page)}
        for key, value in figures.items():
            result[key] = round(value, 1)
            result[key.replace("_ms", "_ratio_to_plain_table")] = round(value / plain[key], 2)
        print(json.dumps(result, indent=2))
    finally:
        shutil.rmtree(temp, ignore_errors=True)


if __name__ == "__main__":
    main()
