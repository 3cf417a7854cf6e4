#!/usr/bin/env bash
# Installs what is missing, builds halyard (Release) and runs it with the given arguments.
#
# Without arguments it runs one real turn that needs no model key (scripts/demo.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target halyard halyard_archive
# The archive copy: `setup` installs from the archive around it.
halyard=build/release/archive/bin/halyard
if (($#)); then
  exec "$halyard" "$@"
fi

exec bash scripts/demo.sh "$halyard"
