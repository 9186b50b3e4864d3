#!/usr/bin/env bash
# Installs the Debian packages that building, testing, fuzzing and the demo need, only those
# missing. "scripts/setup.sh demo" installs only what the demo needs: the compilers and
# libraries of quorl and quorld (and GoogleTest, which configuring the build looks for).
set -euo pipefail

if [ "${1:-}" = demo ]; then
  packages=(
    g++ cmake ninja-build pkg-config ccache
    zlib1g-dev libssl-dev libgtest-dev libgmock-dev
    python3
  )
else
  packages=(
    g++ clang libclang-rt-14-dev cmake ninja-build pkg-config ccache
    zlib1g-dev libssl-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    openssh-client openssh-server
    libncurses-dev
    libarchive-tools python3 libxml2-utils xsltproc tmux iproute2
  )
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    sudo=sudo
  else
    sudo=
  fi
  export DEBIAN_FRONTEND=noninteractive
  # Quiet, but not silent: each package shows a line as it is unpacked and set up.
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
