"""Reference counts and leaks: every entry, on success and on failure."""
import gc
import sys
import tracemalloc

import pytest

from tarnvale import BareVecTable, VecDB, calc_dist


def calls(tmp_path):
    """(name, call) pairs covering every entry, succeeding and failing."""
    table = BareVecTable(4, "l2sqr")
    table.batch_add([[float(i), 1.0, 2.0, 3.0] for i in range(20)], [{"i": str(i)} for i in range(20)])
    growing = BareVecTable(4)
    path = str(tmp_path / "t.db")
    table.save(path)
    db = VecDB(str(tmp_path / "db"))
    db.create_table_if_not_exists("t", 4)
    db.add("t", [1.0, 2.0, 3.0, 4.0], {"a": "b"})

    class Back:
        def __float__(self):
            growing.dim()
            return 1.0

    def expect(exc, fn, *args, **kwargs):
        def run():
            try:
                fn(*args, **kwargs)
            except exc:
                pass
            else:
                raise AssertionError("no error")
        return run

    return [
        ("dim", lambda: table.dim()),
        ("dist", lambda: table.dist()),
        ("len", lambda: len(table)),
        ("get_row_by_id", lambda: table.get_row_by_id(3)),
        ("search", lambda: table.search([1.0, 1.0, 2.0, 3.0], 5, ef=20, upper_bound=100.0)),
        ("calc_dist", lambda: calc_dist([1.0, 2.0], (3.0, 4.0), "l2sqr")),
        ("new", lambda: BareVecTable(8, dist="cosine")),
        ("save", lambda: table.save(path)),
        ("load", lambda: BareVecTable.load(path)),
        ("add", lambda: growing.add([1.0, 2.0, 3.0, 4.0], {"k": "v"})),
        ("batch_add", lambda: growing.batch_add([[1.0, 2.0, 3.0, 4.0]], [{"k": "v"}])),
        ("vecdb", lambda: (db.get_all_keys(), db.get_cached_tables(), db.get_table_info("t"),
                           db.search("t", [1.0, 2.0, 3.0, 4.0], 3),
                           db.join_search({"t"}, [1.0, 2.0, 3.0, 4.0], 3),
                           db.get_row_by_id("t", 0))),
        ("bad vector", expect(TypeError, table.search, "abcd", 1)),
        ("bad item", expect(TypeError, table.search, [1.0, "x", 2.0, 3.0], 1)),
        ("bad metadata", expect(TypeError, growing.add, [1.0, 2.0, 3.0, 4.0], {"a": 1})),
        ("wrong length", expect(RuntimeError, growing.add, [1.0], {"a": "b"})),
        ("out of range", expect(RuntimeError, table.get_row_by_id, 10 ** 6)),
        ("negative id", expect(OverflowError, table.get_row_by_id, -1)),
        ("bad dist", expect(ValueError, calc_dist, [1.0], [2.0], "nope")),
        ("dim 0", expect(ValueError, BareVecTable, 0)),
        ("missing file", expect(RuntimeError, BareVecTable.load, str(tmp_path / "nope.db"))),
        ("binding", expect(TypeError, table.search, [1.0], 1, bogus=2)),
        ("borrow", expect(RuntimeError, growing.add, [Back(), 1.0, 1.0, 1.0], {})),
        ("db missing table", expect(RuntimeError, db.search, "absent", [1.0], 1)),
        ("db bad set", expect(TypeError, db.join_search, ["t"], [1.0], 1)),
    ]


def test_argument_refcounts_unchanged(tmp_path):
    table = BareVecTable(3)
    # Objects made at run time, so that no constant or interned copy shares them.
    vec = [float(x) / 7.0 for x in range(3)]
    items = list(vec)
    key_text, value_text = "".join(["k", "ey"]), "".join(["val", "ue"])
    meta = {key_text: value_text}
    vec_list = [vec, vec]
    meta_list = [meta, meta]
    path = str(tmp_path / "x.db")
    watched = [vec, meta, vec_list, meta_list, path, key_text, value_text] + items
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(50):
        table.add(vec, meta)
        table.batch_add(vec_list, meta_list)
        table.search(vec, 2)
        calc_dist(vec, vec)
        table.save(path)
        BareVecTable.load(path)
        for bad in (lambda: table.add(vec, [meta]), lambda: table.batch_add(vec_list, meta),
                    lambda: table.add(vec_list, meta), lambda: table.batch_add(vec_list, [meta])):
            try:
                bad()
            except BaseException:
                pass
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == before


def test_result_objects_are_owned_once():
    table = BareVecTable(2)
    table.add([1.0, 2.0], {"k": "v"})
    row = table.get_row_by_id(0)
    hits = table.search([1.0, 2.0], 1)
    # Only the container (or the local name) and getrefcount's argument refer
    # to them; counted outside assert statements, which keep temporaries.
    counts = [sys.getrefcount(row), sys.getrefcount(row[0]), sys.getrefcount(row[1]),
              sys.getrefcount(hits), sys.getrefcount(hits[0]), sys.getrefcount(hits[0][0])]
    assert counts == [2] * 6


CALL_NAMES = ["dim", "dist", "len", "get_row_by_id", "search", "calc_dist", "new", "save", "load",
              "add", "batch_add", "vecdb", "bad vector", "bad item", "bad metadata", "wrong length",
              "out of range", "negative id", "bad dist", "dim 0", "missing file", "binding", "borrow",
              "db missing table", "db bad set"]


def test_every_call_is_covered(tmp_path):
    assert [name for name, _ in calls(tmp_path)] == CALL_NAMES


@pytest.mark.parametrize("name", CALL_NAMES)
def test_no_leak_in_hot_loop(tmp_path, name):
    call = dict(calls(tmp_path))[name]
    for _ in range(50):  # warm caches and interned objects
        call()
    gc.collect()
    tracemalloc.start()
    try:
        start, _ = tracemalloc.get_traced_memory()
        for _ in range(1000):
            call()
        gc.collect()
        end, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # A leaked object per call would add at least tens of kilobytes.
    assert end - start < 16 * 1024, name


def test_panic_does_not_leak(capfd):
    table = BareVecTable(1)
    vec_list = [[1.0]]
    meta_list = [{}, {}]
    before = (sys.getrefcount(vec_list), sys.getrefcount(meta_list))
    for _ in range(50):
        try:
            table.batch_add(vec_list, meta_list)
        except BaseException:
            pass
    assert (sys.getrefcount(vec_list), sys.getrefcount(meta_list)) == before
    capfd.readouterr()
