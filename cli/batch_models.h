// Finding the model files of a batch and hashing their content.
#pragma once

#include "cli/batch_entry.h"

#include <filesystem>
#include <string>
#include <vector>

namespace ombrel::cli {

// Model files (*.nam, *.json) under each path: folders are searched
// recursively in name order, following links to folders but each folder
// once. Paths that cannot be searched become failed entries. What a search
// passes over for a reason becomes a skipped entry with the reason: a link
// to nothing, a model-named file that is not a regular file, a folder that
// cannot be read or was searched already, the batch's own output folder
// `out`, and the folders of earlier batches. Stops early when the batch is
// interrupted.
std::vector<Entry> findModels(const std::vector<std::string>& paths, const std::filesystem::path& out);

// SHA-256 of a file's content in hexadecimal; empty, with `error` set, when
// it cannot be read, or when the batch is interrupted and `interruptible`.
std::string sha256OfFile(const std::string& path, std::string& error, bool interruptible = false);

// SHA-256 of a text in hexadecimal.
std::string sha256OfText(const std::string& text);

// The "architecture" a model file names, or nothing: for the records of
// models whose worker could not say.
std::string modelArchitecture(const std::string& path);

}  // namespace ombrel::cli
