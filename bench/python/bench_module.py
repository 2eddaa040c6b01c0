#!/usr/bin/python3
"""Benchmarks of the Python module, on a built tree:

    bench/python/bench_module.py [BUILD_DIR]     (default build/release)

1. Model.process on blocks of 4096 samples of the large WaveNet and of an
   LSTM 1x24, against the engine streaming the same blocks from C++ in the
   same compiled module (Model._engine_seconds), least time of interleaved
   repeats; and what Python adds per call, measured on a one-tap gain (the
   engine's time next to nothing), as a fraction of each model's time per
   block. On a loaded machine the direct ratio varies by a few percent
   from run to run; the call cost does not.
2. The GIL released by long calls: two Models processing in two threads
   against one after the other (the speed-up; 2.0 is the ideal on two free
   cores).
3. The resident set over 10,000 process calls (and 200 loads and renders)
   after a warm-up: it should not grow. (Measured before the threads of 2:
   memory freed by other threads stays in the C library's per-thread
   arenas, so the resident set after threaded runs reflects the allocator
   more than the module.)
"""

import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "release").resolve()
sys.path.insert(0, str(BUILD / "python"))

import numpy as np  # noqa: E402

import ombrel  # noqa: E402

BLOCK = 4096


def write_models(folder):
    writer = BUILD / "tests" / "python" / "ombrel_python_test_models"
    subprocess.run([str(writer), str(folder)], check=True)
    return {name: folder / f"{name}.nam" for name in ("lstm", "large_wavenet", "gain")}


def resident_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def python_seconds(model, x):
    model.reset()
    start = time.perf_counter()
    for i in range(0, len(x), BLOCK):
        model.process(x[i : i + BLOCK])
    return time.perf_counter() - start


def call_cost(path, blocks=200, repeats=30):
    """Python's own cost per process call: a one-tap gain, whose engine
    time is next to nothing, through Model.process against the engine."""
    model = ombrel.Model(path)
    x = (np.random.default_rng(4).standard_normal(blocks * BLOCK) * 0.3).astype(np.float32)
    python_best = min(python_seconds(model, x) for _ in range(repeats))
    engine_best = min(model._engine_seconds(x, BLOCK) for _ in range(repeats))
    cost = (python_best - engine_best) / blocks
    print(f"Python's cost per process call of {BLOCK} samples (a one-tap gain): {1e6 * cost:.2f} us")
    return cost


def overhead(name, path, blocks, repeats, cost):
    model = ombrel.Model(path)
    x = (np.random.default_rng(1).standard_normal(blocks * BLOCK) * 0.3).astype(np.float32)
    python_best = engine_best = float("inf")
    for _ in range(repeats):
        python_best = min(python_best, python_seconds(model, x))
        engine_best = min(engine_best, model._engine_seconds(x, BLOCK))
    per_sample = 1e9 / len(x)
    print(
        f"{name:14s} {blocks} blocks of {BLOCK}: Model.process {python_best * per_sample:8.1f} ns/sample, "
        f"engine {engine_best * per_sample:8.1f} ns/sample (ratio {python_best / engine_best:.3f}); "
        f"the call cost is {100 * cost / (engine_best / blocks):.2f}% of the engine's time per block"
    )


def gil_speedup(path, seconds_of_audio):
    x = (np.random.default_rng(2).standard_normal(int(48000 * seconds_of_audio)) * 0.3).astype(np.float32)
    a, b = ombrel.Model(path), ombrel.Model(path)
    best_sequential = best_parallel = float("inf")
    for _ in range(3):
        a.reset()
        b.reset()
        start = time.perf_counter()
        a.process(x)
        b.process(x)
        best_sequential = min(best_sequential, time.perf_counter() - start)
        a.reset()
        b.reset()
        threads = [threading.Thread(target=m.process, args=(x,)) for m in (a, b)]
        start = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        best_parallel = min(best_parallel, time.perf_counter() - start)
    print(
        f"GIL: two large WaveNets on {seconds_of_audio} s of audio each: one after the other {best_sequential:.3f} s, "
        f"two threads {best_parallel:.3f} s, speed-up {best_sequential / best_parallel:.2f}"
    )


def resident_set(paths):
    model = ombrel.Model(paths["lstm"])
    x = (np.random.default_rng(3).standard_normal(256) * 0.3).astype(np.float32)
    for _ in range(1000):
        model.process(x)
    before = resident_kib()
    for _ in range(10000):
        model.process(x)
    after_process = resident_kib()
    for _ in range(200):
        ombrel.Model(paths["lstm"]).render(x)
        model.reset()
    after_loads = resident_kib()
    print(
        f"resident set: {before} KiB after warm-up, {after_process} KiB after 10,000 process calls "
        f"({after_process - before:+d} KiB), {after_loads} KiB after 200 loads, renders and resets "
        f"({after_loads - after_process:+d} KiB)"
    )


def main():
    with tempfile.TemporaryDirectory() as folder:
        paths = write_models(pathlib.Path(folder))
        cost = call_cost(paths["gain"])
        overhead("large WaveNet", paths["large_wavenet"], blocks=24, repeats=15, cost=cost)
        overhead("LSTM 1x24", paths["lstm"], blocks=48, repeats=15, cost=cost)
        resident_set(paths)
        gil_speedup(paths["large_wavenet"], seconds_of_audio=2)


if __name__ == "__main__":
    main()
