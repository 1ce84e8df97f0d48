"""BareVecTable: rows, search, files and fatal errors."""
import os
import random

import pytest

from conftest import f32
from tarnvale import BareVecTable


def random_rows(n, dim, seed):
    rng = random.Random(seed)
    vecs = [[rng.uniform(-1.0, 1.0) for _ in range(dim)] for _ in range(n)]
    metas = [{"id": str(i), "parity": "even" if i % 2 == 0 else "odd"} for i in range(n)]
    return vecs, metas


@pytest.fixture
def filled():
    table = BareVecTable(8, "l2sqr")
    vecs, metas = random_rows(300, 8, seed=11)
    table.batch_add(vecs, metas)
    return table, vecs, metas


def test_new_table_is_empty():
    table = BareVecTable(4)
    assert table.dim() == 4
    assert table.dist() == "cosine"
    assert len(table) == 0
    assert not table
    assert table.search([1.0, 2.0, 3.0, 4.0], 5) == []
    with pytest.raises(RuntimeError, match="^Index out of range$"):
        table.get_row_by_id(0)


@pytest.mark.parametrize("dist", ["l2sqr", "cosine"])
def test_distance_name(dist):
    assert BareVecTable(4, dist).dist() == dist
    assert BareVecTable(dim=4, dist=dist).dist() == dist


def test_dimension_zero_refused():
    with pytest.raises(ValueError) as info:
        BareVecTable(0)
    assert str(info.value) == "Dimension must be greater than 0"
    assert type(info.value) is ValueError


def test_add_and_read_back():
    table = BareVecTable(4)
    assert table.add([1, 2, 3, 4], {"name": "first"}) is None
    assert len(table) == 1 and table
    assert table.get_row_by_id(0) == ([1.0, 2.0, 3.0, 4.0], {"name": "first"})
    with pytest.raises(RuntimeError) as info:
        table.get_row_by_id(1)
    assert str(info.value) == "Index out of range"


def test_values_are_stored_as_float32():
    table = BareVecTable(3)
    table.add([0.1, 1.0 / 3.0, 1e39], {})
    assert table.get_row_by_id(0)[0] == [f32(0.1), f32(1.0 / 3.0), float("inf")]


def test_returned_rows_are_copies():
    table = BareVecTable(2)
    table.add([1.0, 2.0], {"k": "v"})
    vec, meta = table.get_row_by_id(0)
    vec[0] = 9.0
    meta["k"] = "changed"
    assert table.get_row_by_id(0) == ([1.0, 2.0], {"k": "v"})


@pytest.mark.parametrize("call", [
    lambda t: t.add([1.0, 2.0, 3.0], {}),
    lambda t: t.add([1.0, 2.0, 3.0, 4.0, 5.0], {}),
    lambda t: t.batch_add([[1.0, 2.0, 3.0, 4.0], [1.0]], [{}, {}]),
])
def test_wrong_vector_length_leaves_table_unchanged(call):
    table = BareVecTable(4)
    table.add([0.0, 0.0, 0.0, 1.0], {"r": "0"})
    with pytest.raises(RuntimeError) as info:
        call(table)
    assert type(info.value) is RuntimeError
    assert str(info.value).startswith("Dimension mismatch (4 != ")
    assert len(table) == 1
    table.add([1.0, 0.0, 0.0, 0.0], {"r": "1"})
    assert table.get_row_by_id(1) == ([1.0, 0.0, 0.0, 0.0], {"r": "1"})


def test_dimension_mismatch_message():
    with pytest.raises(RuntimeError, match=r"^Dimension mismatch \(4 != 3\)$"):
        BareVecTable(4).add([1.0, 2.0, 3.0], {})


def test_batch_add_of_empty_lists():
    table = BareVecTable(2)
    assert table.batch_add([], []) is None
    assert len(table) == 0


def test_batch_add_rows_in_order(filled):
    table, vecs, metas = filled
    assert len(table) == 300
    for i in (0, 1, 150, 299):
        vec, meta = table.get_row_by_id(i)
        assert vec == [f32(x) for x in vecs[i]]
        assert meta == metas[i]


def test_lists_of_different_lengths_panic(capfd):
    from tarnvale import BareVecTable as T
    table = T(1)
    table.add([1.0], {})
    caught = None
    try:
        try:
            table.batch_add([[2.0]], [{}, {}])
        except Exception:  # must not catch it
            pytest.fail("PanicException was caught as an Exception")
    except BaseException as e:
        caught = e
    assert caught is not None
    cls = type(caught)
    assert cls.__name__ == "PanicException"
    assert cls.__module__ == "pyo3_runtime"
    assert cls.__bases__ == (BaseException,)
    assert not issubclass(cls, Exception)
    assert len(caught.args) == 1 and str(caught) == caught.args[0] != ""
    assert str(caught) in capfd.readouterr().err  # also written when it happens
    assert len(table) == 1
    # The table stays usable, and later fatal errors use the same class.
    table.add([3.0], {})
    with pytest.raises(cls):
        table.batch_add([], [{}])
    assert len(table) == 2


