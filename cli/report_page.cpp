/*
 * Builds a batch's report as one self-contained HTML page from JSON records and the files found in
 * each model's output folder. reportPage collects the statuses and ESR columns first, because the
 * header, the column heads and the rows all depend on them, and then appends each part to one
 * string. Column heads and row cells are written by separate functions that must agree on cell
 * positions, which the embedded script uses for sorting and filtering. Text from records is
 * escaped on its way into the page, and the embedded style and script are admitted by hash.
 * ReportRefresher limits how often the page is rewritten while a batch runs.
 */
#include "cli/report_page.h"

#include "cli/output_file.h"

#include <nettle/base64.h>
#include <nettle/sha2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

namespace ombrel::cli {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Seconds between reloads of the page while the batch runs.
constexpr int kReloadSeconds = 5;

// The class names here are produced elsewhere in the code: good, fair and poor by esrBand, the s-
// names by statusClass, and kind by startsKind. The text goes into the page unescaped, so it must
// not contain a closing style tag.
constexpr std::string_view kStyle = R"css(
:root { font: 13px/1.35 system-ui, -apple-system, "Segoe UI", sans-serif; color: #1d2430; background: #f4f6f8; }
body { margin: 0; }
header { padding: 14px 20px 10px; background: #fff; border-bottom: 1px solid #d9dee5; }
h1 { font-size: 19px; margin: 0 0 2px; font-weight: 650; }
h1 .dir { color: #5a6472; font-weight: 500; }
p { margin: 4px 0; }
.facts { color: #5a6472; }
.live { color: #0b4f9c; }
.controls { display: flex; flex-wrap: wrap; gap: 10px 18px; align-items: center; margin-top: 10px; }
.controls input[type=search] { width: 18em; padding: 4px 7px; border: 1px solid #b8c0cc; border-radius: 4px; font: inherit; }
.controls select { padding: 3px 4px; font: inherit; }
#shown { color: #5a6472; }
.legend { display: flex; gap: 6px; align-items: center; flex-wrap: wrap; }
.legend .band { padding: 1px 7px; border-radius: 3px; }
main { padding: 0 0 48px; overflow-x: auto; }
table { border-collapse: separate; border-spacing: 0; background: #fff; min-width: 100%; }
thead { position: sticky; top: 0; z-index: 1; }
th { background: #e9edf2; font-weight: 600; text-align: left; padding: 4px 6px; border-bottom: 1px solid #c9d0d9;
  border-right: 1px solid #d9dee5; white-space: nowrap; vertical-align: bottom; }
th.group { text-align: center; }
th button.sort { all: unset; cursor: pointer; }
th button.sort:focus-visible { outline: 2px solid #1d5fd1; }
th[aria-sort=ascending] button.sort::after { content: " \25B2"; font-size: 9px; }
th[aria-sort=descending] button.sort::after { content: " \25BC"; font-size: 9px; }
td { padding: 4px 6px; border-bottom: 1px solid #e4e8ed; vertical-align: middle; }
tbody tr:hover td { background-color: #f7f9fc; }
td.num, td.esr { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
td.esr { border-right: 1px solid #fff; min-width: 4.2em; }
td.kind, th.kind { border-left: 2px solid #c9d0d9; }
.good { background: #d7f0da; color: #14521e; }
.fair { background: #fdefc3; color: #5b4300; }
.poor { background: #f8d3cf; color: #7a1410; }
.none { color: #8a929c; }
tbody tr:hover td.good { background: #c8e9cc; }
tbody tr:hover td.fair { background: #fae6a8; }
tbody tr:hover td.poor { background: #f3c2bd; }
td.status { font-weight: 600; }
td.s-ok { color: #14521e; }
td.s-failed, td.s-timeout, td.s-interrupted { color: #a4161a; }
td.name { font-weight: 600; overflow-wrap: break-word; max-width: 16em; }
td.path { color: #5a6472; font-size: 12px; overflow-wrap: break-word; max-width: 22em; }
td.msg { overflow-wrap: anywhere; min-width: 12em; max-width: 20em; }
td.thumb { padding: 3px; }
td.thumb img { display: block; width: 96px; height: 72px; object-fit: contain; border: 1px solid #d9dee5; background: #fff; }
.ab { display: flex; gap: 3px; align-items: center; white-space: nowrap; margin: 0 0 3px; }
.ab .level { width: 3.6em; color: #5a6472; }
.ab a.clip { font-size: 12px; padding: 1px 7px; border: 1px solid #b8c0cc; background: #fff; border-radius: 3px;
  color: #1d2430; text-decoration: none; }
.ab a.clip:hover { border-color: #1d5fd1; }
.ab a.clip.on { background: #1d5fd1; border-color: #1d5fd1; color: #fff; }
td.files a { display: inline-block; margin: 0 6px 2px 0; }
a { color: #0b57c2; }
td.meta { min-width: 24em; }
dl { margin: 0; display: grid; grid-template-columns: auto 1fr; gap: 0 6px; font-size: 12px; }
dt { color: #5a6472; }
dd { margin: 0; overflow-wrap: anywhere; max-width: 20em; }
#now { position: fixed; left: 0; right: 0; bottom: 0; padding: 7px 20px; background: #1d2430; color: #fff; }
)css";

// The script depends on the markup built below: cells 1 and 2 of a row are name and path, data-col
// is a cell index, and data-v holds the number to sort by. The element "reload" exists only while
// a batch runs, hence the tests for it. Rows are moved and hidden but not rebuilt, so the cached
// sort keys and search texts stay valid by first row index. The view lives in the URL fragment,
// which is how it survives a reload. The text is inserted raw and must not contain a closing
// script tag.
constexpr std::string_view kScript = R"js(
"use strict";
(() => {
  const table = document.getElementById("models");
  const body = table.tBodies[0];
  const rows = Array.from(body.rows);
  const heads = Array.from(table.querySelectorAll("th[data-key]"));
  const filter = document.getElementById("filter");
  const statusChoice = document.getElementById("status");
  const shown = document.getElementById("shown");
  const now = document.getElementById("now");
  const keepReloading = document.getElementById("reload");
  const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });
  const searchable = rows.map(r => (r.cells[1].textContent + "\n" + r.cells[2].textContent).toLowerCase());
  const columns = new Map();
  const state = { sort: "", desc: false, q: "", status: "" };

  // Sort keys of one column in the rows' first order: numbers from the
  // cells' data-v (NaN where a cell has none), or the cells' text.
  function keys(head) {
    let values = columns.get(head.dataset.key);
    if (!values) {
      const at = Number(head.dataset.col);
      const numeric = head.dataset.sort === "num";
      values = rows.map(r => {
        const cell = r.cells[at];
        if (!numeric) return cell.textContent;
        const v = cell.dataset.v;
        return v === undefined ? NaN : Number(v);
      });
      columns.set(head.dataset.key, values);
    }
    return values;
  }

  function readFragment() {
    const p = new URLSearchParams(location.hash.slice(1));
    state.sort = p.get("sort") || "";
    state.desc = p.get("order") === "desc";
    state.q = p.get("q") || "";
    state.status = p.get("status") || "";
    if (keepReloading) keepReloading.checked = p.get("reload") !== "off";
  }

  function writeFragment() {
    const p = new URLSearchParams();
    if (state.sort) p.set("sort", state.sort);
    if (state.sort && state.desc) p.set("order", "desc");
    if (state.q) p.set("q", state.q);
    if (state.status) p.set("status", state.status);
    if (keepReloading && !keepReloading.checked) p.set("reload", "off");
    history.replaceState(null, "", "#" + p.toString());
  }

  // Rows without a figure stay last in either direction; equal keys keep
  // the first order.
  function applySort() {
    const head = heads.find(h => h.dataset.key === state.sort);
    for (const h of heads) h.removeAttribute("aria-sort");
    const order = rows.map((_, i) => i);
    if (head) {
      head.setAttribute("aria-sort", state.desc ? "descending" : "ascending");
      const v = keys(head);
      const sign = state.desc ? -1 : 1;
      if (head.dataset.sort === "num") {
        order.sort((a, b) => {
          const x = v[a], y = v[b];
          const missing = Number.isNaN(x) - Number.isNaN(y);
          if (missing !== 0) return missing;
          return (Number.isNaN(x) ? 0 : sign * (x - y)) || a - b;
        });
      } else {
        order.sort((a, b) => sign * collator.compare(v[a], v[b]) || a - b);
      }
    }
    const fragment = document.createDocumentFragment();
    for (const i of order) fragment.appendChild(rows[i]);
    body.appendChild(fragment);
  }

  function applyFilter() {
    const q = state.q.toLowerCase();
    let count = 0;
    rows.forEach((r, i) => {
      const show = (!q || searchable[i].includes(q)) && (!state.status || r.dataset.status === state.status);
      r.hidden = !show;
      count += show;
    });
    shown.textContent = count + " of " + rows.length + " shown";
  }

  function applyAll() {
    filter.value = state.q;
    statusChoice.value = state.status;
    if (statusChoice.value !== state.status) state.status = statusChoice.value = "";
    applySort();
    applyFilter();
  }

  table.tHead.addEventListener("click", e => {
    const head = e.target.closest("th[data-key]");
    if (!head) return;
    state.desc = state.sort === head.dataset.key ? !state.desc : false;
    state.sort = head.dataset.key;
    applySort();
    writeFragment();
  });
  filter.addEventListener("input", () => { state.q = filter.value; applyFilter(); writeFragment(); });
  statusChoice.addEventListener("change", () => { state.status = statusChoice.value; applyFilter(); writeFragment(); });
  if (keepReloading) keepReloading.addEventListener("change", writeFragment);
  window.addEventListener("hashchange", () => { readFragment(); applyAll(); });

  // The A/B player: at each level an audio element for the model and one
  // for its capture, made at the first click on one of the pair's links
  // (thousands of idle media elements would slow the page). Switching
  // between the two goes on from the same position.
  let current = null;
  function audiosOf(pair) {
    let audios = pair.querySelectorAll("audio");
    if (audios.length === 0) {
      for (const link of pair.querySelectorAll("a.clip")) {
        const audio = document.createElement("audio");
        audio.preload = "auto";
        audio.src = link.getAttribute("href");
        pair.appendChild(audio);
      }
      audios = pair.querySelectorAll("audio");
    }
    return audios;
  }
  function describe(audio) {
    const pair = audio.closest(".ab");
    const which = audio === pair.querySelector("audio") ? "model" : "capture";
    const t = s => (Number.isFinite(s) ? s.toFixed(1) : "0.0");
    now.textContent = audio.closest("tr").cells[1].textContent + " \u2014 " + which + " at " + pair.dataset.level +
      ", " + t(audio.currentTime) + " / " + t(audio.duration) + " s" + (audio.paused ? " (paused)" : "");
    now.hidden = false;
  }
  function mark(audio) {
    const pair = audio.closest(".ab");
    const index = Array.prototype.indexOf.call(pair.querySelectorAll("audio"), audio);
    pair.querySelectorAll("a.clip")[index].classList.toggle("on", !audio.paused);
    describe(audio);
  }
  body.addEventListener("click", e => {
    const link = e.target.closest(".ab a.clip");
    if (!link) return;
    e.preventDefault();
    const pair = link.closest(".ab");
    const audio = audiosOf(pair)[Number(link.dataset.clip)];
    if (audio === current && !audio.paused) {
      audio.pause();
      return;
    }
    if (current && current !== audio) {
      const position = current.closest(".ab") === pair ? current.currentTime : 0;
      current.pause();
      audio.currentTime = position;
    }
    current = audio;
    audio.play().catch(() => {});
  });
  for (const type of ["play", "pause", "ended"]) body.addEventListener(type, e => mark(e.target), true);
  body.addEventListener("timeupdate", e => { if (e.target === current) describe(current); }, true);

  // While the batch runs the page reloads itself, keeping its sort and
  // filter in the fragment; not while a clip plays or the filter is typed in.
  const reloadAfter = Number(document.body.dataset.reload || 0);
  if (reloadAfter > 0) {
    const tick = () => {
      const busy = (current && !current.paused) || document.activeElement === filter;
      if (keepReloading.checked && !busy) location.reload();
      else setTimeout(tick, 1000 * reloadAfter);
    };
    setTimeout(tick, 1000 * reloadAfter);
  }

  readFragment();
  applyAll();
})();
)js";

// ---------------------------------------------------------------- text

// Length of the valid UTF-8 sequence at text[at], or 0.
std::size_t utf8Length(std::string_view text, std::size_t at) {
  // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
  // comparisons below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = byte(at);
  std::size_t length = 0;
  std::uint32_t code = 0;
  if (c < 0x80) return 1;
  // The lead byte gives the length and the top bits of the code point. 0xc0 and 0xc1 could only
  // start overlong forms and 0xf5 upwards would pass U+10FFFF, so these fall through to 0, as does
  // a stray continuation byte.
  if (c >= 0xc2 && c <= 0xdf)
    length = 2, code = c & 0x1f;
  else if (c >= 0xe0 && c <= 0xef)
    length = 3, code = c & 0x0f;
  else if (c >= 0xf0 && c <= 0xf4)
    length = 4, code = c & 0x07;
  else
    return 0;
  // A sequence cut off by the end of the text is invalid; this check also keeps the loop below
  // within bounds.
  if (at + length > text.size()) return 0;
  // Each continuation byte adds six bits. For e2 80 a6 the code goes from 0x2 to 0x80 to 0x2026,
  // the ellipsis.
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return 0;
    code = code << 6 | (byte(at + i) & 0x3f);
  }
  // Overlong two-byte forms were already excluded by the lower bound 0xc2, so only lengths 3 and 4
  // need the test. Surrogates are no characters in UTF-8 and are refused too.
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  if (overlong || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

// Walks the text one character at a time, so that the output is valid UTF-8 whatever bytes come
// in. The five replaced characters cover element text as well as attribute values in either kind
// of quotes.
void appendEscaped(std::string& out, std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8Length(text, at);
    // A NUL or an invalid byte becomes U+FFFD, and the walk moves on by a single byte. A valid
    // character right after a broken one is therefore kept: "a", 0xff, "b" gives "a", U+FFFD, "b".
    if (length == 0 || text[at] == '\0') {
      out += "\xef\xbf\xbd";
      ++at;
      continue;
    }
    if (length == 1) {
      switch (text[at]) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&#39;";
          break;
        default:
          out += text[at];
      }
    } else {
      // Longer sequences contain no byte below 0x80, so there is nothing in them to escape.
      out.append(text.substr(at, length));
    }
    at += length;
  }
}

// The start of a text, cut at a character boundary, with an ellipsis.
std::string shown(std::string_view text) {
  // A text of exactly the limit is kept whole. Past this test text[kMaxShownBytes] exists, which
  // the loop below reads.
  if (text.size() <= kMaxShownBytes) return std::string(text);
  // text[end] is the first byte to be dropped. While it is a continuation byte the cut would split
  // a character, so it moves back: with the limit at the last byte of e2 80 a6, it ends up before
  // e2 and the character is dropped whole.
  std::size_t end = kMaxShownBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  // The ellipsis takes three bytes of its own, so the result can be slightly longer than
  // kMaxShownBytes.
  return std::string(text.substr(0, end)) + "\xe2\x80\xa6";
}

// A missing key, a value of another type and a record that is no object all give an empty string,
// so callers cannot tell them from an empty value. contains() comes first because operator[] on a
// const object requires the key to exist.
std::string stringField(const ordered_json& record, const char* key) {
  if (!record.contains(key) || !record[key].is_string()) return {};
  return record[key].get<std::string>();
}

// Gives a value only for a finite JSON number. A null gives nullopt just as a missing key does;
// appendRow looks at the record itself where that difference matters.
std::optional<double> numberField(const ordered_json& object, const std::string& key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_number()) return std::nullopt;
  const double v = object[key].get<double>();
  return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

// A number for data-v: the shortest text that reads back as the same double.
std::string exactNumber(double v) {
  char text[40];
  // Seventeen significant digits identify any double, so the loop ends with an exact text at the
  // latest there. Starting at 15 keeps common values short: 0.1 stays "0.1" instead of
  // 0.10000000000000001.
  for (int digits = 15; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, v);
    if (std::strtod(text, nullptr) == v) break;
  }
  return text;
}

std::string formatted(const char* format, double v) {
  char text[40];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

std::string esrText(double percent) {
  if (percent < 0.001) return "<0.001%";
  if (percent < 10) return formatted("%.3g%%", percent);
  if (percent < 100) return formatted("%.1f%%", percent);
  return formatted("%.0f%%", percent);
}

// Exactly 1 and exactly 5 are both fair, as the legend in appendHeader says. The unrounded figure
// decides, so 5.001 is poor although esrText shows it as 5%.
const char* esrBand(double percent) { return percent < 1.0 ? "good" : percent <= 5.0 ? "fair" : "poor"; }

std::string groupedDigits(long long n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  // Working from the right keeps the positions still to be visited valid after each insertion. For
  // 1234567 separators go in at 4 and then at 1, giving 1, 234 and 567; three digits or fewer are
  // left alone.
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, "\xe2\x80\x89");  // thin space
  return n < 0 ? "-" + digits : digits;
}

// ---------------------------------------------------------------- columns

// Where the ESR figures of a record are: before a fit, and after one when
// the batch fitted the captures.
struct EsrStage {
  const char* field;
  const char* label;
};
// The index into this array is the stage number used in EsrColumn and in the column order, so
// "before" stands to the left of "after". Index 0 also gets no suffix in a column's key.
constexpr std::array<EsrStage, 2> kEsrStages{{{"esr_percent", "before"}, {"esr_percent_fit", "after"}}};

// One ESR column, described both for lookup and for display. Level -18, pre-emphasised, at stage 1
// has the figure "esr_pre_-18db" and the key "esr_pre_-18db_after"; the two stages share a figure,
// so only the key tells them apart.
struct EsrColumn {
  bool preEmphasis = true;
  int levelDb = 0;
  std::size_t stage = 0;
  std::string figure;  // key inside the stage's object, e.g. "esr_pre_-18db"
  std::string key;     // the column's name in the page's fragment
};

// (pre-emphasised, level) of a figure's key "esr_-18db" or "esr_pre_-18db".
std::optional<std::pair<bool, int>> parseFigure(std::string_view key) {
  if (!key.starts_with("esr_") || !key.ends_with("db")) return std::nullopt;
  // Drops the four bytes of "esr_" and the two of "db". The shortest key to get here, "esr_db",
  // leaves an empty text, which the digit test below refuses.
  key = key.substr(4, key.size() - 6);
  const bool pre = key.starts_with("pre_");
  if (pre) key.remove_prefix(4);
  const bool negative = key.starts_with("-");
  if (negative) key.remove_prefix(1);
  // At most three digits keep std::stoi within range, and the check for digits alone means that it
  // cannot throw.
  if (key.empty() || key.size() > 3 ||
      !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const int level = std::stoi(std::string(key));
  return std::pair{pre, negative ? -level : level};
}

// The ESR columns the records hold: pre-emphasised first, then plain; by
// level; each level's stages side by side.
std::vector<EsrColumn> esrColumns(const ordered_json& records) {
  // The set removes duplicates across records and gives the column order by itself: 0 for
  // pre-emphasised sorts before 1 for plain, then levels ascend, so -30 comes before -18, then
  // stages.
  std::set<std::tuple<int, int, std::size_t>> found;  // (plain, level, stage)
  for (const ordered_json& r : records) {
    if (!r.is_object()) continue;
    for (std::size_t s = 0; s < kEsrStages.size(); ++s) {
      if (!r.contains(kEsrStages[s].field) || !r[kEsrStages[s].field].is_object()) continue;
      for (const auto& [figure, value] : r[kEsrStages[s].field].items()) {
        // The value is not looked at: a figure that is null still earns its column, in which
        // appendRow writes "silent".
        if (const auto parsed = parseFigure(figure)) found.emplace(parsed->first ? 0 : 1, parsed->second, s);
      }
    }
  }
  std::vector<EsrColumn> columns;
  for (const auto& [plain, level, stage] : found) {
    EsrColumn c;
    c.preEmphasis = plain == 0;
    c.levelDb = level;
    c.stage = stage;
    // The figure's name is put together again from the parsed parts, so it holds nothing but fixed
    // text and an integer. appendColumnHeads relies on that when it writes keys unescaped.
    c.figure = std::string(c.preEmphasis ? "esr_pre_" : "esr_") + std::to_string(level) + "db";
    c.key = c.figure + (stage == 0 ? "" : std::string("_") + kEsrStages[stage].label);
    columns.push_back(c);
  }
  return columns;
}

std::string levelText(int levelDb) {
  // Negative levels get a real minus sign (U+2212) instead of a hyphen, so this text is for
  // display only; keys and file names use std::to_string directly.
  return levelDb < 0 ? "\xe2\x88\x92" + std::to_string(-levelDb) + " dB" : std::to_string(levelDb) + " dB";
}

// ---------------------------------------------------------------- files

// A record's folder name when it is one plain name inside the batch folder.
std::optional<std::string> outputFolder(const ordered_json& record) {
  const std::string name = stringField(record, "output");
  // The name is joined to the batch folder later. A slash could lead to other folders, and a
  // leading one would make the join discard the batch folder altogether; ".." would climb out of
  // it. Such a record still gets its row, only without files.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return std::nullopt;
  return name;
}

// The files of one model's folder, listed once when its row is built. The many has() calls of a
// row are then lookups in a set instead of file system calls, and the page links only to files
// that were there at that moment.
class Folder {
public:
  Folder(const fs::path& dir, std::optional<std::string> name) : name_(std::move(name)) {
    if (!name_) return;
    std::error_code ec;
    // With the error code a folder that does not exist yet, or cannot be opened, gives an empty
    // range instead of an exception. That is ordinary while a batch is still running.
    for (const auto& entry : fs::directory_iterator(dir / *name_, ec))
      if (entry.is_regular_file(ec)) files_.insert(entry.path().filename().string());
  }
  bool has(const std::string& file) const { return files_.count(file) != 0; }
  // The escaped, percent-encoded relative URL of a file in the folder.
  std::string url(const std::string& file) const { return escapeHtml(percentEncodePath(*name_ + "/" + file)); }

private:
  // Without a name files_ stays empty and has() is false. url() dereferences the name unchecked,
  // so call it only for a file that has() has confirmed.
  std::optional<std::string> name_;
  std::set<std::string> files_;
};

// ---------------------------------------------------------------- the page

void appendHead(std::string& html, const std::string& title) {
  // Nothing is allowed unless listed: the inline script and style by the hash of their exact text,
  // images and audio from the page's own origin. An inline style attribute or event handler added
  // to the markup would be blocked, so styling and behaviour belong in kStyle and kScript.
  const std::string csp = "default-src 'none'; script-src " + cspHashSource(kScript) + "; style-src " +
                          cspHashSource(kStyle) +
                          "; img-src 'self'; media-src 'self'; base-uri 'none'; form-action 'none'";
  html += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  // A policy given in a meta element governs only what follows it, so it must stay ahead of the
  // style and the script. Its quotes are escaped for the attribute and restored by the HTML
  // parser.
  html += "<meta http-equiv=\"Content-Security-Policy\" content=\"" + escapeHtml(csp) + "\">\n";
  html += "<meta name=\"referrer\" content=\"no-referrer\">\n";
  html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  html += "<title>" + escapeHtml(title) + "</title>\n<style>";
  // Nothing may come between the tags and this text, not even a newline, since the browser hashes
  // the element's whole content and compares it with the policy.
  html += kStyle;
  html += "</style>\n</head>\n";
}

std::string batchName(const fs::path& dir) {
  // Making the path absolute gives "." a name. Run in /data/runs, it normalises to "/data/runs/",
  // whose last component is empty, so the parent step below is needed to arrive at "runs".
  fs::path absolute = fs::absolute(dir).lexically_normal();
  if (absolute.filename().empty()) absolute = absolute.parent_path();
  return absolute.filename().string();
}

std::string utcNow() {
  const std::time_t t = std::time(nullptr);
  std::tm parts{};
  // gmtime_r fills the caller's struct, where gmtime would return storage shared by the whole
  // process.
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
  return text;
}

// Writes the batch's facts and the controls the script looks up by id. `statuses` must hold the
// distinct statuses of `records`; it fixes the order of both the counts and the choices in the
// status filter.
void appendHeader(std::string& html, const ordered_json& records, const fs::path& dir, const ReportProgress& progress,
                  const std::vector<std::string>& statuses) {
  std::map<std::string, std::size_t> counts;
  // Records without a status are counted under the empty string, which is not in `statuses`, so
  // the counts listed may add up to less than the number of models.
  for (const ordered_json& r : records) ++counts[stringField(r, "status")];
  html += "<header>\n<h1>ombrel batch <span class=\"dir\">" + escapeHtml(batchName(dir)) + "</span></h1>\n";
  std::string facts = std::to_string(records.size()) + (records.size() == 1 ? " model" : " models");
  for (const std::string& s : statuses) facts += ", " + std::to_string(counts[s]) + " " + s;
  // The analysis options, tool version and kernel path are read from the first record alone and
  // shown for the whole batch; those that are empty are left out.
  if (!records.empty() && records[0].is_object()) {
    for (const auto& [key, label] :
         {std::pair{"options", "analysis "}, {"tool_version", ""}, {"kernel_path", "kernels "}})
      if (const std::string v = stringField(records[0], key); !v.empty()) facts += " \xc2\xb7 " + (label + v);
  }
  facts += " \xc2\xb7 written " + utcNow();
  // The facts are escaped once as a whole, because they contain strings from the records. For that
  // reason `facts` must stay plain text, and the links are appended after it.
  html += "<p class=\"facts\">" + escapeHtml(facts);
  std::error_code ec;
  // A summary is linked only if it exists when the page is written; on an error the check is false
  // and the link is left out.
  for (const char* summary : {"summary.csv", "summary.json"})
    if (fs::is_regular_file(dir / summary, ec))
      html += " \xc2\xb7 <a href=\"" + std::string(summary) + "\">" + summary + "</a>";
  html += "</p>\n";
  // This checkbox goes together with the data-reload attribute that reportPage puts on the body:
  // the script's timer reads the box without a test for null, so both must depend on
  // progress.running.
  if (progress.running) {
    html += "<p class=\"live\">Measuring: " + std::to_string(progress.done) + " of " + std::to_string(progress.total) +
            " models done. <label><input type=\"checkbox\" id=\"reload\" checked> reload this page every " +
            std::to_string(kReloadSeconds) + " seconds</label></p>\n";
  }
  html +=
      "<noscript><p>Sorting, filtering and the players need JavaScript; the table below is complete "
      "without it.</p></noscript>\n";
  html +=
      "<div class=\"controls\">\n<input type=\"search\" id=\"filter\" placeholder=\"Filter by name or path\" "
      "aria-label=\"Filter by name or path\">\n";
  html += "<select id=\"status\" aria-label=\"Status\"><option value=\"\">every status</option>";
  for (const std::string& s : statuses)
    html += "<option value=\"" + escapeHtml(s) + "\">" + escapeHtml(s) + "</option>";
  // The count for the unfiltered table, which also serves readers without JavaScript; the script
  // replaces it as soon as it runs.
  html += "</select>\n<span id=\"shown\">" + std::to_string(records.size()) + " of " + std::to_string(records.size()) +
          " shown</span>\n";
  html +=
      "<span class=\"legend\">ESR: <span class=\"band good\">below 1%</span><span class=\"band fair\">1\xe2\x80\x93"
      "5%</span><span class=\"band poor\">above 5%</span><span class=\"band none\">\xe2\x80\x94 none</span>"
      "</span>\n";
  html +=
      "<span class=\"facts\">pre-emphasised: both outputs through 1 \xe2\x88\x92 0.85 z<sup>\xe2\x88\x92"
      "1</sup>; clips of each pair scaled alike</span>\n</div>\n</header>\n";
}

// Whether ESR column i is the first of its kind (pre-emphasised or plain),
// which a rule sets off from the one before.
bool startsKind(const std::vector<EsrColumn>& esr, std::size_t i) {
  // Relies on the order from esrColumns, where all columns of one kind are adjacent. Heads and
  // cells both ask here, so the dividing line falls in the same place in each row.
  return i == 0 || esr[i].preEmphasis != esr[i - 1].preEmphasis;
}
// Returns a complete attribute with its leading space, ready to go straight after a tag name.
std::string kindClass(const std::vector<EsrColumn>& esr, std::size_t i) {
  return startsKind(esr, i) ? " class=\"kind\"" : "";
}

// The column heads: one row, or two (kind, level) or three (kind, level,
// stage) for the ESR columns; every other column spans them all.
void appendColumnHeads(std::string& html, const std::vector<EsrColumn>& esr, std::size_t firstEsrCell) {
  // One column of a later stage is enough to add the third head row for the whole table.
  const bool stages = std::any_of(esr.begin(), esr.end(), [](const EsrColumn& c) { return c.stage != 0; });
  const int headRows = esr.empty() ? 1 : stages ? 3 : 2;
  const auto span = [&] { return headRows > 1 ? " rowspan=\"" + std::to_string(headRows) + "\"" : std::string(); };
  // Makes a head the script can sort by. Key and label go in unescaped, so pass only fixed text or
  // text built from numbers. `col` must be the index of the matching cell in appendRow, with the
  // plot as cell 0.
  const auto sortable = [&](const std::string& key, std::size_t col, const char* kind, const std::string& label,
                            const std::string& extra) {
    return "<th" + extra + " data-key=\"" + key + "\" data-col=\"" + std::to_string(col) + "\" data-sort=\"" + kind +
           "\"><button type=\"button\" class=\"sort\">" + label + "</button></th>";
  };
  html += "<thead>\n<tr><th" + span() + ">Plot</th>";
  const std::array<std::tuple<const char*, const char*, const char*>, 7> plain{
      {{"name", "text", "Name"},
       {"path", "text", "Path"},
       {"architecture", "text", "Architecture"},
       {"rate", "num", "Rate"},
       {"weights", "num", "Weights"},
       {"status", "text", "Status"},
       {"message", "text", "Message"}}};
  for (std::size_t i = 0; i < plain.size(); ++i) {
    const auto& [key, kind, label] = plain[i];
    // The plot takes cell 0, so these seven columns are cells 1 to 7.
    html += sortable(key, i + 1, kind, label, span());
  }
  // Groups of equal (kind) and (kind, level) side by side.
  const auto groups = [&](auto same) {
    std::vector<std::pair<std::size_t, std::size_t>> runs;  // first column, count
    // Extends the last run while the column equals that run's first one, and starts a new run
    // otherwise. With two pre-emphasised columns followed by two plain ones, byKind becomes {0, 2}
    // and {2, 2}, and the counts serve as colspans.
    for (std::size_t i = 0; i < esr.size(); ++i)
      if (runs.empty() || !same(esr[runs.back().first], esr[i]))
        runs.emplace_back(i, 1);
      else
        ++runs.back().second;
    return runs;
  };
  const auto byKind = groups([](const EsrColumn& a, const EsrColumn& b) { return a.preEmphasis == b.preEmphasis; });
  for (const auto& [first, count] : byKind)
    html += "<th class=\"group kind\" colspan=\"" + std::to_string(count) + "\">" +
            (esr[first].preEmphasis ? "Pre-emphasised ESR" : "ESR") + "</th>";
  html += "<th" + span() + ">Listen</th><th" + span() + ">Files</th>";
  // Listen and Files stand between the ESR columns and this one, hence the 2. With four ESR
  // columns starting at cell 8, metadata is cell 14.
  html += sortable("metadata", firstEsrCell + esr.size() + 2, "text", "Metadata", span());
  html += "</tr>\n";
  // Without ESR columns the single row is complete, and no head carries a rowspan that would need
  // further rows.
  if (esr.empty()) {
    html += "</thead>\n";
    return;
  }
  html += "<tr>";
  // The lowest head row is the one that sorts. With a single stage that is the level itself; with
  // several, the level becomes a heading over its stages and the stage labels carry the sort keys.
  if (!stages) {
    for (std::size_t i = 0; i < esr.size(); ++i)
      html += sortable(esr[i].key, firstEsrCell + i, "num", levelText(esr[i].levelDb), kindClass(esr, i));
  } else {
    const auto byLevel = groups([](const EsrColumn& a, const EsrColumn& b) {
      return a.preEmphasis == b.preEmphasis && a.levelDb == b.levelDb;
    });
    for (const auto& [first, count] : byLevel)
      html += "<th class=\"group" + std::string(startsKind(esr, first) ? " kind" : "") + "\" colspan=\"" +
              std::to_string(count) + "\">" + levelText(esr[first].levelDb) + "</th>";
    html += "</tr>\n<tr>";
    for (std::size_t i = 0; i < esr.size(); ++i)
      html += sortable(esr[i].key, firstEsrCell + i, "num", kEsrStages[esr[i].stage].label, kindClass(esr, i));
  }
  html += "</tr>\n</thead>\n";
}

// Maps the status to one of a fixed set of words, so that text from a record cannot become a class
// name. "pending" and "other" have no colour of their own in kStyle.
const char* statusClass(const std::string& status) {
  for (const char* known : {"ok", "failed", "timeout", "interrupted", "pending"})
    if (status == known) return known;
  return "other";
}

// Writes one table row. Its cells must follow the order of appendColumnHeads: plot, seven plain
// columns, the ESR columns, then Listen, Files and Metadata. A missing field still gets its cell,
// or the later ones would shift under the wrong heads.
void appendRow(std::string& html, const ordered_json& record, const fs::path& dir, const std::vector<EsrColumn>& esr) {
  const std::string path = stringField(record, "path");
  const std::string name = fs::path(path).filename().string();
  const std::string status = stringField(record, "status");
  const Folder folder(dir, outputFolder(record));
  // The text is cut before it is escaped; the other way round, the cut could fall inside an entity
  // such as &amp;.
  const auto text = [](const std::string& t) { return escapeHtml(shown(t)); };
  // A missing number leaves out data-v, which the script reads as NaN and sorts last in either
  // direction.
  const auto numberCell = [&](std::optional<double> v, const std::string& shownText) {
    if (!v) return std::string("<td class=\"num none\">\xe2\x80\x94</td>");
    return "<td class=\"num\" data-v=\"" + exactNumber(*v) + "\">" + shownText + "</td>";
  };

  // The full status goes here, without the cut of the visible cell, because the filter compares it
  // with the option values from appendHeader for exact equality.
  html += "<tr data-status=\"" + escapeHtml(status) + "\">";
  html += "<td class=\"thumb\">";
  if (folder.has("plot.png")) {
    // The thumbnail is the PNG, while its link prefers the SVG when there is one.
    const std::string full = folder.url(folder.has("plot.svg") ? "plot.svg" : "plot.png");
    html += "<a href=\"" + full + "\"><img src=\"" + folder.url("plot.png") +
            "\" loading=\"lazy\" decoding=\"async\" width=\"96\" height=\"72\" alt=\"plot\"></a>";
  }
  // A path may break after each slash.
  std::string pathText = text(path);
  // This works on escaped text, or the inserted tags would be escaped themselves; the entities
  // contain no slash. The step of 6 passes the slash and the five characters of the tag: "a/b"
  // becomes "a/<wbr>b" and the search goes on at "b".
  for (std::size_t at = pathText.find('/'); at != std::string::npos; at = pathText.find('/', at + 6))
    pathText.insert(at + 1, "<wbr>");
  html += "</td><td class=\"name\">" + text(name) + "</td><td class=\"path\">" + pathText + "</td>";
  html += "<td>" + text(stringField(record, "architecture")) + "</td>";
  const std::optional<double> rate = numberField(record, "sample_rate");
  // The cell shows kHz but data-v keeps the stored rate, so 44100 reads "44.1 kHz" and sorts as
  // 44100.
  html += numberCell(rate, rate ? formatted("%g kHz", *rate / 1000) : "");
  const std::optional<double> weights = numberField(record, "weights");
  html += numberCell(weights, weights ? groupedDigits(static_cast<long long>(*weights)) : "");
  html += std::string("<td class=\"status s-") + statusClass(status) + "\">" + text(status) + "</td>";
  html += "<td class=\"msg\">" + text(stringField(record, "message")) + "</td>";

  for (std::size_t i = 0; i < esr.size(); ++i) {
    const EsrColumn& c = esr[i];
    const std::string kind = startsKind(esr, i) ? " kind" : "";
    const char* field = kEsrStages[c.stage].field;
    // A figure that is present but null is shown as "silent", while one that is absent gets a
    // dash. Both lack data-v and so sort last together.
    const bool silent = record.contains(field) && record[field].is_object() && record[field].contains(c.figure) &&
                        record[field][c.figure].is_null();
    // The contains() test guards operator[] on the const record; numberField then copes with a
    // field that is not an object.
    const std::optional<double> v = record.contains(field) ? numberField(record[field], c.figure) : std::nullopt;
    if (v)
      html += std::string("<td class=\"esr ") + esrBand(*v) + kind + "\" data-v=\"" + exactNumber(*v) + "\">" +
              esrText(*v) + "</td>";
    else
      html += "<td class=\"esr none" + kind + "\">" + (silent ? "silent" : "\xe2\x80\x94") + "</td>";
  }

  html += "<td class=\"listen\">";
  for (int level : kClipLevelsDb) {
    const std::string model = clipFileName(false, level), capture = clipFileName(true, level);
    // The player switches between two clips, so a level with only one of them gets no player at
    // all.
    if (!folder.has(model) || !folder.has(capture)) continue;
    html += "<div class=\"ab\" data-level=\"" + levelText(level) + "\"><span class=\"level\">" + levelText(level) +
            "</span>";
    // data-clip must match the order of the two links: the script creates one audio element per
    // link in document order and picks from them by this number.
    html += "<a class=\"clip\" data-clip=\"0\" href=\"" + folder.url(model) +
            "\">model</a><a class=\"clip\" data-clip=\"1\" href=\"" + folder.url(capture) + "\">capture</a></div>";
  }
  html += "</td><td class=\"files\">";
  for (const auto& [file, label] : {std::pair{"plot.svg", "plot"},
                                    {"g1.wav", "g1.wav"},
                                    {"g2.wav", "g2.wav"},
                                    {"event.json", "event"},
                                    {"evaluation.json", "evaluation"},
                                    {"result.json", "result"}})
    if (folder.has(file)) html += "<a href=\"" + folder.url(file) + "\">" + label + "</a>";
  html += "</td><td class=\"meta\">";
  if (record.contains("metadata") && record["metadata"].is_object()) {
    std::string list;
    // Values that are not strings are passed over. Keys come from the records just as values do,
    // so both are cut and escaped.
    for (const auto& [key, value] : record["metadata"].items())
      if (value.is_string()) list += "<dt>" + text(key) + "</dt><dd>" + text(value.get<std::string>()) + "</dd>";
    if (!list.empty()) html += "<dl>" + list + "</dl>";
  }
  html += "</td></tr>\n";
}

}  // namespace

// Both the writer of the clips and the page take their names from here, so the two cannot drift
// apart. For the model at -18 the name is "clip_model_-18db.flac", with a plain hyphen as the
// sign.
std::string clipFileName(bool capture, int levelDb) {
  return std::string("clip_") + (capture ? "capture_" : "model_") + std::to_string(levelDb) + "db.flac";
}

std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text);
  return out;
}

// Keeps the slash as a separator, so pass a whole relative path, not a name in which a slash
// should be encoded. "a b/c#1.wav" becomes "a%20b/c%231.wav"; without this the browser would take
// "#1.wav" for a fragment.
std::string percentEncodePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : path) {
    // std::isalnum is undefined for negative values other than EOF, and the shift below needs the
    // byte as 0 to 255.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += ch;
    } else {
      out += '%';
      // High half first, then low: a space, 0x20, gives "20".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Gives the policy's source expression for an inline element with exactly this content. A single
// changed byte gives another hash, so compute it from the same constant that goes into the page.
std::string cspHashSource(std::string_view content) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, content.size(), reinterpret_cast<const std::uint8_t*>(content.data()));
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context, SHA256_DIGEST_SIZE, digest);
  // The 32 bytes of the digest encode to 44 characters. base64_encode_raw writes no terminator, so
  // the extra zeroed byte ends the string.
  char encoded[BASE64_ENCODE_RAW_LENGTH(SHA256_DIGEST_SIZE) + 1] = {};
  base64_encode_raw(encoded, SHA256_DIGEST_SIZE, digest);
  // The single quotes belong to the policy's syntax; without them the browser would read the text
  // as a host name.
  return std::string("'sha256-") + encoded + "'";
}

// Returns the page as a string and writes nothing, though it does read the batch folder to see
// which files exist.
std::string reportPage(const ordered_json& records, const fs::path& dir, const ReportProgress& progress) {
  const ordered_json none = ordered_json::array();
  // Anything but an array is treated as an empty batch, which gives a page with an empty table.
  // `none` is a named local because `list` refers to it until the end.
  const ordered_json& list = records.is_array() ? records : none;
  std::vector<std::string> statuses;
  // Collects each status once, in order of first appearance.
  for (const ordered_json& r : list)
    if (const std::string s = stringField(r, "status");
        !s.empty() && std::find(statuses.begin(), statuses.end(), s) == statuses.end())
      statuses.push_back(s);
  const std::vector<EsrColumn> esr = esrColumns(list);

  std::string html;
  // An estimate to save reallocations as rows are appended, not a limit.
  html.reserve(4096 + 3072 * list.size());
  appendHead(html, "ombrel batch: " + batchName(dir));
  // The script reads data-reload once; without the attribute it takes 0 and starts no timer.
  html += progress.running ? "<body data-reload=\"" + std::to_string(kReloadSeconds) + "\">\n" : "<body>\n";
  appendHeader(html, list, dir, progress, statuses);
  html += "<main>\n<table id=\"models\">\n";
  // Plot plus the seven plain columns come first. This must change together with the cells in
  // appendRow, or sorting by an ESR head would read the wrong cells.
  constexpr std::size_t kFirstEsrCell = 8;
  appendColumnHeads(html, esr, kFirstEsrCell);
  html += "<tbody>\n";
  for (const ordered_json& r : list)
    if (r.is_object()) appendRow(html, r, dir, esr);
  // The script runs as soon as it is parsed and looks up the table and the "now" bar at once, so
  // it has to come after both.
  html += "</tbody>\n</table>\n</main>\n<div id=\"now\" hidden></div>\n<script>";
  html += kScript;
  html += "</script>\n</body>\n</html>\n";
  return html;
}

ReportRefresher::ReportRefresher(fs::path dir, std::chrono::milliseconds interval)
    : dir_(std::move(dir)), interval_(interval) {}

bool ReportRefresher::due() const {
  // A last_ at the clock's epoch means no page has been written yet, so the first one does not
  // wait for the interval. The steady clock keeps changes of the system time from stretching or
  // shortening it.
  return last_ == std::chrono::steady_clock::time_point{} || std::chrono::steady_clock::now() - last_ >= interval_;
}

// Writes whether or not due() holds, so a caller can force a last page at the end of a batch. The
// time is taken after the write: a slow write does not eat into the interval, and one that throws
// leaves last_ unchanged.
void ReportRefresher::write(const ordered_json& records, const ReportProgress& progress) {
  writeReportPage(dir_, records, progress);
  last_ = std::chrono::steady_clock::now();
}

// Reduces a model's metadata to a bounded object of strings. Anything but an object gives an empty
// one, so the result can be stored in a record without further tests.
ordered_json metadataStrings(const nlohmann::json& metadata) {
  ordered_json strings = ordered_json::object();
  if (!metadata.is_object()) return strings;
  for (const auto& [key, value] : metadata.items()) {
    // Only entries that were kept count towards the limit, so numbers or nested objects do not use
    // it up.
    if (strings.size() == kMaxMetadataFields) break;
    // Keys are cut as well, so two long keys with the same beginning can end up as one entry,
    // where the later value wins.
    if (value.is_string()) strings[shown(key)] = shown(value.get<std::string>());
  }
  return strings;
}

void writeReportPage(const fs::path& dir, const ordered_json& records, const ReportProgress& progress) {
  // The page is complete in memory before the file is touched, so an exception while building it
  // leaves an earlier report.html as it was.
  writeFileAtomically(dir / "report.html", reportPage(records, dir, progress));
}

}  // namespace ombrel::cli
