"""Build backend for pip: builds the `tarnvale` extension with the project's
CMake for the interpreter that runs this backend, then writes the wheel (a zip
of the module, its type stub and the dist-info files) itself.

Only the standard library is used, so a fresh virtual environment holding
nothing but pip builds offline, with or without build isolation.

The wheel installs a package directory whose `__init__` is the extension
itself: `import tarnvale` loads the same module as before, and the stub and
its `py.typed` marker sit inside the package where type checkers look.
"""
import base64
import hashlib
import io
import os
import re
import subprocess
import sys
import sysconfig
import tarfile
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# What an sdist carries: everything the build and the tests need.
_SDIST_ENTRIES = ("CMakeLists.txt", "pyproject.toml", "README.md", ".clang-format",
                  "pip_backend", "src", "tests", "bench", "demo", "scripts")

# Fixed timestamp for archive members, so equal inputs give equal archives.
_EPOCH = (1980, 1, 1, 0, 0, 0)


def _project():
    """The flat string fields of pyproject.toml's [project] table (tomllib is
    missing before 3.11, and these few lines need no full TOML reader)."""
    with open(os.path.join(ROOT, "pyproject.toml"), encoding="utf-8") as f:
        text = f.read()
    section = re.search(r"^\[project\]\n(.*?)(?=^\[|\Z)", text, re.M | re.S).group(1)
    return dict(re.findall(r'^([A-Za-z][\w-]*)\s*=\s*"([^"]*)"', section, re.M))


def _dist_name(project):
    return re.sub(r"[-_.]+", "_", project["name"])


def _dist_info(project):
    return f"{_dist_name(project)}-{project['version']}.dist-info"


def _tag():
    """The wheel tag of the running interpreter. The module uses CPython's full
    C API, not only the stable ABI, so a wheel serves one CPython version."""
    if sys.implementation.name != "cpython":
        raise RuntimeError("tarnvale is a CPython extension module; this is "
                           f"{sys.implementation.name}")
    py = f"cp{sys.version_info[0]}{sys.version_info[1]}"
    platform = re.sub(r"[^A-Za-z0-9]", "_", sysconfig.get_platform())
    return f"{py}-{py}{sys.abiflags}-{platform}"


def _metadata(project):
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
        f"Summary: {project.get('description', '')}",
        f"Requires-Python: {project.get('requires-python', '>=3.9')}",
    ]
    readme = project.get("readme")
    body = ""
    if readme:
        with open(os.path.join(ROOT, readme), encoding="utf-8") as f:
            body = f.read()
        lines.append("Description-Content-Type: text/markdown")
    return ("\n".join(lines) + "\n\n" + body).encode("utf-8")


def _wheel_file(tag):
    return (f"Wheel-Version: 1.0\nGenerator: tarnvale_build\nRoot-Is-Purelib: false\n"
            f"Tag: {tag}\n").encode("ascii")


def _run(cmd):
    print("+ " + " ".join(cmd), file=sys.stderr, flush=True)
    try:
        subprocess.run(cmd, check=True, stdout=sys.stderr)
    except FileNotFoundError:
        raise RuntimeError(
            f"{cmd[0]} not found: building tarnvale needs CMake and a C++20 compiler "
            "(Debian: bash scripts/deps.sh, or apt-get install cmake g++ make pkg-config "
            "libtomlplusplus-dev libssl-dev python3-dev)") from None


