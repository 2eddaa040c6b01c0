/*
 * Loads a model file, keeps its record, and runs audio through engine instances built from that
 * record. One live instance carries the streaming state for process() and is replaced by reset(),
 * with an atomic flag refusing a second thread; render() and the timing runs use instances of
 * their own and need no flag. Python arguments and errors are handled with the GIL held, while
 * loading and audio run without it. bindModel() must run before a model is constructed, because it
 * creates the exception type that a failed load raises.
 */
#include "python/model_object.h"

#include "analysis/work_areas.h"
#include "capture/model.h"
#include "python/samples.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <limits>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrel::python {

namespace {

// The block size the tool and the plugin announce, and the largest block
// the live instance is handed.
constexpr int kBlockFrames = kMaxAnalysisBlock;

// ombrel.ModelError; one reference held for the life of the process.
PyObject* modelErrorType = nullptr;

// Takes the error number as an argument because one caller has no failed system call to read it
// from. Python picks the subclass from the number, so ENOENT becomes FileNotFoundError. The GIL
// must be held.
[[noreturn]] void raiseOsError(int error, const std::string& path) {
  errno = error;
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  throw py::error_already_set();
}

// Text from a model file, which need not be valid UTF-8.
py::str fileText(const std::string& text) {
  // Invalid bytes become replacement characters, so a null result means some other failure, such
  // as lack of memory, and the Python error is already set.
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// Cuts the signal so that no block exceeds what the instance was prepared for. With blocks of
// 10240, 25000 frames go in as 10240, 10240 and 4520. The state in `dsp` runs on across the
// blocks, and zero frames mean no call at all.
void runBlocks(nam::DSP& dsp, const float* input, float* output, std::size_t frames) {
  for (std::size_t done = 0; done < frames;) {
    const std::size_t n = std::min<std::size_t>(kBlockFrames, frames - done);
    // The engine's signature takes a mutable input; it only reads it.
    dsp.process(const_cast<float*>(input + done), output + done, static_cast<int>(n));
    done += n;
  }
}

}  // namespace

void checkReadable(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) raiseOsError(errno, path);
  // Checked separately because opening a folder read-only succeeds on POSIX systems, so the open
  // below would not catch it.
  if (S_ISDIR(status.st_mode)) raiseOsError(EISDIR, path);
  // Only tests permission; the descriptor is closed at once and the loader opens the file itself.
  // O_CLOEXEC keeps it out of a process started meanwhile by another thread, and O_NOCTTY stops a
  // terminal device from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) raiseOsError(errno, path);
  ::close(fd);
}

// Tries once and never waits. When the flag is already set the constructor throws, so this
// object's destructor does not run and the flag of the thread that holds it stays set.
ModelObject::Exclusive::Exclusive(std::atomic<bool>& busy) : busy_(busy) {
  bool expected = false;
  if (!busy_.compare_exchange_strong(expected, true, std::memory_order_acquire))
    throw std::runtime_error(
        "this Model is in use by another thread; a Model streams one signal at a time (use one Model per thread)");
}

// The release store pairs with the acquire in the constructor: the next thread to take the flag
// sees everything this one wrote to the live instance.
ModelObject::Exclusive::~Exclusive() { busy_.store(false, std::memory_order_release); }

