"""The module object, its class objects and the binding conventions."""
import subprocess
import sys
import textwrap
import weakref

import pytest

import tarnvale
from tarnvale import BareVecTable, VecDB, calc_dist


def test_module_attributes():
    assert tarnvale.__all__ == ["calc_dist", "BareVecTable", "VecDB"]
    assert tarnvale.__doc__ == ""
    assert tarnvale.__name__ == "tarnvale"
    assert calc_dist.__module__ == "tarnvale"
    assert calc_dist.__name__ == "calc_dist"
    assert calc_dist.__self__ is tarnvale


CLASS_TEXTS = [
    (VecDB, "(dir)",
     "Vector Database.\n\nPrefer using this to manage multiple tables.\n\n\nEnsures:\n"
     "- Auto-save. The database will be saved to disk when necessary.\n"
     "- Thread-safe. Read and write operations are atomic.\n"
     "- Unique. Only one manager for each database."),
    (BareVecTable, '(dim, dist="cosine")',
     "Bare Vector Database Table.\n\nPrefer using VecDB to manage multiple tables."),
]


@pytest.mark.parametrize("cls,signature,doc", CLASS_TEXTS, ids=lambda v: getattr(v, "__name__", None))
def test_class_objects(cls, signature, doc):
    assert cls.__text_signature__ == signature
    assert cls.__doc__ == doc
    assert cls.__module__ == "tarnvale"
    assert cls.__name__ == cls.__qualname__
    assert cls.__bases__ == (object,)


# (callable, stored docstring) exactly as the interpreter receives them.
METHOD_DOCS = [
    (calc_dist,
     'calc_dist(a, b, dist="cosine")\n--\n\nCalculate the distance between two vectors.\n\n'
     '`dist` can be "l2sqr" or "cosine" (default: "cosine", for RAG).\n\n\n'
     "- l2sqr: squared Euclidean distance\n"
     "- cosine: cosine distance (1 - cosine_similarity) [0.0, 2.0]\n\n"
     "Raises:\n    ValueError: If the distance function is invalid."),
    (BareVecTable.dim, "dim($self)\n--\n\nGet the dimension of the vectors."),
    (BareVecTable.dist, "dist($self)\n--\n\nGet the distance algorithm name."),
    (BareVecTable.load,
     "load(path)\n--\n\nLoad an existing index from disk.\n\nRaises:\n"
     "    RuntimeError: If the file is not found or the index is corrupted."),
    (BareVecTable.save,
     "save($self, path)\n--\n\nSave the index to disk.\n\nRaises:\n"
     "    RuntimeError: If the file cannot be written."),
    (BareVecTable.add,
     "add($self, vec, metadata)\n--\n\nAdd a vector to the index.\nUse `batch_add` for better performance."),
    (BareVecTable.batch_add,
     "batch_add($self, vec_list, metadata_list)\n--\n\nAdd multiple vectors to the index.\n"
     "Call it with a batch size around 64 to avoid long lock time."),
    (BareVecTable.get_row_by_id, "get_row_by_id($self, id)\n--\n\nGet the specified row by id."),
    (BareVecTable.search,
     "search($self, query, k, ef=None, upper_bound=None)\n--\n\n"
     "Search for the nearest neighbors of a vector.\n\nReturns a list of (metadata, distance) pairs."),
    (VecDB.create_table_if_not_exists,
     'create_table_if_not_exists($self, key, dim, dist="cosine")\n--\n\n'
     "Create a new table if it does not exist.\n\nRaises:\n    ValueError: If the distance function is invalid."),
    (VecDB.get_table_info, "get_table_info($self, key)\n--\n\nGet table info.\n\nReturns:\n   (dim, len, dist)"),
    (VecDB.delete_table,
     "delete_table($self, key)\n--\n\nDelete a table and wait for all operations to finish.\n"
     "Returns false if the table does not exist."),
    (VecDB.get_all_keys, "get_all_keys($self)\n--\n\nGet all table names."),
    (VecDB.get_cached_tables, "get_cached_tables($self)\n--\n\nReturns a list of table keys that are cached."),
    (VecDB.remove_cached_table,
     "remove_cached_table($self, key)\n--\n\nRemove a table from the cache.\nDoes nothing if the table is not cached."),
    (VecDB.add,
     "add($self, key, vec, metadata)\n--\n\nAdd a vector to the table.\nUse `batch_add` for better performance."),
    (VecDB.batch_add, "batch_add($self, key, vec_list, metadata_list)\n--\n\nAdd multiple vectors to the table."),
    (VecDB.get_row_by_id, "get_row_by_id($self, key, id)\n--\n\nGet the specified row by id."),
    (VecDB.search,
     "search($self, key, query, k, ef=None, upper_bound=None)\n--\n\n"
     "Search for the nearest neighbors of a vector.\nReturns a list of (metadata, distance) pairs."),
    (VecDB.join_search,
     "join_search($self, key_list, query, k, ef=None, upper_bound=None)\n--\n\n"
     "Search for the nearest neighbors of a vector in multiple tables.\n"
     "Returns a list of (table_name, metadata, distance) pairs."),
]


