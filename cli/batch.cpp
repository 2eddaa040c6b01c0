// `ombrel batch PATH... --out DIR`: every model file found under the paths
// is measured in a worker process of its own (`ombrel batch-worker`), N at
// a time and each under a time limit, so that a model that crashes or hangs
// costs only its own result. Each model's results go to DIR/NAME-HASH/,
// written under a temporary name and renamed into place with a completion
// marker inside, so that a later run can skip what is complete for the
// same content, options and tool version and takes nothing half-written
// for complete. DIR/summary.csv and DIR/summary.json list every model.
#include "cli/batch.h"
#include "nam/kernel_path.h"

#include "capture/metrics.h"
#include "cli/capture.h"
#include "cli/commands.h"
#include "cli/output_file.h"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace ombrel::cli {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Bounds on what is kept of a worker's output.
constexpr std::size_t kMaxAnswerBytes = 1 << 20;
constexpr std::size_t kMaxMessageBytes = 64 << 10;

const std::vector<std::string> kEsrColumns = capture::defaultEsrFieldNames();

struct BatchOptions {
  std::vector<std::string> paths;
  std::string out;
  int jobs = 0;
  double timeout = 300.0;
  BatchOutputs outputs;
  AnalysisOptions analysis;
};

struct Entry {
  std::string path;
  std::string sha256;
  std::string name;  // output folder inside DIR
  std::string status = "pending";
  std::string message;
  bool resumed = false;
  ordered_json facts = ordered_json::object();  // architecture, sample_rate, weights, seconds, esr_percent
  std::optional<std::size_t> sameAs;            // an earlier entry with the same output folder
};

struct Worker {
  std::size_t entry = 0;
  fs::path temporary;
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  std::string answer;
  std::string messages;
  Clock::time_point started;
  bool timedOut = false;
};

volatile std::sig_atomic_t interrupted = 0;
extern "C" void onInterrupt(int) { interrupted = 1; }

// ---------------------------------------------------------------- inputs

bool isModelFile(const fs::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".nam" || ext == ".json";
}

// Model files under each path (folders recursively, in name order), and
// failed entries for paths that cannot be searched.
std::vector<Entry> findModels(const std::vector<std::string>& paths, const fs::path& out) {
  std::vector<Entry> entries;
  std::error_code ec;
  const fs::path outCanonical = fs::weakly_canonical(out, ec);
  for (const std::string& path : paths) {
    const fs::file_status status = fs::status(path, ec);
    if (fs::is_directory(status)) {
      std::vector<std::string> found;
      fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
      for (; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec) && fs::weakly_canonical(it->path(), ec) == outCanonical) {
          it.disable_recursion_pending();  // the results of this batch are no models
          continue;
        }
        if (it->is_regular_file(ec) && isModelFile(it->path())) found.push_back(it->path().string());
      }
      if (ec) {
        Entry bad;
        bad.path = path;
        bad.status = "failed";
        bad.message = "cannot search the folder: " + ec.message();
        entries.push_back(bad);
        ec.clear();
      }
      std::sort(found.begin(), found.end());
      for (std::string& f : found) {
        entries.emplace_back();
        entries.back().path = std::move(f);
      }
    } else {
      Entry e;
      e.path = path;
      if (!fs::exists(status)) {
        e.status = "failed";
        e.message = "no such file or folder";
      } else if (!fs::is_regular_file(status)) {
        e.status = "failed";  // reading a FIFO or a device could wait forever
        e.message = "not a regular file";
      }
      entries.push_back(e);
    }
  }
  return entries;
}

// SHA-256 of a file's content in hexadecimal; empty when it cannot be read.
std::string sha256OfFile(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::strerror(errno);
    return {};
  }
  sha256_ctx context;
  sha256_init(&context);
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    sha256_update(&context, static_cast<std::size_t>(in.gcount()),
                  reinterpret_cast<const std::uint8_t*>(buffer.data()));
  }
  if (in.bad()) {
    error = "read error";
    return {};
  }
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context, SHA256_DIGEST_SIZE, digest);
  std::string hex;
  for (std::uint8_t b : digest) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", b);
    hex += pair;
  }
  return hex;
}

