#!/usr/bin/env bash
# Configures and builds one flavour: "plain" (build/), "sanitize" (build-sanitize/, ASan + UBSan),
# "release" (build-release/) or "clang" (build-clang/, the same tree built with clang). Target
# names after the flavour build only those (and what they need), e.g. "plain quorl quorld".
set -euo pipefail
cd "$(dirname "$0")/.."

flavour=${1:-plain}
shift || true
targets=("$@")
case "$flavour" in
  plain) dir=build; extra=() ;;
  sanitize) dir=build-sanitize; extra=(-DQUORL_SANITIZE="address;undefined") ;;
  release) dir=build-release; extra=(-DCMAKE_BUILD_TYPE=Release) ;;
  clang) dir=build-clang; extra=(-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang) ;;
  *) echo "usage: scripts/build.sh [plain|sanitize|release|clang] [target...]" >&2; exit 2 ;;
esac
[ "${QUORL_BUILD_TESTS:-}" = OFF ] && extra+=(-DQUORL_BUILD_TESTS=OFF)
if command -v ccache >/dev/null; then
  extra+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

echo "configuring $dir/"
cmake -S . -B "$dir" -G Ninja "${extra[@]}" >/dev/null
if ((${#targets[@]})); then
  cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"
else
  cmake --build "$dir" -j "$(nproc)"
fi
