"""ombrel from Python: neural audio models in ombrel's engine, their
measurement into a capture, and how well the capture stands in for them.

    >>> import numpy as np, ombrel
    >>> model = ombrel.Model("models/demo.nam")
    >>> y = model.process(np.zeros(4800, np.float32))   # streams, keeps state
    >>> capture = ombrel.analyze(model)                  # g1, g2: 1024 taps each
    >>> figures = ombrel.evaluate(model, capture)        # as `ombrel evaluate --json`

Model loads a model file (Linear, ConvNet, LSTM or WaveNet) and runs float32
audio through it. analyze() measures a model into a Capture: two 1024-tap
minimum-phase FIR filters, g1 before a hard limit at +-1 and g2 after it,
whose chain (the stand-in) Capture.render() runs. evaluate() compares the
stand-in with the model on program material (builtin_material(), or your
own as a Material). ModelError (a ValueError) reports a file that does not
load; OSError one that cannot be read.
"""

from ._ombrel import (
    AnalysisOptions,
    Capture,
    Intermediates,
    Material,
    Model,
    ModelError,
    __version__,
    analyze,
    builtin_material,
    evaluate,
)

__all__ = [
    "AnalysisOptions",
    "Capture",
    "Intermediates",
    "Material",
    "Model",
    "ModelError",
    "__version__",
    "analyze",
    "builtin_material",
    "evaluate",
]
