// Sound files the tool reads and writes (libsndfile, libsamplerate): a
// reader in blocks, a mono 32-bit float WAV writer that renames its file
// into place once complete, and program material mixed down to mono and
// resampled to a model's rate.
#pragma once

#include "capture/material.h"
#include "cli/output_file.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

struct sf_private_tag;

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

private:
  std::string path_;
  SoundFileHandle file_;
  int channels_ = 0;
  int rate_ = 0;
  long long frames_ = 0;
};

// A mono 32-bit float WAV at `rate`, written under a temporary name beside
// `destination` and renamed into place by commit(); dropped without commit,
// it leaves nothing behind. Failures throw CliFailure "cannot write ...".
class WavWriter {
public:
  WavWriter(const std::filesystem::path& destination, int rate);
  void write(std::span<const float> samples);
  void commit();

private:
  std::filesystem::path destination_;
  TemporaryOutput temporary_;
  SoundFileHandle file_;
};

// Writes a mono 32-bit float WAV at `rate` through a temporary file.
void writeMonoWav(const std::filesystem::path& destination, std::span<const float> samples, int rate);

// A sound file mixed down to mono and resampled to `rate` when needed,
// each with a note. Throws CliFailure for a file that cannot be used
// (unreadable, not audio, empty, non-finite samples, too long).
capture::Material loadMaterial(const std::string& path, double rate);

}  // namespace ombrel::cli
