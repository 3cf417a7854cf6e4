#!/usr/bin/env bash
# Installs what is missing, builds halyard (Release) and runs it with the given arguments.
#
# Without arguments it runs one real turn that needs no model key (scripts/demo.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
# Standard output belongs to halyard (an answer redirected to a file, a serve's JSON Lines): what
# the installer and the build say goes to standard error.
bash scripts/deps.sh >&2
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target halyard halyard_archive >&2
# The archive copy: `setup` installs from the archive around it.
halyard=build/release/archive/bin/halyard
if (($#)); then
  exec "$halyard" "$@"
fi

exec bash scripts/demo.sh "$halyard"
