"""The files written beside a target: no save leaves anything behind, also
when its path is as long as the system allows."""
import hashlib
import os
import subprocess
import sys
import textwrap
import time

import pytest

from tarnvale import BareVecTable, VecDB


def table_file(db_dir, name):
    return os.path.join(db_dir, hashlib.sha256(name.encode()).hexdigest() + ".db")


def python_cmd(code, *args):
    return [sys.executable, "-c", textwrap.dedent(code), *[str(a) for a in args]]


# --- Saves at the limits ----------------------------------------------------

def deep_dir(root, length):
    """A directory under `root` whose path is exactly `length` bytes long."""
    path = str(root)
    while len(path) < length:
        step = min(200, length - len(path) - 1)
        if length - len(path) - 1 - step in range(1, 2):
            step -= 1  # leave room for a last component of two bytes at least
        path = os.path.join(path, "d" * step)
    assert len(path) == length
    os.makedirs(path)
    return path


PATH_MAX = 4096  # with its terminating zero byte
NAME_MAX = 255


@pytest.mark.parametrize("saver, dir_length, name_length", [
    # A database directory whose table files' paths are as long as allowed.
    ("db", PATH_MAX - 1 - 1 - 67, 67),
    # A table saved where its path, or its name, is as long as allowed.
    ("bare", PATH_MAX - 1 - 1 - 67, 67),
    ("bare", PATH_MAX - 1 - 1 - 12, 12),
    ("bare", 0, NAME_MAX),
])
def test_a_target_as_long_as_allowed_is_saved(tmp_path, monkeypatch, saver, dir_length, name_length):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    where = deep_dir(tmp_path, dir_length) if dir_length else str(tmp_path / "shallow")
    os.makedirs(where, exist_ok=True)
    if saver == "db":
        db = VecDB(where)
        db.create_table_if_not_exists("t", 2, "l2sqr")
        db.add("t", [1.0, 2.0], {"r": "0"})
        db.remove_cached_table("t")
        path = table_file(where, "t")
        del db
    else:
        path = os.path.join(where, "n" * name_length)
        table = BareVecTable(2, "l2sqr")
        table.add([1.0, 2.0], {"r": "0"})
        table.save(path)
        table.add([3.0, 4.0], {"r": "1"})
        table.save(path)  # over the existing file
    assert len(path) == PATH_MAX - 1 or len(os.path.basename(path)) == NAME_MAX
    loaded = BareVecTable.load(path)
    assert loaded.get_row_by_id(0) == ([1.0, 2.0], {"r": "0"})
    assert sorted(os.listdir(where)) == sorted(
        [os.path.basename(path)] + (["brief.toml", "db.lock"] if saver == "db" else []))
    assert [n for n in os.listdir(tmp_path) if n.startswith(".tmp")] == []
