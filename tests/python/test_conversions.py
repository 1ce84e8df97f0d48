"""Argument and result conversions: accepted inputs, refusals, messages."""
import array
import collections
import math
import os
import shutil
import struct
import sys
import tempfile
import warnings

import pytest

from conftest import f32
from tarnvale import BareVecTable, VecDB, calc_dist

FLT_MAX = 3.4028234663852886e38


class FloatLike:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class IndexLike:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FloatSub(float):
    def __float__(self):  # read directly: never called
        raise AssertionError("float subclass read through __float__")


class IntSub(int):
    def __index__(self):  # read directly: never called
        raise AssertionError("int subclass read through __index__")


class StrSub(str):
    pass


class DictSub(dict):
    pass


class SetSub(set):
    pass


class FrozenSetSub(frozenset):
    pass


class Seq:
    """A sequence with the protocol, whose length may lie or fail."""

    def __init__(self, items, length=None):
        self.items = items
        self.length = length

    def __len__(self):
        if isinstance(self.length, Exception):
            raise self.length
        return len(self.items) if self.length is None else self.length

    def __getitem__(self, i):
        return self.items[i]


class NoIter(Seq):
    def __iter__(self):
        raise self.items


class Outer:
    class Inner:
        pass


def stored_vector(vec, dim):
    """Adds `vec` to a fresh table of dimension `dim` and reads the stored row back."""
    table = BareVecTable(dim)
    table.add(vec, {})
    return table.get_row_by_id(0)[0]


def gen():
    yield 1.0


# --- Vectors.

VECTOR_ACCEPTED = [
    ([1, 2], [1.0, 2.0]),
    ((1.5, -2.5), [1.5, -2.5]),
    (range(1, 3), [1.0, 2.0]),
    (bytes([1, 2]), [1.0, 2.0]),
    (bytearray([3, 4]), [3.0, 4.0]),
    (array.array("d", [0.1, 0.2]), [f32(0.1), f32(0.2)]),
    ([True, False], [1.0, 0.0]),
    ([FloatLike(0.5), IndexLike(7)], [0.5, 7.0]),
    ([FloatSub(0.25), IntSub(3)], [0.25, 3.0]),
    (collections.deque([1.0, 2.0]), [1.0, 2.0]),
    (Seq([1.0, 2.0]), [1.0, 2.0]),
    (Seq([1.0, 2.0], length=100), [1.0, 2.0]),  # the length only reserves room
    (Seq([1.0, 2.0], length=ValueError("no length")), [1.0, 2.0]),  # a failing length is dropped
    (Seq([1.0, 2.0], length=TypeError("no length")), [1.0, 2.0]),
]


@pytest.mark.parametrize("vec,expected", VECTOR_ACCEPTED)
def test_vector_accepted(vec, expected):
    table = BareVecTable(len(expected))
    table.add(vec, {})
    assert table.get_row_by_id(0)[0] == expected


def test_empty_vector():
    assert calc_dist([], [], "l2sqr") == 0.0
    assert calc_dist((), range(0)) == 1.0


VECTOR_REFUSED = [
    ("ab", TypeError, "argument 'vec': Can't extract `str` to `Vec`"),
    (StrSub("ab"), TypeError, "argument 'vec': Can't extract `str` to `Vec`"),
    (gen(), TypeError, "argument 'vec': 'generator' object cannot be converted to 'Sequence'"),
    (iter([1.0, 2.0]), TypeError, "argument 'vec': 'list_iterator' object cannot be converted to 'Sequence'"),
    ({1.0: 2.0, 3.0: 4.0}, TypeError, "argument 'vec': 'dict' object cannot be converted to 'Sequence'"),
    ({1.0, 2.0}, TypeError, "argument 'vec': 'set' object cannot be converted to 'Sequence'"),
    (5, TypeError, "argument 'vec': 'int' object cannot be converted to 'Sequence'"),
    (None, TypeError, "argument 'vec': 'NoneType' object cannot be converted to 'Sequence'"),
    (Outer.Inner(), TypeError, "argument 'vec': 'Outer.Inner' object cannot be converted to 'Sequence'"),
    (["a", 1.0], TypeError, "argument 'vec': must be real number, not str"),
    ([1.0, None], TypeError, "argument 'vec': must be real number, not NoneType"),
    ([10 ** 400, 1.0], OverflowError, "int too large to convert to float"),
    ([FloatLike(ValueError("bad"))], TypeError, None),  # __float__ returned a non-float
    (NoIter(TypeError("no iteration")), TypeError, "argument 'vec': no iteration"),
    (NoIter(KeyError("no iteration")), KeyError, None),
]


