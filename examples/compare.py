#!/usr/bin/python3
"""Compares a model with its capture, and draws the comparison.

    PYTHONPATH=build/release/python examples/compare.py [MODEL] [-o compare.png] [--refine]

Loads MODEL (default: the demo model), measures its capture, evaluates the
capture on the built-in material, and saves a figure: the model's output
against the stand-in's (g1, hard limit at +-1, g2) on 300 ms of an E power
chord at two peak levels, and the magnitude responses of g1, g2, g1 * g2
and the measured small-signal response.
"""

import argparse
import pathlib

import matplotlib

matplotlib.use("Agg")  # files only, no display needed
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import ombrel  # noqa: E402

LEVELS_DB = (-30.0, 0.0)
SEGMENT_SECONDS = 0.3


def magnitude_db(taps, points=8192):
    """|H| in dB at bins k * rate / points of the taps' transform."""
    return 20 * np.log10(np.maximum(np.abs(np.fft.rfft(taps, points)), 1e-12))


def chord(rate):
    """SEGMENT_SECONDS of an E power chord (E2, B2, E3), six harmonics per
    note falling as 1/h, a 5 ms attack and a 0.4 s decay; peak 1."""
    t = np.arange(int(SEGMENT_SECONDS * rate)) / rate
    x = np.zeros_like(t)
    for f in (82.41, 123.47, 164.81):
        for h in range(1, 7):
            if h * f < rate / 2:
                x += np.sin(2 * np.pi * h * f * t) / h
    x *= np.minimum(t / 0.005, 1.0) * np.exp(-t / 0.4)
    return x / np.max(np.abs(x))


def esr_text(figures, level_db):
    for level in figures["inputs"][0]["levels"]:
        if level["level_db"] == level_db:
            if level["silent"]:
                return "model silent"
            return f"ESR {level['esr']['percent']:.2f}% ({level['esr']['db']:.1f} dB)"
    return ""


def main():
    default_model = pathlib.Path(__file__).resolve().parents[1] / "models" / "demo.nam"
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("model", nargs="?", default=str(default_model), help="model file (default: the demo model)")
    parser.add_argument("-o", "--output", default="compare.png", help="figure to write (PNG, SVG or PDF)")
    parser.add_argument("--refine", action="store_true", help="the refined measurement")
    args = parser.parse_args()

    model = ombrel.Model(args.model)
    capture = ombrel.analyze(model, refine=args.refine, intermediates=True)
    rate = capture.sample_rate
    material = ombrel.builtin_material(rate)
    figures = ombrel.evaluate(model, capture, material, levels=LEVELS_DB)
    notes = chord(rate)
    t_ms = 1000 * np.arange(len(notes)) / rate

    fig = plt.figure(figsize=(11, 8.5), layout="constrained")
    grid = fig.add_gridspec(2, 2, height_ratios=(1, 1.15))
    name = model.metadata.get("name") or pathlib.Path(args.model).name
    fig.suptitle(f"{name} ({model.architecture}, {rate:g} Hz) against its capture ({capture.options} analysis)")

    for column, level_db in enumerate(LEVELS_DB):
        x = (notes * 10 ** (level_db / 20)).astype(np.float32)
        y, y_hat = model.render(x), capture.render(x)
        ax = fig.add_subplot(grid[0, column])
        ax.plot(t_ms, y, color="tab:blue", linewidth=1.2, label="model")
        ax.plot(t_ms, y_hat, color="tab:orange", linewidth=0.9, label="stand-in")
        ax.plot(t_ms, y - y_hat, color="0.45", linewidth=0.6, label="difference")
        ax.set_title(f"E power chord at {level_db:g} dB peak\n(built-in material at this level: "
                     f"{esr_text(figures, level_db)})", fontsize=10)
        ax.set_xlabel("time (ms)")
        ax.set_ylabel("output")
        ax.set_xlim(0, t_ms[-1])
        low, high = ax.get_ylim()
        ax.set_ylim(low, high + 0.3 * (high - low))  # room for the legend
        ax.grid(alpha=0.3)
        ax.legend(loc="upper center", ncol=3, fontsize=9)

    ax = fig.add_subplot(grid[1, :])
    hz = np.arange(4097) * rate / 8192
    band = (hz >= 20) & (hz <= min(20000, rate / 2))
    g1, g2 = magnitude_db(capture.g1), magnitude_db(capture.g2)
    found = capture.intermediates
    measured = (found.frequencies_hz >= 20) & (found.frequencies_hz <= min(20000, rate / 2))
    ax.semilogx(found.frequencies_hz[measured], found.response_db[measured], color="0.6", linewidth=2.5,
                label="measured small-signal response")
    ax.semilogx(hz[band], g1[band] + g2[band], color="black", linewidth=1.0, label="g1 * g2")
    ax.semilogx(hz[band], g1[band], color="tab:red", linewidth=1.2, label="g1 (before the hard limit)")
    ax.semilogx(hz[band], g2[band], color="tab:green", linewidth=1.2, label="g2 (after it)")
    ax.set_xlim(20, min(20000, rate / 2))
    ax.set_xlabel("frequency (Hz)")
    ax.set_ylabel("magnitude (dB)")
    ax.set_title("magnitude responses of the capture's filters", fontsize=10)
    ax.grid(which="both", alpha=0.3)
    ax.legend(loc="best", fontsize=9)

    fig.savefig(args.output, dpi=110)
    print(f"{args.output}: {name}, " + ", ".join(f"{l:g} dB: {esr_text(figures, l)}" for l in LEVELS_DB))


if __name__ == "__main__":
    main()
