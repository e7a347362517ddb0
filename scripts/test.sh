#!/usr/bin/env bash
# Sets up the machine if needed, builds everything and runs the whole test
# suite under Wine, against quorv.dll and then against the static library.
# Extra arguments go to ctest (for example -R mutex).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
for preset in mingw32 mingw32-static; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset" "$@"
done
