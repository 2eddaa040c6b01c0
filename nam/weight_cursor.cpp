/*
 * Splits the weight list into bounded parts and raises when a reader's count and its reads
 * disagree.
 */
#include "nam/weight_cursor.h"

#include <stdexcept>
#include <string>

namespace nam {

// Checks before moving, so a failed take leaves _pos unchanged; the part keeps _first, so its
// errors give whole-list positions.
WeightCursor WeightCursor::take(std::uint64_t count) {
  if (count > remaining()) overrun(count);
  const float* start = _pos;
  _pos += count;
  return WeightCursor(_first, start, _pos);
}

// On a part, remaining() stops at that part's end.
void WeightCursor::expect_end() const {
  if (_pos != _end)
    throw std::runtime_error("Weight reader left " + std::to_string(remaining()) + " of its values unread (position " +
                             std::to_string(position()) + ")");
}

void WeightCursor::overrun(std::uint64_t count) const {
  throw std::runtime_error("Weight reader overrun: " + std::to_string(count) + " values requested at position " +
                           std::to_string(position()) + ", but only " + std::to_string(remaining()) + " remain");
}

}  // namespace nam
