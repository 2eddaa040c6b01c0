/*
 * Turns the entries of a batch into a text for a person and into the two summary files.
 * resultRecord builds the JSON record of one model; writeSummaries collects these records for
 * summary.json and draws most CSV cells from them, but reads the ESR, fit and gain cells straight
 * from the entry's facts. endSummaryText works from the facts alone. The code changes no entry,
 * and figures a model lacks become empty cells or dashes, so unmeasured models can be listed too.
 */
#include "cli/batch_summary.h"

#include "capture/metrics.h"
#include "capture/text.h"
#include "cli/batch_names.h"
#include "cli/output_file.h"

#include <optional>
#include <string>
#include <system_error>

namespace ombrel::cli {

namespace {

using nlohmann::ordered_json;

// The ESR figures of the default levels, under the names the worker gives
// them.
const std::vector<std::string> kEsrColumns = capture::defaultEsrFieldNames();

// Text with a comma, quote or line break is wrapped in quotes and its inner quotes are doubled: a
// "b" becomes "a ""b""". Other text passes unchanged.
std::string csvField(const std::string& text) {
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// Strings come out bare, without JSON quotes, and null as an empty cell. Anything else becomes
// JSON on one line, with invalid UTF-8 replaced because a strict dump would throw on it.
std::string jsonText(const ordered_json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// A number of the record, or nothing.
std::optional<double> number(const ordered_json& object, const char* key) {
  // The key is checked first because reading a missing key from a const JSON object is undefined.
  if (!object.is_object() || !object.contains(key) || !object[key].is_number()) return std::nullopt;
  return object[key].get<double>();
}

std::string percentText(std::optional<double> percent) {
  return percent ? capture::formatNumber(*percent, "%.3g%%") : std::string("-");
}

}  // namespace

std::string endSummaryText(const std::vector<Entry>& entries, const BatchOptions& options) {
  if (!options.fit.fit && !options.outputs.irNormalize) return {};
  std::string text;
  for (const Entry& e : entries) {
    // A model that could not write one of its outputs is "failed" and gets no line here, although
    // its facts may hold figures.
    if (e.status != "ok" || e.sameAs) continue;
    std::string line = "  " + e.path + ":";
    if (options.fit.fit) {
      const ordered_json& before = e.facts.contains("esr_percent") ? e.facts["esr_percent"] : ordered_json();
      const ordered_json& after = e.facts.contains("esr_percent_fit") ? e.facts["esr_percent_fit"] : ordered_json();
      for (std::size_t i = 0; i < capture::kDefaultLevelsDb.size(); ++i) {
        const double level = capture::kDefaultLevelsDb[i];
        const std::string field = capture::esrFieldName(level, true);
        line += std::string(i == 0 ? " " : ", ") + capture::formatNumber(level, "%g dB ") +
                percentText(number(before, field.c_str())) + " -> " + percentText(number(after, field.c_str()));
      }
      if (e.facts.contains("fit") && e.facts["fit"].is_object()) {
        const ordered_json& fit = e.facts["fit"];
        const auto iterations = number(fit, "iterations");
        const auto seconds = number(fit, "seconds");
        // With used true, 12 iterations and 3.42 seconds, this reads "; fitted, STOP after 12
        // iterations in 3.4 s", where STOP is the record's own text.
        line += std::string("; ") + (fit.value("used", false) ? "fitted" : "kept the start") + ", " +
                fit.value("stop", std::string()) + " after " + capture::formatNumber(iterations.value_or(0), "%g") +
                " iterations in " + capture::formatNumber(seconds.value_or(0), "%.1f s");
      }
    }
    if (e.facts.contains("ir_gains_db")) {
      const ordered_json& gains = e.facts["ir_gains_db"];
      line += std::string(options.fit.fit ? ";" : "") + " impulse responses at peak 1.0, gains removed: g1 " +
              capture::formatNumber(number(gains, "g1").value_or(0), "%+.2f dB") + ", g2 " +
              capture::formatNumber(number(gains, "g2").value_or(0), "%+.2f dB");
    }
    text += line + "\n";
  }
  // The heading describes the fit's figures, so a batch that only normalised gets its lines
  // without it.
  if (options.fit.fit && !text.empty())
    text.insert(0, "ombrel batch: pre-emphasised ESR on the built-in material, before -> after the fit:\n");
  return text;
}

ordered_json resultRecord(const Entry& e, const BatchOptions& options) {
  ordered_json r;
  r["path"] = e.path;
  r["sha256"] = e.sha256;
  r["output"] = e.name;
  // Facts are copied before the status and the fields below it, so those win over a fact of the
  // same name.
  for (const auto& [key, value] : e.facts.items()) r[key] = value;
  r["status"] = e.status;
  r["message"] = e.message;
  r["resumed"] = e.resumed;
  r["options"] = resultOptions(options);
  r["tool_version"] = OMBREL_DISPLAY_VERSION;
  r["kernel_path"] = engineKernelPath();
  return r;
}

void writeSummaries(const std::vector<Entry>& entries, const BatchOptions& options, const std::filesystem::path& out) {
  ordered_json all = ordered_json::array();
  // The header and each row are built separately, so a column added or moved here or below must
  // change in both, in the same order.
  const std::vector<std::string> columns = {"path",    "sha256",  "output", "architecture", "sample_rate",
                                            "weights", "seconds", "status", "message",      "resumed"};
  std::string csv;
  for (const std::string& c : columns) csv += c + ",";
  for (const std::string& c : kEsrColumns) csv += c + "_percent,";  // the figures are in percent
  csv += "options,tool_version,kernel_path,metadata";
  // Later columns, after those that readers may know by position.
  for (const std::string& c : kEsrColumns) csv += "," + c + "_fit_percent";
  csv += ",fit_used,fit_stop,fit_iterations,fit_evaluations,fit_seconds,ir_gain_g1_db,ir_gain_g2_db\n";
  for (const Entry& e : entries) {
    ordered_json r = resultRecord(e, options);
    // Only a folder that is there is named: a model that failed has none.
    std::error_code ec;
    // With the error code, a folder that cannot be examined counts as absent instead of throwing.
    // Only the copy r is changed, before both files take from it.
    if (e.name.empty() || !std::filesystem::is_directory(out / e.name, ec)) r["output"] = "";
    all.push_back(r);
    for (const std::string& c : columns) csv += csvField(r.contains(c) ? jsonText(r[c]) : "") + ",";
    for (const std::string& c : kEsrColumns) {
      // A missing figure still adds its comma, which keeps later cells under their headings.
      const bool has = e.facts.contains("esr_percent") && e.facts["esr_percent"].contains(c);
      csv += (has ? jsonText(e.facts["esr_percent"][c]) : "") + ",";
    }
    // Options that are a JSON object fill one cell, quoted because of their commas.
    csv += csvField(jsonText(r["options"])) + "," + csvField(jsonText(r["tool_version"])) + "," +
           csvField(jsonText(r["kernel_path"])) + "," + csvField(r.contains("metadata") ? jsonText(r["metadata"]) : "");
    // A field of an object in the facts, or nothing.
    const auto inner = [&](const char* object, const std::string& key) {
      const bool has = e.facts.contains(object) && e.facts[object].is_object() && e.facts[object].contains(key);
      return has ? csvField(jsonText(e.facts[object][key])) : std::string();
    };
    for (const std::string& c : kEsrColumns) csv.append(",").append(inner("esr_percent_fit", c));
    // These keys follow the order of the fit columns in the header.
    for (const char* key : {"used", "stop", "iterations", "evaluations", "seconds"})
      csv.append(",").append(inner("fit", key));
    csv.append(",").append(inner("ir_gains_db", "g1")).append(",").append(inner("ir_gains_db", "g2")).append("\n");
  }
  // Both texts are complete before the first write, so an exception while building them leaves the
  // existing summaries untouched.
  writeFileAtomically(out / "summary.csv", csv);
  writeFileAtomically(out / "summary.json", all.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n");
}

}  // namespace ombrel::cli
