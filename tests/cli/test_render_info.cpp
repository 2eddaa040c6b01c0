// End-to-end runs of `ombrel render` and `ombrel info` as a child process.
#include "support/cli_run.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using ombrel::test::readFile;
using ombrel::test::runCli;
using RunResult = ombrel::test::CliRun;

// ---------------------------------------------------------------- WAV files

void put_u32(std::string& s, std::uint32_t v) {
  // Bytes go out lowest first, the order RIFF fields use: 0x01020304 becomes 04 03 02 01.
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// Low byte first, as in put_u32. A 16-bit value shifted right by 8 is at most 0xff, so the high
// byte needs no mask.
void put_u16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}

// Interleaved samples; float32 (format 3) or 16-bit PCM (format 1).
void write_wav(const fs::path& p, const std::vector<float>& samples, int channels, int rate, bool pcm16) {
  std::string data;
  for (float v : samples) {
    if (pcm16) {
      // Full scale is 32768, so 0.5 is stored as 16384. Samples must stay below 1.0, because 1.0
      // would round to 32768, one past the int16 range; noise() keeps within half of full scale.
      put_u16(data, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32768.0f))));
    } else {
      // The float's bit pattern is copied, not its value converted: 1.0f is 0x3f800000 and is
      // stored as 00 00 80 3f.
      std::uint32_t bits;
      std::memcpy(&bits, &v, 4);
      put_u32(data, bits);
    }
  }
  const std::uint16_t bytes = pcm16 ? 2 : 4;
  std::string file = "RIFF";
  // The RIFF size counts everything after this field: 4 bytes of "WAVE", 24 of the fmt chunk and 8
  // of the data chunk's header make 36, plus the samples. With no samples it is just 36.
  put_u32(file, static_cast<std::uint32_t>(36 + data.size()));
  file += "WAVEfmt ";
  put_u32(file, 16);
  put_u16(file, pcm16 ? 1 : 3);
  put_u16(file, static_cast<std::uint16_t>(channels));
  put_u32(file, static_cast<std::uint32_t>(rate));
  // Bytes per second, then bytes per frame, then bits per sample, all derived from the sample
  // width. For 16-bit stereo at 48000 Hz they are 192000, 4 and 16.
  put_u32(file, static_cast<std::uint32_t>(rate * channels * bytes));
  put_u16(file, static_cast<std::uint16_t>(channels * bytes));
  put_u16(file, static_cast<std::uint16_t>(8 * bytes));
  file += "data";
  put_u32(file, static_cast<std::uint32_t>(data.size()));
  file += data;
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // child process opens it.
  std::ofstream(p, std::ios::binary) << file;
}

// What read_wav found. Fields stay zero when the file has no fmt chunk, and samples stays empty
// unless the data is float32, so a test should check the format before it trusts the sample count.
struct Wav {
  int format = 0, channels = 0, rate = 0, bits = 0;
  std::vector<float> samples;
};

// Reads the highest byte first and shifts it up, undoing put_u32. The cast to unsigned char keeps
// bytes of 0x80 and above from being sign-extended into the upper bits. The caller must make sure
// that four bytes exist at `at`.
std::uint32_t get_u32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