@pytest.mark.parametrize("vec,exc,message", VECTOR_REFUSED)
def test_vector_refused(vec, exc, message):
    table = BareVecTable(2)
    with pytest.raises(exc) as info:
        table.add(vec, {})
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    assert len(table) == 0


class Raising:
    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error


class MyTypeError(TypeError):
    pass


def test_only_exact_type_errors_are_renamed():
    error = MyTypeError("kept as is")
    with pytest.raises(MyTypeError) as info:
        calc_dist([Raising(error)], [1.0])
    assert info.value is error

    other = ValueError("not a type error")
    with pytest.raises(ValueError) as info:
        calc_dist([1.0], [Raising(other)])
    assert info.value is other


def test_renamed_type_error_keeps_the_cause():
    root = KeyError("root")
    inner = TypeError("inner")
    inner.__cause__ = root
    with pytest.raises(TypeError) as info:
        calc_dist([1.0], [Raising(inner)])
    assert str(info.value) == "argument 'b': inner"
    assert info.value.__cause__ is root
    assert len(info.value.args) == 1


def test_failing_iteration_propagates():
    class BadIter(Seq):
        def __iter__(self):
            yield 1.0
            raise RuntimeError("iteration broke")

    with pytest.raises(RuntimeError, match="^iteration broke$"):
        calc_dist(BadIter([1.0, 2.0]), [1.0])


# --- 32-bit floats.

F32_CASES = [
    (0.1, f32(0.1)),
    (1e39, math.inf),
    (-1e39, -math.inf),
    (3.4028235e38, FLT_MAX),  # above FLT_MAX but below the rounding midpoint
    (3.4028235677973366e38, math.inf),  # exactly the midpoint: ties to even
    (1.0 + 2.0 ** -24, 1.0),  # a tie rounds to the even neighbour
    (1.0 + 3 * 2.0 ** -24, 1.0 + 2.0 ** -22),
    (2.0 ** -150, 0.0),
    (-0.0, -0.0),
    (10 ** 30, f32(1e30)),
]


@pytest.mark.parametrize("value,expected", F32_CASES)
def test_f32_rounding(value, expected):
    got = stored_vector([value], dim=1)[0]
    assert got == expected
    assert math.copysign(1.0, got) == math.copysign(1.0, expected)


def test_f32_nan_stays_nan():
    assert math.isnan(stored_vector([math.nan], dim=1)[0])


def test_upper_bound_is_rounded_before_comparison():
    table = BareVecTable(1, "l2sqr")
    table.add([0.0], {"row": "0"})
    distance = f32(0.1) ** 2
    # The hit's distance is f32(0.1)^2 rounded; the bound 0.1 is rounded too.
    hits = table.search([0.1], 1, upper_bound=1e39)
    assert [h[0] for h in hits] == [{"row": "0"}]
    assert table.search([0.1], 1, upper_bound=math.nan) == []
    assert table.search([0.1], 1, upper_bound=hits[0][1]) == hits
    assert hits[0][1] == f32(distance)


@pytest.mark.parametrize("bound,message", [
    ("1", "argument 'upper_bound': must be real number, not str"),
    ([1.0], "argument 'upper_bound': must be real number, not list"),
])
def test_upper_bound_refused(bound, message):
    with pytest.raises(TypeError) as info:
        BareVecTable(1).search([0.0], 1, upper_bound=bound)
    assert str(info.value) == message


# --- Unsigned 64-bit integers.

@pytest.mark.parametrize("value", [1, True, IntSub(1), IndexLike(1)])
def test_u64_accepted(value):
    table = BareVecTable(1)
    table.batch_add([[0.0], [1.0]], [{}, {"row": "1"}])
    assert table.get_row_by_id(value) == ([1.0], {"row": "1"})


def test_u64_full_range():
    with pytest.raises(RuntimeError, match="^Index out of range$"):
        BareVecTable(1).get_row_by_id(2 ** 64 - 1)


