"""`pip install` of the checkout into a fresh virtual environment, offline,
then `import tarnvale` from outside the checkout with nothing on PYTHONPATH.

The build backend keeps its build tree under build/, so after the first run
this costs a venv and a no-op CMake build."""
import importlib.util
import os
import shutil
import subprocess
import sys
import tarfile

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _run(cmd, cwd, env):
    done = subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True)
    assert done.returncode == 0, f"{cmd} failed:\n{done.stdout}\n{done.stderr}"
    return done.stdout


def test_pip_install_into_a_fresh_venv(tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "PIP_"))}
    env.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_CACHE_DIR="1")
    venv = tmp_path / "venv"
    _run([sys.executable, "-m", "venv", str(venv)], tmp_path, env)
    python = str(venv / "bin" / "python")
    # Default build isolation: the backend must need nothing from an index.
    _run([python, "-m", "pip", "install", ROOT], tmp_path, env)

    outside = tmp_path / "elsewhere"
    outside.mkdir()
    probe = (
        "import os, tarnvale\n"
        "pkg = os.path.dirname(tarnvale.__file__)\n"
        "print(pkg)\n"
        "print(sorted(os.listdir(pkg)))\n"
        "t = tarnvale.BareVecTable(2, 'l2sqr')\n"
        "t.add([1.0, 2.0], {'a': 'b'})\n"
        "print(t.search([1.0, 2.5], 1), tarnvale.__all__)\n")
    out = _run([python, "-c", probe], outside, env).splitlines()
    assert out[0].startswith(str(venv)), out
    assert "__init__.pyi" in out[1] and "py.typed" in out[1]
    # The installed stub is the checkout's, which test_stub.py holds to the module.
    with open(os.path.join(out[0], "__init__.pyi"), encoding="utf-8") as installed, \
            open(os.path.join(ROOT, "src", "python", "tarnvale.pyi"), encoding="utf-8") as stub:
        assert installed.read() == stub.read()
    assert out[2] == "[({'a': 'b'}, 0.25)] ['calc_dist', 'BareVecTable', 'VecDB']"

    # The RECORD lists every installed file: uninstalling leaves nothing behind.
    _run([python, "-m", "pip", "uninstall", "-y", "tarnvale"], outside, env)
    site = out[0].rsplit(os.sep, 1)[0]
    assert not [n for n in os.listdir(site) if n.startswith("tarnvale")]


def test_the_build_files_are_not_ignored_by_git():
    # A file the pip build reads but git ignores works here and is missing
    # from every clone.
    if shutil.which("git") is None or subprocess.run(
            ["git", "-C", ROOT, "rev-parse"], capture_output=True).returncode != 0:
        pytest.skip("not a git checkout")
    backend = os.path.join(ROOT, "pip_backend")
    needed = ["pyproject.toml", "CMakeLists.txt", "src/python/tarnvale.pyi", "src/python/py.typed"]
    needed += [os.path.relpath(os.path.join(backend, n), ROOT) for n in os.listdir(backend)
               if n.endswith(".py")]
    ignored = subprocess.run(["git", "-C", ROOT, "check-ignore", *needed],
                             capture_output=True, text=True).stdout.split()
    assert ignored == []


def test_sdist_holds_what_the_build_needs(tmp_path):
    spec = importlib.util.spec_from_file_location(
        "tarnvale_build", os.path.join(ROOT, "pip_backend", "tarnvale_build.py"))
    backend = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(backend)
    version = backend._project()["version"]
    base = f"tarnvale-{version}"
    name = backend.build_sdist(str(tmp_path))
    assert name == base + ".tar.gz"
    with tarfile.open(tmp_path / name) as tar:
        members = set(tar.getnames())
        pkg_info = tar.extractfile(f"{base}/PKG-INFO").read().decode()
    for needed in ("pyproject.toml", "CMakeLists.txt", "pip_backend/tarnvale_build.py",
                   "src/python/CMakeLists.txt", "src/python/module.cc",
                   "src/python/tarnvale.pyi", "src/python/py.typed"):
        assert f"{base}/{needed}" in members, needed
    assert not [m for m in members if "__pycache__" in m or m.endswith(".pyc")]
    assert f"Name: tarnvale\nVersion: {version}\n" in pkg_info
