#include "cli/batch_summary.h"

#include "capture/metrics.h"
#include "cli/output_file.h"

#include <string>
#include <system_error>

namespace ombrel::cli {

namespace {

using nlohmann::ordered_json;

// The ESR figures of the default levels, under the names the worker gives
// them.
const std::vector<std::string> kEsrColumns = capture::defaultEsrFieldNames();

std::string csvField(const std::string& text) {
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

std::string jsonText(const ordered_json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

ordered_json resultRecord(const Entry& e, const BatchOptions& options) {
  ordered_json r;
  r["path"] = e.path;
  r["sha256"] = e.sha256;
  r["output"] = e.name;
  for (const auto& [key, value] : e.facts.items()) r[key] = value;
  r["status"] = e.status;
  r["message"] = e.message;
  r["resumed"] = e.resumed;
  r["options"] = describeOptions(options.analysis);
  r["tool_version"] = OMBREL_DISPLAY_VERSION;
  r["kernel_path"] = engineKernelPath();
  return r;
}

void writeSummaries(const std::vector<Entry>& entries, const BatchOptions& options, const std::filesystem::path& out) {
  ordered_json all = ordered_json::array();
  const std::vector<std::string> columns = {"path",    "sha256",  "output", "architecture", "sample_rate",
                                            "weights", "seconds", "status", "message",      "resumed"};
  std::string csv;
  for (const std::string& c : columns) csv += c + ",";
  for (const std::string& c : kEsrColumns) csv += c + "_percent,";  // the figures are in percent
  csv += "options,tool_version,kernel_path,metadata\n";
  for (const Entry& e : entries) {
    ordered_json r = resultRecord(e, options);
    // Only a folder that is there is named: a model that failed has none.
    std::error_code ec;
    if (e.name.empty() || !std::filesystem::is_directory(out / e.name, ec)) r["output"] = "";
    all.push_back(r);
    for (const std::string& c : columns) csv += csvField(r.contains(c) ? jsonText(r[c]) : "") + ",";
    for (const std::string& c : kEsrColumns) {
      const bool has = e.facts.contains("esr_percent") && e.facts["esr_percent"].contains(c);
      csv += (has ? jsonText(e.facts["esr_percent"][c]) : "") + ",";
    }
    csv += csvField(jsonText(r["options"])) + "," + csvField(jsonText(r["tool_version"])) + "," +
           csvField(jsonText(r["kernel_path"])) + "," +
           csvField(r.contains("metadata") ? jsonText(r["metadata"]) : "") + "\n";
  }
  writeFileAtomically(out / "summary.csv", csv);
  writeFileAtomically(out / "summary.json", all.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n");
}

}  // namespace ombrel::cli
