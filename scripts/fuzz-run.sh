#!/usr/bin/env bash
# Runs each fuzz target for a set time: a search, not part of CI (scripts/fuzz-smoke.sh is the
# CI smoke run). Usage: scripts/fuzz-run.sh [seconds] [target-name...]
#   FUZZ_DIR   the tree with the built targets (default build/fuzz)
#   FUZZ_WORK  where corpora and findings are kept between runs (default build/fuzz-work)
#   FUZZ_JOBS  targets run side by side (default 2), each under `nice -n 19`
# Each target starts from its regression cases (<package>/testdata/fuzz/<target>/) and its own
# kept corpus. A finding is left in $FUZZ_WORK/<target>/findings; copy it into the target's
# regression folder once the fault is repaired. Exits non-zero when any target found something.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
dir=${FUZZ_DIR:-build/fuzz}
work=${FUZZ_WORK:-build/fuzz-work}
jobs=${FUZZ_JOBS:-2}

mapfile -t targets < <(find "$dir" -type f -name '*_fuzz' -perm -u+x | sort)
if (($# > 0)); then
  wanted=" $* "
  selected=()
  for target in "${targets[@]}"; do
    [[ $wanted == *" $(basename "$target") "* ]] && selected+=("$target")
  done
  targets=("${selected[@]}")
fi
((${#targets[@]})) || { echo "fuzz-run: no targets under $dir" >&2; exit 2; }

run_one() {
  local target=$1 name regressions corpus findings status
  name=$(basename "$target")
  regressions=$(find . -path ./build -prune -o -type d -path "*/testdata/fuzz/$name" -print | head -n 1)
  corpus=$work/$name/corpus
  findings=$work/$name/findings
  mkdir -p "$corpus" "$findings"
  echo "fuzz-run: $name for ${seconds}s"
  status=0
  nice -n 19 "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=30 \
    -artifact_prefix="$findings/" -print_final_stats=1 "$corpus" ${regressions:+"$regressions"} \
    >"$work/$name/log" 2>&1 || status=$?
  if ((status != 0)) || [[ -n $(ls -A "$findings") ]]; then
    echo "fuzz-run: $name FOUND something (exit $status): see $work/$name/log and $findings"
    return 1
  fi
  echo "fuzz-run: $name clean: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' \
    "$work/$name/log" | grep -o '[0-9]*$') runs"
}

failed=0
running=0
for target in "${targets[@]}"; do
  run_one "$target" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
