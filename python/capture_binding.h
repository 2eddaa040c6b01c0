// ombrel.analyze, ombrel.Capture, ombrel.AnalysisOptions, ombrel.evaluate,
// ombrel.Material and ombrel.builtin_material: the capture library's
// measurement, stand-in and evaluation on Models.
#pragma once

#include <pybind11/pybind11.h>

namespace ombrel::python {

namespace py = pybind11;

void bindCapture(py::module_& module);

}  // namespace ombrel::python
