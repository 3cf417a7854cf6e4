#!/usr/bin/env bash
# Source rules that the compiler does not enforce.
#
# g++ 12 miscompiles a coroutine whose `if` or `switch` condition contains `co_await`: the
# coroutine can stop before its body runs and never finishes. Bind the awaited value first:
#   bool ready = co_await thing();  if (ready) ...
set -uo pipefail
cd "$(dirname "$0")/.."
mapfile -t sources < <(git ls-files -co --exclude-standard '*.cc' '*.h')
((${#sources[@]})) || exit 0
hits=$(grep -nP '\b(if|switch)\s*\((?:[^()]|\((?:[^()]|\([^()]*\))*\))*\bco_await\b' "${sources[@]}" | grep -v 'check-source: allow')
if [ -n "$hits" ]; then
  echo "co_await inside an if/switch condition (g++ 12 miscompiles it; bind the value first):"
  echo "$hits"
  exit 1
fi

# Public functions of the runtime that return Async take owning parameters: a spawned call starts
# later, when a viewed path or argument list may be gone. A function that is only ever awaited on
# the spot says "Awaited in place" in a comment right above it.
mapfile -t public_headers < <(printf '%s\n' "${sources[@]}" | grep -E '^(async|platform|x)/.*\.h$' |
  grep -vE '(^|/)(internal|tests|testing|probes)/')
if ((${#public_headers[@]})); then
  if ! hits=$(perl scripts/async-parameters.pl "${public_headers[@]}"); then
    echo "view or reference parameter on a public function returning Async (take an owning value,"
    echo "or mark the declaration \"Awaited in place\" when it is only awaited on the spot):"
    echo "$hits"
    exit 1
  fi
fi

# Test support (testing/, tests/) is for tests, benchmarks and fuzz targets only: a product file
# that includes it would pull the fakes into the program.
mapfile -t product_sources < <(printf '%s\n' "${sources[@]}" |
  grep -vE '(_test|_bench|_fuzz|_probe)\.cc$' | grep -vE '(^|/)(testing|tests|probes|testdata|bench)/')
if ((${#product_sources[@]})); then
  hits=$(grep -nE '^\s*#\s*include\s+"(testing|tests)/' "${product_sources[@]}")
  if [ -n "$hits" ]; then
    echo "test support included from a product file (move the file under testing/ or tests/):"
    echo "$hits"
    exit 1
  fi
fi

# The runtime's internals are its own: what other packages use has a public header in async/.
hits=$(printf '%s\n' "${sources[@]}" | grep -v '^async/' | xargs -r grep -nE '^\s*#\s*include\s+"async/internal/')
if [ -n "$hits" ]; then
  echo "async/internal/ included from outside async/ (include the public async/ header):"
  echo "$hits"
  exit 1
fi
