#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang 14, AddressSanitizer and
# UndefinedBehaviorSanitizer), writes their seeds with the project's own
# writers and runs each harness for SECONDS (default 30). The corpus grows in
# build-fuzz/corpus/ from run to run; a failing input is left in build-fuzz/.
#   bash scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
jobs=$(nproc)

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DTARNVALE_SANITIZE=address,undefined -DTARNVALE_FUZZ=ON -DTARNVALE_PYTHON=OFF \
  -DBUILD_TESTING=OFF >/dev/null
cmake --build build-fuzz -j"$jobs" --target table_file_fuzzer brief_fuzzer make_fuzz_seeds

seeds=build-fuzz/seeds
rm -rf "$seeds"
mkdir -p "$seeds"
build-fuzz/fuzz/make_fuzz_seeds "$seeds/table_file" "$seeds/brief"

for name in table_file brief; do
  corpus=build-fuzz/corpus/$name
  mkdir -p "$corpus"
  log=build-fuzz/$name.log
  echo "fuzzing $name for ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      "build-fuzz/fuzz/${name}_fuzzer" -max_total_time="$seconds" -timeout=25 \
      -artifact_prefix=build-fuzz/ "$corpus" "$seeds/$name" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzzer $name failed; its input is in build-fuzz/ (see $log)"
    exit 1
  fi
  grep -E '^#[0-9]+.*(DONE|pulse)' "$log" | tail -n 1 || true
done
