#!/usr/bin/env bash
# Sets up the machine if needed, builds quorv and its benchmark and runs it:
# quorv against the platform's own primitives, under Wine here, natively on
# Windows (from a MinGW/MSYS shell). Prints the table and leaves
# results.csv, samples.csv, results.md and ratios.svg in build/bench (or in
# QUORV_BENCH_OUT). Extra arguments go to the benchmark (--quick, --filter).
set -euo pipefail
cd "$(dirname "$0")/.."
out=${QUORV_BENCH_OUT:-build/bench}
mkdir -p "$out"
case "$(uname -s)" in
    MINGW* | MSYS* | CYGWIN*)
        cmake --preset windows >/dev/null
        cmake --build --preset windows --target quorv_bench
        exec build/windows/bin/quorv_bench.exe --out "$out" "$@"
        ;;
esac
bash scripts/setup.sh
cmake --preset mingw32 >/dev/null
cmake --build --preset mingw32 --target quorv_bench
# Bounded, like every other run here: the full benchmark takes well under
# a few minutes.
timeout 900 cmake/wine-run.sh build/mingw32/bin/quorv_bench.exe --out "$out" "$@"
