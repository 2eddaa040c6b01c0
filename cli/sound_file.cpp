/*
 * Reads sound files as mono samples at a wanted rate and writes mono 32-bit float WAV files. On
 * the way in, SoundFileStream pulls blocks of interleaved frames from SoundReader, averages the
 * channels and, if the rates differ, passes the result through a libsamplerate converter;
 * loadMaterial drains such a stream into memory. On the way out, WavWriter takes a signal block by
 * block and needs commit() to finish the file, while writeMonoWav takes the whole signal at once;
 * both use the same header builder and size limits. Failures detected here are thrown as
 * CliFailure.
 */
#include "cli/sound_file.h"

#include "capture/model.h"
#include "capture/text.h"
#include "cli/commands.h"

#include <samplerate.h>
#include <sndfile.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ombrel::cli {

namespace {

// Longest file loaded whole: 2^28 samples take 1 GB.
constexpr double kMaxLoadedSamples = static_cast<double>(1 << 28);

// Frames read from the file at a time.
constexpr std::size_t kReadFrames = 4096;

}  // namespace

void SoundFileCloser::operator()(sf_private_tag* file) const { sf_close(file); }

SoundReader::SoundReader(const std::string& path) : path_(path) {
  // libsndfile wants the format field zero when it opens a file for reading, hence the cleared
  // struct. After a failed open there is no handle, so the error text is asked for with a null
  // one.
  SF_INFO info{};
  file_.reset(sf_open(path.c_str(), SFM_READ, &info));
  if (!file_) throw CliFailure("cannot read " + path + ": " + sf_strerror(nullptr));
  channels_ = info.channels;
  rate_ = info.samplerate;
  frames_ = info.frames;
}

void SoundReader::rewind() {
  // sf_seek returns the new position, or -1 on failure, so anything but 0 means the file is not at
  // its start.
  if (sf_seek(file_.get(), 0, SEEK_SET) != 0) throw CliFailure("cannot read " + path_ + ": it cannot be rewound");
}

// `interleaved` needs room for `frames` times the channel count. The result is a count of frames,
// can be smaller than asked for, and is 0 at the end of the file; an error is looked for only when
// nothing was read.
std::size_t SoundReader::read(float* interleaved, std::size_t frames) {
  const sf_count_t got = sf_readf_float(file_.get(), interleaved, static_cast<sf_count_t>(frames));
  if (got <= 0 && sf_error(file_.get()) != SF_ERR_NO_ERROR)
    throw CliFailure("cannot read " + path_ + ": " + sf_strerror(file_.get()));
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

namespace {

// Writes the lowest `size` bytes, least significant first, whatever the machine's byte order: 18
// in 4 bytes becomes 12 00 00 00 in hex.
void appendLittleEndian(std::string& bytes, std::uint32_t value, int size) {
  for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xffu));
}

// Bytes of a mono 32-bit float WAV's header, before its samples.
constexpr std::size_t kWavHeaderBytes = 58;
// Most frames a WAV file's 32-bit sizes can count.
constexpr std::uint64_t kMaxWavFrames = (std::uint64_t{0xffffffffu} - kWavHeaderBytes) / 4;