@pytest.mark.parametrize("fn,stored", METHOD_DOCS, ids=lambda v: getattr(v, "__qualname__", None))
def test_method_docstrings(fn, stored):
    head, text = stored.split("\n--\n\n", 1)
    name, signature = head.split("(", 1)
    assert fn.__name__ == name
    assert fn.__text_signature__ == "(" + signature
    assert fn.__doc__ == text


@pytest.mark.parametrize("cls,methods", [
    (BareVecTable, ["dim", "dist", "load", "save", "add", "batch_add", "get_row_by_id", "search"]),
    (VecDB, ["create_table_if_not_exists", "get_table_info", "delete_table", "get_all_keys",
             "get_cached_tables", "remove_cached_table", "add", "batch_add", "get_row_by_id",
             "search", "join_search"]),
])
def test_method_order(cls, methods):
    own = [name for name in cls.__dict__ if not name.startswith("__")]
    assert own == methods


def test_load_is_static():
    assert isinstance(BareVecTable.__dict__["load"], staticmethod)


@pytest.mark.parametrize("cls", [BareVecTable, VecDB])
def test_classes_are_closed(cls, tmp_path):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    obj = cls(3) if cls is BareVecTable else cls(str(tmp_path / "db"))
    with pytest.raises(TypeError):
        weakref.ref(obj)
    with pytest.raises(AttributeError):
        obj.extra = 1
    assert not hasattr(obj, "__dict__")


ARGUMENT_BINDING = [
    # (call, expected TypeError message)
    (lambda t: t.search(), "BareVecTable.search() missing 2 required positional arguments: 'query' and 'k'"),
    (lambda t: t.add([1.0]), "BareVecTable.add() missing 1 required positional argument: 'metadata'"),
    (lambda t: t.search([1.0], 1, 2, 3, 4),
     "BareVecTable.search() takes from 2 to 4 positional arguments but 5 were given"),
    (lambda t: t.get_row_by_id(1, 2), "BareVecTable.get_row_by_id() takes 1 positional argument but 2 were given"),
    (lambda t: t.search([1.0], 1, kk=2), "BareVecTable.search() got an unexpected keyword argument 'kk'"),
    (lambda t: t.search([1.0], 1, query=[1.0]), "BareVecTable.search() got multiple values for argument 'query'"),
    (lambda t: calc_dist([1.0]), "calc_dist() missing 1 required positional argument: 'b'"),
    (lambda t: BareVecTable(), "BareVecTable() missing 1 required positional argument: 'dim'"),
    (lambda t: BareVecTable(1, "cosine", 3), "BareVecTable() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda t: BareVecTable(dim=1, size=2), "BareVecTable() got an unexpected keyword argument 'size'"),
    (lambda t: BareVecTable.load(), "BareVecTable.load() missing 1 required positional argument: 'path'"),
]


@pytest.mark.parametrize("call,message", ARGUMENT_BINDING)
def test_argument_binding_errors(call, message):
    table = BareVecTable(1)
    with pytest.raises(TypeError) as info:
        call(table)
    assert str(info.value) == message


def test_keywords_and_positions_are_equivalent():
    table = BareVecTable(dim=2, dist="l2sqr")
    table.add(metadata={"k": "v"}, vec=[1.0, 2.0])
    table.batch_add(vec_list=[[3.0, 4.0]], metadata_list=[{}])
    assert table.get_row_by_id(id=1) == ([3.0, 4.0], {})
    by_keyword = table.search(k=2, query=[1.0, 2.0], upper_bound=None, ef=None)
    assert by_keyword == table.search([1.0, 2.0], 2, None, None) == table.search([1.0, 2.0], 2)
    assert calc_dist(b=[0.0, 1.0], a=[1.0, 0.0], dist="l2sqr") == 2.0


@pytest.mark.parametrize("call", [lambda t: t.dim(1), lambda t: t.dist(x=1)])
def test_noargs_methods_refuse_arguments(call):
    with pytest.raises(TypeError):
        call(BareVecTable(1))


def test_reimport_gives_the_same_module():
    saved = sys.modules.pop("tarnvale")
    try:
        import tarnvale as again
        assert again is saved
        assert again.BareVecTable is BareVecTable
        assert again.calc_dist is calc_dist
    finally:
        sys.modules["tarnvale"] = saved


def test_second_interpreter_refused():
    code = textwrap.dedent("""
        import _xxsubinterpreters as interpreters
        import tarnvale
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import tarnvale")
        except interpreters.RunFailedError as e:
            print("refused:", e)
        else:
            print("imported")
        tarnvale.BareVecTable(2)  # the first interpreter keeps working
        print("ok")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("refused:") and "ImportError" in out.stdout
    assert "sub-interpreters" in out.stdout
    assert out.stdout.rstrip().endswith("ok")


def test_import_starts_no_thread():
    tasks = subprocess.run(
        [sys.executable, "-c", "import os, tarnvale; print(len(os.listdir('/proc/self/task')))"],
        capture_output=True, text=True, timeout=60)
    assert tasks.stdout.strip() == "1"
