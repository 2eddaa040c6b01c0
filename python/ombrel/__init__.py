"""ombrel from Python: neural audio models loaded into ombrel's engine.

    >>> import numpy as np, ombrel
    >>> model = ombrel.Model("models/demo.nam")
    >>> y = model.process(np.zeros(48000, dtype=np.float32))

Model loads a model file (Linear, ConvNet, LSTM or WaveNet) and streams
float32 audio through it; ModelError (a ValueError) reports a file that does
not load.
"""

from ._ombrel import Model, ModelError, __version__

__all__ = ["Model", "ModelError", "__version__"]
