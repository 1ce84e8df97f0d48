"""Kills, full disks, forks and hostile files: the database stays whole, usable
and honest about every failure."""
import gc
import hashlib
import json
import multiprocessing
import os
import random
import signal
import stat
import subprocess
import sys
import textwrap
import time

import pytest

from tarnvale import BareVecTable, VecDB

FORKED_MESSAGE = "This VecDB was opened by another process: a forked child cannot use it"


def table_file(db_dir, name):
    return os.path.join(db_dir, hashlib.sha256(name.encode()).hexdigest() + ".db")


def run_python(code, *args, timeout=60, env=None):
    """Runs `code` in a fresh interpreter; a hang fails the test instead of
    hanging it."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args],
                          capture_output=True, text=True, timeout=timeout, env=env)


def snapshot(directory):
    """Name -> bytes of every file in `directory`."""
    out = {}
    for name in os.listdir(directory):
        path = os.path.join(directory, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                out[name] = f.read()
    return out


def row(n, dim=4):
    return [float(n % 97), float(n % 13), 1.0, float(n)][:dim]


# --- Kills -------------------------------------------------------------------

# The child writes to tables "a" and "b" (never deleted) and deletes and
# re-creates "c"; after every completed close it records the row counts of
# "a" and "b" in a checkpoint file (written whole with a rename).
KILL_CHILD = """
import json, os, random, sys, tarnvale
db_dir, checkpoint, seed = sys.argv[1], sys.argv[2], int(sys.argv[3])
rng = random.Random(seed)
def row(n):
    return [float(n % 97), float(n % 13), 1.0, float(n)]

def record(counts):
    tmp = checkpoint + ".tmp"
    with open(tmp, "w") as f:
        json.dump(counts, f)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, checkpoint)

def open_db():
    # Rows are numbered by their id: count on from the rows the files hold
    # (loading corrects the brief's len to them).
    db = tarnvale.VecDB(db_dir)
    for name in "ab":
        db.search(name, row(0), 1)
        pending[name] = db.get_table_info(name)[1]
    return db

pending = {}
db = open_db()
while True:
    op = rng.random()
    name = rng.choice("ab")
    if op < 0.45:
        n = pending[name]
        db.add(name, row(n), {"n": str(n)})
        pending[name] = n + 1
    elif op < 0.7:
        k = rng.randint(1, 40)
        n = pending[name]
        db.batch_add(name, [row(n + i) for i in range(k)], [{"n": str(n + i)} for i in range(k)])
        pending[name] = n + k
    elif op < 0.8:
        db.remove_cached_table(name)
    elif op < 0.9:
        db.delete_table("c")
        db.create_table_if_not_exists("c", 4, "l2sqr")
        db.batch_add("c", [row(i) for i in range(5)], [{"n": str(i)} for i in range(5)])
        db.remove_cached_table("c")
    else:
        del db
        record(pending)
        db = open_db()
