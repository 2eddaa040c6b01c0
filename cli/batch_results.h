// A batch's results in its output folder DIR. Each model's folder is
// written under a temporary name and renamed into place with a completion
// marker inside. The marker records what the result was made from (the
// model's content, the analysis options, the tool), the outputs it holds
// and each file's size and hash, so that a later run skips a result only
// when it is complete, unchanged and holds at least what that run asks
// for, and takes nothing half-written for complete.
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

// When DIR holds a complete, intact result for the entry that holds at
// least the outputs asked for, takes its facts into the entry and marks it
// resumed. Otherwise sets the entry's outputs: those asked for and those
// of an earlier result of the same measurement in its folder.
bool resumeFromEarlierRun(Entry& e, const BatchOptions& options, const std::filesystem::path& out);

// Writes the entry's record and the completion marker into its temporary
// folder, keeping the files of the outputs `written`, and moves it to the
// entry's final name; throws CliFailure.
void installResult(const std::filesystem::path& temporary, const Entry& e, const BatchOutputs& written,
                   const BatchOptions& options, const std::filesystem::path& out);

// The folder of a result of an earlier batch ("result"), a batch's own
// output folder ("output") or neither (""), by their markers.
std::string batchFolderKind(const std::filesystem::path& folder);

}  // namespace ombrel::cli
