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

// Lines for a person at the end of a batch that fitted its captures or
// normalised their impulse responses: per model measured, the
// pre-emphasised ESR before and after the fit at each level, how the fit
// ended, and the gains taken out of the impulse responses. Empty when the
// batch did neither.
std::string endSummaryText(const std::vector<Entry>& entries, const BatchOptions& options);

// Writes DIR/summary.csv and DIR/summary.json; throws CliFailure.
void writeSummaries(const std::vector<Entry>& entries, const BatchOptions& options, const std::filesystem::path& out);

}  // namespace ombrel::cli