"""


def check_after_kill(db_dir, counts):
    leftovers = [n for n in os.listdir(db_dir) if ".tmp" in n]
    db = VecDB(db_dir)
    try:
        # Opening removed what the killed savers left behind.
        assert [n for n in os.listdir(db_dir) if ".tmp" in n] == [], leftovers
        keys = db.get_all_keys()
        assert {"a", "b"} <= set(keys)
        for name in keys:
            if name == "c" and not os.path.exists(table_file(db_dir, name)):
                # Created and killed before its first save (closing writes the
                # brief before the tables): listed without a file, like any
                # table never saved; deleting it frees the name.
                with pytest.raises(RuntimeError):
                    db.create_table_if_not_exists("c", 4, "l2sqr")
                with pytest.raises(RuntimeError):
                    db.delete_table("c")
                assert "c" not in db.get_all_keys()
                continue
            dim, length, dist = db.get_table_info(name)
            db.search(name, row(0, dim), 3)  # loads it
            # The brief's len now agrees with the file's rows.
            dim, length, dist = db.get_table_info(name)
            if length:
                db.get_row_by_id(name, length - 1)
            with pytest.raises(RuntimeError, match="Index out of range"):
                db.get_row_by_id(name, length)
            if name in counts:
                assert length >= counts[name]
                for n in random.Random(length).sample(range(length), min(length, 20)):
                    assert db.get_row_by_id(name, n) == (row(n), {"n": str(n)})
                if counts[name]:
                    n = counts[name] - 1
                    assert db.get_row_by_id(name, n) == (row(n), {"n": str(n)})
    finally:
        del db


def test_random_kills_lose_nothing_that_a_close_saved(tmp_path, monkeypatch):
    db_dir = str(tmp_path / "db")
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    checkpoint = str(tmp_path / "checkpoint.json")
    db = VecDB(db_dir)
    for name in "ab":
        db.create_table_if_not_exists(name, 4, "l2sqr")
        db.batch_add(name, [row(i) for i in range(3)], [{"n": str(i)} for i in range(3)])
    del db
    with open(checkpoint, "w") as f:
        json.dump({"a": 3, "b": 3}, f)

    monkeypatch.setenv("TMPDIR", str(scratch))  # for the children and this process
    rng = random.Random(1234)
    deadline = time.monotonic() + 20
    kills = 0
    while kills < 10 or (time.monotonic() < deadline and kills < 80):
        child = subprocess.Popen([sys.executable, "-c", KILL_CHILD, db_dir, checkpoint,
                                  str(rng.randrange(1 << 30))],
                                 stderr=subprocess.PIPE)
        time.sleep(rng.uniform(0.05, 0.6))
        child.send_signal(signal.SIGKILL)
        _, err = child.communicate(timeout=60)
        assert child.returncode == -signal.SIGKILL, err.decode(errors="replace")
        kills += 1
        with open(checkpoint) as f:
            counts = json.load(f)
        check_after_kill(db_dir, counts)
    # Scratch directories of the killed children did not pile up: opening a
    # database removes those that no process holds any more.
    VecDB(db_dir)
    assert os.listdir(scratch) == [], [(n, os.listdir(scratch / n)) for n in os.listdir(scratch)]


# --- Full disk -----------------------------------------------------------------

@pytest.fixture
def small_disk(tmp_path):
    """A 512 KiB tmpfs, mounted for the test (root only)."""
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system needs root")
    mnt = tmp_path / "small"
    mnt.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k", "tmpfs", str(mnt)],
                      capture_output=True).returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    try:
        yield mnt
    finally:
        subprocess.run(["umount", "-l", str(mnt)], check=False)


def fill(path):
    """Fills the file system of `path`; returns the filler's path."""
    filler = os.path.join(path, "filler")
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    try:
        while True:
            os.write(fd, b"\0" * 4096)
    except OSError:
        pass
    finally:
        os.close(fd)
    return filler


