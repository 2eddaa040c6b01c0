// Read position in a model file's flat weight list.
//
// Every weight reader of one model takes the cursor by reference and
// continues where the previous reader stopped. The cursor knows where its
// values end: a read beyond them raises instead of reading past the list.
// Each reader takes its share with read_exactly, sized by the same count
// function that the model's static weight count is built from, so a reader
// that reads more or fewer values than its count says raises as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nam {

class WeightCursor {
public:
  // Starts at the first of weights, which must outlive the cursor.
  explicit WeightCursor(const std::vector<float>& weights)
      : _first(weights.data()), _pos(weights.data()), _end(weights.data() + weights.size()) {}

  // The next value. Raises std::runtime_error when none is left.
  float next() {
    if (_pos == _end) overrun(1);
    return *_pos++;
  }

  // Runs read(part) over a cursor holding exactly the next count values, and
  // moves past them. Raises std::runtime_error when fewer than count values
  // are left, or when read leaves some of its count unread.
  template <class Read>
  void read_exactly(std::uint64_t count, Read&& read) {
    WeightCursor part = take(count);
    read(part);
    part.expect_end();
  }

  // Raises std::runtime_error unless every value has been read.
  void expect_end() const;

  // Values read so far, counted from the start of the whole list.
  std::size_t position() const { return static_cast<std::size_t>(_pos - _first); }
  std::size_t remaining() const { return static_cast<std::size_t>(_end - _pos); }

private:
  WeightCursor(const float* first, const float* pos, const float* end) : _first(first), _pos(pos), _end(end) {}

  WeightCursor take(std::uint64_t count);
  [[noreturn]] void overrun(std::uint64_t count) const;

  const float* _first;
  const float* _pos;
  const float* _end;
};

}  // namespace nam