U64_REFUSED = [
    (-1, OverflowError, None),
    (2 ** 64, OverflowError, None),
    (IndexLike(-5), OverflowError, None),
    (2.0, TypeError, "argument 'id': 'float' object cannot be interpreted as an integer"),
    ("1", TypeError, "argument 'id': 'str' object cannot be interpreted as an integer"),
    (None, TypeError, "argument 'id': 'NoneType' object cannot be interpreted as an integer"),
]


@pytest.mark.parametrize("value,exc,message", U64_REFUSED)
def test_u64_refused(value, exc, message):
    with pytest.raises(exc) as info:
        BareVecTable(1).get_row_by_id(value)
    assert type(info.value) is exc
    if message is None:
        assert not str(info.value).startswith("argument")
    else:
        assert str(info.value) == message


def test_k_and_ef_accept_none_only_where_optional():
    table = BareVecTable(1)
    table.add([1.0], {})
    assert table.search([1.0], 1, None, None) == table.search([1.0], 1)
    with pytest.raises(TypeError, match=r"^argument 'k': 'NoneType' object cannot be interpreted as an integer$"):
        table.search([1.0], None)
    with pytest.raises(TypeError, match=r"^argument 'ef': 'float' object cannot be interpreted as an integer$"):
        table.search([1.0], 1, 2.5)


# --- Text and distance names.

TEXT_REFUSED = [
    (1, TypeError, "argument 'path': 'int' object cannot be converted to 'PyString'"),
    (b"file", TypeError, "argument 'path': 'bytes' object cannot be converted to 'PyString'"),
    (None, TypeError, "argument 'path': 'NoneType' object cannot be converted to 'PyString'"),
    ("bad\ud800", UnicodeEncodeError, None),
]


@pytest.mark.parametrize("path,exc,message", TEXT_REFUSED)
def test_text_refused(path, exc, message):
    with pytest.raises(exc) as info:
        BareVecTable(1).save(path)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message


def test_text_subclass_accepted(tmp_path):
    table = BareVecTable(1)
    table.save(StrSub(str(tmp_path / "t.db")))
    assert len(BareVecTable.load(StrSub(str(tmp_path / "t.db")))) == 0


@pytest.mark.parametrize("call", [
    lambda p: BareVecTable(1).save(p),
    lambda p: BareVecTable.load(p),
    lambda p: VecDB(p),
], ids=["save", "load", "VecDB"])
def test_path_with_nul_byte_is_refused(tmp_path, call):
    # The file system would stop reading the path at the NUL byte and reach
    # the shorter path instead of the one given.
    (tmp_path / "victim").write_bytes(b"keep")
    with pytest.raises(RuntimeError):
        call(str(tmp_path / "victim") + "\0tail")
    with pytest.raises(RuntimeError):
        call(str(tmp_path / "new") + "\0tail")
    assert (tmp_path / "victim").read_bytes() == b"keep"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["victim"]


@pytest.mark.parametrize("name", ["Cosine", "L2Sqr", "l2", " cosine", "cosine ", ""])
def test_invalid_distance_names(name):
    with pytest.raises(ValueError) as info:
        calc_dist([1.0], [1.0], name)
    assert str(info.value) == "Invalid distance function"
    with pytest.raises(ValueError, match="^Invalid distance function$"):
        BareVecTable(4, name)


def test_distance_none_refused():
    with pytest.raises(TypeError) as info:
        calc_dist([1.0], [1.0], None)
    assert str(info.value) == "argument 'dist': 'NoneType' object cannot be converted to 'PyString'"


def test_argument_failure_beats_distance_name():
    with pytest.raises(TypeError, match=r"^argument 'b': Can't extract `str` to `Vec`$"):
        calc_dist([1.0], "x", "bad")
    with pytest.raises(OverflowError):
        BareVecTable(-1, "bad")


def test_distance_name_checked_after_every_argument():
    seen = []

    class Spy(FloatLike):
        def __float__(self):
            seen.append(self.value)
            return self.value

    with pytest.raises(ValueError):
        calc_dist([Spy(1.0)], [Spy(2.0)], "bad")
    assert seen == [1.0, 2.0]


