"""Run by the install tests with an installed package first on the path:
imports it from where it was installed and streams a model through it.
    python installed_use.py EXPECTED_FOLDER MODEL"""

import pathlib
import sys

import numpy as np

import ombrel

expected, model_path = pathlib.Path(sys.argv[1]).resolve(), sys.argv[2]
found = pathlib.Path(ombrel.__file__).resolve()
if expected not in found.parents:
    sys.exit(f"ombrel imported from {found}, not from under {expected}")
model = ombrel.Model(model_path)
y = model.render(np.full(4800, 0.1, np.float32))
if not (y.shape == (4800,) and np.isfinite(y).all() and y[-1] != 0.0):
    sys.exit(f"unexpected output {y[:4]} ... {y[-4:]}")
print(f"ombrel {ombrel.__version__} from {found.parent}: {model!r}")
