#!/usr/bin/env bash
# Builds everything and runs every test: the C++ tests (plain, then under
# AddressSanitizer and UndefinedBehaviorSanitizer, then under
# ThreadSanitizer), the fuzzers for a short time and the Python tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
PY=${PYTHON:-/usr/bin/python3}  # the interpreter to build for and test with

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython3_EXECUTABLE=$PY >/dev/null
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs")

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNVALE_SANITIZE=address,undefined \
  -DTARNVALE_PYTHON=OFF -DTARNVALE_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j"$jobs")

# ThreadSanitizer over the C++ tests: the parallel batch insertion, the
# savers and the manager's stress test among them. The differential test
# compares the bits of NaN distances, whose sign follows the operand order the
# compiler chose, which this instrumentation changes: it runs in the builds
# above.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNVALE_SANITIZE=thread \
  -DTARNVALE_PYTHON=OFF -DTARNVALE_BENCH=OFF >/dev/null
cmake --build build-tsan -j"$jobs"
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 \
  ctest --output-on-failure -j"$jobs" -E HNSWDifferentialTest)

# The libFuzzer harnesses, a short run each (scripts/fuzz.sh SECONDS for longer).
bash scripts/fuzz.sh 30

if [ -d tests/python ] && ls tests/python/test_*.py >/dev/null 2>&1; then
  TARNVALE_BUILD_DIR="$PWD/build" PYTHONPATH="$PWD/build/python" \
    $PY -m pytest -q tests/python
fi
