"""ombrel.Model: what it reads from a file, its output against the tool's,
streaming against rendering, bad arguments, and threads."""

import errno
import json
import os
import threading

import numpy as np
import pytest

import ombrel
import wav_files

STREAMED = ["demo", "lowpass", "lstm", "wavenet"]


def signal(length, rate=48000.0, seed=1):
    """A chord of three tones over quiet noise, peaking near 0.9."""
    t = np.arange(length) / rate
    chord = sum(np.sin(2 * np.pi * f * t) for f in (110.0, 138.6, 164.8)) * 0.28
    noise = np.random.default_rng(seed).standard_normal(length) * 0.02
    return (chord + noise).astype(np.float32)


@pytest.mark.parametrize("name", ["demo", "lowpass", "lstm", "wavenet", "gain"])
def test_properties_are_what_the_tool_reads(models, tool, name):
    model = ombrel.Model(models[name])
    info = tool.json("info", "--json", models[name])
    assert model.architecture == info["architecture"]
    assert model.version == info["version"]
    assert model.sample_rate == info["sample_rate"]
    assert model.weights == info["weights"]
    assert model.prewarm_samples == info["prewarm_samples"]
    with open(models[name]) as f:
        assert model.metadata == (json.load(f).get("metadata") or {})
    assert model.path == str(models[name])


@pytest.mark.parametrize("name", STREAMED)
def test_render_gives_the_tools_samples(models, tool, tmp_path, name):
    model = ombrel.Model(models[name])
    rate = int(model.sample_rate)
    x = signal(25000, rate)  # three of the tool's 10240-frame blocks
    wav_files.write_float(tmp_path / "in.wav", x, rate)
    tool.run("render", models[name], tmp_path / "in.wav", tmp_path / "out.wav")
    expected, out_rate = wav_files.read_float(tmp_path / "out.wav")
    assert out_rate == rate
    y = model.render(x)
    assert y.dtype == np.float32 and y.shape == x.shape
    np.testing.assert_array_equal(y, expected)
    # float64 is converted to float32 first; lists go through numpy.
    np.testing.assert_array_equal(model.render(x.astype(np.float64)), expected)
    np.testing.assert_array_equal(model.render(x[:300].tolist()), expected[:300])


@pytest.mark.parametrize("name", STREAMED)
def test_process_in_random_blocks_equals_render(models, name):
    model = ombrel.Model(models[name])
    x = signal(40000, seed=2)
    whole = model.render(x)
    rng = np.random.default_rng(3)
    cuts = np.sort(rng.choice(np.arange(1, len(x)), size=12, replace=False))
    cuts = np.concatenate([[0], cuts, [len(x)]])
    # One block longer than the engine's largest, cut by the module.
    cuts = np.unique(np.concatenate([cuts, [1, 1 + 23000]]))
    kept = x.copy()
    streamed = np.concatenate([model.process(x[a:b]) for a, b in zip(cuts[:-1], cuts[1:])])
    np.testing.assert_array_equal(streamed, whole)
    np.testing.assert_array_equal(x, kept)  # the input is only read
    # reset() returns to the prepared state exactly, after any stream.
    model.reset()
    np.testing.assert_array_equal(model.process(x), whole)
    np.testing.assert_array_equal(model.render(x), whole)  # render ignores the streamed state


def test_a_file_without_a_rate_has_none(models):
    model = ombrel.Model(models["gain"])
    assert model.sample_rate is None
    np.testing.assert_array_equal(model.process(np.array([1.0, -0.5], np.float32)), [0.5, -0.25])


def _bad_model_files(tmp_path):
    (tmp_path / "loop").symlink_to(tmp_path / "loop")
    (tmp_path / "bogus.nam").write_text('{"version": "0.5.4", "architecture": "Bogus", "config": {}, "weights": []}')
    (tmp_path / "text.nam").write_text("not json")
    (tmp_path / "old.nam").write_text('{"version": "0.4.0", "architecture": "Linear", "weights": []}')


@pytest.mark.parametrize(
    "path, error, code",
    [
        ("missing.nam", FileNotFoundError, errno.ENOENT),
        (".", IsADirectoryError, errno.EISDIR),
        ("bogus.nam/x.nam", NotADirectoryError, errno.ENOTDIR),
        ("loop", OSError, errno.ELOOP),
    ],
)
def test_unreadable_paths_raise_oserror_with_errno(tmp_path, path, error, code):
    _bad_model_files(tmp_path)
    with pytest.raises(error) as raised:
        ombrel.Model(tmp_path / path)
    assert raised.value.errno == code
    assert raised.value.filename == str(tmp_path / path)
    assert raised.value.strerror == os.strerror(code)


