#!/usr/bin/env bash
# Sets up the machine if needed, builds quorv and runs the demo under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset mingw32 >/dev/null
cmake --build --preset mingw32 --target quorv_demo
cmake --build --preset mingw32 --target demo