def test_arguments_convert_in_parameter_order():
    seen = []

    class Num:
        def __init__(self, name, value):
            self.name, self.value = name, value

        def __float__(self):
            seen.append(self.name)
            return float(self.value)

        def __index__(self):
            seen.append(self.name)
            return self.value

    table = BareVecTable(1)
    table.add([1.0], {})
    table.search([Num("query", 1)], Num("k", 1), Num("ef", 4), Num("upper_bound", 9))
    assert seen == ["query", "k", "ef", "upper_bound"]

    seen.clear()
    with pytest.raises(TypeError, match="^argument 'query'"):
        table.search(["x"], Num("k", 1))
    assert seen == []  # later arguments are not looked at


# --- Metadata.

def test_metadata_round_trip_sorted_by_bytes():
    table = BareVecTable(1)
    table.add([1.0], {"b": "1", "a": "2", "é": "3", "B": "4", "": ""})
    metadata = table.get_row_by_id(0)[1]
    assert metadata == {"b": "1", "a": "2", "é": "3", "B": "4", "": ""}
    assert list(metadata) == ["", "B", "a", "b", "é"]


@pytest.mark.parametrize("metadata,expected", [
    (DictSub(k="v"), {"k": "v"}),
    (collections.OrderedDict([("z", "1"), ("y", "2")]), {"y": "2", "z": "1"}),
    ({StrSub("k"): StrSub("1"), "k": "2"}, {"k": "2"}),  # equal texts: the later entry wins
    ({}, {}),
])
def test_metadata_accepted(metadata, expected):
    table = BareVecTable(1)
    table.add([1.0], metadata)
    got = table.get_row_by_id(0)[1]
    assert got == expected and type(got) is dict
    assert all(type(k) is str and type(v) is str for k, v in got.items())


METADATA_REFUSED = [
    ([("a", "b")], TypeError, "argument 'metadata': 'list' object cannot be converted to 'PyDict'"),
    (None, TypeError, "argument 'metadata': 'NoneType' object cannot be converted to 'PyDict'"),
    ({"a": 1}, TypeError, "argument 'metadata': 'int' object cannot be converted to 'PyString'"),
    ({1: "a"}, TypeError, "argument 'metadata': 'int' object cannot be converted to 'PyString'"),
    ({"a": b"b"}, TypeError, "argument 'metadata': 'bytes' object cannot be converted to 'PyString'"),
    ({"a": "\udc80"}, UnicodeEncodeError, None),
]


@pytest.mark.parametrize("metadata,exc,message", METADATA_REFUSED)
def test_metadata_refused(metadata, exc, message):
    table = BareVecTable(1)
    with pytest.raises(exc) as info:
        table.add([1.0], metadata)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    assert len(table) == 0


# --- Lists of vectors and of metadata.

LIST_REFUSED = [
    ("ab", [{}], "argument 'vec_list': Can't extract `str` to `Vec`"),
    (["ab"], [{}], "argument 'vec_list': Can't extract `str` to `Vec`"),
    ([[1.0], {1.0}], [{}, {}], "argument 'vec_list': 'set' object cannot be converted to 'Sequence'"),
    ((v for v in [[1.0]]), [{}], "argument 'vec_list': 'generator' object cannot be converted to 'Sequence'"),
    ([[1.0]], "ab", "argument 'metadata_list': Can't extract `str` to `Vec`"),
    ([[1.0]], {"a": "b"}, "argument 'metadata_list': 'dict' object cannot be converted to 'Sequence'"),
    ([[1.0]], [1], "argument 'metadata_list': 'int' object cannot be converted to 'PyDict'"),
    ([[1.0]], [{"a": None}], "argument 'metadata_list': 'NoneType' object cannot be converted to 'PyString'"),
]


@pytest.mark.parametrize("vec_list,metadata_list,message", LIST_REFUSED)
def test_lists_refused(vec_list, metadata_list, message):
    table = BareVecTable(1)
    with pytest.raises(TypeError) as info:
        table.batch_add(vec_list, metadata_list)
    assert str(info.value) == message
    assert len(table) == 0


def test_lists_accept_any_sequence():
    table = BareVecTable(2)
    table.batch_add(((1, 2), range(3, 5), bytes([5, 6])), Seq([{"i": "0"}, DictSub(i="1"), {"i": "2"}]))
    assert [table.get_row_by_id(i) for i in range(3)] == [
        ([1.0, 2.0], {"i": "0"}), ([3.0, 4.0], {"i": "1"}), ([5.0, 6.0], {"i": "2"})]


