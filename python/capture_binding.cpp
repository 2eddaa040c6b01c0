/*
 * Gives Python the measuring of a model into two FIR filters, the running of those filters in the
 * model's place, and the scoring of one against the other. Arguments are checked and converted
 * while the GIL is held, the numeric work then runs with it released, and Python results are built
 * once it is back. Model work uses fresh instances made from the Model's record, so a Model that
 * is streaming keeps its state. A capture carries the rate it was measured at, and evaluation
 * refuses a model or material at another rate. Reports cross into Python as JSON text parsed by
 * Python's own json module.
 */
#include "python/capture_binding.h"

#include "analysis/analysis.h"
#include "capture/capture.h"
#include "capture/fit.h"
#include "capture/fit_material.h"
#include "capture/material.h"
#include "capture/metrics.h"
#include "capture/model.h"
#include "capture/stand_in.h"
#include "capture/text.h"
#include "cli/sound_file.h"
#include "python/model_object.h"
#include "python/samples.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ombrel::python {

namespace {

// What a measurement found on the way, kept with its capture.
struct Intermediates {
  AnalysisIntermediates found;
  // Needed to turn bin numbers into Hz. analyze() overwrites this default with the model's rate
  // before the object is handed out.
  double rate = capture::kDefaultModelRate;
};

// What Python sees as a Capture. The rate travels with the filters because their taps only have a
// meaning in time and frequency at that rate; evaluate() and save_ir both read it.
struct CaptureObject {
  capture::Capture capture;
  double rate = capture::kDefaultModelRate;
  // Shared, so an Intermediates object fetched in Python stays valid after the Capture it came
  // from is gone.
  std::shared_ptr<const Intermediates> intermediates;  // null unless asked for
  std::string fitReport;                               // JSON of the fit's report; empty without a fit
};

// Wraps the library's material in a type of this module, so evaluate() can tell a Material from a
// plain array with isinstance.
struct MaterialObject {
  capture::Material material;
};

// A new float32 array holding `values`.
template <typename T>
py::array_t<float> floatArray(const T& values) {
  // The array gets its own memory, so callers may modify it or keep it longer than `values`. An
  // empty input gives an empty array.
  py::array_t<float> out = newSamples(values.size());
  float* data = out.mutable_data();
  for (std::size_t i = 0; i < values.size(); ++i) data[i] = static_cast<float>(values[i]);
  return out;
}

// A read-only array over `values`, kept alive by `owner`.
py::array_t<float> viewOf(const std::vector<float>& values, py::handle owner) {
  // Passing an owner makes pybind11 wrap the existing memory and hold a reference to the owner;
  // without one it would copy the data. The vector must not be resized while a view exists, since
  // that could move the samples the view points at.
  py::array_t<float> view(static_cast<py::ssize_t>(values.size()), values.data(), owner);
  // pybind11 marks an array over a foreign owner as writable, so the flag is cleared by hand.
  // Otherwise Python code could alter the taps or samples behind the const reference.
  py::detail::array_proxy(view.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
  return view;
}

// A copy of the Model's preparation for the library: a fresh instance in
// the prepared state, with the record it was built from.
capture::PreparedModel preparedCopy(const ModelObject& model) {
  // Runs without the GIL, as prepare() expects: callers release it first. The model is only read,
  // and the new instance belongs to the returned value.
  capture::PreparedModel prepared;
  prepared.record = model.record();
  prepared.dsp = model.prepare(&prepared.staticOffset);
  prepared.rate = model.rate();
  return prepared;
}

// Levels as the tool's --levels accepts them: finite, within +-200 dB.
std::vector<double> checkedLevels(const std::vector<double>& levels, bool asIs) {
  // With as_is the levels are not looked at, so even an empty or out-of-range list is accepted,
  // and the empty result means that no level applies.
  if (asIs) return {};
  if (levels.empty()) throw py::value_error("levels: no level given (or pass as_is=True)");
  // The limits themselves pass: -200 and 200 are accepted, 200.5 is not. NaN needs the isfinite
  // test, because a comparison with NaN is false and would let it through.
  for (double level : levels)
    if (!std::isfinite(level) || std::fabs(level) > 200.0)
      throw py::value_error("levels: " + py::repr(py::float_(level)).cast<std::string>() +
                            " is not a level in dB of peak (finite, within +-200)");
  return levels;
}

// Measures first and optionally fits afterwards. The model argument is resolved with the GIL held,
// because it may mean calling os.fsencode or raising a Python error; the shared pointer then keeps
// the model alive while other Python threads run.
CaptureObject analyze(const py::object& modelOrPath, bool refine, bool fit, bool withIntermediates) {
  const std::shared_ptr<ModelObject> model = modelFrom(modelOrPath);
  AnalysisOptions options;
  // One switch sets both options, so refine=True corresponds to
  // AnalysisOptions(compensate_dc=True, settle=True).
  options.compensateDc = options.settle = refine;
  CaptureObject result;
  result.rate = model->rate();
  // Non-const here so that the measurement can fill it in; it becomes a pointer to const when
  // stored in the result.
  auto found = withIntermediates ? std::make_shared<Intermediates>() : nullptr;
  {
    // No Python object may be touched in this scope. If the library throws, unwinding takes the
    // GIL back before pybind11 translates the exception.
    py::gil_scoped_release released;
    capture::PreparedModel prepared = preparedCopy(*model);
    // A null pointer in the last argument stands for a caller who did not ask for the
    // intermediates.
    result.capture = capture::measure(prepared, options, found ? &found->found : nullptr);
    if (fit) {
      // The fit starts from the measured capture, on a fresh instance.
      prepared = preparedCopy(*model);
      // The measured capture is the starting point, so this has to come after measure() and before
      // result.capture is overwritten. The fit material is made at the model's rate to match the
      // filters.
      const capture::FitResult fitted =
          capture::fit(prepared, result.capture, capture::builtInFitMaterial(result.rate), capture::FitOptions{});
      // The intermediates are not updated here: after a fit they still describe the measurement,
      // not the fitted filters.
      result.capture = fitted.capture;
      result.fitReport = capture::toJson(fitted.report).dump();
    }
  }
  // The rate must be written before the move, which leaves `found` null.
  if (found) {
    found->rate = result.rate;
    result.intermediates = std::move(found);
  }
  return result;
}

// Checks everything that can be refused cheaply before any audio is run. The material may be None,
// a Material or an array, and each form is brought to one Material value that the library then
// reads.
py::dict evaluate(const py::object& modelOrPath, const CaptureObject& capture, const py::object& material,
                  const std::vector<double>& levels, bool asIs) {
  const std::shared_ptr<ModelObject> model = modelFrom(modelOrPath);
  const std::vector<double> levelsDb = checkedLevels(levels, asIs);
  // Exact comparison of doubles is enough, since a capture's rate was copied unchanged from the
  // model it was measured on. A capture made at 48000 is refused for a model at 44100.
  if (capture.rate != model->rate())
    throw py::value_error("the capture was measured at " + capture::formatNumber(capture.rate) +
                          " Hz and the model runs at " + capture::formatNumber(model->rate()) + " Hz");
  capture::Material program;
  if (material.is_none()) {
    program = capture::builtInMaterial(model->rate());
  } else if (py::isinstance<MaterialObject>(material)) {
    program = material.cast<const MaterialObject&>().material;
  } else {
    // A bare array carries no rate, so it is taken to be at the model's. The samples are copied
    // into `program`, which makes the run independent of later changes to the caller's array.
    const Samples samples(material, "material");
    program.name = "array";
    program.samples.assign(samples.data(), samples.data() + samples.size());
    program.rate = model->rate();
  }
  // This mainly concerns a Material object, whose rate was chosen by the caller; a bare array has
  // just been given the model's own rate.
  if (program.rate != model->rate())
    throw py::value_error("the material is at " + capture::formatNumber(program.rate) + " Hz and the model at " +
                          capture::formatNumber(model->rate()) + " Hz; resample it to the model's rate first");

  // Both strings live outside the block so that the result or the error text outlasts the stretch
  // without the GIL.
  std::string document;
  std::string failure;
  {
    // Covers the building of the instances as well as the runs; the Python exception and the dict
    // are made only after this scope ends.
    py::gil_scoped_release released;
    try {
      // Each level from a fresh instance in the prepared state: the reset
      // between the library's runs of one call keeps the state a Linear
      // model's history or an LSTM carries, so runs would depend on the
      // levels before them.
      capture::PreparedModel prepared = preparedCopy(*model);
      capture::MaterialFigures figures;
      // levelsDb is empty in this branch, and a single call runs the material at the level it
      // already has.
      if (asIs) {
        figures = capture::evaluateMaterial(prepared, capture.capture, program, levelsDb, true);
      } else {
        // Each call gets a span of one level, and the results are joined into one set of figures.
        // For levels -20, -10 and 0 there are three calls: the first supplies the whole of
        // `figures`, the other two append their single entry, so the order of the caller's list is
        // kept.
        for (std::size_t i = 0; i < levelsDb.size(); ++i) {
          // The first level uses the instance built above; rebuilding for i = 0 would only repeat
          // that work.
          if (i > 0) prepared = preparedCopy(*model);
          capture::MaterialFigures one =
              capture::evaluateMaterial(prepared, capture.capture, program, std::span(&levelsDb[i], 1), false);
          if (i == 0)
            figures = std::move(one);
          else
            figures.levels.push_back(one.levels.front());
        }
      }
      // The path comes from the file system and need not be valid UTF-8. The replace handler
      // substitutes bad bytes, where the default handler would throw.
      document = capture::evaluationDocument(model->path(), prepared, capture.capture.options, {figures})
                     .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
  }
  // The GIL is held again here. Raising ValueError explicitly matters, since pybind11 would turn
  // an escaping std::runtime_error into RuntimeError.
  if (!failure.empty()) throw py::value_error(failure);
  return py::module_::import("json").attr("loads")(document);
}

py::array_t<float> renderStandIn(const CaptureObject& capture, const py::object& x) {
  const Samples input(x, "x");
  py::array_t<float> output = newSamples(input.size());
  // The pointer is taken while the GIL is held; the loop that fills the array then needs no Python
  // call.
  float* out = output.mutable_data();
  {
    py::gil_scoped_release released;
    capture::StandIn standIn(capture.capture);
    standIn.process(input.data(), out, input.size());
  }
  return output;
}

// Failures of the file system reach Python as OSError, whichever step they come from. The two
// files are written one after the other, so an error on g2.wav can leave a finished g1.wav in the
// folder.
void saveImpulseResponses(const CaptureObject& capture, const py::object& folder) {
  // os.fsencode accepts str, bytes and os.PathLike and gives the raw file system bytes, so names
  // that are not valid UTF-8 work too.
  const std::filesystem::path dir(std::string(py::bytes(py::module_::import("os").attr("fsencode")(folder))));
  std::error_code ec;
  // The error_code form does not throw for file system errors, and a folder that already exists is
  // not an error.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    // CPython reads errno to choose the subclass and the message, so a permission failure arrives
    // as PermissionError with the folder's name attached.
    errno = ec.value();
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, dir.c_str());
    throw py::error_already_set();
  }
  capture::checkAudioRate(capture.rate, "cannot write the impulse responses");
  // The WAV header holds a whole number of Hz, so a fractional rate is rounded to the nearest one:
  // 44099.6 becomes 44100.
  const int rate = static_cast<int>(std::lround(capture.rate));
  try {
    cli::writeMonoWav(dir / "g1.wav", capture.capture.g1, rate);
    cli::writeMonoWav(dir / "g2.wav", capture.capture.g2, rate);
  } catch (const std::runtime_error& e) {
    // The writer's message names the file and libsndfile's reason.
    PyErr_SetString(PyExc_OSError, e.what());
    // Takes over the Python error set just before and carries it through C++ to the caller.
    throw py::error_already_set();
  }
}

// Bin k lies at k * rate / transform size. At 48000 Hz with the 8192-point transform, bin 1024 is
// at 1024 * 48000 / 8192 = 6000 Hz. Doubles are used here although the spectra are float32.
py::array_t<double> binFrequencies(double rate, std::size_t count) {
  py::array_t<double> hz(static_cast<py::ssize_t>(count));
  double* data = hz.mutable_data();
  for (std::size_t k = 0; k < count; ++k) data[k] = static_cast<double>(k) * rate / kSpectrumSize;
  return hz;
}

// The length N is deduced from the table itself, so the array follows the table if tones are added
// or removed. The product with the double rate comes first, which keeps the division from being an
// integer one.
template <std::size_t N>
py::array_t<double> toneFrequencies(const int (&bins)[N], double rate) {
  py::array_t<double> hz(static_cast<py::ssize_t>(N));
  double* data = hz.mutable_data();
  for (std::size_t i = 0; i < N; ++i) data[i] = bins[i] * rate / kSpectrumSize;
  return hz;
}

}  // namespace