// File stem made safe as a folder name, then the start of the content hash:
// same-named files from different folders get different names, the same
// content under the same name the same one.
std::string outputName(const std::string& path, const std::string& sha256) {
  std::string stem = fs::path(path).stem().string();
  for (char& c : stem)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) c = '_';
  if (stem.size() > 64) stem.resize(64);
  if (stem.empty() || stem[0] == '.') stem = "model" + stem;
  return stem + "-" + sha256.substr(0, 16);
}

// ---------------------------------------------------------------- the batch

std::string outputsText(const BatchOutputs& outputs) {
  std::string text;
  for (auto [on, name] : {std::pair{outputs.ir, "ir"}, {outputs.plot, "plot"}, {outputs.evaluate, "evaluate"}})
    if (on) text += text.empty() ? name : std::string(",") + name;
  return text.empty() ? "event" : "event," + text;
}

// What makes a result complete for this run.
std::string completionKey(const Entry& e, const BatchOptions& options) {
  return "sha256=" + e.sha256 + "\noptions=" + describeOptions(options.analysis) +
         "\noutputs=" + outputsText(options.outputs) + "\ntool=" OMBREL_DISPLAY_VERSION "\n";
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Temporary folders of runs whose process no longer exists.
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

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads what is there without waiting; closes the descriptor at its end.
void drain(int& fd, std::string& into, std::size_t limit, bool keepEnd) {
  char buffer[4096];
  while (fd >= 0) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      if (into.size() > limit) {
        if (keepEnd)
          into.erase(0, into.size() - limit);
        else
          into.resize(limit);
      }
    } else if (n == 0) {
      closeFd(fd);
    } else if (errno == EINTR) {
      continue;
    } else {
      if (errno != EAGAIN && errno != EWOULDBLOCK) closeFd(fd);
      return;
    }
  }
}

