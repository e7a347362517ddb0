#!/usr/bin/env bash
# Sets up the machine if needed, then builds everything and runs the whole
# test suite under Wine for every configuration below, one after another:
# each machine against quorv.dll (msvcrt.dll) and against quorv-ucrt.dll
# (the Universal C Runtime), each machine again with the parking layer on
# its own table (as on Windows before 8), and the static library.
# Extra arguments go to each ctest run (for example -R mutex).
set -euo pipefail
cd "$(dirname "$0")/.."

# The configurations, by preset name: each is configured, built and tested.
configurations=(
    mingw32
    mingw64
    mingw32-ucrt
    mingw64-ucrt
    mingw32-fallback
    mingw64-fallback
    mingw32-static
)

bash scripts/setup.sh
# One test program per core (CI may have only two): the timing tests check
# lower bounds only, but a machine loaded far past its cores makes the
# stress programs crawl.
cores=$(nproc 2>/dev/null || echo 2)
[ "$cores" -ge 2 ] || cores=2

failed=()
for preset in "${configurations[@]}"; do
    echo "==== $preset: configure, build, test"
    start=$SECONDS
    if cmake --preset "$preset" >/dev/null &&
        cmake --build --preset "$preset" -j "$cores" &&
        ctest --preset "$preset" -j "$cores" "$@"; then
        echo "==== $preset: passed in $((SECONDS - start)) s"
    else
        echo "==== $preset: FAILED after $((SECONDS - start)) s"
        failed+=("$preset")
    fi
done

if [ "${#failed[@]}" -gt 0 ]; then
    echo "failed configurations: ${failed[*]}"
    exit 1
fi
echo "all configurations passed: ${configurations[*]}"
