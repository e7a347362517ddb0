#!/usr/bin/env bash
# Sets up the machine if needed, builds quorv and its benchmark and runs it:
# quorv against the platform's own primitives, under Wine here, natively on
# Windows (from a MinGW/MSYS shell).
#   bash scripts/bench.sh [--preset mingw32|mingw64] [benchmark options]
# The preset chooses the machine: mingw32 (x86, the default) or mingw64
# (x86-64). Under Wine it runs twice: against the DLL that parks on the
# system's address waits (results in build/<preset>/bench, or in
# QUORV_BENCH_OUT), and against the build that parks on its own table, as
# on systems without WaitOnAddress (build/<preset>-fallback/bench). Each
# leaves results.csv, samples.csv, results.md and ratios.svg. Other
# arguments go to the benchmark (--quick, --filter).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=mingw32
if [ "${1:-}" = "--preset" ]; then
    preset=${2:?--preset needs a name}
    shift 2
fi
case "$(uname -s)" in
    MINGW* | MSYS* | CYGWIN*) preset=windows ;;
esac
out=${QUORV_BENCH_OUT:-build/$preset/bench}
mkdir -p "$out"
if [ "$preset" = windows ]; then
    cmake --preset windows >/dev/null
    cmake --build --preset windows --target quorv_bench
    exec build/windows/bin/quorv_bench.exe --out "$out" "$@"
fi
bash scripts/setup.sh
for build in "$preset" "$preset-fallback"; do
    cmake --preset "$build" >/dev/null
    cmake --build --preset "$build" --target quorv_bench
done
mkdir -p "build/$preset-fallback/bench"
# Bounded, like every other run here: each run takes a few minutes at most.
timeout 900 cmake/wine-run.sh "build/$preset/bin/quorv_bench.exe" --out "$out" "$@"
timeout 900 cmake/wine-run.sh "build/$preset-fallback/bin/quorv_bench.exe" --parking table \
    --out "build/$preset-fallback/bench" "$@"
