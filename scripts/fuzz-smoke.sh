#!/usr/bin/env bash
# Runs each built fuzz target briefly: a smoke run, not a search.
set -euo pipefail
dir=$1
seconds=${FUZZ_SECONDS:-5}
mapfile -t targets < <(find "$dir" -type f -name '*_fuzz' -perm -u+x | sort)
if ((${#targets[@]} == 0)); then
  echo "fuzz smoke: no fuzz target in $dir" >&2
  exit 1
fi
for target in "${targets[@]}"; do
  corpus=$(mktemp -d)
  echo "fuzz smoke: $(basename "$target") for ${seconds}s"
  # The target's kept regression cases (the inputs of past findings) run first.
  regressions=$(find . -path ./build -prune -o -type d -path "*/testdata/fuzz/$(basename "$target")" \
    -print | head -n 1)
  "$target" -max_total_time="$seconds" -rss_limit_mb=2048 "$corpus" ${regressions:+"$regressions"} \
    >"$corpus.log" 2>&1 ||
    { tail -n 40 "$corpus.log"; exit 1; }
  rm -rf "$corpus" "$corpus.log"
done
