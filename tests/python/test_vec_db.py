"""VecDB end to end: methods, errors, persistence and other processes."""
import hashlib
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import f32
from tarnvale import BareVecTable, VecDB

V3 = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0], [1.0, 1.0, 0.0]]


@pytest.fixture
def db_dir(tmp_path):
    return str(tmp_path / "db")


@pytest.fixture
def db(db_dir):
    database = VecDB(db_dir)
    yield database
    del database


def table_file(db_dir, name):
    return os.path.join(db_dir, hashlib.sha256(name.encode()).hexdigest() + ".db")


def test_new_directory_is_created(tmp_path):
    path = tmp_path / "a" / "b" / "db"
    db = VecDB(dir=str(path))
    assert path.is_dir()
    assert (path / "db.lock").exists()
    assert db.get_all_keys() == []
    assert db.get_cached_tables() == []


def test_dir_must_be_text():
    with pytest.raises(TypeError) as info:
        VecDB(1)
    assert str(info.value) == "argument 'dir': 'int' object cannot be converted to 'PyString'"


def test_same_directory_twice_in_one_process(db, db_dir):
    with pytest.raises(RuntimeError):
        VecDB(db_dir)
    assert db.get_all_keys() == []  # the first one is untouched


@pytest.mark.parametrize("args,info", [
    (("t", 3), (3, 0, "cosine")),
    (("t", 3, "l2sqr"), (3, 0, "l2sqr")),
    (("t", 5, "cosine"), (5, 0, "cosine")),
])
def test_create_table(db, args, info):
    assert db.create_table_if_not_exists(*args) is True
    assert db.create_table_if_not_exists(*args) is False
    assert db.create_table_if_not_exists("t", 99, "l2sqr") is False  # not compared
    assert db.get_table_info("t") == info
    assert db.get_all_keys() == ["t"]
    assert db.get_cached_tables() == ["t"]


@pytest.mark.parametrize("args,exc,message", [
    (("t", 3, "L2Sqr"), ValueError, "Invalid distance function"),
    (("t", 3, None), TypeError, "argument 'dist': 'NoneType' object cannot be converted to 'PyString'"),
    (("t", -1, "bad"), OverflowError, None),
    (("t", 0), ValueError, "Dimension must be greater than 0"),
    ((1, 3), TypeError, "argument 'key': 'int' object cannot be converted to 'PyString'"),
    (("t", "3"), TypeError, "argument 'dim': 'str' object cannot be interpreted as an integer"),
])
def test_create_table_refused(db, args, exc, message):
    with pytest.raises(exc) as info:
        db.create_table_if_not_exists(*args)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    assert db.get_all_keys() == []


def test_dimension_zero_refused_only_for_a_new_table(db):
    assert db.create_table_if_not_exists("t", 3) is True
    assert db.create_table_if_not_exists("t", 0) is False
    assert db.get_table_info("t") == (3, 0, "cosine")
    with pytest.raises(ValueError, match="^Dimension must be greater than 0$"):
        db.create_table_if_not_exists("u", 0)
    assert db.get_all_keys() == ["t"]


MISSING_TABLE = [
    lambda db: db.add("nope", [1.0, 2.0, 3.0], {}),
    lambda db: db.batch_add("nope", [[1.0, 2.0, 3.0]], [{}]),
    lambda db: db.get_row_by_id("nope", 0),
    lambda db: db.search("nope", [1.0, 2.0, 3.0], 1),
    lambda db: db.join_search({"t", "nope"}, [1.0, 2.0, 3.0], 1),
]


@pytest.mark.parametrize("call", MISSING_TABLE)
def test_missing_table(db, call):
    db.create_table_if_not_exists("t", 3)
    with pytest.raises(RuntimeError) as info:
        call(db)
    assert str(info.value) == "Table nope not found"


def test_get_table_info_of_missing_table(db):
    with pytest.raises(RuntimeError) as info:
        db.get_table_info("nope")
    assert str(info.value) == "Table not found"


