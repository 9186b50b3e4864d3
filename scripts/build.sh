#!/usr/bin/env bash
# Configures and builds one flavour: "plain" (build/) or "sanitize" (build-sanitize/, ASan + UBSan).
set -euo pipefail
cd "$(dirname "$0")/.."

flavour=${1:-plain}
case "$flavour" in
  plain) dir=build; extra=() ;;
  sanitize) dir=build-sanitize; extra=(-DQUORL_SANITIZE="address;undefined") ;;
  release) dir=build-release; extra=(-DCMAKE_BUILD_TYPE=Release) ;;
  *) echo "usage: scripts/build.sh [plain|sanitize|release]" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -G Ninja "${extra[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)"
