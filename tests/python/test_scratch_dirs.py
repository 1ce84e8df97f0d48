"""Scratch directories under TMPDIR and the files written beside a target:
a live save's directory is never taken from it, whatever PID namespace its
process is in, and no save leaves anything behind, also when it fails or when
its path is as long as the system allows."""
import hashlib
import os
import subprocess
import sys
import textwrap

import pytest

from tarnvale import BareVecTable, VecDB


def table_file(db_dir, name):
    return os.path.join(db_dir, hashlib.sha256(name.encode()).hexdigest() + ".db")


def python_cmd(code, *args):
    return [sys.executable, "-c", textwrap.dedent(code), *[str(a) for a in args]]


# --- Saves in another PID namespace -----------------------------------------

# Runs as the first process of a new PID namespace. Forks until the next
# process id is `pid` (one that no process on the host has), then, in that
# process, fills a table and saves it again and again (one more row each
# time) while another process opens databases in the same TMPDIR.
NAMESPACE_SAVER = """
import os, sys
db_dir, rows, rounds, want_pid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
while True:
    child = os.fork()
    if child == 0:
        os._exit(0)
    os.waitpid(child, 0)
    if child >= want_pid - 1:
        break
child = os.fork()
if child:
    sys.exit(os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]))
assert os.getpid() == want_pid, os.getpid()
import numpy as np
from tarnvale import VecDB
rng = np.random.default_rng(7)
db = VecDB(db_dir)
db.create_table_if_not_exists("t", 64, "l2sqr")
db.batch_add("t", rng.random((rows, 64), dtype=np.float32), [{}] * rows)
db.remove_cached_table("t")
for i in range(rounds):
    db.add("t", rng.random(64, dtype=np.float32), {"round": str(i)})
    db.remove_cached_table("t")
print("saved", flush=True)
"""

# Opens and drops an unrelated database until told to stop (stdin closes).
OPENER = """
import os, sys, threading
from tarnvale import VecDB
stop = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
opens = 0
while not stop.is_set():
    VecDB(sys.argv[1])
    opens += 1
print(opens, flush=True)
"""


def host_free_pid(start):
    """The first process id from `start` on that no process on the host has."""
    pid = start
    while True:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return pid
        except PermissionError:
            pass
        pid += 1


def test_saves_in_another_pid_namespace_keep_every_row(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("a new PID namespace needs root")
    if subprocess.run(["unshare", "--pid", "--fork", "true"], capture_output=True).returncode:
        pytest.skip("cannot make a PID namespace here")
    scratch = tmp_path / "shared-tmp"
    scratch.mkdir()
    env = dict(os.environ, TMPDIR=str(scratch))
    rows, rounds = 20000, 20
    opener = subprocess.Popen(python_cmd(OPENER, tmp_path / "other"), env=env,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        saver = subprocess.run(["unshare", "--pid", "--fork", *python_cmd(
            NAMESPACE_SAVER, tmp_path / "db", rows, rounds, host_free_pid(300))],
            env=env, capture_output=True, text=True, timeout=600)
    finally:
        out, _ = opener.communicate("", timeout=60)
    assert saver.returncode == 0, saver.stderr
    assert saver.stdout == "saved\n"
    assert int(out) > 0
    table = BareVecTable.load(table_file(str(tmp_path / "db"), "t"))
    assert len(table) == rows + rounds
    assert table.get_row_by_id(rows + rounds - 1)[1] == {"round": str(rounds - 1)}
    assert os.listdir(scratch) == []


# --- Saves that fail or stand at the limits -----------------------------------

# Fills a table, then leaves the process only `spare` free descriptors (a low
# RLIMIT_NOFILE, every other number taken) and drops the table, whose final
# save then runs short of descriptors at one step or another (or not at all).
FEW_DESCRIPTORS = """
import os, resource, sys
from tarnvale import VecDB
db_dir, spare = sys.argv[1], int(sys.argv[2])
db = VecDB(db_dir)
db.create_table_if_not_exists("t", 4, "l2sqr")
for i in range(200):
    db.add("t", [float(i), 1.0, 2.0, 3.0], {"i": str(i)})
resource.setrlimit(resource.RLIMIT_NOFILE, (16, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
taken = []
while True:
    try:
        taken.append(os.dup(0))
    except OSError:
        break
for fd in taken[:spare]:
    os.close(fd)
try:
    db.remove_cached_table("t")
    print("saved")
except BaseException as e:
    print("failed", type(e).__name__)
"""


def test_a_save_short_of_descriptors_leaves_no_scratch_directory(tmp_path):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    env = dict(os.environ, TMPDIR=str(scratch))
    outcomes = set()
    for spare in range(0, 7):
        db_dir = tmp_path / f"db{spare}"
        run = subprocess.run(python_cmd(FEW_DESCRIPTORS, db_dir, spare), env=env,
                             capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, (spare, run.stderr)
        outcomes.add(run.stdout.strip())
        assert os.listdir(scratch) == [], (spare, run.stdout, run.stderr)
        if run.stdout.strip() == "saved":
            assert len(BareVecTable.load(table_file(str(db_dir), "t"))) == 200
    assert outcomes == {"saved", "failed PanicException"}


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
