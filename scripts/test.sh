#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds the ASan+UBSan tree whole and the
# Release program with the tests that need a Release build, smoke-runs the fuzz targets, and runs
# every test under CTest.
#
# Every test runs under the sanitizers. The Release tree runs again the tests that start the
# program as a process (internal_tests: the program users run, with mimalloc) and the runtime's
# tests (async_tests: its frame pool and descriptor limits exist only outside the sanitizers).
#
# A test that fails is run once more (a loaded machine can starve a process test), but a pass on
# the second try is no quiet pass: the log names every such test with its first try's output.
# Nor is a skip: the log names every test that skipped, with the reason it gave.
set -euo pipefail
cd "$(dirname "$0")/.."
# Each phase's end, in minutes and seconds since the start: what CI time goes to.
phase() { printf 'ci: %s at %dm%02ds\n' "$1" $((SECONDS / 60)) $((SECONDS % 60)); }
bash scripts/deps.sh
phase "packages checked"

# The tests start the distribution's programs thousands of times, python3 most of all (inside
# scripts, as peers, as the fake toolchain). A version manager's shim ahead of it on PATH (pyenv's
# starts a shell and a dozen programs each time: 0.7 s against 0.04) took half the CPU of the
# process tests; the system's folders come first.
export PATH="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:$PATH"

jobs=$(nproc)
# One compiler cache for every checkout: paths below the checkout are hashed relative to it and
# the build directory is left out of the hash, so a clone in another folder reuses what a build of
# the same commit compiled elsewhere.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true

mapfile -t sources < <(git ls-files -co --exclude-standard '*.cc' '*.h' '*.c')
# A quarter of a minute of one core for the whole tree: split over the cores.
if ((${#sources[@]})); then
  printf '%s\0' "${sources[@]}" | xargs -0 -n 64 -P "$jobs" clang-format --dry-run --Werror
fi
bash scripts/check-source.sh
phase "sources checked"

# Line tables only (-g1): sanitizer reports keep their files and lines, and the tree compiles
# about a fifth faster than with full debug information. -Og rather than -O1: g++ 12 takes two to
# four times as long to instrument a library file at -O1 (86 against 23 s of CPU for the largest),
# and the checks are the same.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHALYARD_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-Og -g1" -DCMAKE_C_FLAGS_DEBUG="-Og -g1" >/dev/null
cmake --build build/asan -j "$jobs"
phase "sanitizer tree built"

# The process tests spend much of their time waiting on the programs they start (the scripted
# model, git, a child run's sandbox), so half again as many tests as cores keeps the cores busy, in
# both trees.
# The Release tree builds beside them at the same priority. Built only from what they left idle,
# it was built after them on two cores (the tests of child runs keep both busy), and its tests
# then ran alone, mostly waiting; now its tests run beside the sanitizer tree's. The fuzz
# targets, at a lower priority, take what is left.
# The run limits inside the tests report a hang with what they saw; CTest ends a test only after
# half an hour, since a table test of child runs takes over ten minutes on two loaded cores.
test_jobs=$((jobs + (jobs + 1) / 2))
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Each test program labels its tests with its own name.
release_tests=(internal_tests async_tests)
release_log=build/release-tests.log
release() {
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/release -j "$jobs" --target halyard_archive "${release_tests[@]}"
  phase "Release tree built"
  python3 scripts/seed-test-costs.py build/release tests/test-costs.txt
  local label
  label=$(IFS='|'; echo "^(${release_tests[*]})\$")
  # The longest tables of child runs (a minute and more each under the sanitizers, by
  # tests/test-costs.txt) run in the sanitizer tree only: their confinement code is the same in
  # both trees, and they were over half of the Release tree's test time, most of it after the
  # sanitizer tree's tests had ended.
  local longest
  longest=$(awk '!/^#/ && NF == 2 && $2 >= 60 { printf "%s^%s$", sep, $1; sep = "|" }' \
    tests/test-costs.txt)
  ctest --test-dir build/release -j "$test_jobs" --output-on-failure --timeout 1800 --repeat until-pass:2 -L "$label" \
    ${longest:+-E "$longest"}
  phase "Release tests run"
}
release >"$release_log" 2>&1 &
release_pid=$!

fuzz_log=build/fuzz.log
# clang comes with the packages above: a machine without it fails here rather than leaving the
# fuzz targets unbuilt and unrun.
fuzz() {
  # Line tables only, as in the sanitizer tree: a report keeps its files and lines.
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALYARD_FUZZ=ON \
    -DHALYARD_SANITIZE=ON -DHALYARD_TESTS=OFF -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" >/dev/null
  nice -n 15 cmake --build build/fuzz -j "$jobs" --target fuzz_targets
  phase "fuzz targets built"
  bash scripts/fuzz-smoke.sh build/fuzz
  phase "fuzz targets run"
}
fuzz >"$fuzz_log" 2>&1 &
fuzz_pid=$!

status=0
# The sanitizer tree's full listing (one line per test) goes to a file; the log shows its summary
# (the pass count, the time per test program, the names of failed tests) and, on a failure, the
# failing tests' output.
python3 scripts/seed-test-costs.py build/asan tests/test-costs.txt
asan_log=build/asan/ctest.log
asan_status=0
ctest --test-dir build/asan -j "$test_jobs" --output-on-failure --timeout 1800 --repeat until-pass:2 \
  >"$asan_log" 2>&1 || asan_status=1
phase "sanitizer tests run"
if ((asan_status)); then
  status=1
  echo "sanitizer tree: failing tests and their output (full listing in $asan_log):"
  # --output-on-failure puts a failed test's output right after its result line; the start and
  # pass lines of the others are left out.
  grep -v -E '^ +Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$' "$asan_log"
else
  sed -n '/tests passed/,$p' "$asan_log"
fi
python3 scripts/skipped-tests.py "$asan_log" build/asan "sanitizer tree"
python3 scripts/retried-tests.py "$asan_log" "sanitizer tree"

if ! wait "$fuzz_pid"; then
  status=1
  echo "fuzz targets: failed (full log in $fuzz_log):"
  tail -n 60 "$fuzz_log"
else
  grep -E '^(fuzz smoke|ci): ' "$fuzz_log" || true
fi
if ! wait "$release_pid"; then
  status=1
  echo "Release tree: failed (full log in $release_log):"
  grep -v -E '^ +Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$|^\[[0-9]+/[0-9]+\] ' "$release_log"
else
  grep '^ci: Release tree built' "$release_log" || true
  sed -n '/tests passed/,$p' "$release_log"
fi
python3 scripts/skipped-tests.py "$release_log" build/release "Release tree"
python3 scripts/retried-tests.py "$release_log" "Release tree"
phase "done"
exit "$status"
