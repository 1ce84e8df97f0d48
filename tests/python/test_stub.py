"""The type stub matches the module: the same names, parameters, defaults and
docstrings, read from the stub's syntax tree and the module's signatures; and
a type checker that reads it agrees with what the module does."""
import ast
import importlib.util
import inspect
import os
import runpy
import shutil
import subprocess
import sys
import textwrap

import pytest

import tarnvale

STUB = os.path.join(os.path.dirname(__file__), "..", "..", "src", "python", "tarnvale.pyi")


def _stub_tree():
    with open(STUB, encoding="utf-8") as f:
        return ast.parse(f.read())


def _defs(body):
    return {node.name: node for node in body
            if isinstance(node, (ast.FunctionDef, ast.ClassDef)) and not node.name.startswith("_")
            or isinstance(node, ast.FunctionDef) and node.name in ("__init__", "__len__")}


def _stub_params(func):
    """(name, default) pairs of a stubbed function; no default is `empty`."""
    args = func.args
    assert not args.posonlyargs and not args.kwonlyargs and not args.vararg and not args.kwarg, \
        f"{func.name}: every parameter is positional-or-keyword"
    defaults = [inspect.Parameter.empty] * (len(args.args) - len(args.defaults)) + \
        [ast.literal_eval(d) for d in args.defaults]
    return [(a.arg, d) for a, d in zip(args.args, defaults)]


def _runtime_params(obj):
    sig = inspect.signature(obj)
    for p in sig.parameters.values():
        # `$self` is the bound instance: positional by nature.
        assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD or p.name == "self", (obj, p)
    return [(p.name, p.default) for p in sig.parameters.values()]


def _is_static(func):
    return any(isinstance(d, ast.Name) and d.id == "staticmethod" for d in func.decorator_list)


def _runtime_members(cls):
    """The public methods a class defines, `__len__` included when it has one."""
    return {name for name, value in vars(cls).items()
            if not name.startswith("_") and callable(value) or name == "__len__"}


def test_stub_exports_what_the_module_exports():
    tree = _stub_tree()
    all_node = next(n for n in tree.body if isinstance(n, ast.Assign)
                    and n.targets[0].id == "__all__")
    assert ast.literal_eval(all_node.value) == tarnvale.__all__
    defs = _defs(tree.body)
    assert set(defs) == set(tarnvale.__all__)
    # PanicException is made at the first fatal error and never added to the
    # module: a declaration would let a type checker accept
    # `except tarnvale.PanicException`, which fails with AttributeError.
    assert not hasattr(tarnvale, "PanicException")
    names = {t.id for n in tree.body if isinstance(n, (ast.Assign, ast.AnnAssign))
             for t in (n.targets if isinstance(n, ast.Assign) else [n.target])}
    assert "PanicException" not in names


@pytest.mark.parametrize("name", ["calc_dist", "BareVecTable", "VecDB"])
def test_stub_matches_signatures_and_docstrings(name):
    node = _defs(_stub_tree().body)[name]
    obj = getattr(tarnvale, name)
    assert ast.get_docstring(node) == obj.__doc__
    if isinstance(node, ast.FunctionDef):
        assert _stub_params(node) == _runtime_params(obj)
        return
    methods = _defs(node.body)
    init = methods.pop("__init__")
    # The constructor's parameters are the class's text signature.
    assert _stub_params(init)[0][0] == "self"
    assert _stub_params(init)[1:] == _runtime_params(obj)
    assert set(methods) == _runtime_members(obj)
    for method_name, func in methods.items():
        if method_name == "__len__":
            continue
        runtime = getattr(obj, method_name)
        assert ast.get_docstring(func) == runtime.__doc__, method_name
        assert _is_static(func) == isinstance(vars(obj)[method_name], staticmethod), method_name
        assert _stub_params(func) == _runtime_params(runtime), method_name


def _mypy_or_skip():
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed (Debian python3-mypy)")


def _stub_dir(tmp_path):
    """A directory that holds the stub under the module's name, for MYPYPATH."""
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    shutil.copy(STUB, stubs / "tarnvale.pyi")
    return stubs


def _mypy_env(tmp_path):
    # PYTHONPATH (set by conftest) leads stubtest to the built module.
    return dict(os.environ, MYPYPATH=str(_stub_dir(tmp_path)))


def test_stubtest_finds_no_difference_from_the_runtime(tmp_path):
    _mypy_or_skip()
    # Run from tmp_path: mypy keeps its cache in the working directory.
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "tarnvale"], cwd=tmp_path,
                          env=_mypy_env(tmp_path), capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr


# Objects that only have the index protocol or only a float conversion, as
# numpy scalars do: the module converts them, so the stub must accept them.
_PROTOCOL_CALLERS = textwrap.dedent("""\
    import tempfile

    import tarnvale


    class Index:
        def __init__(self, value: int) -> None:
            self.value = value

        def __index__(self) -> int:
            return self.value


    class Real:
        def __init__(self, value: float) -> None:
            self.value = value

        def __float__(self) -> float:
            return self.value


    t = tarnvale.BareVecTable(Index(2), "l2sqr")
    t.add([Real(0.5), Index(2)], {"a": "b"})
    assert t.dim() == 2
    assert t.get_row_by_id(Index(0)) == ([0.5, 2.0], {"a": "b"})
    assert t.search([0.5, 2.0], Index(1), Index(10), Real(0.0)) == [({"a": "b"}, 0.0)]
    assert t.search([0.5, 0.0], k=Index(1), ef=None, upper_bound=Index(3)) == []
    with tempfile.TemporaryDirectory() as path:
        db = tarnvale.VecDB(path)
        assert db.create_table_if_not_exists("t", Index(2), "l2sqr")
        db.add("t", [Real(1.0), Real(0.0)], {})
        assert db.get_row_by_id("t", Index(0)) == ([1.0, 0.0], {})
        assert db.search("t", [1.0, 0.0], Index(1), Index(4), Real(0.0)) == [({}, 0.0)]
        assert db.join_search(frozenset({"t"}), [1.0, 1.0], Index(1), upper_bound=Index(1)) \\
            == [("t", {}, 1.0)]
        del db
""")


def test_index_and_float_protocol_objects_pass_the_checker_and_the_module(tmp_path):
    _mypy_or_skip()
    script = tmp_path / "callers.py"
    script.write_text(_PROTOCOL_CALLERS)
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
         "--cache-dir", str(tmp_path / "cache"), str(script)],
        cwd=tmp_path, env=_mypy_env(tmp_path), capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    runpy.run_path(str(script))
