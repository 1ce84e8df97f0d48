"""Reference counts and leaks: every entry, on success and on failure."""
import gc
import sys
import tracemalloc

import pytest

import tarnvale
from tarnvale import BareVecTable, VecDB, calc_dist


def _entries():
    """Every entry of the module, read from it: the function, each class's
    constructor (`__new__`), methods and length slot."""
    names = []
    for name in tarnvale.__all__:
        obj = getattr(tarnvale, name)
        if not isinstance(obj, type):
            names.append(name)
            continue
        for attr, value in vars(obj).items():
            if attr in ("__new__", "__len__") or not attr.startswith("_") and (
                    callable(value) or isinstance(value, staticmethod)):
                names.append(f"{name}.{attr}")
    return names


ENTRIES = _entries()
FAILURES = ["bad vector", "bad item", "bad metadata", "wrong length", "out of range",
            "negative id", "bad dist", "dim 0", "missing file", "binding", "borrow",
            "db missing table", "db bad set", "db bad batch"]


def calls(tmp_path):
    """{name: call} covering every entry by its name, then failing calls."""
    table = BareVecTable(4, "l2sqr")
    table.batch_add([[float(i), 1.0, 2.0, 3.0] for i in range(20)], [{"i": str(i)} for i in range(20)])
    growing = BareVecTable(4)
    path = str(tmp_path / "t.db")
    table.save(path)
    db = VecDB(str(tmp_path / "db"))
    db.create_table_if_not_exists("t", 4)
    db.add("t", [1.0, 2.0, 3.0, 4.0], {"a": "b"})
    db.create_table_if_not_exists("saved", 4)
    db.add("saved", [1.0, 2.0, 3.0, 4.0], {"a": "b"})
    db.remove_cached_table("saved")  # saved once: reloading and dropping it writes nothing
    other_dir = str(tmp_path / "other")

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

    query = [1.0, 2.0, 3.0, 4.0]
    return {
        "calc_dist": lambda: calc_dist([1.0, 2.0], (3.0, 4.0), "l2sqr"),
        "BareVecTable.__new__": lambda: BareVecTable(8, dist="cosine"),
        "BareVecTable.__len__": lambda: len(table),
        "BareVecTable.dim": lambda: table.dim(),
        "BareVecTable.dist": lambda: table.dist(),
        "BareVecTable.load": lambda: BareVecTable.load(path),
        "BareVecTable.save": lambda: table.save(path),
        "BareVecTable.add": lambda: growing.add(query, {"k": "v"}),
        "BareVecTable.batch_add": lambda: growing.batch_add([query], [{"k": "v"}]),
        "BareVecTable.get_row_by_id": lambda: table.get_row_by_id(3),
        "BareVecTable.search": lambda: table.search([1.0, 1.0, 2.0, 3.0], 5, ef=20, upper_bound=100.0),
        "VecDB.__new__": lambda: VecDB(other_dir),
        "VecDB.create_table_if_not_exists": lambda: db.create_table_if_not_exists("t", 4, "l2sqr"),
        "VecDB.get_table_info": lambda: db.get_table_info("t"),
        "VecDB.delete_table": lambda: (db.create_table_if_not_exists("gone", 2), db.delete_table("gone")),
        "VecDB.get_all_keys": lambda: db.get_all_keys(),
        "VecDB.get_cached_tables": lambda: db.get_cached_tables(),
        "VecDB.remove_cached_table": lambda: (db.get_row_by_id("saved", 0),
                                              db.remove_cached_table("saved")),
        "VecDB.add": lambda: db.add("t", query, {"k": "v"}),
        "VecDB.batch_add": lambda: db.batch_add("t", [query, query], [{"k": "v"}, {}]),
        "VecDB.get_row_by_id": lambda: db.get_row_by_id("t", 0),
        "VecDB.search": lambda: db.search("t", query, 3, 20, 100.0),
        "VecDB.join_search": lambda: db.join_search({"t"}, query, 3),
        "bad vector": expect(TypeError, table.search, "abcd", 1),
        "bad item": expect(TypeError, table.search, [1.0, "x", 2.0, 3.0], 1),
        "bad metadata": expect(TypeError, growing.add, query, {"a": 1}),
        "wrong length": expect(RuntimeError, growing.add, [1.0], {"a": "b"}),
        "out of range": expect(RuntimeError, table.get_row_by_id, 10 ** 6),
        "negative id": expect(OverflowError, table.get_row_by_id, -1),
        "bad dist": expect(ValueError, calc_dist, [1.0], [2.0], "nope"),
        "dim 0": expect(ValueError, BareVecTable, 0),
        "missing file": expect(RuntimeError, BareVecTable.load, str(tmp_path / "nope.db")),
        "binding": expect(TypeError, table.search, [1.0], 1, bogus=2),
        "borrow": expect(RuntimeError, growing.add, [Back(), 1.0, 1.0, 1.0], {}),
        "db missing table": expect(RuntimeError, db.search, "absent", [1.0], 1),
        "db bad set": expect(TypeError, db.join_search, ["t"], [1.0], 1),
        "db bad batch": expect(RuntimeError, db.batch_add, "t", [query, [1.0]], [{}, {}]),
    }


def test_argument_refcounts_unchanged(tmp_path):
    np = pytest.importorskip("numpy")
    table = BareVecTable(3)
    # Objects made at run time, so that no constant or interned copy shares them.
    vec = [float(x) / 7.0 for x in range(3)]
    items = list(vec)
    key_text, value_text = "".join(["k", "ey"]), "".join(["val", "ue"])
    meta = {key_text: value_text}
    vec_list = [vec, vec]
    meta_list = [meta, meta]
    path = str(tmp_path / "x.db")
    name = "".join(["ta", "ble"])
    names = {name}
    # numpy arrays are read through a buffer export, which holds the array.
    array = np.array(vec, dtype=np.float32)
    matrix = np.array(vec_list)
    db = VecDB(str(tmp_path / "db"))
    db.create_table_if_not_exists(name, 3)
    watched = [vec, meta, vec_list, meta_list, path, key_text, value_text, name, names,
               array, matrix] + items
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(50):
        table.add(vec, meta)
        table.add(array, meta)
        table.batch_add(vec_list, meta_list)
        table.batch_add(matrix, meta_list)
        table.search(vec, 2)
        table.search(array, 2)
        calc_dist(vec, array)
        table.save(path)
        BareVecTable.load(path)
        db.add(name, array, meta)
        db.batch_add(name, matrix, meta_list)
        db.search(name, vec, 2)
        db.join_search(names, array, 2)
        db.get_row_by_id(name, 0)
        for bad in (lambda: table.add(vec, [meta]), lambda: table.batch_add(vec_list, meta),
                    lambda: table.add(vec_list, meta), lambda: table.batch_add(vec_list, [meta]),
                    lambda: table.batch_add(matrix, [meta]), lambda: db.add(name, matrix, meta),
                    lambda: db.batch_add(name, array, meta_list)):
            try:
                bad()
            except BaseException:
                pass
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == before
    # No export is left behind: a held buffer would forbid resizing.
    array.resize(4, refcheck=False)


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


def test_every_entry_is_covered(tmp_path):
    # A new method or slot of the module fails here until it has its call.
    assert len(ENTRIES) == len(set(ENTRIES)) > 20
    assert sorted(calls(tmp_path)) == sorted(ENTRIES + FAILURES)


@pytest.mark.parametrize("name", ENTRIES + FAILURES)
def test_no_leak_in_hot_loop(tmp_path, name):
    call = calls(tmp_path)[name]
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
