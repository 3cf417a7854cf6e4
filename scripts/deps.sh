#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build, the tests and the benchmarks need and
# this machine lacks. Quick when everything is there already.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache mold git pkg-config clang clang-format
  libmimalloc-dev libssl-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libdeflate-dev libuv1-dev rapidjson-dev libcurl4-openssl-dev libboost-dev
  python3 curl gzip pigz util-linux coreutils procps nginx-light tinyproxy
  libsqlite3-dev strace git ripgrep nodejs btrfs-progs
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  sudo_cmd=()
  if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi
  # Several checkouts may set up at once; one installer at a time.
  "${sudo_cmd[@]}" flock /tmp/halyard-deps.lock sh -c \
    'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
       --no-install-recommends "$@" >/dev/null' sh "${missing[@]}"
fi