ModelObject::ModelObject(const std::string& path) : path_(path) {
  // Done first, with the GIL held, so that a missing or unreadable file raises OSError and not the
  // ModelError used for content that fails to load.
  checkReadable(path);
  std::string failure;
  {
    py::gil_scoped_release released;
    // The exception is caught inside the scope and only its text is kept, because setting a Python
    // error needs the GIL.
    try {
      record_ = nam::read_model_file(std::filesystem::path(path));
      // The last step that can fail, so a null live_ afterwards is the sign that either the
      // reading or the building went wrong.
      live_ = prepare();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (!live_) {
    PyErr_SetString(modelErrorType, failure.c_str());
    throw py::error_already_set();
  }
  // Reached only with a valid instance, which both of these lines dereference.
  rate_ = capture::modelRate(*live_);
  prewarmSamples_ = live_->PrewarmSamples();
}

// Reads the record and leaves live_ alone, which is why render() and the analysis can call it
// while another thread is streaming.
std::unique_ptr<nam::DSP> ModelObject::prepare(float* staticOffset) const {
  return capture::instanceFromRecord(record_, staticOffset);
}

py::array_t<float> ModelObject::process(const py::object& x) {
  const Samples input(x, "x");
  py::array_t<float> output = newSamples(input.size());
  float* out = output.mutable_data();
  {
    // The order of these two guards matters. They are destroyed in reverse, so the busy flag is
    // cleared before the thread waits for the GIL; the other way round, the Model would look in
    // use during that wait.
    py::gil_scoped_release released;
    // The GIL cannot serve as the lock here, since it has just been released and another Python
    // thread may call the same Model.
    const Exclusive exclusive(busy_);
    runBlocks(*live_, input.data(), out, input.size());
  }
  return output;
}

void ModelObject::reset() {
  py::gil_scoped_release released;
  const Exclusive exclusive(busy_);
  // The new instance is complete before the old one is replaced, so if building throws, the live
  // instance and its state remain.
  live_ = prepare();
}

py::array_t<float> ModelObject::render(const py::object& x) const {
  const Samples input(x, "x");
  py::array_t<float> output = newSamples(input.size());
  float* out = output.mutable_data();
  {
    py::gil_scoped_release released;
    // Local to this call, so renders of one Model can overlap with each other and with process()
    // without the busy flag.
    const std::unique_ptr<nam::DSP> dsp = prepare();
    runBlocks(*dsp, input.data(), out, input.size());
  }
  return output;
}

double ModelObject::engineSeconds(const py::object& x, int blockFrames, int repeats) const {
  // The upper limit is the block size the instance is prepared for; a larger block would break
  // that promise to the engine.
  if (blockFrames < 1 || blockFrames > kBlockFrames)
    throw py::value_error("block_frames must lie in 1 to " + std::to_string(kBlockFrames));
  const Samples input(x, "x");
  std::vector<float> output(input.size());
  // Declared after `input`, so it is destroyed first and the GIL is back before anything the input
  // holds is let go.
  py::gil_scoped_release released;
  // The starting value for the minimum. With repeats of zero or less no run takes place and
  // infinity is returned.
  double best = std::numeric_limits<double>::infinity();
  for (int r = 0; r < repeats; ++r) {
    // Built before the clock starts, so loading and prewarming are not counted, and each run
    // begins from the same state.
    const std::unique_ptr<nam::DSP> dsp = prepare();
    const auto start = std::chrono::steady_clock::now();
    // The last block may be shorter: 1000 frames in blocks of 256 run as 256, 256, 256 and 232.
    for (std::size_t done = 0; done < input.size(); done += static_cast<std::size_t>(blockFrames)) {
      const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(blockFrames), input.size() - done));
      dsp->process(const_cast<float*>(input.data() + done), output.data() + done, n);
    }
    // The minimum is kept rather than the mean, because interruptions by the system can only make
    // a run longer.
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

std::shared_ptr<ModelObject> modelFrom(py::handle modelOrPath) {
  // An existing Model is shared, not reloaded; the returned pointer keeps it alive even if Python
  // drops its reference during a long call.
  if (py::isinstance<ModelObject>(modelOrPath)) return modelOrPath.cast<std::shared_ptr<ModelObject>>();
  // Everything else is treated as a path. os.fsencode raises TypeError for an object that is not
  // one, and each call with a path loads the file again.
  const py::bytes encoded = py::module_::import("os").attr("fsencode")(modelOrPath);
  return std::make_shared<ModelObject>(std::string(encoded));
}

void bindModel(py::module_& module) {
  modelErrorType =
      PyErr_NewExceptionWithDoc("ombrel.ModelError",
                                "A model file that exists but cannot be loaded: malformed JSON, an unsupported "
                                "version or architecture, a wrong weight count. The message is the engine's.",
                                PyExc_ValueError, nullptr);
  if (modelErrorType == nullptr) throw py::error_already_set();
  // Borrowing makes the module take a reference of its own, so the one in modelErrorType remains
  // even if the attribute is deleted from the module.
  module.attr("ModelError") = py::reinterpret_borrow<py::object>(modelErrorType);

  // Held by shared_ptr because modelFrom() hands out shared ownership of the same object.
  py::class_<ModelObject, std::shared_ptr<ModelObject>> model(module, "Model", R"(A model file loaded into the engine.

Model(path) reads the file (str, bytes or os.PathLike), builds the model and
prepares it as the plugin and the tool do: prewarmed, then reset at its rate
for blocks of 10240 frames. OSError (with errno) when the path does not exist
or cannot be read; ModelError when the file does not load.

process() streams audio through the model, keeping its state between calls;
reset() returns it to the prepared state; render() runs a whole signal from
the prepared state without touching the streaming state. One thread at a
time may stream through a Model; a second thread's process() or reset() at
the same moment raises RuntimeError. Separate Models run in parallel.)");
  model.attr("__module__") = "ombrel";
  model
      .def(py::init([](const py::object& path) {
             const py::bytes encoded = py::module_::import("os").attr("fsencode")(path);
             return std::make_shared<ModelObject>(std::string(encoded));
           }),
           py::arg("path"))
      .def_property_readonly(
          "path", [](const ModelObject& m) { return py::module_::import("os").attr("fsdecode")(py::bytes(m.path())); },
          "The path the model was loaded from.")
      .def_property_readonly(
          "sample_rate",
          [](const ModelObject& m) -> py::object {
            // A file without a rate has -1.0 here, which becomes None; Python callers can thus
            // tell a stated 48 kHz from an assumed one.
            if (m.fileRate() > 0.0) return py::float_(m.fileRate());
            return py::none();
          },
          "The file's \"sample_rate\" in Hz, or None when the file names none (the model is then taken to run at "
          "48 kHz).")
      .def_property_readonly(
          "architecture", [](const ModelObject& m) { return fileText(m.record().architecture); },
          "The file's \"architecture\": \"Linear\", \"ConvNet\", \"LSTM\" or \"WaveNet\".")
      .def_property_readonly(
          "version", [](const ModelObject& m) { return fileText(m.record().version); },
          "The file's format \"version\", e.g. \"0.5.4\".")
      .def_property_readonly(
          "metadata",
          [](const ModelObject& m) -> py::object {
            const nlohmann::json& metadata = m.record().metadata;
            // Covers metadata that is absent or null as well as any other JSON value that is not
            // an object.
            if (!metadata.is_object()) return py::dict();
            const std::string text = metadata.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            return py::module_::import("json").attr("loads")(fileText(text));
          },
          "The file's \"metadata\" object as a dict (a new copy each time); {} when the file has none.")
      .def_property_readonly(
          "weights", [](const ModelObject& m) { return m.record().weights.size(); },
          "The number of weights the file holds.")
      .def_property_readonly("prewarm_samples", &ModelObject::prewarmSamples,
                             "The frames of silence the model is prewarmed with before its first sample.")
      .def("process", &ModelObject::process, py::arg("x"),
           R"(Streams the samples x (a 1-D float32 array; float64 is converted) through
the model and returns its output as a new float32 array of the same length.
The model's state carries over to the next call, as in a stream of audio
blocks: process(a) then process(b) gives the same samples as the two halves
of process(concatenate(a, b)). Releases the GIL while the model runs.)")
      .def("reset", &ModelObject::reset,
           "Returns the model to its prepared state exactly, as if it had just been loaded.")
      .def("render", &ModelObject::render, py::arg("x"),
           R"(The model's output for the whole signal x, from the prepared state: the
same samples as `ombrel render`. The state process() streams is left as it
was. Releases the GIL while the model runs.)")
      .def("_engine_seconds", &ModelObject::engineSeconds, py::arg("x"), py::arg("block_frames"),
           py::arg("repeats") = 1,
           "For the benchmarks: the least seconds, over `repeats` runs from the prepared state, of the engine "
           "streaming x in blocks of block_frames with no Python in between.")
      .def("__repr__", [](const ModelObject& m) {
        // Formatting is left to Python so that {!r} quotes the path and escapes unusual characters
        // in it.
        return py::str("<ombrel.Model {!r}: {}, {} weights>")
            .format(py::module_::import("os").attr("fsdecode")(py::bytes(m.path())), fileText(m.record().architecture),
                    m.record().weights.size());
      });
}

}  // namespace ombrel::python