// Walks the RIFF chunks; only float32 data is decoded.
Wav read_wav(const fs::path& p) {
  const std::string s = readFile(p);
  Wav w;
  // The length is tested first, so that the compares look only at bytes that exist. ADD_FAILURE
  // marks the test as failed but does not stop it; the empty Wav then fails the caller's own
  // checks too.
  if (s.size() < 12 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0) {
    ADD_FAILURE() << p << " is not a WAV file";
    return w;
  }
  // A chunk is looked at only if its 8-byte header, id and size, fits in the file.
  for (std::size_t at = 12; at + 8 <= s.size();) {
    const std::string id = s.substr(at, 4);
    const std::uint32_t size = get_u32(s, at + 4);
    const std::size_t body = at + 8;
    if (id == "fmt ") {
      w.format = static_cast<unsigned char>(s[body]) | (static_cast<unsigned char>(s[body + 1]) << 8);
      w.channels = static_cast<unsigned char>(s[body + 2]) | (static_cast<unsigned char>(s[body + 3]) << 8);
      w.rate = static_cast<int>(get_u32(s, body + 4));
      w.bits = static_cast<unsigned char>(s[body + 14]);
    } else if (id == "data" && w.format == 3 && w.bits == 32) {
      // The fmt chunk has to come before the data, since its fields decide whether the samples are
      // decoded. The loop is bounded by both the declared size and the real end of the file, so a
      // chunk that promises more than it holds yields only the whole samples present.
      for (std::size_t i = 0; i + 4 <= size && body + i + 4 <= s.size(); i += 4) {
        const std::uint32_t bits = get_u32(s, body + i);
        float v;
        std::memcpy(&v, &bits, 4);
        w.samples.push_back(v);
      }
    }
    // Chunks start at even offsets, so an odd size is followed by a pad byte: a body of 5 bytes
    // advances by 6.
    at = body + size + (size & 1);
  }
  return w;
}

// Repeatable pseudo-random samples in [-0.5, 0.5): the same seed gives the same signal, so a
// failure can be reproduced.
std::vector<float> noise(std::size_t n, std::uint32_t seed) {
  std::vector<float> x(n);
  for (auto& v : x) {
    // Unsigned arithmetic wraps modulo 2^32, which the generator relies on.
    seed = seed * 1664525u + 1013904223u;
    // The top 24 bits fit a float exactly. Divided by 2^24 they lie in [0, 1), then are stretched
    // to [-1, 1) and halved; 8388608 gives 0.5 and so a sample of 0.
    v = (static_cast<float>(seed >> 8) / 16777216.0f * 2.0f - 1.0f) * 0.5f;
  }
  return x;
}

using ombrel::test::kLowpass;

class Cli : public ::testing::Test {
protected:
  // Names only, without descending into subdirectories. Comparing the whole set shows leftover
  // temporary files as well as missing outputs.
  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(_dir)) names.insert(e.path().filename().string());
    return names;
  }
  ombrel::test::TempDir _scratch{"ombrel-cli"};
  // Refers to a member of _scratch, so _scratch must be declared first to be constructed first.
  const fs::path& _dir = _scratch.dir();
};

// ---------------------------------------------------------------- render

