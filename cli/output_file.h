// Output files written under a temporary name beside their destination and
// renamed into place once complete, so that a failure or an interruption
// never leaves a half-written file under the final name.
#pragma once

#include <filesystem>
#include <string>

namespace ombrel::cli {

// Removes the partly written file unless it was committed.
class TemporaryOutput {
public:
  // A temporary name beside `destination`, so the final rename stays on one
  // file system.
  explicit TemporaryOutput(const std::filesystem::path& destination);
  ~TemporaryOutput();
  TemporaryOutput(const TemporaryOutput&) = delete;
  TemporaryOutput& operator=(const TemporaryOutput&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Renames the temporary file to the destination; throws CliFailure when
  // that fails.
  void commit();

private:
  std::filesystem::path finalPath;
  std::filesystem::path path_;
  bool committed = false;
};

// Throws CliFailure "cannot write DESTINATION: ..." unless the folder that
// is to hold `destination` exists and may be written: checked before long
// work, so that its result is not lost at the end.
void checkOutputFolder(const std::filesystem::path& destination);

// Writes `text` to standard output and flushes it. Throws CliFailure
// "cannot write to standard output: REASON" when that fails (a full disk,
// for example), so that the tool does not end as if it had succeeded.
void writeStandardOutput(const std::string& text);

// Writes `text` to `destination` through a temporary file; an existing
// destination that is not a regular file (a symbolic link such as
// /dev/stdout, a FIFO, a device) is written directly.
void writeFileAtomically(const std::filesystem::path& destination, const std::string& text);

}  // namespace ombrel::cli
