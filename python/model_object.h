// ombrel.Model: a model file loaded into the engine and prepared the way the
// tool and the plugin prepare it (Reset at its rate for blocks of
// kMaxAnalysisBlock frames).
#pragma once

#include "nam/dsp.h"
#include "nam/get_dsp.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>
#include <string>

namespace ombrel::python {

namespace py = pybind11;

// The record read from the file is kept as it was read: every fresh
// instance (reset, render, analysis) is built from it, and a build is
// deterministic, so a fresh instance is in exactly the prepared state.
class ModelObject {
public:
  // Throws OSError (through py::error_already_set) when the path does not
  // exist or cannot be opened for reading, and ModelError when the file
  // does not load. Releases the GIL while it loads.
  explicit ModelObject(const std::string& path);

  const std::string& path() const { return path_; }
  const nam::dspData& record() const { return record_; }
  // The file's "sample_rate", -1.0 when it names none.
  double fileRate() const { return record_.sample_rate; }
  // The rate the model's filters and signals are at: 48 kHz when the file
  // names none.
  double rate() const { return rate_; }
  int prewarmSamples() const { return prewarmSamples_; }

  // Streams `x` through the live instance, whose state carries over from
  // call to call. Refuses (RuntimeError) while another thread is inside
  // process or reset of the same object.
  py::array_t<float> process(const py::object& x);
  // Replaces the live instance with a fresh one in the prepared state.
  void reset();
  // The whole of `x` through a fresh instance, in the tool's blocks; the
  // live instance is left as it was.
  py::array_t<float> render(const py::object& x) const;

  // A fresh instance in the prepared state, as capture::loadModel leaves
  // it; `staticOffset`, when given, receives its static offset. Called
  // without the GIL.
  std::unique_ptr<nam::DSP> prepare(float* staticOffset = nullptr) const;

  // For the benchmarks: the least wall time, over `repeats` runs, of
  // streaming `x` through a fresh instance in blocks of `blockFrames`,
  // calling the engine directly (what process costs without Python).
  double engineSeconds(const py::object& x, int blockFrames, int repeats) const;

private:
  // Marks the live instance as in use for the guard's lifetime.
  class Exclusive {
  public:
    explicit Exclusive(std::atomic<bool>& busy);
    ~Exclusive();
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

  private:
    std::atomic<bool>& busy_;
  };

  std::string path_;
  nam::dspData record_;
  double rate_ = 48000.0;
  int prewarmSamples_ = 0;
  std::unique_ptr<nam::DSP> live_;
  std::atomic<bool> busy_{false};
};

// Raises OSError with the errno of the failure unless `path` names an
// existing file that can be opened for reading (a folder raises
// IsADirectoryError). Opens without blocking, so a FIFO cannot stall it.
void checkReadable(const std::string& path);

// Registers ombrel.Model and ombrel.ModelError on the module.
void bindModel(py::module_& module);

// The Model behind a Model object or a path: the object itself, or a new
// Model loaded from the path (str, bytes or os.PathLike).
std::shared_ptr<ModelObject> modelFrom(py::handle modelOrPath);

}  // namespace ombrel::python
