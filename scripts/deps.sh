#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build, the tests and the benchmarks need and
# this machine lacks. Quick when everything is there already.
set -euo pipefail

# Every program a test or a benchmark starts is named here, also where a minimal Debian has it
# already (e2fsprogs and mount are not essential): a missing one fails its test rather than
# leaving a step unrun. The fuzz targets need clang's runtime libraries, which clang only
# recommends.
packages=(
  build-essential cmake ninja-build ccache mold git pkg-config clang clang-format libclang-rt-dev
  libmimalloc-dev libssl-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libdeflate-dev libuv1-dev rapidjson-dev libcurl4-openssl-dev libboost-dev
  python3 curl gzip pigz util-linux mount coreutils procps e2fsprogs nginx-light tinyproxy
  libsqlite3-dev strace git ripgrep nodejs btrfs-progs rsync jq
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
# The MCP tests install their servers with npm. Debian's node leaves it to a package of its own;
# a node from elsewhere brings its own npm, which that package would collide with.
if ! command -v npm >/dev/null; then
  missing+=(npm)
fi

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  sudo_cmd=()
  if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi
  # Several checkouts may set up at once; one installer at a time.
  "${sudo_cmd[@]}" flock /tmp/halyard-deps.lock sh -c \
    'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
       --no-install-recommends "$@" >/dev/null' sh "${missing[@]}"
fi

