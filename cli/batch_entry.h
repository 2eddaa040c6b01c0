// What one `ombrel batch` run is asked to do, and what it knows of each
// model it found: the types the batch's parts share.
#pragma once

#include "cli/batch.h"
#include "cli/capture.h"
#include "cli/fit.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::cli {

struct BatchOptions {
  std::vector<std::string> paths;
  std::string out;
  int jobs = 0;
  double timeout = 300.0;
  BatchOutputs outputs;
  AnalysisOptions analysis;
  FitFlags fit;
  // SHA-256 of each --fit-material file, in their order, for the records.
  std::vector<std::string> fitMaterialSha256;
  // The worker program, started as `PROGRAM batch-worker --serve`;
  // empty: this tool itself.
  std::string worker;
};

// One model file (or a path that could not be searched) and its result.
struct Entry {
  std::string path;
  std::string sha256;
  std::string name;  // output folder inside DIR
  std::string status = "pending";
  std::string message;
  bool resumed = false;
  // architecture, sample_rate, weights, seconds, metadata, esr_percent, esr_percent_fit, fit, ir_gains_db
  nlohmann::ordered_json facts = nlohmann::ordered_json::object();
  std::optional<std::size_t> sameAs;  // an earlier entry with the same output folder
  // What its worker writes: the outputs asked for, and those an earlier
  // result in its folder holds, so that a new result never loses them.
  BatchOutputs outputs;
};

}  // namespace ombrel::cli
