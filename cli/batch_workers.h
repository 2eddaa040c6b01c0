// Supervising a batch's workers: N worker processes (`ombrel batch-worker
// --serve`) at a time, each measuring one model after another as it is
// sent them, each model under a time limit. A worker whose model crashes
// or hangs is ended and replaced, so that the model costs only its own
// result; a model whose worker ended after measuring others is measured
// once more in a fresh one.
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