def _build_module():
    """Builds the extension for this interpreter and returns its path. The
    build tree is kept under build/ and keyed by the interpreter, so building
    again for the same interpreter only recompiles what changed
    (TARNVALE_WHEEL_BUILD_DIR names another place)."""
    python = os.path.realpath(sys.executable)
    # A CMake build tree belongs to one source tree and one interpreter.
    key = hashlib.sha256(f"{python}\0{ROOT}".encode()).hexdigest()[:12]
    build_dir = os.environ.get("TARNVALE_WHEEL_BUILD_DIR") or os.path.join(
        ROOT, "build", f"wheel-{sys.implementation.cache_tag}-{key}")
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
    _run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
          f"-DPython3_EXECUTABLE={python}", "-DBUILD_TESTING=OFF", "-DTARNVALE_BENCH=OFF",
          "-DTARNVALE_PYTHON=ON"])
    _run(["cmake", "--build", build_dir, "--target", "tarnvale", "--parallel", jobs])
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    built = os.path.join(build_dir, "python", "tarnvale" + suffix)
    if not os.path.isfile(built):
        raise RuntimeError(f"the build did not produce {built}")
    return built, suffix


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def _zip_member(zf, name, data, executable=False):
    info = zipfile.ZipInfo(name, date_time=_EPOCH)
    info.external_attr = (0o100755 if executable else 0o100644) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    zf.writestr(info, data)


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


# --- The hooks pip calls (build-system interface).

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    project = _project()
    dist_info = os.path.join(metadata_directory, _dist_info(project))
    os.makedirs(dist_info, exist_ok=True)
    with open(os.path.join(dist_info, "METADATA"), "wb") as f:
        f.write(_metadata(project))
    with open(os.path.join(dist_info, "WHEEL"), "wb") as f:
        f.write(_wheel_file(_tag()))
    return os.path.basename(dist_info)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project = _project()
    tag = _tag()
    module, suffix = _build_module()
    stub_dir = os.path.join(ROOT, "src", "python")
    dist_info = _dist_info(project)
    files = [
        ("tarnvale/__init__" + suffix, _read(module)),
        ("tarnvale/__init__.pyi", _read(os.path.join(stub_dir, "tarnvale.pyi"))),
        ("tarnvale/py.typed", _read(os.path.join(stub_dir, "py.typed"))),
        (f"{dist_info}/METADATA", _metadata(project)),
        (f"{dist_info}/WHEEL", _wheel_file(tag)),
    ]
    record = "\n".join([_record_line(n, d) for n, d in files] + [f"{dist_info}/RECORD,,", ""])
    name = f"{_dist_name(project)}-{project['version']}-{tag}.whl"
    os.makedirs(wheel_directory, exist_ok=True)
    path = os.path.join(wheel_directory, name)
    with zipfile.ZipFile(path + ".part", "w") as zf:
        for arcname, data in files:
            _zip_member(zf, arcname, data, executable=arcname.endswith(suffix))
        _zip_member(zf, f"{dist_info}/RECORD", record.encode("utf-8"))
    os.replace(path + ".part", path)
    return name


def build_sdist(sdist_directory, config_settings=None):
    project = _project()
    base = f"{_dist_name(project)}-{project['version']}"
    os.makedirs(sdist_directory, exist_ok=True)
    name = base + ".tar.gz"
    path = os.path.join(sdist_directory, name)
    mtime = time.time()

    def add(tar, arcname, data, mode=0o644):
        info = tarfile.TarInfo(f"{base}/{arcname}")
        info.size, info.mode, info.mtime = len(data), mode, mtime
        tar.addfile(info, io.BytesIO(data))

    with tarfile.open(path + ".part", "w:gz", format=tarfile.PAX_FORMAT) as tar:
        add(tar, "PKG-INFO", _metadata(project))
        for entry in _SDIST_ENTRIES:
            top = os.path.join(ROOT, entry)
            if os.path.isfile(top):
                add(tar, entry, _read(top))
                continue
            for dirpath, dirnames, filenames in os.walk(top):
                dirnames[:] = sorted(d for d in dirnames if d != "__pycache__")
                for fn in sorted(filenames):
                    if fn.endswith(".pyc"):
                        continue
                    full = os.path.join(dirpath, fn)
                    mode = 0o755 if os.access(full, os.X_OK) else 0o644
                    add(tar, os.path.relpath(full, ROOT), _read(full), mode)
    os.replace(path + ".part", path)
    return name
