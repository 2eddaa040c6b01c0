"""Type stub of the package `ombrel` (the names of its compiled module)."""

import os
from typing import Any, Optional, Sequence, Union

import numpy as np
import numpy.typing as npt

__version__: str

_Path = Union[str, bytes, os.PathLike]
# 1-D float32 samples; other floating-point arrays (and sequences of
# numbers) are converted.
_Samples = npt.ArrayLike
_Float32 = npt.NDArray[np.float32]

class ModelError(ValueError):
    """A model file that exists but cannot be loaded; the engine's message."""

class Model:
    """A model file loaded into the engine and prepared as the tool prepares it."""

    def __init__(self, path: _Path) -> None: ...
    @property
    def path(self) -> str:
        """The path the model was loaded from."""
    @property
    def sample_rate(self) -> Optional[float]:
        """The file's "sample_rate" in Hz; None when it names none (48 kHz is then used)."""
    @property
    def architecture(self) -> str:
        """"Linear", "ConvNet", "LSTM" or "WaveNet"."""
    @property
    def version(self) -> str:
        """The file's format version."""
    @property
    def metadata(self) -> dict[str, Any]:
        """The file's "metadata" object; {} when it has none."""
    @property
    def weights(self) -> int:
        """The number of weights the file holds."""
    @property
    def prewarm_samples(self) -> int:
        """Frames of silence the model is prewarmed with."""
    def process(self, x: _Samples) -> _Float32:
        """Streams x through the model, keeping its state for the next call."""
    def reset(self) -> None:
        """Returns the model to its prepared state exactly."""
    def render(self, x: _Samples) -> _Float32:
        """The whole signal x from the prepared state (the samples of `ombrel render`)."""
    def _engine_seconds(self, x: _Samples, block_frames: int, repeats: int = 1) -> float: ...

class AnalysisOptions:
    """The choices of one measurement; str() gives the tools' name for them."""

    def __init__(self, compensate_dc: bool = False, settle: bool = False) -> None: ...
    @property
    def compensate_dc(self) -> bool: ...
    @property
    def settle(self) -> bool: ...
    def __eq__(self, other: object) -> bool: ...

class Intermediates:
    """What a measurement found on the way to its filters (new arrays on each access)."""

    @property
    def frequencies_hz(self) -> npt.NDArray[np.float64]:
        """Frequency of each of the 4096 bins, k * rate / 8192."""
    @property
    def response_db(self) -> _Float32:
        """Measured small-signal response per bin, dB."""
    @property
    def smoothed(self) -> _Float32:
        """That response's magnitude smoothed over 1/24 octave (linear)."""
    @property
    def tone_hz(self) -> npt.NDArray[np.float64]:
        """Frequencies of the 94 full-scale test tones."""
    @property
    def tone_levels(self) -> _Float32:
        """Each tone's output fundamental as a square wave's peak level."""
    @property
    def tone_third_hz(self) -> npt.NDArray[np.float64]:
        """Frequencies of the 83 third harmonics measured."""
    @property
    def tone_levels_third(self) -> _Float32:
        """Those third harmonics as square-wave peak levels."""
    @property
    def g1_gains_db(self) -> _Float32:
        """The g1 curve's gain at each tone, dB."""
    @property
    def d1(self) -> _Float32:
        """The g1 curve per bin, dB."""
    @property
    def d2(self) -> _Float32:
        """The g2 curve per bin, dB."""

class Capture:
    """Two 1024-tap FIR filters: g1, a hard limit at +-1, then g2."""

    @property
    def g1(self) -> _Float32:
        """g1's taps in time order (read-only)."""
    @property
    def g2(self) -> _Float32:
        """g2's taps in time order (read-only)."""
    @property
    def fir_g1(self) -> _Float32:
        """g1 in the host's event order (reversed)."""
    @property
    def fir_g2(self) -> _Float32:
        """g2 in the host's event order (reversed)."""
    @property
    def options(self) -> AnalysisOptions: ...
    @property
    def sample_rate(self) -> float: ...
    @property
    def intermediates(self) -> Optional[Intermediates]: ...
    @property
    def fit_report(self) -> Optional[dict[str, Any]]:
        """With analyze(fit=True), the fit's report; else None."""
    def render(self, x: _Samples) -> _Float32:
        """The stand-in's output for x, from silence (`ombrel render --capture`)."""
    def save_ir(self, folder: _Path) -> None:
        """Writes g1.wav and g2.wav into folder (the files of `--ir-dir`)."""

class Material:
    """Mono program material for evaluate()."""

    def __init__(self, samples: _Samples, sample_rate: float, name: str = "array") -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def notes(self) -> list[str]: ...
    @property
    def samples(self) -> _Float32:
        """The samples (read-only)."""
    @property
    def sample_rate(self) -> float: ...

def builtin_material(sample_rate: float) -> Material:
    """Plucked-string chords and a sine sweep, about six seconds, peak 1."""

def analyze(model: Union[Model, _Path], refine: bool = False, fit: bool = False,
            intermediates: bool = False) -> Capture:
    """Measures a model into its Capture from its prepared state."""

def evaluate(model: Union[Model, _Path], capture: Capture, material: Union[Material, _Samples, None] = None,
             levels: Sequence[float] = (-30, -18, -6, 0), as_is: bool = False) -> dict[str, Any]:
    """The document of `ombrel evaluate --json` for the capture against the model."""
