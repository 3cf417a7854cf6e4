#!/usr/bin/env bash
# Installs what is missing, builds halyard (Release) and runs it with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target halyard halyard_archive
# The archive copy: `setup` installs from the archive around it.
exec build/release/archive/bin/halyard "$@"
