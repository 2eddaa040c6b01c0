/*
 * Turns a Python argument into a float pointer and length. The constructor checks type, shape and
 * layout first, converts to float32 if needed, then scans the values. The pointer stays valid
 * because the array it points into is held beside it.
 */
#include "python/samples.h"

#include <cmath>
#include <string>

namespace ombrel::python {

namespace {

std::string shapeText(const py::array& a) {
  std::string text = "(";
  for (py::ssize_t i = 0; i < a.ndim(); ++i) text += (i ? ", " : "") + std::to_string(a.shape(i));
  return text + (a.ndim() == 1 ? ",)" : ")");
}

}  // namespace

Samples::Samples(py::handle x, const char* what) {
  const std::string name = what;
  py::array a = py::isinstance<py::array>(x) ? py::reinterpret_borrow<py::array>(x)
                                             : py::array(py::module_::import("numpy").attr("asarray")(x));
  const char kind = a.dtype().kind();
  if (kind != 'f')
    throw py::type_error(name + " must hold float32 samples (other floating-point arrays are converted); got " +
                         std::string(py::str(a.dtype())));
  if (a.ndim() != 1)
    throw py::value_error(name + " must be a 1-D array of samples; got a " + std::to_string(a.ndim()) +
                          "-D array of shape " + shapeText(a));
  if (a.size() == 0) throw py::value_error(name + " is empty");
  // A float32 x[::2] has stride 8 against an item size of 4 and is refused, since indexing through
  // data_ assumes adjacent samples. A single element is never stepped over, so its stride is
  // ignored.
  if (a.size() > 1 && a.strides(0) != a.itemsize())
    throw py::value_error(name + " is not contiguous; numpy.ascontiguousarray makes a contiguous copy");
  // float32 in the machine's byte order is used as it is; the cast copies
  // any other floating-point array.
  array_ = py::array_t<float>::ensure(a);
  if (!array_) throw py::error_already_set();
  data_ = array_.data();
  size_ = static_cast<std::size_t>(array_.size());
  // Scanning after the cast also refuses a finite float64 beyond float range, such as 1e39, which
  // has become infinity.
  for (std::size_t i = 0; i < size_; ++i)
    if (!std::isfinite(data_[i]))
      throw py::value_error(name + " contains NaN or infinity (first at index " + std::to_string(i) + ")");
}

py::array_t<float> newSamples(std::size_t size) { return py::array_t<float>(static_cast<py::ssize_t>(size)); }

}  // namespace ombrel::python
