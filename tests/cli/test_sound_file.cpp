// The tool's WAV files: the streaming writer and the whole-file writer give
// the same bytes, whose header a direct parse finds in the intended form
// and libsndfile reads back; a stream dropped before its end leaves nothing.
#include "cli/sound_file.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ombrel::cli {
namespace {

namespace fs = std::filesystem;

// Builds the value from its most significant byte down: the bytes 44 AC 00 00 (hex) give 0xAC44,
// which is 44100. The range at to at + size must lie inside bytes, and size may be at most 4. The
// unsigned char cast keeps a byte of 0x80 or more from being sign-extended over the bits above it.
std::uint32_t littleEndian(const std::string& bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

TEST(WavFiles, StreamedAndWholeFilesHaveOneHeaderThatReadersAccept) {
  const test::TempDir dir("ombrel-wav");
  for (const std::size_t frames : {std::size_t{0}, std::size_t{1}, std::size_t{5000}}) {
    SCOPED_TRACE(frames);
    std::vector<float> samples(frames);
    for (std::size_t n = 0; n < frames; ++n) samples[n] = static_cast<float>(3.0 * std::sin(0.37 * n));  // beyond +-1
    // Each round writes over the two files of the round before.
    const fs::path streamed = dir.dir() / "streamed.wav", whole = dir.dir() / "whole.wav";
    {
      // Block sizes run 0, 1, 3, 7 and so on. The size == 0 test admits the empty block even when
      // there are no frames, and std::min trims the last one: of 5000 frames, 4083 are written
      // before the block of 4095, which shrinks to 917.
      WavWriter writer(streamed, 44100);
      // Blocks of uneven sizes, an empty one among them.
      for (std::size_t at = 0, size = 0; at < frames || size == 0; at += size, size = size * 2 + 1)
        writer.write(std::span<const float>(samples).subspan(at, std::min(size, frames - at)));
      writer.commit();
    }
    writeMonoWav(whole, samples, 44100);
    const std::string bytes = test::readFile(streamed);
    EXPECT_EQ(bytes, test::readFile(whole));

    // RIFF, an 18-byte fmt (IEEE float, mono, cbSize 0), fact, data; no more.
    ASSERT_EQ(bytes.size(), 58 + 4 * frames);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    // The RIFF size leaves out its own 8-byte chunk head: 54 for the 62 bytes of a one-frame file.
    EXPECT_EQ(littleEndian(bytes, 4, 4), bytes.size() - 8);
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(littleEndian(bytes, 16, 4), 18u);
    EXPECT_EQ(littleEndian(bytes, 20, 2), 3u);
    EXPECT_EQ(littleEndian(bytes, 22, 2), 1u);
    EXPECT_EQ(littleEndian(bytes, 24, 4), 44100u);
    EXPECT_EQ(littleEndian(bytes, 28, 4), 4 * 44100u);
    EXPECT_EQ(littleEndian(bytes, 32, 2), 4u);
    EXPECT_EQ(littleEndian(bytes, 34, 2), 32u);
    EXPECT_EQ(littleEndian(bytes, 36, 2), 0u);
    EXPECT_EQ(bytes.substr(38, 4), "fact");
    EXPECT_EQ(littleEndian(bytes, 42, 4), 4u);
    EXPECT_EQ(littleEndian(bytes, 46, 4), frames);
    EXPECT_EQ(bytes.substr(50, 4), "data");
    EXPECT_EQ(littleEndian(bytes, 54, 4), 4 * frames);
    for (std::size_t n = 0; n < frames; ++n)
      ASSERT_EQ(std::bit_cast<float>(littleEndian(bytes, 58 + 4 * n, 4)), samples[n]) << n;

    SF_INFO info{};
    SNDFILE* file = sf_open(streamed.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.samplerate, 44100);
    EXPECT_EQ(info.frames, static_cast<sf_count_t>(frames));
    // The samples reach about 3, and the comparison below is exact, so the reader is told not to
    // normalize.
    sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_FALSE);
    // Room for one frame more than expected, so that a reader finding extra data would return a
    // larger count.
    std::vector<float> read(frames + 1);
    EXPECT_EQ(sf_readf_float(file, read.data(), static_cast<sf_count_t>(read.size())), static_cast<sf_count_t>(frames));
    read.resize(frames);
    EXPECT_EQ(read, samples);
    sf_close(file);
  }
}

TEST(WavFiles, AStreamDroppedBeforeItsEndLeavesTheEarlierFile) {
  const test::TempDir dir("ombrel-wav");
  const std::string earlier = dir.write("out.wav", "earlier");
  {
    // Without a commit() before the closing brace, the destructor must discard the 100 samples and
    // leave the target alone.
    WavWriter writer(earlier, 48000);
    writer.write(std::vector<float>(100, 0.5f));
  }
  EXPECT_EQ(test::readFile(earlier), "earlier");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.dir())) ++files;
  EXPECT_EQ(files, 1u);  // no temporary file left beside it
}

}  // namespace
}  // namespace ombrel::cli