# --- Sets of texts.

@pytest.fixture
def joint_db(tmp_path):
    db = VecDB(str(tmp_path / "db"))
    for name in ("a", "b"):
        db.create_table_if_not_exists(name, 1)
        db.add(name, [1.0], {"t": name})
    yield db
    del db


@pytest.mark.parametrize("keys", [
    {"a", "b"}, frozenset({"b", "a"}), SetSub({"a", "b"}), FrozenSetSub({"a", "b"}), {StrSub("a"), "b"},
])
def test_text_set_accepted(joint_db, keys):
    hits = joint_db.join_search(keys, [1.0], 5)
    assert sorted(h[0] for h in hits) == ["a", "b"]


@pytest.mark.parametrize("keys,message", [
    (["a", "b"], "argument 'key_list': 'list' object cannot be converted to 'PySet'"),
    (("a",), "argument 'key_list': 'tuple' object cannot be converted to 'PySet'"),
    ({"a": 1}, "argument 'key_list': 'dict' object cannot be converted to 'PySet'"),
    ("a", "argument 'key_list': 'str' object cannot be converted to 'PySet'"),
    ({1}, "argument 'key_list': 'int' object cannot be converted to 'PyString'"),
])
def test_text_set_refused(joint_db, keys, message):
    with pytest.raises(TypeError) as info:
        joint_db.join_search(keys, [1.0], 5)
    assert str(info.value) == message


# --- Borrowing.

class CallsBack:
    """A vector item whose conversion calls back into a table."""

    def __init__(self, fn):
        self.fn = fn

    def __float__(self):
        self.fn()
        return 1.0


@pytest.mark.parametrize("callback", [
    lambda t: t.dim(), lambda t: t.dist(), lambda t: len(t), lambda t: t.get_row_by_id(0),
    lambda t: t.search([1.0, 1.0], 1), lambda t: t.save("/nonexistent/never-written"),
])
def test_shared_call_during_add_is_refused(callback):
    table = BareVecTable(2)
    table.add([0.0, 0.0], {})
    with pytest.raises(RuntimeError) as info:
        table.add([CallsBack(lambda: callback(table)), 1.0], {"x": "y"})
    assert str(info.value) == "Already mutably borrowed"
    assert type(info.value) is RuntimeError
    assert len(table) == 1
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        table.batch_add([[CallsBack(lambda: table.dim()), 1.0]], [{}])
    assert len(table) == 1


def test_exclusive_call_during_shared_call_is_refused():
    table = BareVecTable(2)
    add = lambda: table.add([1.0, 1.0], {})  # noqa: E731
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        table.search([CallsBack(add), 1.0], 1)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        table.add([CallsBack(add), 1.0], {})
    assert len(table) == 0


def test_shared_calls_nest():
    table = BareVecTable(2)
    table.add([1.0, 2.0], {"r": "0"})
    dims = []
    hits = table.search([CallsBack(lambda: dims.append(table.dim())), 2.0], 1)
    assert dims == [2] and hits[0][0] == {"r": "0"}
    table.add([3.0, 4.0], {})  # every borrow was released
    assert len(table) == 2


# --- Results.

def test_result_types():
    table = BareVecTable(2, "l2sqr")
    table.add([1.0, 2.0], {"k": "v"})
    row = table.get_row_by_id(0)
    assert type(row) is tuple and type(row[0]) is list and type(row[1]) is dict
    assert all(type(x) is float for x in row[0])
    hits = table.search([1.0, 2.0], 1)
    assert type(hits) is list and type(hits[0]) is tuple and len(hits[0]) == 2
    assert type(hits[0][1]) is float and hits[0][1] == 0.0
    assert type(table.dim()) is int and type(len(table)) is int and type(table.dist()) is str
    assert type(calc_dist([1.0], [2.0])) is float
    assert table.save.__self__ is table


def test_borrow_conflict_from_another_thread():
    import threading

    table = BareVecTable(2)
    entered, release = threading.Event(), threading.Event()

    class Slow:
        def __float__(self):
            entered.set()
            release.wait(10)  # lets the other thread run meanwhile
            return 1.0

    errors = []

    def other():
        entered.wait(10)
        try:
            table.dim()
        except RuntimeError as e:
            errors.append(str(e))
        finally:
            release.set()

    thread = threading.Thread(target=other)
    thread.start()
    table.add([Slow(), 2.0], {})
    thread.join()
    assert errors == ["Already mutably borrowed"]
    assert len(table) == 1 and table.dim() == 2