TEST_F(Cli, RenderAppliesTheModelFilter) {
  // The filter as the file states it (newest tap first), read independently.
  const json model = json::parse(readFile(kLowpass));
  // Each weight is rounded to float before it is widened again, so the expected sums use
  // single-precision taps.
  std::vector<double> taps;
  for (const auto& w : model["weights"]) taps.push_back(static_cast<float>(w.get<double>()));
  ASSERT_EQ(taps.size(), 31u);

  struct Case {
    const char* name;
    bool pcm16;
    int channels;
    std::size_t frames;  // more than one 10240-frame block where it matters
    std::string err;     // the notes on stderr
  };
  // 25000 frames are two full blocks of 10240 and a third of 4520; 10241 puts a single frame into
  // the second block. The empty input must still give a valid file with no frames.
  const std::vector<Case> cases = {
      {"float input, three blocks", false, 1, 25000, ""},
      {"16-bit stereo input, mixed down", true, 2, 10241,
       "ombrel: note: mixed down from 2 channels to mono (their mean)\n"},
      {"empty input", false, 1, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> interleaved = noise(c.frames * static_cast<std::size_t>(c.channels), 7u);
    // Rounds the reference to the values a 16-bit file can hold. Without this the two signals
    // could differ by up to 1/65536, about 1.5e-5, far over the 1e-6 allowed below.
    if (c.pcm16)
      for (auto& v : interleaved) v = static_cast<float>(std::lround(v * 32768.0f)) / 32768.0f;
    write_wav(_dir / "in.wav", interleaved, c.channels, 48000, c.pcm16);
    std::vector<double> x(c.frames, 0.0);  // the mean of the channels
    for (std::size_t t = 0; t < c.frames; ++t)
      for (int ch = 0; ch < c.channels; ++ch)
        x[t] += interleaved[t * static_cast<std::size_t>(c.channels) + static_cast<std::size_t>(ch)] / c.channels;
    const RunResult r = runCli({"render", kLowpass, (_dir / "in.wav").string(), (_dir / "out.wav").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    // Exactly these two names: a temporary file left behind after success would fail here.
    EXPECT_EQ(files(), (std::set<std::string>{"in.wav", "out.wav"}));
    const Wav w = read_wav(_dir / "out.wav");
    EXPECT_EQ(w.format, 3);
    EXPECT_EQ(w.bits, 32);
    EXPECT_EQ(w.channels, 1);
    EXPECT_EQ(w.rate, 48000);
    // Must stop the test on a mismatch, as the loop below indexes both vectors by the same t.
    ASSERT_EQ(w.samples.size(), x.size());
    for (std::size_t t = 0; t < x.size(); ++t) {
      double y = 0.0;
      // Direct convolution, with the signal before the first frame taken as silence: at t=0 only
      // taps[0] counts, and from t=30 on all 31 taps do.
      for (std::size_t k = 0; k < taps.size() && k <= t; ++k) y += taps[k] * x[t - k];
      ASSERT_NEAR(w.samples[t], y, 1e-6) << "t=" << t;
    }
    // Otherwise the next case could pass on this case's output. The input needs no removal, since
    // write_wav overwrites it.
    fs::remove(_dir / "out.wav");
  }
}

TEST_F(Cli, RenderResamplesToTheModelRate) {
  // 10241 frames of a 1 kHz sine at 44.1 kHz become about 11146 at 48 kHz,
  // with as many zero crossings.
  std::vector<float> x(10241);
  for (std::size_t t = 0; t < x.size(); ++t) x[t] = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * t / 44100.0));
  write_wav(_dir / "in.wav", x, 1, 44100, false);
  const RunResult r = runCli({"render", kLowpass, (_dir / "in.wav").string(), (_dir / "out.wav").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "ombrel: note: resampled from 44100 Hz to 48000 Hz with libsamplerate (SRC_SINC_BEST_QUALITY)\n");
  const Wav w = read_wav(_dir / "out.wav");
  EXPECT_EQ(w.rate, 48000);
  // 10241 * 48000 / 44100 is about 11146.7, so lengths from 11145 to 11148 pass.
  EXPECT_NEAR(static_cast<double>(w.samples.size()), 10241.0 * 48000.0 / 44100.0, 2.0);
  // Counts sign changes between neighbours; zero counts as positive. The sine lasts about 0.232 s,
  // which makes roughly 464 crossings.
  const auto crossings = [](const std::vector<float>& v) {
    int n = 0;
    for (std::size_t t = 1; t < v.size(); ++t) n += (v[t - 1] < 0.0f) != (v[t] < 0.0f);
    return n;
  };
  EXPECT_NEAR(crossings(w.samples), crossings(x), 2);
}

TEST_F(Cli, RenderInterruptedLeavesNoPartialFile) {
  // The input is a pipe that this test fills, so that the signal surely
  // comes while the output is being written.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    const fs::path fifo = _dir / "in.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> args = {OMBREL_CLI_PATH, "render", kLowpass, fifo.string(), (_dir / "out.wav").string()};
    // The pointers lead into the strings of args, which must stay unchanged until the spawn. The
    // list has to end with a null pointer.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error number itself instead of setting errno, hence the comparison
    // with 0.
    ASSERT_EQ(posix_spawn(&pid, OMBREL_CLI_PATH, nullptr, nullptr, argv.data(), environ), 0);
    // Has to follow the spawn: with no reader yet, this open would block for good.
    const int writer = ::open(fifo.c_str(), O_WRONLY);  // waits for the tool to open it
    ASSERT_GE(writer, 0);
    // A float WAV header that promises a minute, then a second of samples.
    std::string header = "RIFF";
    put_u32(header, 36 + 48000 * 60 * 4);
    header += "WAVEfmt ";
    put_u32(header, 16);
    put_u16(header, 3);
    put_u16(header, 1);
    put_u32(header, 48000);
    put_u32(header, 48000 * 4);
    put_u16(header, 4);
    put_u16(header, 32);
    header += "data";
    put_u32(header, 48000 * 60 * 4);
    const std::vector<float> second = noise(48000, 9u);
    // 192000 bytes, more than a pipe usually buffers, so the write below finishes only as the tool
    // reads.
    std::string body(reinterpret_cast<const char*>(second.data()), second.size() * sizeof(float));
    ASSERT_EQ(::write(writer, header.data(), header.size()), static_cast<ssize_t>(header.size()));
    ASSERT_EQ(::write(writer, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    // Wait until the partial output exists (the tool has read the pipe dry
    // and waits for more), then interrupt it.
    const auto partialExists = [&] {
      for (const std::string& name : files())
        if (name.find(".partial") != std::string::npos) return true;
      return false;
    };
    // Polls every 10 ms, for about 30 seconds at most.
    for (int i = 0; i < 3000 && !partialExists(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Not an ASSERT, so that the child is still signalled and reaped when this fails. The writer
    // is closed only after the signal, because an end of input could let the tool finish by
    // itself.
    EXPECT_TRUE(partialExists());
    ::kill(pid, signal);
    ::close(writer);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The tool must die of the signal itself; a normal exit with some error code does not count.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    EXPECT_EQ(files(), std::set<std::string>{"in.wav"});
    // The next round's mkfifo would fail if the name still existed.
    fs::remove(fifo);
  }
}

TEST_F(Cli, RenderFailuresLeaveNoOutput) {
  write_wav(_dir / "mono.wav", noise(100, 4u), 1, 48000, false);
  // Finite, but near the float range's end: resampled, they overshoot it.
  write_wav(_dir / "huge.wav", std::vector<float>(64, 3.4e38f), 1, 44100, false);
  std::ofstream(_dir / "text.wav") << "not a sound file";
  std::ofstream(_dir / "bad.nam") << R"({"version": "0.6.0", "weights": []})";
  // Passed in the arguments and repeated in the expected messages, which quote paths exactly as
  // given.
  const std::string d = _dir.string() + "/";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"missing model",
       {"render", d + "absent.nam", d + "mono.wav", d + "out.wav"},
       "ombrel: " + d + "absent.nam: Config file doesn't exist!\n"},
      {"unsupported model",
       {"render", d + "bad.nam", d + "mono.wav", d + "out.wav"},
       "ombrel: " + d +
           "bad.nam: Model config is an unsupported version 0.6.0. Try either converting the model to a more recent "
           "version, or update your version of the NAM plugin.\n"},
      {"input not a sound file",
       {"render", kLowpass, d + "text.wav", d + "out.wav"},
       "ombrel: cannot read " + d + "text.wav: Format not recognised.\n"},
      {"samples too large to resample",
       {"render", kLowpass, d + "huge.wav", d + "out.wav"},
       "ombrel: note: resampled from 44100 Hz to 48000 Hz with libsamplerate (SRC_SINC_BEST_QUALITY)\nombrel: " + d +
           "huge.wav holds samples too large to resample: the resampled signal is not finite\n"},
      {"output is the input",
       {"render", kLowpass, d + "mono.wav", d + "mono.wav"},
       "ombrel: cannot write " + d + "mono.wav: it is the input file " + d + "mono.wav\n"},
      {"output directory missing",
       {"render", kLowpass, d + "mono.wav", d + "no/such/out.wav"},
       "ombrel: cannot write " + d + "no/such/out.wav: No such file or directory\n"},
  };
  // Taken once, after the inputs are made. This compares names only; that an existing file keeps
  // its content is checked in the next test.
  const std::set<std::string> before = files();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = runCli(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(files(), before);
  }
}

// The failing run comes first, while "previous" is still in place; the successful run then has to
// replace it. Those 8 bytes are too short for read_wav, so a file left as it was cannot pass the
// last check.
TEST_F(Cli, RenderReplacesAnExistingOutputOnlyOnSuccess) {
  write_wav(_dir / "mono.wav", noise(100, 5u), 1, 48000, false);
  std::ofstream(_dir / "text.wav") << "not a sound file";
  std::ofstream(_dir / "out.wav") << "previous";
  const std::string d = _dir.string() + "/";
  EXPECT_EQ(runCli({"render", kLowpass, d + "text.wav", d + "out.wav"}).status, 1);
  EXPECT_EQ(readFile(_dir / "out.wav"), "previous");
  EXPECT_EQ(runCli({"render", kLowpass, d + "mono.wav", d + "out.wav"}).status, 0);
  EXPECT_EQ(read_wav(_dir / "out.wav").samples.size(), 100u);
}

// ---------------------------------------------------------------- info

TEST_F(Cli, InfoShowsTheShippedModel) {
  const RunResult table = runCli({"info", kLowpass});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.err, "");
  EXPECT_EQ(table.out,
            "architecture     Linear\n"
            "version          0.5.4\n"
            "sample rate      48000 Hz\n"
            "weights          31\n"
            "prewarm samples  0\n"
            "loudness         not given\n"
            "input level      not given\n"
            "output level     not given\n");

  // Parsed before comparing, so key order, spacing and 48000 against 48000.0 make no difference.
  // What the table calls "not given" is null here.
  const RunResult as_json = runCli({"info", "--json", kLowpass});
  EXPECT_EQ(as_json.status, 0) << as_json.err;
  EXPECT_EQ(json::parse(as_json.out), json::parse(R"({"architecture": "Linear", "version": "0.5.4",
    "sample_rate": 48000.0, "weights": 31, "prewarm_samples": 0,
    "metadata": {"loudness": null, "input_level_dbu": null, "output_level_dbu": null}})"));
}

TEST_F(Cli, InfoShowsMetadataAndMissingRate) {
  // Two taps and a bias need three weights. The model states no sample rate, so that row must read
  // "not given" while the metadata rows carry units.
  std::ofstream(_dir / "m.nam") << R"({"version": "0.5.2-beta", "architecture": "Linear",
    "config": {"receptive_field": 2, "bias": true},
    "metadata": {"loudness": -18.25, "input_level_dbu": 12.5, "output_level_dbu": -3},
    "weights": [1, 0.5, 0]})";
  const std::string model = (_dir / "m.nam").string();
  const RunResult table = runCli({"info", model});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out,
            "architecture     Linear\n"
            "version          0.5.2-beta\n"
            "sample rate      not given\n"
            "weights          3\n"
            "prewarm samples  0\n"
            "loudness         -18.25 dB\n"
            "input level      12.5 dBu\n"
            "output level     -3 dBu\n");
  // The flag follows the path here and precedes it in the test above; both orders must work.
  const RunResult as_json = runCli({"info", model, "--json"});
  EXPECT_EQ(as_json.status, 0) << as_json.err;
  EXPECT_EQ(json::parse(as_json.out), json::parse(R"({"architecture": "Linear", "version": "0.5.2-beta",
    "sample_rate": null, "weights": 3, "prewarm_samples": 0,
    "metadata": {"loudness": -18.25, "input_level_dbu": 12.5, "output_level_dbu": -3.0}})"));
}

TEST_F(Cli, InfoFailureIsThePathAndTheEngineMessage) {
  // One weight where this configuration needs three, so the model is refused.
  std::ofstream(_dir / "m.nam") << R"({"version": "0.5.0", "architecture": "Linear",
    "config": {"receptive_field": 2, "bias": true}, "weights": [1]})";
  const RunResult r = runCli({"info", (_dir / "m.nam").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ombrel: " + (_dir / "m.nam").string() +
                       ": Params vector does not match expected size based on architecture parameters\n");
}

}  // namespace
