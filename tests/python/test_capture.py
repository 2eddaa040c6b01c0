"""ombrel.analyze, Capture, evaluate and builtin_material against the tool:
the same taps, stand-in samples, impulse-response files and figures."""

import json
import threading

import numpy as np
import pytest

import ombrel
import wav_files
from test_model import signal

# (model, refine) pairs measured against `ombrel analyze`.
MEASURED = [("demo", False), ("demo", True), ("lstm", False), ("wavenet", True), ("lowpass", False)]


def tool_flags(refine):
    return ["--refine"] if refine else []


@pytest.mark.parametrize("name, refine", MEASURED)
def test_analyze_gives_the_tools_taps_whatever_the_model_processed(models, tool, name, refine):
    model = ombrel.Model(models[name])
    model.process(signal(30000, seed=6))  # a state far from the prepared one
    capture = ombrel.analyze(model, refine=refine)
    event = tool.json("analyze", *tool_flags(refine), models[name])
    for fir, taps, key in ((capture.fir_g1, capture.g1, "g1"), (capture.fir_g2, capture.g2, "g2")):
        expected = np.array(event[key], dtype=np.float32)
        assert fir.dtype == np.float32 and fir.shape == (1024,)
        np.testing.assert_array_equal(fir, expected)
        np.testing.assert_array_equal(taps, expected[::-1])  # time order
    assert capture.options == ombrel.AnalysisOptions(compensate_dc=refine, settle=refine)
    assert str(capture.options) == ("compensate-dc,settle" if refine else "default")
    assert capture.sample_rate == (model.sample_rate or 48000.0)
    assert capture.intermediates is None
    # A path measures the same as a Model.
    np.testing.assert_array_equal(ombrel.analyze(models[name], refine=refine).g1, capture.g1)


def test_fit_lowers_the_error_on_material_it_never_saw(models):
    """The fit starts from the measured capture and is kept only where it
    lowers the held-out error; on evaluate's built-in material (which the
    fit does not see) the demo model's fitted capture does no worse at any
    level and better overall."""
    model = ombrel.Model(models["demo"])
    start = ombrel.analyze(model, refine=True)
    fitted = ombrel.analyze(model, refine=True, fit=True)
    report = fitted.fit_report
    assert start.fit_report is None
    assert {"used", "note", "iterations", "evaluations", "stop", "fit", "held_out"} <= report.keys()
    assert report["used"] is True, report["note"]
    assert fitted.options == start.options
    assert not np.array_equal(fitted.g1, start.g1)

    def pre_emphasised(capture):
        levels = ombrel.evaluate(model, capture)["inputs"][0]["levels"]
        return np.array([level["esr_pre_emphasis"]["percent"] for level in levels])

    before, after = pre_emphasised(start), pre_emphasised(fitted)
    assert np.all(after <= before * 1.001) and after.mean() < before.mean(), (before, after)


def test_intermediates_are_arrays_over_the_analysis_bins(models):
    capture = ombrel.analyze(models["demo"], intermediates=True)
    found = capture.intermediates
    hz = found.frequencies_hz
    assert hz.shape == (4096,) and hz[1] == 48000 / 8192
    for name in ("response_db", "smoothed", "d1", "d2"):
        assert getattr(found, name).shape == (4096,), name
    assert found.tone_hz.shape == found.tone_levels.shape == found.g1_gains_db.shape == (94,)
    assert found.tone_third_hz.shape == found.tone_levels_third.shape == (83,)
    np.testing.assert_allclose(found.tone_third_hz, 3 * found.tone_hz[:83])
    # The demo model's small-signal response is g1 * g2 of its design:
    # +14 dB at 1 kHz (+20.6 dB of g1, -6.4 dB of g2), within the smoothing.
    k = int(round(1000 / hz[1]))
    assert abs(found.response_db[k] - 14.2) < 0.5
    np.testing.assert_array_equal(ombrel.analyze(models["demo"]).g1, capture.g1)