@pytest.mark.parametrize("call,message", [
    (lambda db: db.add("t", [1.0, 2.0], {}), "Dimension mismatch for table t (3 != 2)"),
    (lambda db: db.batch_add("t", [[1.0, 2.0, 3.0], [1.0, 2.0, 3.0, 4.0]], [{}, {}]),
     "Dimension mismatch for table t (3 != 4)"),
    (lambda db: db.batch_add("t", [[1.0, 2.0, 3.0]], [{}, {}]),
     "Length mismatch for vec_list and metadata_list"),
    (lambda db: db.batch_add("t", [[1.0]], [{}, {}]),  # lengths are checked first
     "Length mismatch for vec_list and metadata_list"),
    (lambda db: db.join_search({"t"}, [1.0, 2.0], 1), "Dimension mismatch for table t (3 != 2)"),
    (lambda db: db.get_row_by_id("t", 1), "Index out of range"),
])
def test_row_errors_leave_table_unchanged(db, call, message):
    db.create_table_if_not_exists("t", 3)
    db.add("t", [1.0, 2.0, 3.0], {"r": "0"})
    with pytest.raises(RuntimeError) as info:
        call(db)
    assert str(info.value) == message
    assert db.get_table_info("t") == (3, 1, "cosine")
    assert db.get_row_by_id("t", 0) == ([1.0, 2.0, 3.0], {"r": "0"})


def test_rows_and_info(db):
    db.create_table_if_not_exists("t", 3, "l2sqr")
    assert db.add("t", [0.1, 2, 3], {"b": "1", "a": "2"}) is None
    assert db.get_table_info("t") == (3, 1, "l2sqr")
    assert db.batch_add("t", V3, [{"i": str(i)} for i in range(4)]) is None
    assert db.get_table_info("t") == (3, 5, "l2sqr")
    db.batch_add("t", [], [])
    assert db.get_table_info("t") == (3, 5, "l2sqr")
    row = db.get_row_by_id("t", 0)
    assert row == ([f32(0.1), 2.0, 3.0], {"a": "2", "b": "1"})
    assert list(row[1]) == ["a", "b"]
    assert db.get_row_by_id("t", 4) == ([1.0, 1.0, 0.0], {"i": "3"})


def test_search(db):
    db.create_table_if_not_exists("t", 3, "l2sqr")
    db.batch_add("t", V3, [{"i": str(i)} for i in range(4)])
    hits = db.search("t", [1.0, 0.0, 0.0], 2)
    assert hits == [({"i": "0"}, 0.0), ({"i": "3"}, 1.0)]
    assert db.search("t", [1.0, 0.0, 0.0], 2, None, None) == hits
    assert db.search(key="t", query=[1.0, 0.0, 0.0], k=2, ef=None, upper_bound=None) == hits
    assert db.search("t", [1.0, 0.0, 0.0], 10, upper_bound=1.0) == hits
    # Rows 1 and 2 lie at the same distance: only one of them is a hit.
    assert len(db.search("t", [1.0, 0.0, 0.0], 10)) == 3
    assert len(db.search("t", [0.3, 0.2, 0.1], 10)) == 4
    assert db.search("t", [1.0, 0.0], 1)[0][0]  # the query length is not checked


def test_search_hits_keep_their_own_metadata(db):
    """Each hit carries exactly its own row's entries, in ascending key order,
    whatever the number of entries of its neighbours: rows with none, one and
    several entries (a long value, text with a NUL and non-ASCII letters), the
    same answer a bare table gives for the same rows."""
    rows = [[0.0, 0.0], [1.0, 0.0], [2.0, 0.0], [3.0, 0.0], [4.0, 0.0]]
    metadata = [{}, {"b": "2", "a": "1", "c": "x" * 40}, {"k": "\u00e9\0z"}, {}, {"only": ""}]
    db.create_table_if_not_exists("t", 2, "l2sqr")
    db.batch_add("t", rows, metadata)
    bare = BareVecTable(2, "l2sqr")
    bare.batch_add(rows, metadata)
    hits = db.search("t", [0.0, 0.0], 5)
    assert hits == [(metadata[i], float(i * i)) for i in range(5)]
    assert [list(m) for m, _ in hits] == [[], ["a", "b", "c"], ["k"], [], ["only"]]
    assert hits == bare.search([0.0, 0.0], 5)
    assert db.search("t", [4.0, 0.0], 2) == [({"only": ""}, 0.0), ({}, 1.0)]


