#include "cli/output_file.h"

#include "cli/commands.h"

#include <sndfile.h>
#include <unistd.h>

#include <fstream>
#include <system_error>

namespace ombrel::cli {

namespace fs = std::filesystem;

TemporaryOutput::TemporaryOutput(const fs::path& destination)
    : _destination(destination),
      _path(destination.parent_path() /
            ("." + destination.filename().string() + ".partial-" + std::to_string(::getpid()))) {}

TemporaryOutput::~TemporaryOutput() {
  if (!_committed) {
    std::error_code ec;
    fs::remove(_path, ec);
  }
}

void TemporaryOutput::commit() {
  std::error_code ec;
  fs::rename(_path, _destination, ec);
  if (ec) throw CliFailure("cannot write " + _destination.string() + ": " + ec.message());
  _committed = true;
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

void writeMonoWav(const fs::path& destination, std::span<const float> samples, int rate) {
  TemporaryOutput temporary(destination);
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(temporary.path().c_str(), SFM_WRITE, &info);
  if (file == nullptr) throw CliFailure("cannot write " + destination.string() + ": " + sf_strerror(nullptr));
  const auto frames = static_cast<sf_count_t>(samples.size());
  const bool written = sf_writef_float(file, samples.data(), frames) == frames;
  if (sf_close(file) != 0 || !written) throw CliFailure("cannot write " + destination.string());
  temporary.commit();
}

}  // namespace ombrel::cli