// Registers the classes before the functions that use them, so that the signatures pybind11 writes
// into the docstrings show Python names instead of C++ ones.
void bindCapture(py::module_& module) {
  py::class_<AnalysisOptions> options(module, "AnalysisOptions", R"(The choices of one measurement.

compensate_dc: the analysis's own 50 Hz DC filter is divided out of the
measured response. settle: one period of the excitation is played before the
measured one. analyze(refine=True) sets both; str() gives the tools' name of
the options ("default" or "compensate-dc,settle").)");
  // Makes the class appear as ombrel.AnalysisOptions whatever the name of the extension module;
  // the other classes here do the same.
  options.attr("__module__") = "ombrel";
  options
      .def(py::init([](bool compensateDc, bool settle) {
             // Aggregate initialisation goes by position, so the order of the two members in
             // AnalysisOptions matters: both are bool and a swap would compile unnoticed.
             return AnalysisOptions{compensateDc, settle};
           }),
           py::arg("compensate_dc") = false, py::arg("settle") = false)
      .def_readonly("compensate_dc", &AnalysisOptions::compensateDc, "The DC filter is divided out of the response.")
      .def_readonly("settle", &AnalysisOptions::settle, "One excitation period is played before the measured one.")
      .def("__str__", &capture::describeOptions)
      .def("__repr__",
           [](const AnalysisOptions& o) {
             // Written as a constructor call, so the text can be pasted back into Python to get an
             // equal object.
             return std::string("ombrel.AnalysisOptions(compensate_dc=") + (o.compensateDc ? "True" : "False") +
                    ", settle=" + (o.settle ? "True" : "False") + ")";
           })
      .def("__eq__", [](const AnalysisOptions& a, const AnalysisOptions& b) {
        return a.compensateDc == b.compensateDc && a.settle == b.settle;
      });

  // The shared_ptr holder matches the pointer kept in CaptureObject, which lets both sides own the
  // same object.
  py::class_<Intermediates, std::shared_ptr<Intermediates>> intermediates(
      module, "Intermediates",
      R"(What a measurement found on the way to its filters.

Spectra are per bin of the analysis's 8192-point transform, bin k at
k * rate / 8192 Hz (frequencies_hz); the tone figures are per test tone
(tone_hz, tone_third_hz). New arrays on each access.)");
  intermediates.attr("__module__") = "ombrel";
  intermediates
      .def_property_readonly(
          "frequencies_hz", [](const Intermediates& i) { return binFrequencies(i.rate, kSpectrumBins); },
          "The frequency of each bin of the spectra, Hz.")
      .def_property_readonly(
          "response_db", [](const Intermediates& i) { return floatArray(i.found.responseDb); },
          "The measured small-signal response |Y|/|X| per bin, dB.")
      .def_property_readonly(
          "smoothed", [](const Intermediates& i) { return floatArray(i.found.smoothed); },
          "That response's magnitude smoothed over 1/24-octave bands (linear).")
      .def_property_readonly(
          "tone_hz", [](const Intermediates& i) { return toneFrequencies(ToneTest_FftBins, i.rate); },
          "The frequencies of the full-scale test tones, Hz.")
      .def_property_readonly(
          "tone_levels", [](const Intermediates& i) { return floatArray(i.found.toneLevels); },
          "Each tone's output fundamental as a square wave's peak level (linear).")
      .def_property_readonly(
          "tone_third_hz", [](const Intermediates& i) { return toneFrequencies(ToneTest_FftBinsThird, i.rate); },
          "The frequencies of the third harmonics measured, Hz.")
      .def_property_readonly(
          "tone_levels_third", [](const Intermediates& i) { return floatArray(i.found.toneLevelsThird); },
          "The third harmonics of the first tones as square-wave peak levels (linear).")
      .def_property_readonly(
          "g1_gains_db", [](const Intermediates& i) { return floatArray(i.found.g1GainsDb); },
          "The gain of the g1 curve at each tone, dB.")
      .def_property_readonly(
          "d1", [](const Intermediates& i) { return floatArray(i.found.d1); }, "The g1 curve per bin, dB.")
      .def_property_readonly(
          "d2", [](const Intermediates& i) { return floatArray(i.found.d2); }, "The g2 curve per bin, dB.");

  // No constructor is registered, so Python code cannot make a Capture with empty filters by
  // calling the class.
  py::class_<CaptureObject> captureClass(module, "Capture",
                                         R"(The capture of a model: two 1024-tap minimum-phase FIR filters.

g1 comes before a hard limit at +-1 and g2 after it; together they are the
stand-in for the model. analyze() makes Captures.)");
  captureClass.attr("__module__") = "ombrel";
  // g1 and g2 take the Python object itself as `self`, because their views need it as the owner.
  // The fir_ variants build a new array and need only the C++ value.
  captureClass
      .def_property_readonly(
          "g1", [](py::object self) { return viewOf(self.cast<const CaptureObject&>().capture.g1, self); },
          "g1's taps in time order (sample 0 first), a read-only float32 array.")
      .def_property_readonly(
          "g2", [](py::object self) { return viewOf(self.cast<const CaptureObject&>().capture.g2, self); },
          "g2's taps in time order (sample 0 first), a read-only float32 array.")
      .def_property_readonly(
          "fir_g1", [](const CaptureObject& c) { return floatArray(capture::firFromTaps(c.capture.g1)); },
          "g1 in the host's event order (reversed: the last entry holds sample 0), a new float32 array.")
      .def_property_readonly(
          "fir_g2", [](const CaptureObject& c) { return floatArray(capture::firFromTaps(c.capture.g2)); },
          "g2 in the host's event order (reversed: the last entry holds sample 0), a new float32 array.")
      .def_property_readonly(
          "options", [](const CaptureObject& c) { return c.capture.options; },
          "The AnalysisOptions of the measurement.")
      .def_property_readonly(
          "sample_rate", [](const CaptureObject& c) { return c.rate; },
          "The rate the filters are at, Hz: the model's (48000 when its file names none).")
      .def_property_readonly(
          "intermediates",
          [](const CaptureObject& c) -> py::object {
            if (!c.intermediates) return py::none();
            // The cast is needed because the class is registered with a holder of non-const type.
            // The object still cannot be changed from Python, as its properties are read-only and
            // return copies.
            return py::cast(std::const_pointer_cast<Intermediates>(c.intermediates));
          },
          "What the measurement found (Intermediates) with analyze(intermediates=True), else None.")
      .def_property_readonly(
          "fit_report",
          [](const CaptureObject& c) -> py::object {
            if (c.fitReport.empty()) return py::none();
            // Parsed anew on each access, so changing the returned dict does not change the stored
            // report.
            return py::module_::import("json").attr("loads")(c.fitReport);
          },
          R"(With analyze(fit=True), the fit's report as a dict: "used" (whether the
fitted filters were kept: only when they lower the pre-emphasised ESR of the
held-out selection set at every level), "note", "iterations",
"evaluations", "seconds", "stop", "stop_detail", and per level of "fit" and
"held_out" the pre-emphasised ESR in percent "before" and "after". None
without a fit.)")
      .def("render", &renderStandIn, py::arg("x"),
           R"(The stand-in's output for the whole signal x (g1, the hard limit at +-1,
then g2, from silence): the same samples as `ombrel render --capture`.
Releases the GIL.)")
      .def("save_ir", &saveImpulseResponses, py::arg("folder"),
           R"(Writes g1.wav and g2.wav into folder (made when missing): mono 32-bit
float at the capture's rate, taps in time order; the same files as
`ombrel analyze --ir-dir`.)")
      .def("__repr__", [](const CaptureObject& c) {
        return "<ombrel.Capture at " + capture::formatNumber(c.rate) + " Hz, " +
               capture::describeOptions(c.capture.options) + " analysis>";
      });

  py::class_<MaterialObject> material(module, "Material", R"(Mono program material for evaluate().

Material(samples, sample_rate, name="array") wraps your own signal (a 1-D
float32 array, float64 converted); builtin_material() makes the built-in one.)");
  material.attr("__module__") = "ombrel";
  material
      .def(py::init([](const py::object& samples, double rate, std::string name) {
             const Samples checked(samples, "samples");
             capture::checkAudioRate(rate, "sample_rate");
             MaterialObject m;
             m.material.name = std::move(name);
             // Copies the samples, so the Material keeps its content when the caller's array is
             // changed or freed afterwards.
             m.material.samples.assign(checked.data(), checked.data() + checked.size());
             m.material.rate = rate;
             return m;
           }),
           py::arg("samples"), py::arg("sample_rate"), py::arg("name") = "array")
      .def_property_readonly(
          "name", [](const MaterialObject& m) { return m.material.name; }, "The material's name.")
      .def_property_readonly(
          "notes", [](const MaterialObject& m) { return m.material.notes; }, "What was done to make it fit.")
      .def_property_readonly(
          "samples", [](py::object self) { return viewOf(self.cast<const MaterialObject&>().material.samples, self); },
          "The samples, a read-only float32 array.")
      .def_property_readonly(
          "sample_rate", [](const MaterialObject& m) { return m.material.rate; }, "The samples' rate, Hz.")
      .def("__repr__", [](const MaterialObject& m) {
        return "<ombrel.Material " + m.material.name + ": " + std::to_string(m.material.samples.size()) +
               " samples at " + capture::formatNumber(m.material.rate) + " Hz>";
      });

  module.def(
      "builtin_material", [](double rate) { return MaterialObject{capture::builtInMaterial(rate)}; },
      py::arg("sample_rate"),
      R"(The built-in program material at sample_rate: plucked-string chords and a
sine sweep, about six seconds, peak 1.0; the same samples on every call.)");

  module.def("analyze", &analyze, py::arg("model"), py::arg("refine") = false, py::arg("fit") = false,
             py::arg("intermediates") = false,
             R"(Measures a model into its Capture, from the model's prepared state
whatever it processed before: the same taps as `ombrel analyze`.

model: a Model, or the path of a model file.
refine: the refined measurement (`--refine`): the DC filter divided out and
    one settling period of the excitation.
fit: then fit the filters to the model on the built-in fit material, from
    the measured capture (L-BFGS on the pre-emphasised error at several
    levels; deterministic, and kept only where it lowers the error on a
    held-out set at every level; Capture.fit_report says how it went).
    Takes seconds to minutes, depending on the model.
intermediates: keep what the stages found (Capture.intermediates).
Releases the GIL while it measures.)");

  // The default levels are converted once, at registration, from the library's own constants, so
  // the Python default follows them without a second list to maintain.
  module.def(
      "evaluate", &evaluate, py::arg("model"), py::arg("capture"), py::arg("material") = py::none(),
      py::arg("levels") = std::vector<double>(capture::kDefaultLevelsDb.begin(), capture::kDefaultLevelsDb.end()),
      py::arg("as_is") = false,
      R"(How well the capture stands in for the model: both run on the material
at each peak level (dB), compared by error-to-signal ratio and by octave
bands. Returns the document `ombrel evaluate --json` writes, as a dict
(one entry in "inputs").

material: a Material, a 1-D array at the model's rate, or None for the
    built-in material.
levels: peak levels in dB; as_is=True uses the material as it is instead.
Every level starts the model and the stand-in from their exact prepared
state. Releases the GIL while it runs.)");
}

}  // namespace ombrel::python
