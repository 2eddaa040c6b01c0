/*
 * Stores each model's result so that a later run can prove it complete and reuse it. A result is
 * built in a hidden folder named after the process; installResult prunes it, adds the record and
 * then the marker, and renames it into place. resumeFromEarlierRun goes the other way: it reads
 * the marker, compares it with the present request, checks the files against it and loads the
 * facts from the record. markerText and readMarker share one line format and must change together.
 */
#include "cli/batch_results.h"

#include "cli/batch_models.h"
#include "cli/batch_names.h"
#include "cli/batch_summary.h"
#include "cli/commands.h"
#include "cli/output_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace ombrel::cli {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr const char* kMarker = "complete";
constexpr const char* kRecord = "result.json";

struct FileRecord {
  std::string name;
  std::uintmax_t size = 0;
  std::string sha256;
};

// The completion marker's content.
struct Marker {
  std::string sha256;
  std::string options;
  BatchOutputs outputs;
  std::string tool;
  std::vector<FileRecord> files;
};

// The sha256 line has to stay first, because batchFolderKind recognizes a result by it. File names
// must hold no whitespace, since readMarker splits the fields of a file line there.
std::string markerText(const Marker& m) {
  std::string text = "sha256=" + m.sha256 + "\noptions=" + m.options + "\noutputs=" + outputsText(m.outputs) +
                     "\ntool=" + m.tool + "\n";
  for (const FileRecord& f : m.files) text += "file=" + f.name + " " + std::to_string(f.size) + " " + f.sha256 + "\n";
  return text;
}

// A file that cannot be opened reads as empty text, which the callers then refuse: a marker
// without a hash, or a record that does not parse.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::optional<Marker> readMarker(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  Marker m;
  std::istringstream in(readText(path));
  for (std::string line; std::getline(in, line);) {
    // The split is at the first '=', so a value may contain more of them. A line without one voids
    // the whole marker, while an unknown key is ignored.
    const auto equals = line.find('=');
    if (equals == std::string::npos) return std::nullopt;
    const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
    if (key == "sha256") {
      m.sha256 = value;
    } else if (key == "options") {
      m.options = value;
    } else if (key == "outputs") {
      m.outputs = outputsFromText(value);
    } else if (key == "tool") {
      m.tool = value;
    } else if (key == "file") {
      FileRecord f;
      std::istringstream fields(value);
      if (!(fields >> f.name >> f.size >> f.sha256)) return std::nullopt;
      m.files.push_back(f);
    }
  }
  if (m.sha256.empty()) return std::nullopt;
  return m;
}

// The files a result with these outputs holds, its record last.
std::vector<std::string> resultFiles(const BatchOutputs& outputs) {
  std::vector<std::string> files;
  for (const OutputKind& kind : outputKinds())
    if (kind.flag == nullptr || outputs.*kind.flag) files.insert(files.end(), kind.files.begin(), kind.files.end());
  files.push_back(kRecord);
  return files;
}

// Throws instead of returning a partial record, so a marker is not written for files that could
// not be read back.
FileRecord recordFile(const fs::path& folder, const std::string& name) {
  FileRecord f;
  f.name = name;
  std::error_code ec;
  f.size = fs::file_size(folder / name, ec);
  if (ec) throw CliFailure("cannot read " + (folder / name).string() + ": " + ec.message());
  std::string error;
  f.sha256 = sha256OfFile((folder / name).string(), error);
  if (f.sha256.empty()) throw CliFailure("cannot read " + (folder / name).string() + ": " + error);
  return f;
}

// Every file the marker's outputs need is listed, there, and of the size
// and content recorded.
bool intact(const fs::path& folder, const Marker& m) {
  // Walks the files the outputs require, not those the marker lists, so a marker that omits one is
  // refused. Extra files in the folder do not matter.
  for (const std::string& name : resultFiles(m.outputs)) {
    const auto listed =
        std::find_if(m.files.begin(), m.files.end(), [&](const FileRecord& f) { return f.name == name; });
    if (listed == m.files.end()) return false;
    std::error_code ec;
    // Comparing the size first spares hashing a file that is plainly different.
    if (!fs::is_regular_file(folder / name, ec) || fs::file_size(folder / name, ec) != listed->size || ec) return false;
    std::string error;
    // A failed hash comes back empty and never equals the listed one, which readMarker guarantees
    // is not empty.
    if (sha256OfFile((folder / name).string(), error) != listed->sha256) return false;
  }
  return true;
}

