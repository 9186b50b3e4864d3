#!/usr/bin/env bash
# Installs the Debian packages that building, testing, fuzzing and the demo need, only those
# missing.
set -euo pipefail

packages=(
  g++ clang libclang-rt-14-dev cmake ninja-build pkg-config ccache
  zlib1g-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  openssh-client openssh-server
  libncurses-dev
  libarchive-tools python3 libxml2-utils xsltproc tmux iproute2
)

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
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