def test_search_nearest_first(filled):
    table, vecs, metas = filled
    query = vecs[42]
    hits = table.search(query, 10)
    assert 1 <= len(hits) <= 10
    assert hits[0] == (metas[42], 0.0)
    distances = [d for _, d in hits]
    assert distances == sorted(distances)
    assert len(table.search(query, 3)) == 3
    assert len(table.search(query, 1000)) == 300


def test_search_optional_arguments_given_as_none(filled):
    table, vecs, _ = filled
    query = vecs[7]
    omitted = table.search(query, 5)
    assert table.search(query, 5, None, None) == omitted
    assert table.search(query, 5, ef=None, upper_bound=None) == omitted
    assert table.search(query, 5, ef=400)[0] == omitted[0]


def test_search_upper_bound_inclusive(filled):
    table, vecs, _ = filled
    hits = table.search(vecs[3], 5)
    bound = hits[2][1]
    bounded = table.search(vecs[3], 5, upper_bound=bound)
    assert bounded == hits[:3]


def test_search_query_length_not_checked(filled):
    table, _, _ = filled
    assert isinstance(table.search([0.5] * 3, 2), list)


def test_parallel_batch_insert_finds_every_row():
    table = BareVecTable(4, "l2sqr")
    vecs, metas = random_rows(1300, 4, seed=3)
    table.batch_add(vecs, metas)
    assert len(table) == 1300
    for i in range(0, 1300, 97):
        assert table.search(vecs[i], 1, ef=200)[0] == (metas[i], 0.0)


# --- Files.

@pytest.mark.parametrize("dist", ["l2sqr", "cosine"])
def test_save_load_round_trip(tmp_path, dist):
    table = BareVecTable(6, dist)
    vecs, metas = random_rows(120, 6, seed=5)
    table.batch_add(vecs, metas)
    table.add([0.0] * 6, {})
    path = str(tmp_path / "table.db")
    assert table.save(path) is None
    loaded = BareVecTable.load(path)
    assert type(loaded) is BareVecTable
    assert (loaded.dim(), loaded.dist(), len(loaded)) == (6, dist, 121)
    for i in range(len(table)):
        assert loaded.get_row_by_id(i) == table.get_row_by_id(i)
    for query in vecs[:20] + [[0.3] * 6]:
        assert loaded.search(query, 7) == table.search(query, 7)
    # Saving the loaded table gives the same bytes.
    again = str(tmp_path / "again.db")
    loaded.save(again)
    assert open(again, "rb").read() == open(path, "rb").read()


def test_empty_table_round_trip(tmp_path):
    path = str(tmp_path / "empty.db")
    BareVecTable(3, "l2sqr").save(path)
    loaded = BareVecTable.load(path=path)
    assert (loaded.dim(), loaded.dist(), len(loaded)) == (3, "l2sqr", 0)


def test_save_replaces_whole_file(tmp_path):
    path = tmp_path / "t.db"
    big = BareVecTable(4)
    big.batch_add(*random_rows(50, 4, seed=1))
    big.save(str(path))
    small = BareVecTable(4)
    small.add([1.0, 0.0, 0.0, 0.0], {"only": "row"})
    small.save(str(path))
    reference = tmp_path / "ref.db"
    small.save(str(reference))
    assert path.read_bytes() == reference.read_bytes()
    assert BareVecTable.load(str(path)).get_row_by_id(0)[1] == {"only": "row"}


def test_load_missing_file(tmp_path):
    with pytest.raises(RuntimeError) as info:
        BareVecTable.load(str(tmp_path / "absent.db"))
    assert type(info.value) is RuntimeError
    assert "No such file or directory" in str(info.value)


def test_save_into_missing_directory(tmp_path):
    table = BareVecTable(2)
    with pytest.raises(RuntimeError) as info:
        table.save(str(tmp_path / "missing" / "t.db"))
    assert "No such file or directory" in str(info.value)
    assert not (tmp_path / "missing").exists()


def test_load_damaged_file(tmp_path):
    path = tmp_path / "t.db"
    table = BareVecTable(3)
    table.batch_add(*random_rows(10, 3, seed=2))
    table.save(str(path))
    data = path.read_bytes()
    for cut in (0, 5, len(data) // 2, len(data) - 1):
        path.write_bytes(data[:cut])
        with pytest.raises(RuntimeError):
            BareVecTable.load(str(path))


def test_destroying_writes_nothing(tmp_path):
    table = BareVecTable(2)
    table.add([1.0, 1.0], {})
    del table
    assert os.listdir(tmp_path) == []
