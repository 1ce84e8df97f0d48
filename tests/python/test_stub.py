"""The type stub matches the module: the same names, parameters, defaults and
docstrings, read from the stub's syntax tree and the module's signatures."""
import ast
import inspect
import os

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
    assert set(defs) == set(tarnvale.__all__) | {"PanicException"}
    # PanicException is described for `except` clauses but is made lazily and
    # never added to the module.
    panic = defs["PanicException"]
    assert [b.id for b in panic.bases] == ["BaseException"]
    assert not hasattr(tarnvale, "PanicException")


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
