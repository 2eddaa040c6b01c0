// A batch's records: each model's result.json and the summaries
// DIR/summary.csv and DIR/summary.json, which list every model.
#pragma once

#include "cli/batch_entry.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <vector>

namespace ombrel::cli {

// The record of one model, as result.json and the summary hold it.
nlohmann::ordered_json resultRecord(const Entry& e, const BatchOptions& options);

// Writes DIR/summary.csv and DIR/summary.json; throws CliFailure.
void writeSummaries(const std::vector<Entry>& entries, const BatchOptions& options, const std::filesystem::path& out);

}  // namespace ombrel::cli
