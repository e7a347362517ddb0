#!/usr/bin/env bash
# Model-checks one Promela model with spin: exhaustive safety search
# (assertions and invalid end states), states stored compressed (lossless).
# Usage: check.sh model.pml [-DNAME...]
set -euo pipefail
model=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
spin "$@" -a "$model" >/dev/null
cc -O2 -DSAFETY -DCOLLAPSE -o pan pan.c
./pan -m100000 > out.txt 2>&1 || true
grep -E 'errors:|states, stored|total actual memory|elapsed time' out.txt
if grep -q 'errors: 0' out.txt && ! grep -qE 'pan:1:|Search not completed' out.txt; then
    echo "model holds: $(basename "$model") $*"
else
    cat out.txt
    echo "model FAILED: $(basename "$model") $*"
    exit 1
fi
