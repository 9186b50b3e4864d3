#!/usr/bin/env bash
# Installs the Debian packages that building, testing, fuzzing and the demo need, only those
# missing. "scripts/setup.sh demo" installs only what the demo needs: the compilers and
# libraries of quorl and quorld (and GoogleTest and expat, which configuring the build looks
# for).
set -euo pipefail

optional_packages=()
if [ "${1:-}" = demo ]; then
  packages=(
    g++ cmake ninja-build pkg-config ccache
    zlib1g-dev libssl-dev libexpat1-dev libgtest-dev libgmock-dev
    python3
  )
else
  packages=(
    g++ clang libclang-rt-14-dev cmake ninja-build pkg-config ccache
    zlib1g-dev libssl-dev libexpat1-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    openssh-client openssh-server
    libncurses-dev
    libarchive-tools python3 libxml2-utils xsltproc tmux iproute2
  )
  # Only the browser tests of quorl-report's page need these; they are skipped without them.
  optional_packages=(chromium)
fi

missing_of() {
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      echo "$package"
    fi
  done
}
mapfile -t missing < <(missing_of "${packages[@]}")
missing_optional=()
if ((${#optional_packages[@]})); then
  mapfile -t missing_optional < <(missing_of "${optional_packages[@]}")
fi

if ((${#missing[@]} + ${#missing_optional[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    sudo=sudo
  else
    sudo=
  fi
  export DEBIAN_FRONTEND=noninteractive
  # Quiet, but not silent: each package shows a line as it is unpacked and set up.
  $sudo apt-get update -q
fi
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
if ((${#missing_optional[@]})); then
  echo "setup: installing ${missing_optional[*]}"
  $sudo apt-get install -y -q --no-install-recommends "${missing_optional[@]}" ||
    echo "setup: ${missing_optional[*]} could not be installed: the browser tests will be skipped"
fi
