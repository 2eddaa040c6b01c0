// Fuzzes the tool's reading of sound files: the input bytes become a file on
// disk, read the way `render` and `evaluate` stream it (SoundFileStream, in
// blocks, then rewound and read again) or the way the fit loads material
// whole (loadMaterial), at a model rate the bytes choose.
//
// Input: one control byte, then the file's bytes. The control byte picks
// the reader (bit 0), the block size (bits 1-2) and the model rate (bits
// 3-7, an index into kRates; the last entries take the rate from the next
// three bytes, so that rates the tool must refuse are reached too).
//
// The tool's own limits apply unchanged (2^28 samples loaded whole, a day
// of streamed sound, libsamplerate's ratios); run with -rss_limit_mb so that
// an input that makes the reader allocate beyond them is a finding.
// Properties: no crash, hang or sanitizer report; a refusal is a
// std::runtime_error or std::invalid_argument with a message; every sample
// delivered is finite; a rewound stream delivers the same samples again
// (to the last bits a lossy decoder may change).
#include "cli/sound_file.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Model rates: 0 keeps the file's rate (`render` of a model that names
// none); the last four read the rate from the input.
constexpr double kRates[32] = {0,     48000, 44100, 96000,  22050,  8000, 192000, 1000,  768000, 32000, 88200,
                               11025, 16000, 24000, 176400, 384000, 0,    48000,  44100, 96000,  48000, 44100,
                               96000, 0,     48000, 1000,   768000, 999,  -1,     0,     0,      0};
constexpr int kRateFromBytes = 28;
constexpr std::size_t kBlocks[4] = {1, 333, 4096, 10240};

// One file per fuzzing process, rewritten for every input. /dev/shm keeps
// the writes off the disk where it exists. The extension is a WAV's, as a
// user's file would have; libsndfile tells formats apart by their headers.
// Defined before the object that removes it at exit, so that it is
// destroyed after that object.
const std::string kSoundPath = [] {
  std::error_code ec;
  std::filesystem::path dir = "/dev/shm";
  if (!std::filesystem::is_directory(dir, ec)) dir = std::filesystem::temp_directory_path();
  return (dir / ("ombrel_fuzz_material_" + std::to_string(::getpid()) + ".wav")).string();
}();

struct RemoveAtExit {
  ~RemoveAtExit() {
    std::error_code ec;
    std::filesystem::remove(kSoundPath, ec);
  }
} removeAtExit;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_material: %s\n", what);
  std::abort();
}

void checkFinite(const float* samples, std::size_t count) {
  for (std::size_t n = 0; n < count; ++n)
    if (!std::isfinite(samples[n])) fail("a sample delivered is not finite");
}

// Whether libsndfile reads the file's samples as plain PCM or float. Its
// decoders of compressed encodings (MPEG, ADPCM and others) may start again
// from other state after a seek in a damaged stream, so that such a stream
// read again after a rewind can give other samples.
bool plainSamples() {
  SF_INFO info{};
  SNDFILE* file = sf_open(kSoundPath.c_str(), SFM_READ, &info);
  if (file == nullptr) return false;
  sf_close(file);
  switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
      return (info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_MPEG;
    default:
      return false;
  }
}

// Streams the whole file in blocks, then rewinds and compares the first
// blocks read again with the first pass (for plain samples only, above).
void stream(double rate, std::size_t blockSize) {
  ombrel::cli::SoundFileStream in(kSoundPath, rate);
  std::vector<float> block(blockSize), head;
  constexpr std::size_t kCompared = 8192;
  while (const std::size_t got = in.read(block)) {
    if (got > block.size()) fail("a read delivered more samples than asked for");
    checkFinite(block.data(), got);
    if (head.size() < kCompared) head.insert(head.end(), block.begin(), block.begin() + static_cast<long>(got));
  }
  head.resize(std::min(head.size(), kCompared));
  (void)in.notes();
  in.rewind();
  std::vector<float> again;
  while (again.size() < head.size()) {
    const std::size_t got = in.read(block);
    if (got == 0) break;
    again.insert(again.end(), block.begin(), block.begin() + static_cast<long>(got));
  }
  again.resize(std::min(again.size(), head.size()));
  if (!plainSamples()) return;
  if (again.size() != head.size()) fail("the rewound stream delivers fewer samples");
  // Lossy decoders (MP3) restart their filters at a seek and differ in the
  // last bits; a stream that kept a reader's or converter's state would
  // differ by far more.
  for (std::size_t n = 0; n < head.size(); ++n)
    if (std::fabs(again[n] - head[n]) > 1e-4f) fail("the rewound stream delivers other samples");
}

void load(double rate) {
  const ombrel::capture::Material material = ombrel::cli::loadMaterial(kSoundPath, rate);
  if (material.samples.empty()) fail("a loaded material holds no samples");
  checkFinite(material.samples.data(), material.samples.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned control = data[0];
  ++data;
  --size;
  const bool whole = (control & 1u) != 0;
  const std::size_t blockSize = kBlocks[(control >> 1) & 3u];
  const unsigned rateIndex = control >> 3;
  double rate = kRates[rateIndex];
  if (rateIndex >= kRateFromBytes) {
    if (size < 3) return 0;
    rate = static_cast<double>(data[0] | (data[1] << 8) | (data[2] << 16));
    data += 3;
    size -= 3;
  }
  {
    std::ofstream file(kSoundPath, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!file) fail("cannot write the input file");  // the harness itself failed
  }
  // Refusals are exceptions with a message, as the tool prints them.
  try {
    if (whole)
      load(rate);
    else
      stream(rate, blockSize);
  } catch (const std::runtime_error& e) {
    if (std::strlen(e.what()) == 0) fail("a refusal without a message");
  } catch (const std::invalid_argument& e) {
    if (std::strlen(e.what()) == 0) fail("a refusal without a message");
  }
  return 0;
}