// Moves a complete temporary folder to its final name.
void install(const fs::path& temporary, const fs::path& destination) {
  std::error_code ec;
  // rename cannot replace a folder that has contents, so the old result is moved aside first. Its
  // new name has the form removeLeftovers looks for, so a later run deletes it if this process
  // ends before doing so. Both names are in the same parent folder, which keeps the move a plain
  // rename.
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

std::string firstLine(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

void checkWritable(const fs::path& out) {
  std::error_code ec;
  fs::create_directories(out, ec);
  if (ec) throw CliFailure("cannot make the output folder " + out.string() + ": " + ec.message());
  // mkstemp replaces the X characters in this string, so it must be writable, and the name to
  // unlink is known only after the call.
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
    // The last mark is taken because a model's own name may contain the same text. The mark has
    // nine characters, so for ".amp.partial-4711" the number read is 4711.
    const auto mark = name.rfind(".partial-");
    if (name.empty() || name[0] != '.' || mark == std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str() + mark + 9));
    // Signal 0 delivers nothing and just tests whether the process exists. A refusal for lack of
    // permission still means it does, so ESRCH alone counts as gone. Zero and negative numbers
    // must not reach kill, where they address process groups; folders with such a suffix are
    // removed.
    if (pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH)) continue;  // still running
    fs::remove_all(entry.path(), ec);
  }
}

fs::path temporaryFolder(const fs::path& out, const Entry& e) {
  // The leading dot and the suffix are what removeLeftovers matches. Being inside the output
  // folder lets install move the result by a rename, and the process number keeps simultaneous
  // runs apart.
  return out / ("." + e.name + ".partial-" + std::to_string(::getpid()));
}

bool resumeFromEarlierRun(Entry& e, const BatchOptions& options, const fs::path& out) {
  // Set before the first return, so that the entry knows what to measure whichever check fails.
  e.outputs = options.outputs;
  const fs::path done = out / e.name;
  const std::optional<Marker> marker = readMarker(done / kMarker);
  // Another content hash or other options mean another measurement, whose outputs are not carried
  // over.
  if (!marker || marker->sha256 != e.sha256 || marker->options != resultOptions(options)) return false;
  // A result of the same measurement: whatever happens, the new one holds
  // its outputs too.
  e.outputs = unionOf(options.outputs, marker->outputs);
  // The cheap comparisons come first, since intact hashes the files. A result of another tool
  // version is measured again, but with the united outputs: an earlier "event,plot" and a request
  // for ir give "event,ir,plot".
  if (marker->tool != OMBREL_DISPLAY_VERSION || !covers(marker->outputs, options.outputs) || !intact(done, *marker))
    return false;
  try {
    const ordered_json record = ordered_json::parse(readText(done / kRecord));
    // Keys the record lacks are left out of the facts, not set to null.
    for (const char* key : {"architecture", "sample_rate", "weights", "seconds", "metadata", "esr_percent",
                            "esr_percent_fit", "fit", "ir_gains_db"})
      if (record.contains(key)) e.facts[key] = record[key];
  } catch (const std::exception&) {
    return false;  // not readable: measure again
  }
  e.status = "ok";
  e.message = "complete from an earlier run";
  e.resumed = true;
  return true;
}

void installResult(const fs::path& temporary, const Entry& e, const BatchOutputs& written, const BatchOptions& options,
                   const fs::path& out) {
  // Based on what was written, not on what was asked for. If plot was wanted but failed, the
  // marker does not name it, and the next run that asks for it finds the result insufficient and
  // measures again.
  const std::vector<std::string> files = resultFiles(written);
  // What an output that failed left behind is no part of the result.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(temporary, ec))
    if (std::find(files.begin(), files.end(), entry.path().filename().string()) == files.end())
      fs::remove_all(entry.path(), ec);
  // The record is one of the files listed in the marker, so it must be in its final form before
  // the sizes and hashes are taken.
  writeFileAtomically(temporary / kRecord, resultRecord(e, options).dump(2) + "\n");
  Marker marker{e.sha256, resultOptions(options), written, OMBREL_DISPLAY_VERSION, {}};
  for (const std::string& name : files) marker.files.push_back(recordFile(temporary, name));
  // The marker goes last: a folder without it is never taken as complete.
  writeFileAtomically(temporary / kMarker, markerText(marker));
  install(temporary, out / e.name);
}

std::string batchFolderKind(const fs::path& folder) {
  std::error_code ec;
  // The first line is checked as well as the name, because an unrelated folder may hold a file
  // called "complete". Calling rfind with position 0 tests for a prefix.
  if (fs::is_regular_file(folder / kMarker, ec) && firstLine(folder / kMarker).rfind("sha256=", 0) == 0)
    return "result";
  if (fs::is_regular_file(folder / "summary.csv", ec) &&
      firstLine(folder / "summary.csv").rfind("path,sha256,output,", 0) == 0)
    return "output";
  return {};
}

}  // namespace ombrel::cli