@pytest.mark.parametrize("name, refine", [("demo", False), ("lstm", True)])
def test_capture_render_and_save_ir_give_the_tools_samples_and_files(models, tool, tmp_path, name, refine):
    capture = ombrel.analyze(models[name], refine=refine)
    rate = int(capture.sample_rate)
    x = signal(25000, rate, seed=7) * np.float32(3.0)  # into the hard limit
    wav_files.write_float(tmp_path / "in.wav", x, rate)
    tool.run("render", "--capture", *tool_flags(refine), models[name], tmp_path / "in.wav", tmp_path / "out.wav")
    expected, _ = wav_files.read_float(tmp_path / "out.wav")
    np.testing.assert_array_equal(capture.render(x), expected)

    tool.run("analyze", "--quiet", *tool_flags(refine), "--ir-dir", tmp_path / "tool", "--json", tmp_path / "e.json",
             models[name])
    capture.save_ir(tmp_path / "module" / "new")  # made when missing
    for filter_name, taps in (("g1", capture.g1), ("g2", capture.g2)):
        ours = (tmp_path / "module" / "new" / f"{filter_name}.wav").read_bytes()
        assert ours == (tmp_path / "tool" / f"{filter_name}.wav").read_bytes()
        samples, file_rate = wav_files.read_float(tmp_path / "module" / "new" / f"{filter_name}.wav")
        assert file_rate == rate
        np.testing.assert_array_equal(samples, taps)


EVALUATIONS = [
    # (model, refine, levels, as_is, tool's --levels)
    ("demo", False, (-30, -18, -6, 0), False, None),
    ("wavenet", True, [-12.5, 3], False, "-12.5,3"),
    ("gain", False, (), True, "asis"),
    ("lstm", True, [-12.5, 3], False, "-12.5,3"),
]


def assert_figures_close(ours, theirs, path="figures"):
    """Equal structure and texts; numbers within 1e-9 of each other."""
    if isinstance(theirs, dict):
        assert ours.keys() == theirs.keys(), path
        for key in theirs:
            assert_figures_close(ours[key], theirs[key], f"{path}.{key}")
    elif isinstance(theirs, list):
        assert len(ours) == len(theirs), path
        for i, (a, b) in enumerate(zip(ours, theirs)):
            assert_figures_close(a, b, f"{path}[{i}]")
    elif isinstance(theirs, float) and not isinstance(theirs, bool):
        assert ours == pytest.approx(theirs, rel=1e-9, abs=1e-12), path
    else:
        assert ours == theirs, path


@pytest.mark.parametrize("name, refine, levels, as_is, tool_levels", EVALUATIONS)
def test_evaluate_gives_the_tools_figures(models, tool, tmp_path, name, refine, levels, as_is, tool_levels):
    """Bit for bit, except for the LSTM: the tool evaluates the model after
    measuring it, with a reset between runs, and a reset prewarms the LSTM
    again from its current state, not quite the prepared one; evaluate()
    starts every run from the exact prepared state."""
    model = ombrel.Model(models[name])
    model.process(signal(5000, seed=8))
    capture = ombrel.analyze(model, refine=refine)
    figures = ombrel.evaluate(model, capture, levels=levels, as_is=as_is)
    args = ["evaluate", *tool_flags(refine), "--json", tmp_path / "e.json"]
    if tool_levels:
        args += ["--levels", tool_levels]
    tool.run(*args, models[name])
    expected = json.loads((tmp_path / "e.json").read_text())
    if name == "lstm":
        assert_figures_close(figures, expected)
    else:
        assert figures == expected
    assert len(figures["inputs"]) == 1


def test_evaluate_starts_every_run_from_the_prepared_state(models):
    """A Linear low-pass without bias gives exactly 0 for silence, so its
    static offset is 0 whatever the model ran before (the measurement, the
    levels before); its figures at a level do not depend on the levels
    evaluated with it."""
    model = ombrel.Model(models["lowpass"])
    model.process(signal(3000, seed=10))
    capture = ombrel.analyze(model)
    both = ombrel.evaluate(model, capture, levels=[-6, 0])["inputs"][0]
    assert both["static_offset"] == 0.0
    alone = ombrel.evaluate(model, capture, levels=[0])["inputs"][0]
    assert alone["levels"] == both["levels"][1:]


