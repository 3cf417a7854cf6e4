#!/usr/bin/env bash
# Installs the MCP servers the client's tests talk to (pinned in package.json beside this file)
# into the folder given as the only argument, once; concurrent callers wait for the first.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
dest="$1"
mkdir -p "$dest"
exec 9>"$dest/.install.lock"
flock 9
# The test servers written here import the packages, so they live beside node_modules. Other
# tests may be starting them: replace by a rename, and only when changed.
if ! cmp -s "$here/sdk_server.mjs" "$dest/sdk_server.mjs"; then
  cp "$here/sdk_server.mjs" "$dest/.sdk_server.mjs.tmp"
  mv -f "$dest/.sdk_server.mjs.tmp" "$dest/sdk_server.mjs"
fi
if [ -f "$dest/.installed" ] && cmp -s "$here/package.json" "$dest/package.json"; then
  exit 0
fi
rm -f "$dest/.installed"
cp "$here/package.json" "$dest/package.json"
cd "$dest"
npm install --no-audit --no-fund --no-package-lock --loglevel=error >&2
touch "$dest/.installed"
