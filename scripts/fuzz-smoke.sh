#!/usr/bin/env bash
# Runs each built fuzz target briefly: a smoke run, not a search. The targets run side by side, as
# many at once as there are cores: each is one process on one core, and CI waits for the last.
set -euo pipefail
dir=$1
seconds=${FUZZ_SECONDS:-5}
mapfile -t targets < <(find "$dir" -type f -name '*_fuzz' -perm -u+x | sort)
if ((${#targets[@]} == 0)); then
  echo "fuzz smoke: no fuzz target in $dir" >&2
  exit 1
fi
at_once=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs one target on a corpus of its own; its output goes to its log, kept where it fails.
smoke() {
  local target=$1 name corpus regressions
  name=$(basename "$target")
  corpus="$work/$name"
  mkdir "$corpus"
  # The target's kept regression cases (the inputs of past findings) run first.
  regressions=$(find . -path ./build -prune -o -type d -path "*/testdata/fuzz/$name" -print |
    head -n 1)
  "$target" -max_total_time="$seconds" -rss_limit_mb=2048 "$corpus" ${regressions:+"$regressions"} \
    >"$corpus.log" 2>&1 || return 1
  rm -rf "$corpus" "$corpus.log"
}

declare -A running=()
failed=()
# Waits for one running target and notes it where it failed.
reap() {
  local pid
  wait -n -p pid "${!running[@]}" || failed+=("${running[$pid]}")
  unset "running[$pid]"
}
for target in "${targets[@]}"; do
  while ((${#running[@]} >= at_once)); do reap; done
  echo "fuzz smoke: $(basename "$target") for ${seconds}s"
  smoke "$target" &
  running[$!]=$target
done
while ((${#running[@]} > 0)); do reap; done

for target in "${failed[@]}"; do
  echo "fuzz smoke: $(basename "$target") failed:"
  tail -n 40 "$work/$(basename "$target").log"
done
((${#failed[@]} == 0))