def test_evaluate_takes_a_material_as_the_tool_takes_a_sound_file(models, tool, tmp_path):
    capture = ombrel.analyze(models["demo"])
    x = signal(12000, seed=9)
    wav_files.write_float(tmp_path / "take.wav", x, 48000)
    tool.run("evaluate", "--json", tmp_path / "e.json", "--levels", "-20", models["demo"], tmp_path / "take.wav")
    expected = json.loads((tmp_path / "e.json").read_text())
    material = ombrel.Material(x, 48000, name=str(tmp_path / "take.wav"))
    assert ombrel.evaluate(models["demo"], capture, material, levels=[-20]) == expected
    # A bare array is material at the model's rate.
    bare = ombrel.evaluate(models["demo"], capture, x, levels=[-20])
    assert bare["inputs"][0]["levels"] == expected["inputs"][0]["levels"]
    assert bare["inputs"][0]["input"] == "array"


def test_builtin_material_is_the_tools(models, tool, tmp_path):
    material = ombrel.builtin_material(48000)
    assert material.sample_rate == 48000 and material.notes == []
    assert material.samples.dtype == np.float32 and abs(np.max(np.abs(material.samples)) - 1.0) < 1e-6
    capture = ombrel.analyze(models["demo"])
    assert ombrel.evaluate(models["demo"], capture, material) == ombrel.evaluate(models["demo"], capture)
    with pytest.raises(ValueError, match="read-only"):
        material.samples[0] = 0.0  # the arrays are views on the object


BAD_CALLS = [
    (lambda m: ombrel.analyze(m["demo"].parent / "missing.nam"), FileNotFoundError, None),
    (lambda m: ombrel.evaluate(m["demo"], "not a capture"), TypeError, None),
    (lambda m: ombrel.evaluate(m["demo"], ombrel.analyze(m["demo"]), levels=[]), ValueError,
     "levels: no level given (or pass as_is=True)"),
    (lambda m: ombrel.evaluate(m["demo"], ombrel.analyze(m["demo"]), levels=[-6, float("nan")]), ValueError,
     "levels: nan is not a level in dB of peak (finite, within +-200)"),
    (lambda m: ombrel.evaluate(m["wavenet"], ombrel.analyze(m["demo"])), ValueError,
     "the capture was measured at 48000 Hz and the model runs at 44100 Hz"),
    (lambda m: ombrel.evaluate(m["demo"], ombrel.analyze(m["demo"]), ombrel.builtin_material(44100)), ValueError,
     "the material is at 44100 Hz and the model at 48000 Hz; resample it to the model's rate first"),
    (lambda m: ombrel.evaluate(m["demo"], ombrel.analyze(m["demo"]), np.zeros(4800, np.float32)), ValueError,
     "array is silent; it cannot be brought to a peak level"),
    (lambda m: ombrel.evaluate(m["demo"], ombrel.analyze(m["demo"]), np.zeros((2, 4800), np.float32)), ValueError,
     "material must be a 1-D array of samples; got a 2-D array of shape (2, 4800)"),
    (lambda m: ombrel.builtin_material(500), ValueError,
     "cannot make program material: the model's sample rate of 500 Hz lies outside 1000 to 768000 Hz"),
    (lambda m: ombrel.Material(np.ones(10, np.float32), 1e9), ValueError,
     "sample_rate: the model's sample rate of 1e+09 Hz lies outside 1000 to 768000 Hz"),
    (lambda m: ombrel.analyze(m["demo"]).render(np.ones(3, np.int32)), TypeError,
     "x must hold float32 samples (other floating-point arrays are converted); got int32"),
]


@pytest.mark.parametrize("call, error, message", BAD_CALLS)
def test_bad_arguments_raise_with_their_messages(models, call, error, message):
    with pytest.raises(error) as raised:
        call(models)
    if message is not None:
        assert str(raised.value) == message


def test_save_ir_into_a_file_raises_oserror(models, tmp_path):
    (tmp_path / "file").write_text("")
    with pytest.raises(NotADirectoryError):
        ombrel.analyze(models["demo"]).save_ir(tmp_path / "file")


def test_two_analyses_in_two_threads_equal_one_after_the_other(models):
    names = ["lstm", "wavenet"]
    sequential = [ombrel.analyze(models[n]) for n in names]
    parallel = [None, None]

    def run(i):
        parallel[i] = ombrel.analyze(models[names[i]])

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for s, p in zip(sequential, parallel):
        np.testing.assert_array_equal(s.g1, p.g1)
        np.testing.assert_array_equal(s.g2, p.g2)