def test_join_search(db):
    db.create_table_if_not_exists("x", 2, "l2sqr")
    db.create_table_if_not_exists("y", 2, "l2sqr")
    db.batch_add("x", [[0.0, 0.0], [3.0, 0.0]], [{"n": "x0"}, {"n": "x3"}])
    db.batch_add("y", [[1.0, 0.0], [2.0, 0.0]], [{"n": "y1"}, {"n": "y2"}])
    query = [0.0, 0.0]
    single = db.join_search({"x"}, query, 5)
    assert single == [("x",) + hit for hit in db.search("x", query, 5)]
    joint = db.join_search(frozenset({"x", "y"}), query, 3)
    assert joint == [("x", {"n": "x0"}, 0.0), ("y", {"n": "y1"}, 1.0), ("y", {"n": "y2"}, 4.0)]
    assert db.join_search({"x", "y"}, query, 10, None, 4.0) == joint
    assert db.join_search(set(), query, 3) == []
    with pytest.raises(TypeError) as info:
        db.join_search(["x", "y"], query, 3)
    assert str(info.value) == "argument 'key_list': 'list' object cannot be converted to 'PySet'"


def test_cache_and_delete(db, db_dir):
    for name in ("b", "a"):
        db.create_table_if_not_exists(name, 2)
        db.add(name, [1.0, 2.0], {"t": name})
    assert db.get_cached_tables() == ["a", "b"]
    assert db.remove_cached_table("a") is None
    assert db.get_cached_tables() == ["b"]
    assert os.path.exists(table_file(db_dir, "a"))  # written when it left the cache
    assert db.remove_cached_table("a") is None
    assert db.remove_cached_table("never") is None
    assert db.get_row_by_id("a", 0) == ([1.0, 2.0], {"t": "a"})  # loaded again
    assert db.get_cached_tables() == ["a", "b"]
    assert db.delete_table("a") is True
    assert db.delete_table("a") is False
    assert db.delete_table("never") is False
    assert db.get_all_keys() == ["b"]
    assert db.get_cached_tables() == ["b"]
    assert not os.path.exists(table_file(db_dir, "a"))


@pytest.mark.parametrize("call", [lambda db: db.get_all_keys(1), lambda db: db.get_cached_tables(x=1)])
def test_noargs_methods_refuse_arguments(db, call):
    with pytest.raises(TypeError):
        call(db)


def test_unusual_table_names(db_dir):
    db = VecDB(db_dir)
    names = ["", "my table", "a.b", 'say "hi"', "日本", "../escape"]
    for i, name in enumerate(names):
        assert db.create_table_if_not_exists(name, 1)
        db.add(name, [float(i)], {"name": name})
    assert db.get_all_keys() == sorted(names, key=lambda s: s.encode())
    for i, name in enumerate(names):
        assert db.get_row_by_id(name, 0) == ([float(i)], {"name": name})
    del db
    files = sorted(os.listdir(db_dir))
    assert files == sorted(["brief.toml", "db.lock"] + [os.path.basename(table_file(db_dir, n)) for n in names])


# --- Persistence.

EXPECTED_BRIEF = (
    '[tables.a]\ndim = 3\nlen = 2\ndist = "L2Sqr"\n'
    '\n[tables.b]\ndim = 2\nlen = 1\ndist = "Cosine"\n'
    '\n[tables."my table"]\ndim = 3\nlen = 0\ndist = "L2Sqr"\n'
)


def test_persistence_across_reopen(db_dir):
    db = VecDB(db_dir)
    db.create_table_if_not_exists("a", 3, "l2sqr")
    db.create_table_if_not_exists("b", 2)
    db.create_table_if_not_exists("my table", 3, "l2sqr")
    db.batch_add("a", V3[:2], [{"i": "0"}, {"i": "1"}])
    db.add("b", [0.5, 0.25], {"k": "v"})
    hits = db.search("a", [1.0, 0.0, 0.0], 5)
    joint = db.join_search({"a", "my table"}, [1.0, 0.0, 0.0], 5)
    del db  # closes: final saves and the lock released before this returns

    assert open(os.path.join(db_dir, "brief.toml")).read() == EXPECTED_BRIEF
    db = VecDB(db_dir)
    assert db.get_all_keys() == ["a", "b", "my table"]
    assert db.get_cached_tables() == []
    assert db.get_table_info("a") == (3, 2, "l2sqr")
    assert db.get_row_by_id("b", 0) == ([0.5, 0.25], {"k": "v"})
    assert db.search("a", [1.0, 0.0, 0.0], 5) == hits
    assert db.join_search({"a", "my table"}, [1.0, 0.0, 0.0], 5) == joint


