// Supervising a batch's workers: each model is measured by a process of
// its own (`ombrel batch-worker MODEL DIR`), N at a time and each under a
// time limit, so that a model that crashes or hangs costs only its own
// result.
#pragma once

#include "cli/batch_entry.h"
#include "cli/batch_progress.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ombrel::cli {

// Measures the queued entries (indices into `entries`; the largest model
// files first) and installs each result; reports each one to `progress` as
// it ends. When interrupted, or when no worker can be started, it stops the
// running workers, removes their temporary folders and returns; the entries
// not measured stay pending. Returns why workers could not be started, or nothing.
// `afterEach`, when given, is called after each result is in.
std::string measureInWorkers(std::vector<Entry>& entries, const std::vector<std::size_t>& queue,
                             const BatchOptions& options, const std::filesystem::path& out, Progress& progress,
                             const std::function<void()>& afterEach = {});

}  // namespace ombrel::cli