@pytest.mark.parametrize("scratch_on_full_disk", [True, False])
def test_full_disk_keeps_old_files_whole_and_reports_every_failure(
        small_disk, tmp_path, monkeypatch, scratch_on_full_disk):
    scratch = (small_disk if scratch_on_full_disk else tmp_path) / "scratch"
    scratch.mkdir()
    monkeypatch.setenv("TMPDIR", str(scratch))
    db_dir = str(small_disk / "db")
    db = VecDB(db_dir)
    for name in ("t", "u"):
        db.create_table_if_not_exists(name, 4, "l2sqr")
        db.batch_add(name, [row(i) for i in range(20)], [{"n": str(i)} for i in range(20)])
    del db
    bare = BareVecTable(4, "l2sqr")
    bare.batch_add([row(i) for i in range(20)], [{"n": str(i)} for i in range(20)])
    bare_path = str(small_disk / "bare.db")
    bare.save(bare_path)
    os.chmod(bare_path, 0o640)
    before = snapshot(db_dir)
    bare_before = snapshot(str(small_disk))["bare.db"]

    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook",
                        lambda u: unraisable.append((type(u.exc_value).__name__, str(u.exc_value))))
    filler = fill(str(small_disk))

    # A bare table's save fails and leaves the old file whole, bits included.
    bare.batch_add([row(i) for i in range(20, 400)], [{"n": str(i)} for i in range(20, 400)])
    with pytest.raises(RuntimeError, match="No space left on device"):
        bare.save(bare_path)
    assert snapshot(str(small_disk))["bare.db"] == bare_before
    assert stat.S_IMODE(os.stat(bare_path).st_mode) == 0o640

    db = VecDB(db_dir)
    db.batch_add("t", [row(i) for i in range(20, 400)], [{"n": str(i)} for i in range(20, 400)])
    # The failed final save is reported, and the table stays cached with its
    # rows: once there is room again, the next eviction writes them.
    with pytest.raises(BaseException, match="No space left on device") as info:
        db.remove_cached_table("t")
    assert type(info.value).__name__ == "PanicException"
    assert "t" in db.get_cached_tables()
    # Deleting needs the brief written first: refused, the file stays.
    with pytest.raises(BaseException, match="No space left on device"):
        db.delete_table("u")
    assert os.path.exists(table_file(db_dir, "u"))
    assert snapshot(db_dir) == before
    os.remove(filler)
    db.remove_cached_table("t")
    assert db.get_row_by_id("t", 399) == (row(399), {"n": "399"})
    filler = fill(str(small_disk))
    db.add("t", row(400), {"n": "400"})
    del db  # the closing's failures go to the unraisable hook
    assert unraisable and all("No space left on device" in m for _, m in unraisable)
    os.remove(filler)

    # Everything on disk loads: every table is listed with its file.
    db = VecDB(db_dir)
    for name in db.get_all_keys():
        dim, length, _ = db.get_table_info(name)
        assert db.get_row_by_id(name, length - 1)[1] == {"n": str(length - 1)}
    assert db.get_table_info("t")[1] >= 400
    del db
    assert [n for n in os.listdir(db_dir) if ".tmp" in n] == []
    assert [n for n in os.listdir(small_disk) if ".tmp" in n] == []
    assert BareVecTable.load(bare_path).get_row_by_id(19) == (row(19), {"n": "19"})


def test_bare_save_replaces_the_file_whole(tmp_path):
    path = str(tmp_path / "t.db")
    table = BareVecTable(4, "l2sqr")
    table.add(row(0), {"n": "0"})
    table.save(path)
    os.chmod(path, 0o600)
    table.add(row(1), {"n": "1"})
    table.save(path)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert len(BareVecTable.load(path)) == 2
    assert os.listdir(tmp_path) == ["t.db"]
    # Through a link, the file it points to is replaced; the link stays.
    os.symlink(path, str(tmp_path / "link.db"))
    table.add(row(2), {"n": "2"})
    table.save(str(tmp_path / "link.db"))
    assert os.path.islink(str(tmp_path / "link.db"))
    assert len(BareVecTable.load(path)) == 3
    # A path that is not a regular file is written as before.
    table.save("/dev/null")
    # A save that fails half-way (here: past the file size limit, as a full
    # disk would) leaves the old file whole.
    before = open(path, "rb").read()
    done = run_python("""
        import resource, signal, sys, tarnvale
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        table = tarnvale.BareVecTable(4, "l2sqr")
        table.batch_add([[float(i), 0.0, 1.0, 2.0] for i in range(500)], [{}] * 500)
        resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))
        try:
            table.save(sys.argv[1])
        except RuntimeError as e:
            print(e)
    """, path)
    assert done.stdout.strip() == "File too large (os error 27)", done.stderr
    assert open(path, "rb").read() == before
    assert sorted(os.listdir(tmp_path)) == ["link.db", "t.db"]


# --- Fork ------------------------------------------------------------------------

def _use_inherited(queue):
    # Runs in a child forked by multiprocessing: the parent's VecDB is the
    # module global `_inherited`.
    results = []
    for call in (lambda: _inherited.add("t", [1.0, 2.0], {}),
                 lambda: _inherited.get_all_keys(),
                 lambda: _inherited.search("t", [1.0, 2.0], 1)):
        try:
            call()
            results.append("no error")
        except RuntimeError as e:
            results.append(str(e))
    queue.put(results)
    time.sleep(3)  # still alive while the parent reopens its database


