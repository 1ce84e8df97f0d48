#!/usr/bin/env bash
# Builds the module and runs the demo: a database in ./demo-db (or the
# directory given as the first argument). Run it twice to see the rows persist.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
PY=${PYTHON:-/usr/bin/python3}  # the interpreter to build for and run the demo with
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython3_EXECUTABLE=$PY >/dev/null
cmake --build build -j"$(nproc)" --target tarnvale
PYTHONPATH="$PWD/build/python" $PY demo/demo.py "${1:-demo-db}"
