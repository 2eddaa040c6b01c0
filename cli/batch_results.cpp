#include "cli/batch_results.h"

#include "cli/batch_names.h"
#include "cli/batch_summary.h"
#include "cli/commands.h"
#include "cli/output_file.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <system_error>

namespace ombrel::cli {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// What makes a result complete for this run.
std::string completionKey(const Entry& e, const BatchOptions& options) {
  return "sha256=" + e.sha256 + "\noptions=" + describeOptions(options.analysis) +
         "\noutputs=" + outputsText(options.outputs) + "\ntool=" OMBREL_DISPLAY_VERSION "\n";
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Moves a complete temporary folder to its final name.
void install(const fs::path& temporary, const fs::path& destination) {
  std::error_code ec;
  if (fs::exists(destination, ec)) {
    const fs::path old = destination.parent_path() /
                         ("." + destination.filename().string() + ".old.partial-" + std::to_string(::getpid()));
    fs::rename(destination, old, ec);
    if (ec) throw CliFailure("cannot replace " + destination.string() + ": " + ec.message());
    fs::remove_all(old, ec);
  }
  fs::rename(temporary, destination, ec);
  if (ec) throw CliFailure("cannot write " + destination.string() + ": " + ec.message());
}

}  // namespace

void checkWritable(const fs::path& out) {
  std::error_code ec;
  fs::create_directories(out, ec);
  if (ec) throw CliFailure("cannot make the output folder " + out.string() + ": " + ec.message());
  std::string probe = (out / ".write-test-XXXXXX").string();
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) throw CliFailure("cannot write into the output folder " + out.string() + ": " + std::strerror(errno));
  ::close(fd);
  ::unlink(probe.c_str());
}

void removeLeftovers(const fs::path& out) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(out, ec)) {
    const std::string name = entry.path().filename().string();
    const auto mark = name.rfind(".partial-");
    if (name.empty() || name[0] != '.' || mark == std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str() + mark + 9));
    if (pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH)) continue;  // still running
    fs::remove_all(entry.path(), ec);
  }
}

fs::path temporaryFolder(const fs::path& out, const Entry& e) {
  return out / ("." + e.name + ".partial-" + std::to_string(::getpid()));
}

bool resumeFromEarlierRun(Entry& e, const BatchOptions& options, const fs::path& out) {
  const fs::path done = out / e.name;
  std::error_code ec;
  if (!fs::exists(done / "complete", ec) || readText(done / "complete") != completionKey(e, options)) return false;
  try {
    const ordered_json record = ordered_json::parse(readText(done / "result.json"));
    for (const char* key : {"architecture", "sample_rate", "weights", "seconds", "esr_percent"})
      if (record.contains(key)) e.facts[key] = record[key];
  } catch (const std::exception&) {
    return false;  // not readable: measure again
  }
  e.status = "ok";
  e.message = "complete from an earlier run";
  e.resumed = true;
  return true;
}

void installResult(const fs::path& temporary, const Entry& e, const BatchOptions& options, const fs::path& out) {
  writeFileAtomically(temporary / "result.json", resultRecord(e, options).dump(2) + "\n");
  // The marker goes last: a folder without it is never taken as complete.
  writeFileAtomically(temporary / "complete", completionKey(e, options));
  install(temporary, out / e.name);
}

}  // namespace ombrel::cli
