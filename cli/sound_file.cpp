#include "cli/sound_file.h"

#include "capture/model.h"
#include "capture/text.h"
#include "cli/commands.h"

#include <samplerate.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

namespace ombrel::cli {

namespace {

// Longest file evaluated: an hour at 48 kHz in one channel. Beyond that the
// samples alone would take gigabytes.
constexpr sf_count_t kMaxSamples = sf_count_t{1} << 28;

}  // namespace

void SoundFileCloser::operator()(sf_private_tag* file) const { sf_close(file); }

SoundReader::SoundReader(const std::string& path) : path_(path) {
  SF_INFO info{};
  file_.reset(sf_open(path.c_str(), SFM_READ, &info));
  if (!file_) throw CliFailure("cannot read " + path + ": " + sf_strerror(nullptr));
  channels_ = info.channels;
  rate_ = info.samplerate;
  frames_ = info.frames;
}

std::size_t SoundReader::read(float* interleaved, std::size_t frames) {
  const sf_count_t got = sf_readf_float(file_.get(), interleaved, static_cast<sf_count_t>(frames));
  if (got <= 0 && sf_error(file_.get()) != SF_ERR_NO_ERROR)
    throw CliFailure("cannot read " + path_ + ": " + sf_strerror(file_.get()));
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

WavWriter::WavWriter(const std::filesystem::path& destination, int rate)
    : destination_(destination), temporary_(destination) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  file_.reset(sf_open(temporary_.path().c_str(), SFM_WRITE, &info));
  if (!file_) throw CliFailure("cannot write " + destination.string() + ": " + sf_strerror(nullptr));
  // No PEAK chunk: it holds the time of writing, so that two runs would
  // give files that differ.
  sf_command(file_.get(), SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
}

void WavWriter::write(std::span<const float> samples) {
  const auto frames = static_cast<sf_count_t>(samples.size());
  if (sf_writef_float(file_.get(), samples.data(), frames) != frames)
    throw CliFailure("cannot write " + destination_.string() + ": " + sf_strerror(file_.get()));
}

void WavWriter::commit() {
  if (sf_close(file_.release()) != 0) throw CliFailure("cannot write " + destination_.string());
  temporary_.commit();
}

void writeMonoWav(const std::filesystem::path& destination, std::span<const float> samples, int rate) {
  WavWriter writer(destination, rate);
  writer.write(samples);
  writer.commit();
}

capture::Material loadMaterial(const std::string& path, double rate) {
  capture::checkAudioRate(rate, "cannot evaluate " + path);
  capture::Material material;
  material.name = path;
  material.rate = rate;
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) throw CliFailure("cannot read " + path + ": " + sf_strerror(nullptr));
  const std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> closer(file, sf_close);
  if (info.channels < 1 || info.samplerate < 1) throw CliFailure(path + " is not a usable sound file");
  if (info.frames <= 0) throw CliFailure(path + " holds no audio");
  if (info.frames > kMaxSamples / info.channels) throw CliFailure(path + " is too long to evaluate");

  std::vector<float> interleaved(static_cast<std::size_t>(info.frames * info.channels));
  const sf_count_t read = sf_readf_float(file, interleaved.data(), info.frames);
  if (read <= 0) throw CliFailure("cannot read the audio of " + path + ": " + sf_strerror(file));
  if (read < info.frames)
    material.notes.push_back("the file is truncated: " + std::to_string(read) + " of " + std::to_string(info.frames) +
                             " frames could be read");
  const auto frames = static_cast<std::size_t>(read);
  const auto channels = static_cast<std::size_t>(info.channels);

  std::vector<float> mono(frames);
  for (std::size_t n = 0; n < frames; ++n) {
    double sum = 0.0;
    for (std::size_t c = 0; c < channels; ++c) sum += interleaved[n * channels + c];
    mono[n] = static_cast<float>(sum / static_cast<double>(channels));
    if (!std::isfinite(mono[n])) throw CliFailure(path + " holds samples that are not finite numbers");
  }
  if (channels > 1)
    material.notes.push_back("mixed down from " + std::to_string(channels) + " channels to mono (their mean)");

  if (static_cast<double>(info.samplerate) != rate) {
    const double ratio = rate / info.samplerate;
    if (static_cast<double>(frames) * ratio > static_cast<double>(kMaxSamples))
      throw CliFailure(path + " is too long to evaluate at the model's rate");
    std::vector<float> resampled(static_cast<std::size_t>(std::ceil(static_cast<double>(frames) * ratio)) + 16);
    SRC_DATA data{};
    data.data_in = mono.data();
    data.input_frames = static_cast<long>(frames);
    data.data_out = resampled.data();
    data.output_frames = static_cast<long>(resampled.size());
    data.src_ratio = ratio;
    if (const int error = src_simple(&data, SRC_SINC_BEST_QUALITY, 1); error != 0)
      throw CliFailure("cannot resample " + path + ": " + src_strerror(error));
    resampled.resize(static_cast<std::size_t>(data.output_frames_gen));
    mono = std::move(resampled);
    material.notes.push_back("resampled from " + std::to_string(info.samplerate) + " Hz to " +
                             capture::formatNumber(rate) + " Hz with libsamplerate (SRC_SINC_BEST_QUALITY)");
  }
  if (mono.empty()) throw CliFailure(path + " holds no audio");
  material.samples = std::move(mono);
  return material;
}

}  // namespace ombrel::cli
