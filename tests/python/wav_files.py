"""Mono WAV files for the tests, read and written with the standard library
only, so that the files the tool writes are checked by a reader of their
own (RIFF chunks walked by hand)."""

import struct

import numpy as np

_FLOAT = 3  # WAVE_FORMAT_IEEE_FLOAT
_EXTENSIBLE = 0xFFFE


def write_float(path, samples, rate):
    """Writes a mono 32-bit float WAV (fmt and data chunks only)."""
    data = np.asarray(samples, dtype="<f4").tobytes()
    fmt = struct.pack("<HHIIHH", _FLOAT, 1, rate, rate * 4, 4, 32)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def read_float(path):
    """(samples as float32, rate) of a mono 32-bit float WAV; fails on any
    other kind of file."""
    with open(path, "rb") as f:
        content = f.read()
    assert content[:4] == b"RIFF" and content[8:12] == b"WAVE", f"{path} is not a WAV file"
    position, fmt, data = 12, None, None
    while position + 8 <= len(content):
        name, size = content[position : position + 4], struct.unpack("<I", content[position + 4 : position + 8])[0]
        body = content[position + 8 : position + 8 + size]
        if name == b"fmt ":
            fmt = struct.unpack("<HHIIHH", body[:16])
        elif name == b"data":
            data = body
        position += 8 + size + (size & 1)
    assert fmt is not None and data is not None, f"{path} lacks a fmt or data chunk"
    tag, channels, rate, _, _, bits = fmt
    assert tag in (_FLOAT, _EXTENSIBLE) and channels == 1 and bits == 32, f"{path}: format {fmt}"
    return np.frombuffer(data, dtype="<f4").astype(np.float32), rate
