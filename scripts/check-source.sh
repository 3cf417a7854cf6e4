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
