// Sample arrays crossing between Python and the engine: a 1-D numpy array
// of finite float32 values in, a new float32 array out.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>

namespace ombrel::python {

namespace py = pybind11;

// A checked input signal. A C-contiguous float32 array is used in place (no
// copy); a float64 (or other floating-point) array is converted once.
// Throws (as TypeError or ValueError) for anything else: not an array of
// numbers, not 1-D, empty, non-contiguous, a non-floating-point type, NaN or
// infinity. `what` names the argument in messages.
class Samples {
public:
  Samples(py::handle x, const char* what);
  const float* data() const { return data_; }
  std::size_t size() const { return size_; }

private:
  py::array_t<float> array_;  // keeps the samples alive
  const float* data_ = nullptr;
  std::size_t size_ = 0;
};

// A new float32 array of `size` samples for results.
py::array_t<float> newSamples(std::size_t size);

}  // namespace ombrel::python
