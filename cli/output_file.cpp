/*
 * Puts output under its final name only when it is complete. TemporaryOutput chooses a name in the
 * destination's folder, the caller writes and closes that file, and commit renames it; without a
 * successful commit the destructor removes it. writeFileAtomically follows this path for regular
 * or new files, and failures are reported as CliFailure.
 */
#include "cli/output_file.h"

#include "cli/commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include <unistd.h>

namespace ombrel::cli {

namespace fs = std::filesystem;

namespace {

// ".NAME.partial-PID", built by appending: GCC 12 at -O3 warns falsely
// (-Wrestrict) about `"." + std::string&&`.
std::string partialName(const fs::path& destination) {
  // For out/a.wav in process 42 the file is out/.a.wav.partial-42. The name depends on nothing
  // else, so one process must not have two of these open for the same destination.
  std::string name = ".";
  name += destination.filename().string();
  name += ".partial-";
  name += std::to_string(::getpid());
  return name;
}

}  // namespace

TemporaryOutput::TemporaryOutput(const fs::path& destination)
    : finalPath(destination), path_(destination.parent_path() / partialName(destination)) {}

TemporaryOutput::~TemporaryOutput() {
  if (!committed) {
    // The overload with an error code does not throw for a failed removal, which matters in a
    // destructor that may run while an exception unwinds.
    std::error_code ec;
    fs::remove(path_, ec);
  }
}

void TemporaryOutput::commit() {
  std::error_code ec;
  fs::rename(path_, finalPath, ec);
  if (ec) throw CliFailure("cannot write " + finalPath.string() + ": " + ec.message());
  // Set only after the rename succeeded, so that a failed one still has its temporary file
  // removed.
  committed = true;
}

void checkOutputFolder(const fs::path& destination) {
  // A bare name such as a.wav has an empty parent path, which is_directory would not accept as the
  // current folder.
  const fs::path folder = destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    throw CliFailure("cannot write " + destination.string() + ": there is no folder " + folder.string());
  if (::access(folder.c_str(), W_OK) != 0)
    throw CliFailure("cannot write " + destination.string() + ": " + std::strerror(errno));
}

void writeStandardOutput(const std::string& text) {
  // Cleared so that an error left by an earlier call is not given as the reason.
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  // The flush comes first in the condition, so it runs even after a short write; a full disk may
  // show only here, once buffered text is really written.
  if (std::fflush(stdout) != 0 || !written || std::ferror(stdout))
    throw CliFailure(std::string("cannot write to standard output: ") +
                     (errno != 0 ? std::strerror(errno) : "write error"));
}

void writeFileAtomically(const fs::path& destination, const std::string& text) {
  // A symbolic link (such as /dev/stdout) or a device, FIFO or socket is
  // written as it is: renaming over it would replace it instead.
  std::error_code ec;
  // symlink_status looks at the link itself, so a link to a regular file also takes the direct
  // branch.
  const fs::file_status status = fs::symlink_status(destination, ec);
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    std::ofstream out(destination, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) throw CliFailure("cannot write " + destination.string());
    return;
  }
  TemporaryOutput temporary(destination);
  {
    // The inner scope closes the stream before the rename; on a throw it is closed before the
    // temporary file is removed.
    std::ofstream out(temporary.path(), std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) throw CliFailure("cannot write " + destination.string());
  }
  temporary.commit();
}

}  // namespace ombrel::cli