// The header of a mono 32-bit float WAV of `frames` frames, written here
// rather than by libsndfile, whose float WAV has a 16-byte `fmt ` chunk
// without the cbSize field that every format other than PCM carries;
// readers such as sox warn about it. A `fact` chunk gives the frame count,
// as non-PCM formats have one. There is no PEAK chunk (it would hold the
// time of writing), so two runs give the same bytes.
std::string monoFloatWavHeader(std::uint32_t frames, int rate) {
  // Callers keep `frames` within kMaxWavFrames (1073741809), so neither this product nor the RIFF
  // size below wraps around 32 bits.
  const std::uint32_t dataBytes = frames * 4;
  std::string bytes;
  bytes.reserve(kWavHeaderBytes);
  bytes += "RIFF";
  // The RIFF size leaves out its own tag and size field, the first 8 bytes: 100 frames give 50 +
  // 400 = 450.
  appendLittleEndian(bytes, static_cast<std::uint32_t>(kWavHeaderBytes - 8) + dataBytes, 4);
  bytes += "WAVEfmt ";
  appendLittleEndian(bytes, 18, 4);
  appendLittleEndian(bytes, 3, 2);  // IEEE float
  appendLittleEndian(bytes, 1, 2);  // channels
  appendLittleEndian(bytes, static_cast<std::uint32_t>(rate), 4);
  // Bytes per second; checkWavRate has made sure that this product fits.
  appendLittleEndian(bytes, static_cast<std::uint32_t>(rate) * 4, 4);
  appendLittleEndian(bytes, 4, 2);   // bytes per frame
  appendLittleEndian(bytes, 32, 2);  // bits per sample
  appendLittleEndian(bytes, 0, 2);   // cbSize: no extension
  bytes += "fact";
  appendLittleEndian(bytes, 4, 4);
  appendLittleEndian(bytes, frames, 4);
  bytes += "data";
  appendLittleEndian(bytes, dataBytes, 4);
  return bytes;
}

void appendSamples(std::string& bytes, std::span<const float> samples) {
  for (const float sample : samples) appendLittleEndian(bytes, std::bit_cast<std::uint32_t>(sample), 4);
}

void checkWavRate(const std::filesystem::path& destination, int rate) {
  // The header stores four times the rate in 32 bits. The product is formed in 64 bits because a
  // large int rate would overflow before the comparison.
  if (rate <= 0 || static_cast<std::uint64_t>(rate) * 4 > 0xffffffffu)
    throw CliFailure("cannot write " + destination.string() + ": no rate a WAV file can hold");
}

[[noreturn]] void tooLong(const std::filesystem::path& destination) {
  throw CliFailure("cannot write " + destination.string() + ": too long for a WAV file (at most " +
                   std::to_string(kMaxWavFrames) + " samples)");
}

}  // namespace

void FileCloser::operator()(std::FILE* file) const { std::fclose(file); }

// The header is written first with no frames and written again with their
// count once the stream is complete, before the file is renamed into place.
WavWriter::WavWriter(const std::filesystem::path& destination, int rate)
    : destination_(destination), temporary_(destination), rate_(rate) {
  // Checked before the temporary file is opened, so that a bad rate fails without writing
  // anything.
  checkWavRate(destination, rate);
  file_.reset(std::fopen(temporary_.path().c_str(), "wb"));
  if (!file_) throw CliFailure("cannot write " + destination.string() + ": " + std::strerror(errno));
  // This placeholder has the size of the final header, so the samples start at byte 58 and need
  // not move later.
  put(monoFloatWavHeader(0, rate_));
}

void WavWriter::put(const std::string& bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size())
    throw CliFailure("cannot write " + destination_.string() + ": " + std::strerror(errno));
}

void WavWriter::write(std::span<const float> samples) {
  // frames_ never exceeds the limit, so the subtraction cannot wrap, whereas adding the sizes
  // first could.
  if (samples.size() > kMaxWavFrames - frames_) tooLong(destination_);
  // Clearing keeps the buffer's capacity, so blocks of similar size do not allocate again.
  buffer_.clear();
  appendSamples(buffer_, samples);
  put(buffer_);
  frames_ += samples.size();
}

// Completes the file in a fixed order: final header, flush, close, and only then the commit of the
// temporary file. A failure at an earlier step throws before the destination is replaced.
void WavWriter::commit() {
  if (std::fseek(file_.get(), 0, SEEK_SET) != 0)
    throw CliFailure("cannot write " + destination_.string() + ": " + std::strerror(errno));
  put(monoFloatWavHeader(static_cast<std::uint32_t>(frames_), rate_));
  const bool flushed = std::fflush(file_.get()) == 0;
  // Saved because the fclose below may change errno, and a failed flush should be reported with
  // its own cause.
  const int error = errno;
  // release() gives up ownership first, so that the deleter does not close the file a second time.
  // The close stands first in the condition and so runs even after a failed flush.
  if (std::fclose(file_.release()) != 0 || !flushed)
    throw CliFailure("cannot write " + destination_.string() + ": " + std::strerror(flushed ? errno : error));
  temporary_.commit();
}