@pytest.mark.parametrize("name", ["bogus.nam", "text.nam", "old.nam"])
def test_files_that_do_not_load_raise_model_error_with_the_tools_message(tmp_path, tool, name):
    _bad_model_files(tmp_path)
    with pytest.raises(ombrel.ModelError) as raised:
        ombrel.Model(tmp_path / name)
    assert isinstance(raised.value, ValueError)
    failed = tool.run("info", tmp_path / name, check=False)
    assert failed.returncode == 1
    assert failed.stderr == f"ombrel: {tmp_path / name}: {raised.value}\n"  # the tool names the file first


BAD_SAMPLES = [
    (np.zeros((2, 3), np.float32), ValueError, "x must be a 1-D array of samples; got a 2-D array of shape (2, 3)"),
    (np.float32(0.5), ValueError, "x must be a 1-D array of samples; got a 0-D array of shape ()"),
    (np.zeros(0, np.float32), ValueError, "x is empty"),
    (np.zeros(8, np.float32)[::2], ValueError, "x is not contiguous; numpy.ascontiguousarray makes a contiguous copy"),
    (np.zeros(4, np.int16), TypeError, "x must hold float32 samples (other floating-point arrays are converted); got int16"),
    (np.zeros(4, np.complex64), TypeError, "x must hold float32 samples (other floating-point arrays are converted); got complex64"),
    (np.array([0.0, np.nan], np.float32), ValueError, "x contains NaN or infinity (first at index 1)"),
    (np.array([0.0, 0.1, -np.inf]), ValueError, "x contains NaN or infinity (first at index 2)"),
    pytest.param(
        np.array([1e300]), ValueError, "x contains NaN or infinity (first at index 0)",  # beyond float32
        marks=pytest.mark.filterwarnings("ignore:overflow encountered in cast"),
    ),
    ("abc", TypeError, "x must hold float32 samples (other floating-point arrays are converted); got <U3"),
]


@pytest.mark.parametrize("x, error, message", BAD_SAMPLES)
def test_bad_samples_are_refused_and_leave_the_state_alone(models, x, error, message):
    model = ombrel.Model(models["lstm"])
    good = signal(3000)
    first = model.process(good[:1000])
    for call in (model.process, model.render):
        with pytest.raises(error) as raised:
            call(x)
        assert str(raised.value) == message
    np.testing.assert_array_equal(np.concatenate([first, model.process(good[1000:])]), model.render(good))


def _run_in_threads(jobs):
    results = [None] * len(jobs)

    def run(i):
        results[i] = jobs[i]()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def test_two_models_in_two_threads_equal_one_after_the_other(models):
    x = signal(120000, seed=4)
    a, b = ombrel.Model(models["lstm"]), ombrel.Model(models["wavenet"])
    sequential = [a.process(x), b.process(x), a.render(x), b.render(x)]
    a.reset()
    b.reset()
    parallel = _run_in_threads([lambda: a.process(x), lambda: b.process(x)])
    parallel += _run_in_threads([lambda: a.render(x), lambda: b.render(x)])
    for s, p in zip(sequential, parallel):
        np.testing.assert_array_equal(s, p)


def test_one_model_streams_to_one_thread_at_a_time(models):
    model = ombrel.Model(models["large_wavenet"])
    x = signal(60000, seed=5)
    refusals = []
    def stream(x):
        # The resets below may hold the model when this call comes: it is
        # then refused in its turn, and tries again.
        while True:
            try:
                refusals.append(("result", model.process(x)))
                return
            except RuntimeError as e:
                refusals.append(("refused", str(e)))

    for attempt in range(5):
        model.reset()
        worker = threading.Thread(target=stream, args=(x,))
        worker.start()
        while worker.is_alive():
            try:
                model.reset()
            except RuntimeError as e:
                refusals.append(("refused", str(e)))
        worker.join()
        if any(kind == "refused" for kind, _ in refusals):
            break
        x = np.concatenate([x, x])  # a longer call, for a slower machine
    messages = {v for kind, v in refusals if kind == "refused"}
    assert messages == {
        "this Model is in use by another thread; a Model streams one signal at a time (use one Model per thread)"
    }
    # Refused calls left the stream alone: the long call saw no reset.
    assert all(np.array_equal(v, model.render(x)) for kind, v in refusals[-2:] if kind == "result")
