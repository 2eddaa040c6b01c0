// A batch's results in its output folder DIR: each model's folder is
// written under a temporary name and renamed into place with a completion
// marker inside, so that a later run can skip what is complete for the same
// content, options and tool version and takes nothing half-written for
// complete.
#pragma once

#include "cli/batch_entry.h"

#include <filesystem>
#include <string>

namespace ombrel::cli {

// Makes DIR and checks that files can be made in it; throws CliFailure.
void checkWritable(const std::filesystem::path& out);

// Removes the temporary folders of runs whose process no longer exists.
void removeLeftovers(const std::filesystem::path& out);

// The temporary folder this process measures the entry's model into.
std::filesystem::path temporaryFolder(const std::filesystem::path& out, const Entry& e);

// When DIR holds a complete result for the entry under this run's options,
// takes its facts into the entry and marks it resumed.
bool resumeFromEarlierRun(Entry& e, const BatchOptions& options, const std::filesystem::path& out);

// Writes the entry's record and the completion marker into its temporary
// folder and moves that to the entry's final name; throws CliFailure.
void installResult(const std::filesystem::path& temporary, const Entry& e, const BatchOptions& options,
                   const std::filesystem::path& out);

}  // namespace ombrel::cli