void writeMonoWav(const std::filesystem::path& destination, std::span<const float> samples, int rate) {
  checkWavRate(destination, rate);
  // Must come before the count is narrowed to 32 bits for the header.
  if (samples.size() > kMaxWavFrames) tooLong(destination);
  std::string bytes = monoFloatWavHeader(static_cast<std::uint32_t>(samples.size()), rate);
  bytes.reserve(kWavHeaderBytes + 4 * samples.size());
  appendSamples(bytes, samples);
  writeFileAtomically(destination, bytes);
}

void SampleRateConverterCloser::operator()(SRC_STATE_tag* state) const { src_delete(state); }

// A `rate` of zero or less selects the file's own rate. The converter is created only when the two
// rates differ, and read() takes its absence to mean that samples pass through unchanged.
SoundFileStream::SoundFileStream(const std::string& path, double rate) : path_(path), reader_(path), rate_(rate) {
  if (reader_.channels() < 1 || reader_.rate() < 1) throw CliFailure(path + " is not a usable sound file");
  if (rate_ <= 0.0) rate_ = reader_.rate();
  capture::checkAudioRate(rate_, "cannot use " + path);
  const double ratio = rate_ / reader_.rate();
  // Compares output frames with the limit in output frames: 480000 frames at 48000 Hz, wanted at
  // 96000 Hz, count as 960000, which is 10 seconds. This goes by the length the file declares;
  // read() also counts what is delivered.
  if (static_cast<double>(reader_.frames()) * ratio > kLongestSoundSeconds * rate_)
    throw CliFailure(path + " is too long: it lasts more than " + capture::formatNumber(kLongestSoundSeconds / 3600) +
                     " hours");
  interleaved_.resize(kReadFrames * static_cast<std::size_t>(reader_.channels()));
  mono_.resize(kReadFrames);
  if (static_cast<double>(reader_.rate()) != rate_) {
    int error = 0;
    // One channel is enough, since the mixdown to mono happens before the conversion.
    converter_.reset(src_new(SRC_SINC_BEST_QUALITY, 1, &error));
    if (!converter_) throw CliFailure("cannot resample " + path + ": " + src_strerror(error));
  }
}

SoundFileStream::~SoundFileStream() = default;

// Everything that depends on the position goes back together. Without src_reset the converter
// would carry the end of the last pass into the start of the next, and leftover mono_ samples
// would be played again.
void SoundFileStream::rewind() {
  reader_.rewind();
  if (converter_) src_reset(converter_.get());
  monoStart_ = monoEnd_ = 0;
  inputDone_ = false;
  framesRead_ = framesOut_ = 0;
}

// Delivers at most kReadFrames frames however many are asked for, because interleaved_ holds no
// more; callers loop until it returns 0.
std::size_t SoundFileStream::readMono(float* out, std::size_t frames) {
  const std::size_t got = reader_.read(interleaved_.data(), std::min(frames, kReadFrames));
  const auto channels = static_cast<std::size_t>(reader_.channels());
  for (std::size_t n = 0; n < got; ++n) {
    double sum = 0.0;
    for (std::size_t c = 0; c < channels; ++c) sum += interleaved_[n * channels + c];
    // The mean of the channels, summed in double: 0.5 and -0.25 give 0.125.
    out[n] = static_cast<float>(sum / static_cast<double>(channels));
    if (!std::isfinite(out[n])) throw CliFailure(path_ + " holds samples that are not finite numbers");
  }
  framesRead_ += static_cast<long long>(got);
  // The input ended before the frame count the file declares. This is recorded for notes() and not
  // treated as an error.
  if (got == 0 && framesRead_ < reader_.frames()) truncated_ = true;
  return got;
}