# --- numpy arrays: read from memory when they are C-ordered float32/float64,
# with exactly the floats and errors that iterating over their items gives.

def _bits(value):
    """`value` with every float spelled as its bytes, so NaN payloads and the
    sign of zero count in comparisons."""
    if isinstance(value, (list, tuple)):
        return [_bits(v) for v in value]
    return struct.pack("<d", value).hex() if isinstance(value, float) else value


def _outcome(fn, *args):
    try:
        return "ok", _bits(fn(*args))
    except Exception as e:  # the exception's type and text must agree too
        return type(e), str(e)


def _stored(table, path):
    """The stored floats, exactly. A read gives every float but a NaN exactly;
    a signalling NaN differs from a quiet one only in the table file, whose
    index holds its dimension and value count as two u64, then the floats."""
    rows = [table.get_row_by_id(i)[0] for i in range(len(table))]
    if not any(math.isnan(x) for row in rows for x in row):
        return _bits(rows)
    table.save(path)
    with open(path, "rb") as f:
        data = f.read()
    count = len(table) * table.dim()
    at = data.index(struct.pack("<QQ", table.dim(), count)) + 16
    return data[at:at + 4 * count].hex()


def _add(vec, dim, path):
    table = BareVecTable(dim, "l2sqr")
    table.add(vec, {})
    return _stored(table, path)


def _batch_add(rows, dim, count, path):
    table = BareVecTable(dim, "l2sqr")
    table.batch_add(rows, [{} for _ in range(count)])
    return _stored(table, path)


def _vector_outcomes(vec, length, path):
    return [_outcome(_add, vec, length or 1, path), _outcome(_add, vec, length + 1, path),
            _outcome(calc_dist, vec, vec, "l2sqr")]


def _list_outcomes(rows, cols, count, path):
    return [_outcome(_batch_add, rows, cols or 1, count, path),
            _outcome(_batch_add, rows, cols + 1, count, path)]


def _numpy_cases():
    """Random C-ordered arrays rich in the values where rounding to float32
    goes wrong: NaN (signalling ones too), infinities, -0.0, subnormals,
    float64 values beyond the float32 range and on its rounding midpoints."""
    np = pytest.importorskip("numpy")
    f32_bits = np.array([0x7F800001, 0xFFA00005, 0x7FC00000, 0xFFC12345, 0x7F800000,
                         0x80000000, 0x00000001, 0x807FFFFF, 0x7F7FFFFF], dtype=np.uint32)
    midpoint = (2.0 - 2.0 ** -24) * 2.0 ** 127
    f64_specials = np.array([math.nan, -math.nan, math.inf, -math.inf, -0.0, 1e39, -1e39,
                             midpoint, -midpoint, np.nextafter(midpoint, 0.0), FLT_MAX,
                             1e-310, 2.0 ** -149, 2.0 ** -150, 3 * 2.0 ** -151, 0.1, -1e300])
    f64_specials = np.concatenate([f64_specials, np.array([0x7FF0000000000001, 0xFFF8000000012345],
                                                          dtype=np.uint64).view(np.float64)])
    rng = np.random.default_rng(20240601)
    cases = []
    for trial in range(100):
        dtype = (np.float32, np.float64)[trial % 2]
        rows, cols = int(rng.integers(0, 4)), int(rng.integers(0, 7))
        values = rng.standard_normal(rows * cols) * 10.0 ** rng.integers(-45, 45, rows * cols)
        with np.errstate(over="ignore"):
            values = values.astype(dtype)
        specials = f32_bits.view(np.float32) if dtype is np.float32 else f64_specials
        mask = rng.random(rows * cols) < 0.3
        values[mask] = rng.choice(specials, int(mask.sum()))
        cases.append(values.reshape(rows, cols))
    return np, cases