def test_forked_child_cannot_use_and_does_not_lock_the_database(tmp_path):
    global _inherited
    db_dir = str(tmp_path / "db")
    _inherited = VecDB(db_dir)
    _inherited.create_table_if_not_exists("t", 2, "l2sqr")
    _inherited.add("t", [1.0, 2.0], {"from": "parent"})
    ctx = multiprocessing.get_context("fork")
    queue = ctx.Queue()
    child = ctx.Process(target=_use_inherited, args=(queue,))
    child.start()
    try:
        assert queue.get(timeout=30) == [FORKED_MESSAGE] * 3
        # The parent closes and opens again (in another process, so that a
        # broken lock fails the test instead of hanging it) while the child
        # still lives with its copies of the parent's descriptors.
        del _inherited
        done = run_python("""
            import sys, tarnvale
            db = tarnvale.VecDB(sys.argv[1])
            print(db.get_row_by_id("t", 0))
        """, db_dir, timeout=20)
        assert done.returncode == 0, done.stderr
        assert done.stdout.strip() == "([1.0, 2.0], {'from': 'parent'})"
        assert child.is_alive()
    finally:
        child.join(timeout=30)
    assert child.exitcode == 0


def test_forked_child_releasing_the_database_saves_and_unlocks_nothing(tmp_path):
    db_dir = str(tmp_path / "db")
    db = VecDB(db_dir)
    db.create_table_if_not_exists("t", 2, "l2sqr")
    db.add("t", [1.0, 2.0], {})
    before = snapshot(db_dir)
    pid = os.fork()
    if pid == 0:  # the child: report through the exit status only
        status = 0
        try:
            try:
                db.create_table_if_not_exists("u", 2)
                status = 1
            except RuntimeError as e:
                status = 0 if str(e) == FORKED_MESSAGE else 2
            del db  # the child's last reference: deallocated in the child
            gc.collect()
        finally:
            os._exit(status)
    _, status = os.waitpid(pid, 0)
    assert os.WEXITSTATUS(status) == 0
    # The child wrote nothing (the new table is still unsaved) and the
    # parent still holds the lock.
    assert snapshot(db_dir).keys() == before.keys()
    held = run_python("""
        import fcntl, sys
        with open(sys.argv[1], "w") as f:
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                print("free")
            except BlockingIOError:
                print("held")
    """, os.path.join(db_dir, "db.lock"))
    assert held.stdout.strip() == "held"
    assert db.get_row_by_id("t", 0) == ([1.0, 2.0], {})
    assert not os.path.exists(table_file(db_dir, "t"))
    del db
    assert os.path.exists(table_file(db_dir, "t"))


# --- Hostile files ---------------------------------------------------------------

@pytest.mark.parametrize("entry", ["brief.toml", "db.lock", "table", "urandom"])
def test_a_pipe_or_device_is_refused_without_blocking(tmp_path, entry):
    db_dir = str(tmp_path / "db")
    db = VecDB(db_dir)
    db.create_table_if_not_exists("t", 2, "l2sqr")
    del db
    if entry == "urandom":
        path = table_file(db_dir, "t")
        os.remove(path)
        os.symlink("/dev/urandom", path)
    else:
        path = table_file(db_dir, "t") if entry == "table" else os.path.join(db_dir, entry)
        os.remove(path)
        os.mkfifo(path)
    done = run_python("""
        import sys, tarnvale
        try:
            db = tarnvale.VecDB(sys.argv[1])
            db.search("t", [1.0, 2.0], 1)
        except RuntimeError as e:
            print(e)
        try:
            tarnvale.BareVecTable.load(sys.argv[2])
        except RuntimeError as e:
            print(e)
    """, db_dir, path, timeout=30)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    shown = os.path.realpath(path) if entry == "urandom" else path
    assert lines[-1] in (f"{path} is not a regular file", f"{shown} is not a regular file")
    assert lines[0].endswith("is not a regular file")