// Fills `out` completely unless the input runs out, so a short count marks the end of the signal
// and 0 means that nothing is left.
std::size_t SoundFileStream::read(std::span<float> out) {
  std::size_t done = 0;
  if (!converter_) {
    while (done < out.size()) {
      const std::size_t got = readMono(out.data() + done, out.size() - done);
      if (got == 0) break;
      done += got;
    }
  } else {
    while (done < out.size()) {
      // Refills only once the block is used up, because the converter may take just part of its
      // input in one call. An empty refill marks the end of the input.
      if (monoStart_ == monoEnd_ && !inputDone_) {
        monoStart_ = 0;
        monoEnd_ = readMono(mono_.data(), mono_.size());
        inputDone_ = monoEnd_ == 0;
      }
      SRC_DATA data{};
      data.data_in = mono_.data() + monoStart_;
      data.input_frames = static_cast<long>(monoEnd_ - monoStart_);
      data.data_out = out.data() + done;
      data.output_frames = static_cast<long>(out.size() - done);
      // Output rate over input rate, as libsamplerate defines it: 44100 Hz to 48000 Hz gives about
      // 1.088.
      data.src_ratio = rate_ / reader_.rate();
      // Tells the converter that no more input follows, so that it gives out the tail still held
      // in its filter.
      data.end_of_input = inputDone_ ? 1 : 0;
      if (const int error = src_process(converter_.get(), &data); error != 0)
        throw CliFailure("cannot resample " + path_ + ": " + src_strerror(error));
      // Finite samples near the float range's end overshoot it when
      // resampled (the interpolating filter rings past them).
      for (long n = 0; n < data.output_frames_gen; ++n)
        if (!std::isfinite(data.data_out[n]))
          throw CliFailure(path_ + " holds samples too large to resample: the resampled signal is not finite");
      // Input used and output made advance separately: a call may consume samples without giving
      // any yet, or fill `out` with input left over for the next call.
      monoStart_ += static_cast<std::size_t>(data.input_frames_used);
      done += static_cast<std::size_t>(data.output_frames_gen);
      // The end of the input alone is not enough to stop; the tail is drained only when a call
      // after it yields nothing.
      if (inputDone_ && data.output_frames_gen == 0) break;
    }
  }
  framesOut_ += static_cast<long long>(done);
  // Counts the frames really delivered, since the constructor could go only by the declared
  // length.
  if (static_cast<double>(framesOut_) > kLongestSoundSeconds * rate_)
    throw CliFailure(path_ + " is too long: it lasts more than " + capture::formatNumber(kLongestSoundSeconds / 3600) +
                     " hours");
  return done;
}

// Truncation shows only when reading hits the end, so the notes are complete once the stream has
// been read through.
std::vector<std::string> SoundFileStream::notes() const {
  std::vector<std::string> notes;
  if (truncated_)
    notes.push_back("the file is truncated: " + std::to_string(framesRead_) + " of " +
                    std::to_string(reader_.frames()) + " frames could be read");
  if (reader_.channels() > 1)
    notes.push_back("mixed down from " + std::to_string(reader_.channels()) + " channels to mono (their mean)");
  if (converter_)
    notes.push_back("resampled from " + std::to_string(reader_.rate()) + " Hz to " + capture::formatNumber(rate_) +
                    " Hz with libsamplerate (SRC_SINC_BEST_QUALITY)");
  return notes;
}

capture::Material loadMaterial(const std::string& path, double rate) {
  // Checked ahead of the stream, which would take a rate of zero or less as a request for the
  // file's own rate.
  capture::checkAudioRate(rate, "cannot evaluate " + path);
  SoundFileStream stream(path, rate);
  capture::Material material;
  material.name = path;
  material.rate = rate;
  std::vector<float> block(kReadFrames);
  while (const std::size_t got = stream.read(block)) {
    // Checked before the samples are appended: the vector grows by doubling,
    // so a check after it could already have asked for twice the limit.
    if (static_cast<double>(material.samples.size() + got) > kMaxLoadedSamples)
      throw CliFailure(path + " is too long to load whole: more than 2^28 samples at the model's rate");
    // Only the first `got` samples are new; after a short last read the rest of the block is left
    // over from the one before.
    material.samples.insert(material.samples.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got));
  }
  if (material.samples.empty()) throw CliFailure(path + " holds no audio");
  // Taken after the loop, when a truncated file has been noticed.
  material.notes = stream.notes();
  return material;
}

}  // namespace ombrel::cli
