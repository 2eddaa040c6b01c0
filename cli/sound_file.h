// Sound files the tool reads and writes: a reader in blocks (libsndfile),
// mono 32-bit float WAV files written whole or streamed, each renamed into
// place once complete, and program material mixed down to mono and
// resampled to a model's rate (libsamplerate).
#pragma once

#include "capture/material.h"
#include "capture/metrics.h"
#include "cli/output_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct sf_private_tag;
struct SRC_STATE_tag;

namespace ombrel::cli {

struct SoundFileCloser {
  void operator()(sf_private_tag* file) const;
};
using SoundFileHandle = std::unique_ptr<sf_private_tag, SoundFileCloser>;

// A sound file of any format libsndfile reads. Throws CliFailure
// "cannot read PATH: ..." when it cannot be opened.
class SoundReader {
public:
  explicit SoundReader(const std::string& path);
  int channels() const { return channels_; }
  int rate() const { return rate_; }
  long long frames() const { return frames_; }  // as the header says
  // Reads up to `frames` frames (channels() interleaved samples each);
  // returns how many, 0 at the end. A read error throws CliFailure.
  std::size_t read(float* interleaved, std::size_t frames);
  // Back to the first frame.
  void rewind();

private:
  std::string path_;
  SoundFileHandle file_;
  int channels_ = 0;
  int rate_ = 0;
  long long frames_ = 0;
};

struct FileCloser {
  void operator()(std::FILE* file) const;
};

// A mono 32-bit float WAV at `rate`, streamed under a temporary name beside
// `destination` and renamed into place by commit(), which puts the frame
// count into its header; dropped without commit, it leaves nothing behind.
// The file has the form writeMonoWav gives. Failures throw CliFailure
// "cannot write ...".
class WavWriter {
public:
  WavWriter(const std::filesystem::path& destination, int rate);
  void write(std::span<const float> samples);
  void commit();

private:
  void put(const std::string& bytes);

  std::filesystem::path destination_;
  TemporaryOutput temporary_;  // declared before file_, so the file is closed before it is removed
  int rate_;
  std::unique_ptr<std::FILE, FileCloser> file_;
  std::uint64_t frames_ = 0;
  std::string buffer_;
};

// Writes a mono 32-bit float WAV at `rate` through a temporary file: an
// 18-byte `fmt ` chunk (IEEE float, cbSize 0), a `fact` chunk with the
// frame count, then the samples; no other chunk.
void writeMonoWav(const std::filesystem::path& destination, std::span<const float> samples, int rate);

// Longest sound file evaluated or rendered, seconds at the model's rate: a
// day. The file is read in blocks, so the limit guards only against a
// header or a stream that would make the run last for days.
inline constexpr double kLongestSoundSeconds = 24 * 3600.0;

struct SampleRateConverterCloser {
  void operator()(SRC_STATE_tag* state) const;
};

// A sound file read block by block, mixed down to mono and resampled to
// `rate` when needed (libsamplerate, SRC_SINC_BEST_QUALITY), each with a
// note; a `rate` of 0 keeps the file's rate. Throws CliFailure for a file
// that cannot be used (unreadable, not audio, non-finite samples, longer
// than kLongestSoundSeconds).
class SoundFileStream final : public capture::MaterialStream {
public:
  SoundFileStream(const std::string& path, double rate);
  ~SoundFileStream() override;
  double rate() const { return rate_; }
  int fileRate() const { return reader_.rate(); }
  int channels() const { return reader_.channels(); }
  void rewind() override;
  std::size_t read(std::span<float> out) override;
  std::vector<std::string> notes() const override;

private:
  std::size_t readMono(float* out, std::size_t frames);
  std::string path_;
  SoundReader reader_;
  double rate_;
  std::unique_ptr<SRC_STATE_tag, SampleRateConverterCloser> converter_;
  std::vector<float> interleaved_, mono_;
  std::size_t monoStart_ = 0, monoEnd_ = 0;
  bool inputDone_ = false;
  long long framesRead_ = 0, framesOut_ = 0;
  bool truncated_ = false;
};

// A whole sound file as SoundFileStream reads it, for fitting; at most
// 2^28 samples at `rate` (about 93 minutes at 48 kHz).
capture::Material loadMaterial(const std::string& path, double rate);

}  // namespace ombrel::cli
