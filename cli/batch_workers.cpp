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
#include <deque>
#include <optional>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/pidfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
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

// One worker process, and the model it measures now, if any.
struct Worker {
  pid_t pid = -1;
  int in = -1;  // its requests (a socket); closed once no model is left for it
  int out = -1;
  int err = -1;
  // Readable once the worker has exited (a pidfd), so that the wait for
  // the workers wakes at each one's end; -1 where the kernel has none, and
  // the wait then looks again every 100 ms.
  int exited = -1;
  std::size_t measured = 0;          // models this process has answered for
  std::optional<std::size_t> entry;  // the model in flight
  fs::path temporary;
  std::string answer;
  std::string messages;  // since the model in flight was asked for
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

// Starts `PROGRAM batch-worker --serve`, which measures the models it is
// sent one after another; throws CliFailure when it cannot.
void startWorker(Worker& w, const BatchOptions& options) {
  int in[2], out[2], err[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
    throw CliFailure(std::string("cannot make a pipe: ") + std::strerror(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    const int error = errno;
    for (const int fd : in) ::close(fd);
    throw CliFailure(std::string("cannot make a pipe: ") + std::strerror(error));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int error = errno;
    for (const int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    throw CliFailure(std::string("cannot make a pipe: ") + std::strerror(error));
  }
  const std::string program = options.worker.empty() ? "/proc/self/exe" : options.worker;
  std::vector<std::string> args = {"ombrel", "batch-worker", "--serve"};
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
    ::dup2(in[1], 0);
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
  ::close(in[1]);
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ::close(in[0]);
    ::close(out[0]);
    ::close(err[0]);
    throw CliFailure(std::string("cannot start a worker: ") + std::strerror(forkError));
  }
  ::setpgid(pid, pid);  // as the child does, whichever runs first
  w.pid = pid;
  w.exited = ::pidfd_open(pid, 0);
  w.in = in[0];
  w.out = out[0];
  w.err = err[0];
  ::fcntl(w.out, F_SETFL, ::fcntl(w.out, F_GETFL) | O_NONBLOCK);
  ::fcntl(w.err, F_SETFL, ::fcntl(w.err, F_GETFL) | O_NONBLOCK);
}

// The request for one model: the arguments of `batch-worker MODEL DIR`, as
// a line of JSON.
std::string requestLine(const Worker& w, const Entry& e, const BatchOptions& options) {
  char limit[32];
  std::snprintf(limit, sizeof limit, "%g", options.timeout + kOwnLimitMargin);
  nlohmann::json args = {e.path, w.temporary.string(), "--time-limit", limit};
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
  return args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Sends the request whole; false when the worker cannot take it (it has
// ended).
bool sendRequest(int fd, const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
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

void failWith(const fs::path& temporary, Entry& e, std::string message) {
  e.status = "failed";
  e.message = std::move(message);
  std::error_code ec;
  fs::remove_all(temporary, ec);
}

// The worker could not say what the model is; the file can.
void nameArchitecture(Entry& e) {
  if (const std::string architecture = modelArchitecture(e.path); !architecture.empty())
    e.facts["architecture"] = architecture;
}

// The model in flight ended without an answer: its time ran out, or its
// worker died or ended.
void finishUnanswered(Worker& w, Entry& e, int status, const BatchOptions& options) {
  if (w.timedOut) {
    e.status = "timeout";
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g", options.timeout);
    e.message = std::string("no result within ") + limit + " s; the worker was stopped";
    nameArchitecture(e);
    std::error_code ec;
    fs::remove_all(w.temporary, ec);
    return;
  }
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    nameArchitecture(e);
    return failWith(w.temporary, e,
                    "the worker died of signal " + std::to_string(sig) + " (" + sigabbrev_np(sig) + ")");
  }
  failWith(w.temporary, e, workerMessage(w.messages));
}

// The worker's answer for a model measured into `temporary`.
void finishAnswered(const fs::path& temporary, Entry& e, const std::string& line, const BatchOptions& options,
                    const fs::path& out) {
  ordered_json facts;
  try {
    facts = ordered_json::parse(line);
  } catch (const std::exception&) {
  }
  if (!facts.is_object()) return failWith(temporary, e, "the worker's answer could not be read");
  if (facts.contains("error"))
    return failWith(temporary, e,
                    facts["error"].is_string() ? facts["error"].get<std::string>() : facts["error"].dump());
  const auto [written, notWritten] = takeWritten(facts);
  e.facts = facts;
  e.status = notWritten.empty() ? "ok" : "failed";
  e.message = notWritten.empty() ? "" : notWritten + "; the other outputs were written";
  try {
    installResult(temporary, e, written, options, out);
  } catch (const CliFailure& failure) {
    e.facts = ordered_json::object();
    failWith(temporary, e, failure.what());
  }
}

// Ends a worker, and everything it started, and removes the temporary
// folder of the model it measured, if any.
void stopWorker(Worker& w) {
  ::kill(-w.pid, SIGKILL);
  ::waitpid(w.pid, nullptr, 0);
  closeFd(w.in);
  closeFd(w.out);
  closeFd(w.err);
  closeFd(w.exited);
  if (w.entry) {
    std::error_code ec;
    fs::remove_all(w.temporary, ec);
  }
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
  std::deque<std::size_t> waiting(order.begin(), order.end());
  std::vector<Worker> workers;
  const auto limit = std::chrono::duration<double>(options.timeout);
  std::string fatal;
  const auto inFlight = [&] {
    return std::any_of(workers.begin(), workers.end(), [](const Worker& w) { return w.entry.has_value(); });
  };
  const auto finished = [&](std::size_t index) {
    progress.finished(entries[index], true);
    if (afterEach) afterEach();
  };
  // Gives the worker the entry; false when the worker cannot take it (the
  // entry is then back at the front of the queue) or the entry failed
  // before it got there.
  const auto ask = [&](Worker& w, std::size_t index) {
    Entry& e = entries[index];
    w.temporary = temporaryFolder(out, e);
    std::error_code ec;
    fs::remove_all(w.temporary, ec);
    if (!fs::create_directory(w.temporary, ec)) {
      e.status = "failed";
      e.message = "cannot make " + w.temporary.string() + ": " + ec.message();
      progress.finished(e, false);
      return true;
    }
    w.answer.clear();
    w.messages.clear();
    w.timedOut = false;
    if (!sendRequest(w.in, requestLine(w, e, options))) {
      // The worker has ended. One that has measured models before ended
      // after them, and the entry goes to another; a new one ended at its
      // start, and its end is the entry's result.
      closeFd(w.in);
      if (w.measured > 0) {
        fs::remove_all(w.temporary, ec);
        waiting.push_front(index);
        return false;
      }
    }
    w.entry = index;
    w.started = Clock::now();
    return true;
  };
  // Gives a free worker models from the front of the queue until one is in
  // flight, the queue is empty or the worker can take no more.
  const auto feed = [&](Worker& w) {
    while (!w.entry && w.in >= 0 && !waiting.empty()) {
      const std::size_t index = waiting.front();
      waiting.pop_front();
      if (!ask(w, index)) break;
    }
  };
  const auto startOne = [&]() -> Worker* {
    Worker w;
    try {
      startWorker(w, options);
    } catch (const CliFailure& failure) {
      fatal = failure.what();
      return nullptr;
    }
    workers.push_back(std::move(w));
    return &workers.back();
  };

  while ((!waiting.empty() || inFlight()) && !InterruptionGuard::interrupted() && fatal.empty()) {
    // Each worker that is free takes the next model; more are started while
    // models wait, up to N; those left without a model are told to end.
    for (Worker& w : workers) feed(w);
    while (workers.size() < jobs && !waiting.empty() && fatal.empty())
      if (Worker* w = startOne()) feed(*w);
    if (!fatal.empty()) {
      if (!waiting.empty()) {
        entries[waiting.front()].status = "failed";
        entries[waiting.front()].message = fatal;
      }
      break;
    }
    if (waiting.empty())
      for (Worker& w : workers)
        if (!w.entry) closeFd(w.in);

    std::vector<pollfd> fds;
    for (Worker& w : workers) {
      if (w.out >= 0) fds.push_back({w.out, POLLIN, 0});
      if (w.err >= 0) fds.push_back({w.err, POLLIN, 0});
      if (w.exited >= 0) fds.push_back({w.exited, POLLIN, 0});
    }
    ::poll(fds.data(), static_cast<nfds_t>(fds.size()), 100);

    for (std::size_t i = 0; i < workers.size();) {
      Worker& w = workers[i];
      drain(w.out, w.answer, kMaxAnswerBytes, false);
      drain(w.err, w.messages, kMaxMessageBytes, true);
      if (w.entry && (w.answer.find('\n') != std::string::npos || w.answer.size() >= kMaxAnswerBytes)) {
        ++w.measured;
        const std::size_t done = *w.entry;
        const fs::path temporary = w.temporary;
        const std::string line = w.answer.substr(0, w.answer.find('\n'));
        w.entry.reset();
        w.answer.clear();
        // The worker's next model goes out before this one's result is
        // installed, so that the worker does not wait for the install.
        feed(w);
        finishAnswered(temporary, entries[done], line, options, out);
        finished(done);
      }
      if (w.entry && !w.timedOut && Clock::now() - w.started > limit) {
        ::kill(-w.pid, SIGKILL);
        w.timedOut = true;
      }
      // Look without reaping first: the group is killed while its leader
      // still holds the group's number.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(w.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
        ++i;
        continue;
      }
      ::kill(-w.pid, SIGKILL);
      int status = 0;
      ::waitpid(w.pid, &status, 0);
      drain(w.out, w.answer, kMaxAnswerBytes, false);
      drain(w.err, w.messages, kMaxMessageBytes, true);
      closeFd(w.in);
      closeFd(w.out);
      closeFd(w.err);
      closeFd(w.exited);
      std::optional<std::size_t> again;
      if (w.entry && w.answer.find('\n') != std::string::npos) {
        finishAnswered(w.temporary, entries[*w.entry], w.answer.substr(0, w.answer.find('\n')), options, out);
        finished(*w.entry);
      } else if (w.entry && !w.timedOut && w.measured > 0) {
        // Ended without an answer after measuring other models: what ended
        // it may have been left by one of them, so a fresh worker measures
        // this model once more, and an end there is the model's own.
        again = w.entry;
        std::error_code ec;
        fs::remove_all(w.temporary, ec);
      } else if (w.entry) {
        finishUnanswered(w, entries[*w.entry], status, options);
        finished(*w.entry);
      }
      workers.erase(workers.begin() + static_cast<std::ptrdiff_t>(i));
      if (again) {
        Worker* fresh = startOne();
        if (fresh == nullptr) {
          entries[*again].status = "failed";
          entries[*again].message = fatal;
          break;
        }
        ask(*fresh, *again);  // a fresh worker takes it, or the entry failed at once
      }
    }
    progress.tick();
  }

  // Interrupted (or unable to start workers), or done: stop the workers;
  // nothing of theirs is left under a final name.
  for (Worker& w : workers) stopWorker(w);
  return fatal;
}

}  // namespace ombrel::cli
