"""Shared fixtures: the model files, the build's tool and the package."""

import json
import os
import pathlib
import subprocess

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("OMBREL_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))

# Models written by write_models, beside the two the repository ships.
_WRITTEN = ("lstm", "wavenet", "large_wavenet", "gain")


@pytest.fixture(scope="session")
def models(tmp_path_factory):
    """Paths of the test models by name: demo (ConvNet), lowpass (Linear),
    lstm, wavenet, large_wavenet, gain (no sample rate in the file)."""
    writer = os.environ.get("OMBREL_TEST_MODEL_WRITER")
    if not writer:
        pytest.skip("OMBREL_TEST_MODEL_WRITER is not set (run the tests through CTest)")
    folder = tmp_path_factory.mktemp("models")
    subprocess.run([writer, str(folder)], check=True)
    paths = {name: folder / f"{name}.nam" for name in _WRITTEN}
    paths["demo"] = SOURCE_DIR / "models" / "demo.nam"
    paths["lowpass"] = SOURCE_DIR / "models" / "lowpass.nam"
    return paths


class Tool:
    """The build's `ombrel` tool, run as a child process."""

    def __init__(self, path):
        self.path = path

    def run(self, *args, check=True):
        result = subprocess.run([self.path, *map(str, args)], capture_output=True, text=True, timeout=600)
        if check and result.returncode != 0:
            raise AssertionError(f"ombrel {' '.join(map(str, args))} failed: {result.stderr}")
        return result

    def json(self, *args):
        return json.loads(self.run(*args).stdout)


@pytest.fixture(scope="session")
def tool():
    path = os.environ.get("OMBREL_CLI")
    if not path:
        pytest.skip("the ombrel tool is not built")
    return Tool(path)
