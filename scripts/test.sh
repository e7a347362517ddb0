#!/usr/bin/env bash
# Sets up the machine if needed, builds everything and runs the whole test
# suite under Wine. Extra arguments go to ctest (for example -R mutex).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset mingw32 >/dev/null
cmake --build --preset mingw32
ctest --preset mingw32 "$@"
