// Finding the model files of a batch and hashing their content.
#pragma once

#include "cli/batch_entry.h"

#include <filesystem>
#include <string>
#include <vector>

namespace ombrel::cli {

// Model files under each path (folders recursively, in name order), and
// failed entries for paths that cannot be searched. The batch's own output
// folder `out` is not searched.
std::vector<Entry> findModels(const std::vector<std::string>& paths, const std::filesystem::path& out);

// SHA-256 of a file's content in hexadecimal; empty, with `error` set, when
// it cannot be read.
std::string sha256OfFile(const std::string& path, std::string& error);

}  // namespace ombrel::cli
