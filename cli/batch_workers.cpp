#include "cli/batch_workers.h"

#include "cli/batch_models.h"
#include "cli/batch_names.h"
#include "cli/batch_results.h"
#include "cli/commands.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/pidfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ombrel::cli {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Bounds on what is kept of a worker's output.
constexpr std::size_t kMaxAnswerBytes = 1 << 20;
constexpr std::size_t kMaxMessageBytes = 64 << 10;

struct Worker {
  std::size_t entry = 0;
  fs::path temporary;
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  // Readable once the worker has exited (a pidfd), so that the wait for
  // the workers wakes at each one's end; -1 where the kernel has none, and
  // the wait then looks again every 100 ms.
  int exited = -1;
  std::string answer;
  std::string messages;
  Clock::time_point started;
  bool timedOut = false;
};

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

// How much longer than the batch's limit a worker gives itself: its own
// limit ends it only when the batch cannot (stopped, or gone).
constexpr double kOwnLimitMargin = 5.0;

void startWorker(Worker& w, const Entry& e, const BatchOptions& options) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw CliFailure(std::string("cannot make a pipe: ") + std::strerror(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw CliFailure(std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  const int none = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const std::string program = options.worker.empty() ? "/proc/self/exe" : options.worker;
  char limit[32];
  std::snprintf(limit, sizeof limit, "%g", options.timeout + kOwnLimitMargin);
  std::vector<std::string> args = {"ombrel", "batch-worker", e.path, w.temporary.string(), "--time-limit", limit};
  if (e.outputs.ir) args.push_back("--ir");
  if (e.outputs.plot) args.push_back("--plot");
  if (e.outputs.evaluate) args.push_back("--evaluate");
  if (e.outputs.report) args.push_back("--report");
  if (options.analysis.compensateDc || options.analysis.settle) args.push_back("--refine");
  if (e.outputs.irNormalize) args.push_back("--ir-normalize");
  if (options.fit.fit) {
    args.push_back("--fit");
    args.push_back("--fit-start=" + options.fit.start);
    for (const std::string& material : options.fit.material) args.push_back("--fit-material=" + material);
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string cannotRun = "ombrel: cannot run " + program + "\n";

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child, until it runs the worker: only calls that are safe after
    // a fork. A process group of its own, so that a timeout or an
    // interruption ends the worker and anything it started; killed when
    // this process ends, however it ends (and at once if it already has);
    // default signal handling and an empty mask whatever this process has.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    if (none >= 0) ::dup2(none, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGALRM}) ::signal(signal, SIG_DFL);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::execv(program.c_str(), argv.data());
    const ssize_t written = ::write(2, cannotRun.data(), cannotRun.size());
    static_cast<void>(written);
    ::_exit(127);
  }
  const int forkError = errno;
  if (none >= 0) ::close(none);
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ::close(out[0]);
    ::close(err[0]);
    w.pid = -1;
    throw CliFailure(std::string("cannot start a worker: ") + std::strerror(forkError));
  }
  ::setpgid(pid, pid);  // as the child does, whichever runs first
  w.pid = pid;
  w.exited = ::pidfd_open(pid, 0);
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

// What the worker said it wrote, and the message for the outputs it could
// not write; both are taken out of its facts.
std::pair<BatchOutputs, std::string> takeWritten(ordered_json& facts) {
  BatchOutputs written;
  if (facts.contains("written") && facts["written"].is_array()) {
    std::string names;
    for (const ordered_json& name : facts["written"])
      if (name.is_string()) names += name.get<std::string>() + ",";
    written = outputsFromText(names);
  }
  std::string message;
  if (facts.contains("not_written") && facts["not_written"].is_object())
    for (const auto& item : facts["not_written"].items()) {
      // Named copies: a lambda cannot capture a structured binding in C++20.
      const std::string output = item.key();
      const nlohmann::ordered_json& why = item.value();
      const auto kind = std::find_if(outputKinds().begin(), outputKinds().end(),
                                     [&](const OutputKind& k) { return k.name == output; });
      std::string files;
      if (kind != outputKinds().end())
        for (const std::string& f : kind->files) files += (files.empty() ? "" : ", ") + f;
      message += (message.empty() ? "" : "; ") + std::string("cannot write ") + (files.empty() ? output : files) +
                 ": " + (why.is_string() ? why.get<std::string>() : why.dump());
    }
  facts.erase("written");
  facts.erase("not_written");
  return {written, message};
}

void finishWorker(Worker& w, Entry& e, int status, const BatchOptions& options, const fs::path& out) {
  std::error_code ec;
  const auto failWith = [&](std::string message) {
    e.status = "failed";
    e.message = std::move(message);
    fs::remove_all(w.temporary, ec);
  };
  // The worker could not say what the model is; the file can.
  const auto nameArchitecture = [&] {
    if (const std::string architecture = modelArchitecture(e.path); !architecture.empty())
      e.facts["architecture"] = architecture;
  };
  if (w.timedOut) {
    e.status = "timeout";
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g", options.timeout);
    e.message = std::string("no result within ") + limit + " s; the worker was stopped";
    nameArchitecture();
    fs::remove_all(w.temporary, ec);
    return;
  }
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    nameArchitecture();
    return failWith("the worker died of signal " + std::to_string(sig) + " (" + sigabbrev_np(sig) + ")");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return failWith(workerMessage(w.messages));
  ordered_json facts;
  try {
    facts = ordered_json::parse(w.answer.substr(0, w.answer.find('\n')));
  } catch (const std::exception&) {
  }
  if (!facts.is_object()) return failWith("the worker's answer could not be read");
  const auto [written, notWritten] = takeWritten(facts);
  e.facts = facts;
  e.status = notWritten.empty() ? "ok" : "failed";
  e.message = notWritten.empty() ? "" : notWritten + "; the other outputs were written";
  try {
    installResult(w.temporary, e, written, options, out);
  } catch (const CliFailure& failure) {
    e.facts = ordered_json::object();
    failWith(failure.what());
  }
}

// Ends a worker that is still running, and everything it started.
void stopWorker(Worker& w) {
  ::kill(-w.pid, SIGKILL);
  ::waitpid(w.pid, nullptr, 0);
  closeFd(w.out);
  closeFd(w.err);
  closeFd(w.exited);
  std::error_code ec;
  fs::remove_all(w.temporary, ec);
}

// The queue with the largest model files first (a model's work grows with
// its weights, and so with its file), so that the last models to start are
// short ones and the workers end close together; files of the same size
// keep their order.
std::vector<std::size_t> largestFirst(const std::vector<Entry>& entries, const std::vector<std::size_t>& queue) {
  std::vector<std::pair<std::uintmax_t, std::size_t>> sized;
  for (std::size_t i : queue) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(entries[i].path, ec);
    sized.emplace_back(ec ? 0 : size, i);
  }
  std::stable_sort(sized.begin(), sized.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::size_t> order;
  for (const auto& item : sized) order.push_back(item.second);
  return order;
}

}  // namespace

std::string measureInWorkers(std::vector<Entry>& entries, const std::vector<std::size_t>& queue,
                             const BatchOptions& options, const fs::path& out, Progress& progress,
                             const std::function<void()>& afterEach) {
  const std::size_t jobs = static_cast<std::size_t>(options.jobs > 0 ? options.jobs : physicalCores());
  const std::vector<std::size_t> order = largestFirst(entries, queue);
  std::vector<Worker> running;
  std::size_t next = 0;
  const auto limit = std::chrono::duration<double>(options.timeout);
  std::string fatal;
  while ((next < queue.size() || !running.empty()) && !InterruptionGuard::interrupted() && fatal.empty()) {
    while (running.size() < jobs && next < queue.size()) {
      Entry& e = entries[order[next++]];
      Worker w;
      w.entry = static_cast<std::size_t>(&e - entries.data());
      w.temporary = temporaryFolder(out, e);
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
      if (w.exited >= 0) fds.push_back({w.exited, POLLIN, 0});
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
      closeFd(w.exited);
      finishWorker(w, entries[w.entry], status, options, out);
      progress.finished(entries[w.entry], true);
      if (afterEach) afterEach();
      it = running.erase(it);
    }
    progress.tick();
  }

  // Interrupted (or unable to start workers): stop the rest; nothing of
  // theirs is left under a final name.
  for (Worker& w : running) stopWorker(w);
  return fatal;
}

}  // namespace ombrel::cli
