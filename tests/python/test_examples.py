"""examples/compare.py, run as a user runs it."""

import os
import subprocess
import sys

import pytest

from conftest import SOURCE_DIR


@pytest.mark.parametrize("name", ["demo", "wavenet"])
def test_compare_writes_its_figure(models, tmp_path, name):
    out = tmp_path / "compare.png"
    result = subprocess.run(
        [sys.executable, str(SOURCE_DIR / "examples" / "compare.py"), str(models[name]), "-o", str(out)],
        capture_output=True, text=True, timeout=600, cwd=tmp_path, env=dict(os.environ, MPLBACKEND="Agg"))
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert "-30 dB: ESR " in result.stdout and "0 dB: ESR " in result.stdout
