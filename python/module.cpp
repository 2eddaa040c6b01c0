// The compiled part of the Python package `ombrel` (ombrel._ombrel). The
// package's __init__.py re-exports its names.
#include "python/capture_binding.h"
#include "python/model_object.h"

#include <pybind11/pybind11.h>

PYBIND11_MODULE(_ombrel, module) {
  module.doc() = "The engine, the measurement and the capture of ombrel (the compiled part of the package).";
  module.attr("__version__") = OMBREL_VERSION;
  ombrel::python::bindModel(module);
  ombrel::python::bindCapture(module);
}