def test_delete_survives_reopen(db_dir):
    db = VecDB(db_dir)
    db.create_table_if_not_exists("gone", 1)
    db.create_table_if_not_exists("kept", 1)
    db.delete_table("gone")
    del db
    db = VecDB(db_dir)
    assert db.get_all_keys() == ["kept"]
    assert open(os.path.join(db_dir, "brief.toml")).read() == '[tables.kept]\ndim = 1\nlen = 0\ndist = "Cosine"\n'
    db.delete_table("kept")
    del db
    assert open(os.path.join(db_dir, "brief.toml")).read() == "[tables]\n"


# --- Other processes.

def run_child(code, db_dir, **kwargs):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), db_dir],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)


def test_other_process_waits_for_the_lock(db_dir, tmp_path):
    marker = str(tmp_path / "closing")
    child = run_child(f"""
        import sys, time, tarnvale
        db = tarnvale.VecDB(sys.argv[1])
        db.create_table_if_not_exists("t", 2)
        db.add("t", [1.0, 2.0], {{"from": "child"}})
        print("ready", flush=True)
        time.sleep(0.5)
        open({marker!r}, "w").close()
        del db
        print("closed", flush=True)
        time.sleep(0.5)
    """, db_dir)
    try:
        assert child.stdout.readline().strip() == "ready"
        db = VecDB(db_dir)  # waits until the child's VecDB is gone
        assert os.path.exists(marker)
        assert db.get_row_by_id("t", 0) == ([1.0, 2.0], {"from": "child"})
        del db
    finally:
        child.wait(timeout=60)
    assert child.returncode == 0, child.stderr.read()


def test_killed_process_leaves_what_it_saved(db_dir):
    child = run_child("""
        import sys, time, tarnvale
        db = tarnvale.VecDB(sys.argv[1])
        db.create_table_if_not_exists("t", 2, "l2sqr")
        db.batch_add("t", [[1.0, 2.0], [3.0, 4.0]], [{"r": "0"}, {"r": "1"}])
        db.remove_cached_table("t")   # the table's final save
        time.sleep(6)                 # past the brief's saving period
        print("saved", flush=True)
        time.sleep(600)
    """, db_dir)
    try:
        assert child.stdout.readline().strip() == "saved"
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=60)
    db = VecDB(db_dir)
    assert db.get_table_info("t") == (2, 2, "l2sqr")
    assert db.get_row_by_id("t", 1) == ([3.0, 4.0], {"r": "1"})
    assert db.search("t", [3.0, 4.0], 1) == [({"r": "1"}, 0.0)]


def test_fatal_error_while_closing_goes_to_the_unraisable_hook(db_dir, tmp_path, monkeypatch, capfd):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append((u.exc_type, str(u.exc_value), u.object)))
    db = VecDB(db_dir)
    db.create_table_if_not_exists("t", 2)
    # The final saves write through scratch directories under TMPDIR.
    monkeypatch.setenv("TMPDIR", str(tmp_path / "missing"))
    del db  # must not raise
    assert len(seen) == 1
    exc_type, message, obj = seen[0]
    assert exc_type.__name__ == "PanicException" and exc_type.__module__ == "pyo3_runtime"
    assert message in capfd.readouterr().err
    # The hook kept the object alive; it holds no database any more.
    assert type(obj) is VecDB
    with pytest.raises(BaseException) as info:
        obj.get_all_keys()
    assert type(info.value) is exc_type
    seen.clear()
    del obj
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    # The lock was released all the same.
    db = VecDB(db_dir)
    assert isinstance(db.get_all_keys(), list)