@pytest.fixture
def scratch_file(tmp_path):
    """A file path for many saves. Saves are durable (fsync), which costs
    milliseconds on a disk and nothing in memory: /dev/shm where there is one."""
    if not os.path.isdir("/dev/shm"):
        yield str(tmp_path / "t.db")
        return
    directory = tempfile.mkdtemp(dir="/dev/shm", prefix="tarnvale-test-")
    try:
        yield os.path.join(directory, "t.db")
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def test_numpy_arrays_convert_like_their_items(scratch_file):
    np, cases = _numpy_cases()
    path = scratch_file

    class Sub(np.ndarray):
        """Not numpy's exact type: iterated as before."""

    for m in cases:
        rows, cols = m.shape
        # One vector: the array itself, its iterated twin and its list.
        for vec in list(m) + [m.reshape(-1)]:
            expected = _vector_outcomes(vec.view(Sub), vec.size, path)
            assert _vector_outcomes(vec, vec.size, path) == expected
            assert _vector_outcomes(vec.tolist(), vec.size, path) == expected
            readonly = vec.copy()
            readonly.setflags(write=False)
            assert _vector_outcomes(readonly, vec.size, path) == expected
        # A list of vectors: the 2-D array, a list of its rows, its list.
        expected = _list_outcomes(m.view(Sub), cols, rows, path)
        assert expected[0][0] == "ok" or rows and not cols
        for variant in (m, list(m), m.tolist()):
            assert _list_outcomes(variant, cols, rows, path) == expected


def test_numpy_arrays_that_keep_iteration(scratch_file):
    np, cases = _numpy_cases()
    path = scratch_file

    class Sub(np.ndarray):
        pass

    m = next(c for c in cases if c.shape[0] >= 2 and c.shape[1] >= 4)
    rows, cols = m.shape
    swapped = m.astype(m.dtype.newbyteorder(">"))
    with np.errstate(over="ignore"):
        half = m.astype(np.float16)
    others = [  # (array, its count of rows); each is read by iteration
        (np.asfortranarray(m), rows), (m[:, ::2], rows), (m[::-1], rows), (swapped, rows),
        (half, rows), (m.astype(np.longdouble), rows),
        (np.arange(rows * cols, dtype=np.int64).reshape(rows, cols), rows),
        (m.reshape(1, rows, cols), 1), (m.reshape(rows, cols, 1), rows),
    ]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # numpy's own warnings on array-to-float
        for array_, count in others:
            assert type(array_) is np.ndarray
            assert _list_outcomes(array_, cols, count, path) == \
                _list_outcomes(array_.view(Sub), cols, count, path)
            for vec in (array_[0], array_.reshape(-1)[::2], np.array(1.5), array_.reshape(-1)):
                assert _vector_outcomes(vec, vec.size, path) == \
                    _vector_outcomes(vec.view(Sub), vec.size, path)
        # Sliced and swapped arrays hold the same floats as their lists.
        for array_ in (np.asfortranarray(m), m[:, ::2], swapped):
            assert _list_outcomes(array_, array_.shape[1], rows, path) == \
                _list_outcomes(array_.tolist(), array_.shape[1], rows, path)


# --- Rows of differing lengths: every row is still converted (a later
# conversion failure wins), then the first row whose length is not the
# table's dimension is the one reported.

RAGGED = [
    ([[1.0, 2.0], [3.0], [4.0, 5.0, 6.0]], 1),
    ([[1.0], [1.0, 2.0]], 1),
    ([[1.0, 2.0], [1.0, 2.0], [1.0, 2.0, 3.0], [1.0]], 3),
    ([[1.0, 2.0], [1.0, 2.0, 3.0], [2.0, 3.0]], 3),
    ([[1.0, 2.0, 3.0], [1.0, 2.0, 3.0]], 3),
    ([[], [1.0, 2.0]], 0),
    ([(1.0, 2.0), range(3), b"\x01\x02"], 3),
]


@pytest.mark.parametrize("rows,reported", RAGGED)
def test_rows_of_differing_lengths(tmp_path, rows, reported):
    table = BareVecTable(2)
    with pytest.raises(RuntimeError) as info:
        table.batch_add(rows, [{} for _ in rows])
    assert str(info.value) == f"Dimension mismatch (2 != {reported})"
    assert len(table) == 0
    db = VecDB(str(tmp_path / "db"))
    db.create_table_if_not_exists("t", 2)
    with pytest.raises(RuntimeError) as info:
        db.batch_add("t", rows, [{} for _ in rows])
    assert str(info.value) == f"Dimension mismatch for table t (2 != {reported})"
    # Lengths of the lists first, then the table's name, then the rows.
    for call, message in [
        (lambda: db.batch_add("t", rows, [{}]), "Length mismatch for vec_list and metadata_list"),
        (lambda: db.batch_add("u", rows, [{} for _ in rows]), "Table u not found"),
    ]:
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == message
    assert db.get_table_info("t") == (2, 0, "cosine")
    # A conversion failure in a row after the odd one still ends the call first.
    with pytest.raises(TypeError) as info:
        table.batch_add(rows + [[1.0, "x"]], [{} for _ in range(len(rows) + 1)])
    assert str(info.value) == "argument 'vec_list': must be real number, not str"


