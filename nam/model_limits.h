// Limits that a model file's configuration must respect before anything is
// allocated from it, and saturating 64-bit arithmetic to compute the sizes
// (a hostile file may give sizes whose products overflow any integer type).
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace nam::limits {

// Buffers (weights, histories, per-block work areas) a model may need.
inline constexpr std::uint64_t kMaxModelBytes = std::uint64_t{1} << 30;
// Block size at which the per-block work areas and histories are counted:
// the largest block the load controller announces.
inline constexpr std::uint64_t kBudgetBlockFrames = 10240;
// Silent samples a prewarm may feed, and multiply-adds it may cost (counted
// as samples times weights). Far above real models (the large two-array
// WaveNet needs 2.2e8, an LSTM of hidden size 256 at 48 kHz 6.3e9), low
// enough that a load stays within seconds even on the narrow scalar paths.
inline constexpr std::uint64_t kMaxPrewarmSamples = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kMaxPrewarmMacs = std::uint64_t{1} << 33;

inline constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

inline std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kSaturated : r;
}
inline std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? kSaturated : r;
}

// Raises when the model's buffers exceed kMaxModelBytes.
inline void check_model_bytes(std::uint64_t floats) {
  if (mul(floats, sizeof(float)) > kMaxModelBytes)
    throw std::runtime_error("Model needs more than 1 GiB of buffers; refusing to load it");
}

// Raises when prewarming would feed too many samples or cost too much.
inline void check_prewarm(std::uint64_t samples, std::uint64_t macs_per_sample) {
  if (samples > kMaxPrewarmSamples || mul(samples, macs_per_sample) > kMaxPrewarmMacs)
    throw std::runtime_error("Model would take too long to prewarm; refusing to load it");
}

// Raises "<what> must be at least <minimum> (got <value>)".
inline void check_at_least(const std::string& what, long long value, long long minimum) {
  if (value < minimum)
    throw std::runtime_error(what + " must be at least " + std::to_string(minimum) + " (got " + std::to_string(value) +
                             ")");
}

}  // namespace nam::limits
