#include "cli/output_file.h"

#include "cli/commands.h"

#include <unistd.h>

#include <fstream>
#include <system_error>

namespace ombrel::cli {

namespace fs = std::filesystem;

TemporaryOutput::TemporaryOutput(const fs::path& destination)
    : finalPath(destination),
      path_(destination.parent_path() /
            ("." + destination.filename().string() + ".partial-" + std::to_string(::getpid()))) {}

TemporaryOutput::~TemporaryOutput() {
  if (!committed) {
    std::error_code ec;
    fs::remove(path_, ec);
  }
}

void TemporaryOutput::commit() {
  std::error_code ec;
  fs::rename(path_, finalPath, ec);
  if (ec) throw CliFailure("cannot write " + finalPath.string() + ": " + ec.message());
  committed = true;
}

void writeFileAtomically(const fs::path& destination, const std::string& text) {
  // A symbolic link (such as /dev/stdout) or a device, FIFO or socket is
  // written as it is: renaming over it would replace it instead.
  std::error_code ec;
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
    std::ofstream out(temporary.path(), std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) throw CliFailure("cannot write " + destination.string());
  }
  temporary.commit();
}

}  // namespace ombrel::cli
