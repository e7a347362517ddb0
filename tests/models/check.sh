#!/usr/bin/env bash
# Model-checks one Promela model with spin: exhaustive safety search
# (assertions and invalid end states). Usage: check.sh model.pml [-DNAME...]
set -euo pipefail
model=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
spin "$@" -a "$model" >/dev/null
cc -O2 -DSAFETY -DBFS_DISK_LIMIT=0 -o pan pan.c 2>/dev/null || cc -O2 -DSAFETY -o pan pan.c
./pan -m100000 > out.txt 2>&1 || true
grep -E 'errors:|states, stored|pan:' out.txt | head -5
if grep -q 'errors: 0' out.txt && ! grep -q 'pan:1:' out.txt; then
    echo "model holds: $(basename "$model") $*"
else
    cat out.txt
    echo "model FAILED: $(basename "$model") $*"
    exit 1
fi