def test_numpy_array_written_while_later_arguments_convert(scratch_file):
    """An array read from memory is checked when the call starts, not when
    its own argument converts: converting the metadata runs Python code, which
    here writes a signalling NaN into the array. It is stored quieted, as if
    it had been there from the start."""
    np = pytest.importorskip("numpy")
    snan = np.array([0x7F800001], dtype=np.uint32).view(np.float32)[0]
    written_before = np.ones((2, 3), dtype=np.float32)
    written_before[1, 2] = snan
    expected = _batch_add(written_before, 3, 2, scratch_file)

    rows = np.ones((2, 3), dtype=np.float32)

    class Writes(collections.abc.Sequence):
        def __len__(self):
            return 2

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError(i)
            rows[1, 2] = snan
            return {}

    table = BareVecTable(3, "l2sqr")
    table.batch_add(rows, Writes())
    assert _stored(table, scratch_file) == expected


def test_numpy_rows_mixed_with_lists():
    np = pytest.importorskip("numpy")
    rows = [np.array([1.5, 2.5], dtype=np.float32), [3.0, 4.0], np.array([5.0, 6.0])]
    table = BareVecTable(2, "l2sqr")
    table.batch_add(rows, [{"i": str(i)} for i in range(3)])
    assert [table.get_row_by_id(i)[0] for i in range(3)] == [[1.5, 2.5], [3.0, 4.0], [5.0, 6.0]]
    with pytest.raises(RuntimeError) as info:
        table.batch_add(rows + [np.zeros(3, dtype=np.float32)], [{}] * 4)
    assert str(info.value) == "Dimension mismatch (2 != 3)"
    assert len(table) == 3


def test_array_memory_is_released_after_the_call(tmp_path):
    """A float32 array's rows are read from its memory during the call; the
    export holds a reference to the array only that long, after success and
    after every failure alike."""
    np = pytest.importorskip("numpy")
    db = VecDB(str(tmp_path / "db"))
    db.create_table_if_not_exists("t", 4, "l2sqr")
    table = BareVecTable(4, "l2sqr")
    calls = [
        lambda m: table.batch_add(m, [{} for _ in range(len(m))]),
        lambda m: db.batch_add("t", m, [{} for _ in range(len(m))]),
        lambda m: table.batch_add(m, [{}]),  # lengths differ: fatal, nothing added
        lambda m: BareVecTable(3).batch_add(m, [{} for _ in range(len(m))]),
        lambda m: db.batch_add("t", m, [{}]),
        lambda m: db.batch_add("u", m, [{} for _ in range(len(m))]),
        lambda m: table.batch_add(m, [{}, 1]),
    ]
    m = np.arange(8, dtype=np.float32).reshape(2, 4)
    before = sys.getrefcount(m)
    for call in calls:
        try:
            call(m)
        except BaseException:  # PanicException derives from BaseException
            pass
        assert sys.getrefcount(m) == before
    assert len(table) == 2 and db.get_table_info("t")[1] == 2
    assert table.get_row_by_id(1)[0] == [4.0, 5.0, 6.0, 7.0]


def test_unaligned_float32_array(tmp_path):
    np = pytest.importorskip("numpy")
    m = np.array([[1.0, 2.5], [-0.0, 3.25]], dtype=np.float32)
    raw = bytearray(1) + bytearray(m.tobytes())
    unaligned = np.frombuffer(raw, dtype=np.float32, offset=1).reshape(2, 2)
    assert not unaligned.flags.aligned
    table = BareVecTable(2, "l2sqr")
    table.batch_add(unaligned, [{}, {}])
    assert [_bits(table.get_row_by_id(i)[0]) for i in range(2)] == _bits(m.tolist())
