#!/usr/bin/env bash
# Installs the Debian packages that building, testing, fuzzing and the demo need, only those
# missing.
set -euo pipefail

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

missing_of() {
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      echo "$package"
    fi
  done
}
mapfile -t missing < <(missing_of "${packages[@]}")
mapfile -t missing_optional < <(missing_of "${optional_packages[@]}")

if ((${#missing[@]} + ${#missing_optional[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    sudo=sudo
  else
    sudo=
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
fi
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if ((${#missing_optional[@]})); then
  echo "setup: installing ${missing_optional[*]}"
  $sudo apt-get install -y -qq --no-install-recommends "${missing_optional[@]}" ||
    echo "setup: ${missing_optional[*]} could not be installed: the browser tests will be skipped"
fi
