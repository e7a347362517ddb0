#!/usr/bin/env bash
# Sets up the machine if needed, builds quorv and its benchmark and runs it:
# quorv against the platform's own primitives, under Wine here, natively on
# Windows (from a MinGW/MSYS shell). It runs twice: against the DLL that
# parks on the system's address waits (build/bench), and against the build
# that parks on its own table, as on systems without WaitOnAddress
# (build/bench-fallback). Each leaves results.csv, samples.csv, results.md
# and ratios.svg (QUORV_BENCH_OUT moves the first). Extra arguments go to
# the benchmark (--quick, --filter).
set -euo pipefail
cd "$(dirname "$0")/.."
out=${QUORV_BENCH_OUT:-build/bench}
mkdir -p "$out" "$out-fallback"
case "$(uname -s)" in
    MINGW* | MSYS* | CYGWIN*)
        cmake --preset windows >/dev/null
        cmake --build --preset windows --target quorv_bench
        exec build/windows/bin/quorv_bench.exe --out "$out" "$@"
        ;;
esac
bash scripts/setup.sh
for preset in mingw32 mingw32-fallback; do
    cmake --preset $preset >/dev/null
    cmake --build --preset $preset --target quorv_bench
done
# Bounded, like every other run here: each run takes a few minutes at most.
timeout 900 cmake/wine-run.sh build/mingw32/bin/quorv_bench.exe --out "$out" "$@"
timeout 900 cmake/wine-run.sh build/mingw32-fallback/bin/quorv_bench.exe --parking table \
    --out "$out-fallback" "$@"