void startWorker(Worker& w, const Entry& e, const BatchOptions& options) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw CliFailure(std::string("cannot make a pipe: ") + std::strerror(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw CliFailure(std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  std::vector<std::string> args = {"ombrel", "batch-worker", e.path, w.temporary.string()};
  if (options.outputs.ir) args.push_back("--ir");
  if (options.outputs.plot) args.push_back("--plot");
  if (options.outputs.evaluate) args.push_back("--evaluate");
  if (options.analysis.compensateDc || options.analysis.settle) args.push_back("--refine");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A process group of its own, so that a timeout or an interruption ends
  // the worker and anything it started; default signal handling and an
  // empty mask whatever this process has.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &empty);
  const int rc = ::posix_spawn(&w.pid, "/proc/self/exe", &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    w.pid = -1;
    throw CliFailure(std::string("cannot start a worker: ") + std::strerror(rc));
  }
  w.out = out[0];
  w.err = err[0];
  ::fcntl(w.out, F_SETFL, ::fcntl(w.out, F_GETFL) | O_NONBLOCK);
  ::fcntl(w.err, F_SETFL, ::fcntl(w.err, F_GETFL) | O_NONBLOCK);
  w.started = Clock::now();
}

// The worker's own message: its last line that the tool wrote as an error.
std::string workerMessage(const std::string& messages) {
  std::string last, lastError;
  std::size_t at = 0;
  while (at < messages.size()) {
    std::size_t end = messages.find('\n', at);
    if (end == std::string::npos) end = messages.size();
    const std::string line = messages.substr(at, end - at);
    if (!line.empty()) last = line;
    if (line.rfind("ombrel: ", 0) == 0) lastError = line.substr(8);
    at = end + 1;
  }
  return !lastError.empty() ? lastError : !last.empty() ? last : "the worker failed without a message";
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

ordered_json resultRecord(const Entry& e, const BatchOptions& options) {
  ordered_json r;
  r["path"] = e.path;
  r["sha256"] = e.sha256;
  r["output"] = e.name;
  for (const auto& [key, value] : e.facts.items()) r[key] = value;
  r["status"] = e.status;
  r["message"] = e.message;
  r["resumed"] = e.resumed;
  r["options"] = describeOptions(options.analysis);
  r["tool_version"] = OMBREL_DISPLAY_VERSION;
  r["kernel_path"] = engineKernelPath();
  return r;
}

void finishWorker(Worker& w, Entry& e, int status, const BatchOptions& options, const fs::path& out) {
  std::error_code ec;
  const auto failWith = [&](std::string message) {
    e.status = "failed";
    e.message = std::move(message);
    fs::remove_all(w.temporary, ec);
  };
  if (w.timedOut) {
    e.status = "timeout";
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g", options.timeout);
    e.message = std::string("no result within ") + limit + " s; the worker was stopped";
    fs::remove_all(w.temporary, ec);
    return;
  }
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    return failWith("the worker died of signal " + std::to_string(sig) + " (" + sigabbrev_np(sig) + ")");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return failWith(workerMessage(w.messages));
  ordered_json facts;
  try {
    facts = ordered_json::parse(w.answer.substr(0, w.answer.find('\n')));
  } catch (const std::exception&) {
  }
  if (!facts.is_object()) return failWith("the worker's answer could not be read");
  e.facts = facts;
  e.status = "ok";
  try {
    writeFileAtomically(w.temporary / "result.json", resultRecord(e, options).dump(2) + "\n");
    // The marker goes last: a folder without it is never taken as complete.
    writeFileAtomically(w.temporary / "complete", completionKey(e, options));
    install(w.temporary, out / e.name);
  } catch (const CliFailure& failure) {
    e.facts = ordered_json::object();
    failWith(failure.what());
  }
}

// ---------------------------------------------------------------- reporting

class Progress {
public:
  Progress(std::size_t total, bool terminal) : total_(total), terminal_(terminal), started_(Clock::now()) {}

  void finished(const Entry& e, bool measuredNow) {
    ++done_;
    if (e.status != "ok") ++failed_;
    if (measuredNow) ++measured_;
    if (terminal_) {
      draw();
    } else {
      std::string text =
          "ombrel batch: [" + std::to_string(done_) + "/" + std::to_string(total_) + "] " + e.status + " " + e.path;
      if (!e.message.empty()) text += ": " + e.message;
      std::fprintf(stderr, "%s\n", text.c_str());
    }
  }
  void tick() {
    if (terminal_ && Clock::now() - lastDraw_ > std::chrono::milliseconds(250)) draw();
  }
  void end() {
    if (terminal_) std::fprintf(stderr, "\n");
  }

private:
  void draw() {
    lastDraw_ = Clock::now();
    constexpr std::size_t kWidth = 30;
    const std::size_t filled = total_ == 0 ? kWidth : kWidth * done_ / total_;
    const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    const double rate = seconds > 0 ? static_cast<double>(measured_) / seconds : 0.0;
    char left[32] = "--:--";
    if (rate > 0) {
      const auto remaining = static_cast<long>(static_cast<double>(total_ - done_) / rate);
      std::snprintf(left, sizeof left, "%ld:%02ld", remaining / 60, remaining % 60);
    }
    std::fprintf(stderr, "\r\033[K[%s%s] %zu/%zu done, %zu failed, %.1f models/s, %s left",
                 std::string(filled, '#').c_str(), std::string(kWidth - filled, '.').c_str(), done_, total_, failed_,
                 rate, left);
    std::fflush(stderr);
  }

  std::size_t total_, done_ = 0, failed_ = 0, measured_ = 0;
  bool terminal_;
  Clock::time_point started_, lastDraw_{};
};

std::string csvField(const std::string& text) {
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

std::string jsonText(const ordered_json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

void writeSummaries(const std::vector<Entry>& entries, const BatchOptions& options, const fs::path& out) {
  ordered_json all = ordered_json::array();
  const std::vector<std::string> columns = {"path",    "sha256",  "output", "architecture", "sample_rate",
                                            "weights", "seconds", "status", "message",      "resumed"};
  std::string csv;
  for (const std::string& c : columns) csv += c + ",";
  for (const std::string& c : kEsrColumns) csv += c + ",";
  csv += "options,tool_version,kernel_path\n";
  for (const Entry& e : entries) {
    ordered_json r = resultRecord(e, options);
    all.push_back(r);
    for (const std::string& c : columns) csv += csvField(r.contains(c) ? jsonText(r[c]) : "") + ",";
    for (const std::string& c : kEsrColumns) {
      const bool has = e.facts.contains("esr_percent") && e.facts["esr_percent"].contains(c);
      csv += (has ? jsonText(e.facts["esr_percent"][c]) : "") + ",";
    }
    csv += csvField(jsonText(r["options"])) + "," + csvField(jsonText(r["tool_version"])) + "," +
           csvField(jsonText(r["kernel_path"])) + "\n";
  }
  writeFileAtomically(out / "summary.csv", csv);
  writeFileAtomically(out / "summary.json", all.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n");
}

// ---------------------------------------------------------------- the run

void runBatch(const BatchOptions& options) {
  if (options.jobs < 0) throw CliFailure("-j must be at least 1");
  if (!(options.timeout > 0)) throw CliFailure("--timeout must be more than 0 seconds");
  const fs::path out(options.out);
  checkWritable(out);
  removeLeftovers(out);
  const std::size_t jobs = static_cast<std::size_t>(options.jobs > 0 ? options.jobs : physicalCores());

  std::vector<Entry> entries = findModels(options.paths, out);
  if (entries.empty()) throw CliFailure("no model files (*.nam, *.json) found");
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  Progress progress(entries.size(), terminal);

  // Hash, name, and find what is complete already or measured twice.
  std::map<std::string, std::size_t> byName;
  std::vector<std::size_t> queue;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Entry& e = entries[i];
    if (e.status != "pending") {
      progress.finished(e, false);
      continue;
    }
    std::string error;
    e.sha256 = sha256OfFile(e.path, error);
    if (e.sha256.empty()) {
      e.status = "failed";
      e.message = "cannot read the file: " + error;
      progress.finished(e, false);
      continue;
    }
    e.name = outputName(e.path, e.sha256);
    if (const auto it = byName.find(e.name); it != byName.end()) {
      e.sameAs = it->second;
      continue;
    }
    byName.emplace(e.name, i);
    const fs::path done = out / e.name;
    std::error_code ec;
    if (fs::exists(done / "complete", ec) && readText(done / "complete") == completionKey(e, options)) {
      try {
        const ordered_json record = ordered_json::parse(readText(done / "result.json"));
        for (const char* key : {"architecture", "sample_rate", "weights", "seconds", "esr_percent"})
          if (record.contains(key)) e.facts[key] = record[key];
        e.status = "ok";
        e.message = "complete from an earlier run";
        e.resumed = true;
        progress.finished(e, false);
        continue;
      } catch (const std::exception&) {
        // Not readable: measure again.
      }
    }
    queue.push_back(i);
  }

  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  struct sigaction previousInt {
  }, previousTerm{};
  interrupted = 0;
  ::sigaction(SIGINT, &action, &previousInt);
  ::sigaction(SIGTERM, &action, &previousTerm);

  std::vector<Worker> running;
  std::size_t next = 0;
  const auto limit = std::chrono::duration<double>(options.timeout);
  std::string fatal;
  while ((next < queue.size() || !running.empty()) && !interrupted && fatal.empty()) {
    while (running.size() < jobs && next < queue.size()) {
      Entry& e = entries[queue[next++]];
      Worker w;
      w.entry = static_cast<std::size_t>(&e - entries.data());
      w.temporary = out / ("." + e.name + ".partial-" + std::to_string(::getpid()));
      std::error_code ec;
      fs::remove_all(w.temporary, ec);
      if (!fs::create_directory(w.temporary, ec)) {
        e.status = "failed";
        e.message = "cannot make " + w.temporary.string() + ": " + ec.message();
        progress.finished(e, false);
        continue;
      }
      try {
        startWorker(w, e, options);
      } catch (const CliFailure& failure) {
        fs::remove_all(w.temporary, ec);
        e.status = "failed";
        e.message = failure.what();
        fatal = failure.what();
        break;
      }
      running.push_back(std::move(w));
    }

    std::vector<pollfd> fds;
    for (Worker& w : running) {
      if (w.out >= 0) fds.push_back({w.out, POLLIN, 0});
      if (w.err >= 0) fds.push_back({w.err, POLLIN, 0});
    }
    ::poll(fds.data(), static_cast<nfds_t>(fds.size()), 100);

    for (auto it = running.begin(); it != running.end();) {
      Worker& w = *it;
      drain(w.out, w.answer, kMaxAnswerBytes, false);
      drain(w.err, w.messages, kMaxMessageBytes, true);
      if (!w.timedOut && Clock::now() - w.started > limit) {
        ::kill(-w.pid, SIGKILL);
        w.timedOut = true;
      }
      // Look without reaping first: the group is killed while its leader
      // still holds the group's number.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(w.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
        ++it;
        continue;
      }
      ::kill(-w.pid, SIGKILL);
      int status = 0;
      ::waitpid(w.pid, &status, 0);
      drain(w.out, w.answer, kMaxAnswerBytes, false);
      drain(w.err, w.messages, kMaxMessageBytes, true);
      closeFd(w.out);
      closeFd(w.err);
      finishWorker(w, entries[w.entry], status, options, out);
      progress.finished(entries[w.entry], true);
      it = running.erase(it);
    }
    progress.tick();
  }

  // Interrupted (or unable to start workers): stop the rest; nothing of
  // theirs is left under a final name.
  for (Worker& w : running) {
    ::kill(-w.pid, SIGKILL);
    ::waitpid(w.pid, nullptr, 0);
    closeFd(w.out);
    closeFd(w.err);
    std::error_code ec;
    fs::remove_all(w.temporary, ec);
  }
  ::sigaction(SIGINT, &previousInt, nullptr);
  ::sigaction(SIGTERM, &previousTerm, nullptr);
  progress.end();

  for (Entry& e : entries) {
    if (e.status == "pending" && !e.sameAs) {
      e.status = "interrupted";
      e.message = interrupted ? "the batch was interrupted" : fatal;
    }
    if (e.sameAs) {
      const Entry& first = entries[*e.sameAs];
      e.status = first.status == "pending" ? "interrupted" : first.status;
      e.facts = first.facts;
      e.resumed = first.resumed;
      e.message = "same file content and name as " + first.path + "; measured once";
      if (first.status != "ok") e.message += ": " + first.message;
    }
  }
  writeSummaries(entries, options, out);

  std::size_t failed = 0;
  for (const Entry& e : entries) failed += e.status != "ok";
  if (interrupted) {
    // End as an interrupted program does, so that a calling shell stops too.
    std::fprintf(stderr, "ombrel: interrupted; %zu of %zu models were not measured\n", failed, entries.size());
    std::fflush(stderr);
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
  }
  if (failed > 0) {
    for (const Entry& e : entries)
      if (e.status != "ok")
        std::fprintf(stderr, "ombrel: %s: %s: %s\n", e.status.c_str(), e.path.c_str(), e.message.c_str());
    throw CliFailure(std::to_string(failed) + " of " + std::to_string(entries.size()) + " models were not measured");
  }
}

}  // namespace

int physicalCores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const bool haveMask = sched_getaffinity(0, sizeof allowed, &allowed) == 0;
  std::set<std::pair<std::string, std::string>> cores;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (haveMask && !CPU_ISSET(cpu, &allowed)) continue;
    const std::string topology = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    std::ifstream package(topology + "physical_package_id"), core(topology + "core_id");
    std::string p, c;
    if (package >> p && core >> c) cores.emplace(p, c);
  }
  if (!cores.empty()) return static_cast<int>(cores.size());
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

std::string engineKernelPath() { return nam::kernels::activePathName(); }

void addBatchOutputFlags(CLI::App& command, BatchOutputs& outputs) {
  command.add_flag("--ir", outputs.ir, "also write each model's g1.wav and g2.wav");
  command.add_flag("--plot", outputs.plot, "also draw each model's plot.png");
  command.add_flag("--evaluate", outputs.evaluate, "also evaluate each capture on the built-in program material");
}

void addBatchCommand(CLI::App& app) {
  auto options = std::make_shared<BatchOptions>();
  CLI::App* cmd =
      app.add_subcommand("batch", "Measure every model under the given files and folders, one worker process each");
  cmd->add_option("PATH", options->paths, "model files, and folders searched for *.nam and *.json")->required();
  cmd->add_option("--out", options->out, "output folder")->required()->type_name("DIR");
  cmd->add_option("-j", options->jobs, "models measured at a time (default: the number of physical cores)")
      ->type_name("N");
  cmd->add_option("--timeout", options->timeout, "time limit per model in seconds (default 300)")->type_name("SECONDS");
  addBatchOutputFlags(*cmd, options->outputs);
  addAnalysisOptionFlags(*cmd, options->analysis);
  cmd->callback([options] { runBatch(*options); });
}

}  // namespace ombrel::cli
