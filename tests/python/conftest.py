"""Makes the built module importable and shares small helpers."""
import glob
import math
import os
import struct
import sys

import pytest


def _module_dir():
    build = os.environ.get("TARNVALE_BUILD_DIR")
    if build:
        return os.path.join(build, "python")
    # Fallback for a plain `pytest tests/python`: the newest module built in
    # one of the repository's build directories.
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    found = glob.glob(os.path.join(root, "build*", "python", "tarnvale*.so"))
    if found:
        return os.path.dirname(max(found, key=os.path.getmtime))
    return None


_dir = _module_dir()
if _dir and _dir not in sys.path:
    sys.path.insert(0, _dir)
# Child processes started by the tests import the same module.
if _dir:
    os.environ["PYTHONPATH"] = os.pathsep.join(
        [_dir] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])


_F32_MAX = struct.unpack("<f", bytes.fromhex("ffff7f7f"))[0]
_F32_MIDPOINT = (2.0 - 2.0 ** -24) * 2.0 ** 127  # halfway to the next power of two


def f32(x):
    """x rounded to the nearest 32-bit float (ties to even); beyond the range
    it becomes the infinity of its sign."""
    try:
        return struct.unpack("<f", struct.pack("<f", x))[0]
    except OverflowError:
        return math.copysign(math.inf if abs(x) >= _F32_MIDPOINT else _F32_MAX, x)


@pytest.fixture
def tarnvale():
    import tarnvale as module
    return module
