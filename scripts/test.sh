#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds the Release and the ASan+UBSan trees,
# smoke-runs the fuzz targets and runs every test of both trees under CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

jobs=$(nproc)

mapfile -t sources < <(git ls-files -co --exclude-standard '*.cc' '*.h' '*.c')
if ((${#sources[@]})); then
  clang-format --dry-run --Werror "${sources[@]}"
fi
bash scripts/check-source.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$jobs"

# Line tables only (-g1): sanitizer reports keep their files and lines, and the tree compiles
# about a fifth faster than with full debug information.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHALYARD_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" >/dev/null
cmake --build build/asan -j "$jobs"

if command -v clang++ >/dev/null; then
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALYARD_FUZZ=ON \
    -DHALYARD_SANITIZE=ON -DHALYARD_TESTS=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build build/fuzz -j "$jobs" --target fuzz_targets
  bash scripts/fuzz-smoke.sh build/fuzz
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Tests that run no code of ours (the fakes' own Python tests) do not depend on the
# build type: the Release tree runs them once.
ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 300 -E '^fake_(chat|toolchain)_selftest$' |
  tail -n 40
status=${PIPESTATUS[0]}
ctest --test-dir build/release -j "$jobs" --output-on-failure --timeout 300
exit "$status"
