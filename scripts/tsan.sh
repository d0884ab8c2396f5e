#!/usr/bin/env bash
# ThreadSanitizer run of the digest bank: the kernels built with clang and -fsanitize=thread
# (the bank's workers are plain threads, which ThreadSanitizer follows by itself). Runs the native bank tests and the
# bank driver tests/tools/tsan_bank.cpp at 2 and 4 threads, REPEATS times each, and the tests of
# the workers, the grouped digests and the sequence counts and builds REPEATS times. Prints
# "tsan warnings: N" and fails on any warning or test failure.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
. scripts/common.sh

REPEATS=${REPEATS:-5}
JOBS=${JOBS:-2}
BUILD=build/tsan
LOGS=$ROOT/build/tsan-logs
START=$SECONDS

# clang's ThreadSanitizer runtime ships in libclang-rt-N-dev (N is Debian's default clang).
need_packages clang cmake libgtest-dev
major=$(clang++ -dumpversion | cut -d. -f1)
need_packages "libclang-rt-$major-dev"

echo "building the kernels and the native tests with ThreadSanitizer into $BUILD"
cmake -S . -B "$BUILD" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="-fsanitize=thread" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
    -DVADAR_BUILD_TESTS=ON -DVADAR_BUILD_MODULE=OFF >/dev/null
# Compiler notes about the test files land in the build log, shown only if the build fails.
cmake --build "$BUILD" -j "$JOBS" >"$ROOT/build/tsan-build.log" 2>&1 ||
    { cat "$ROOT/build/tsan-build.log"; exit 1; }
# The driver takes the kernels' library and the project's floating-point flags as they are.
clang++ -std=c++17 -O2 -g -fsanitize=thread -pthread -ffp-contract=off -Isrc -Itests/native \
    tests/tools/tsan_bank.cpp "$BUILD/libvadar_kernels.a" -o "$BUILD/tsan_bank"

rm -rf "$LOGS"
mkdir -p "$LOGS"
failed=0
run() {
    local name=$1
    shift
    local out="$LOGS/$name.out"
    if ! env TSAN_OPTIONS="ignore_noninstrumented_modules=1:log_path=$LOGS/$name.tsan" \
        "$@" >"$out" 2>&1; then
        echo "$name failed:"
        cat "$out"
        failed=1
    fi
    return 0
}

for threads in 2 4; do
    for repeat in $(seq "$REPEATS"); do
        export OMP_NUM_THREADS=$threads
        # The bank's tests: the batch ones run the parallel region, the others its checks.
        run "gtest-$threads-$repeat" "$BUILD/vadar_native_tests" \
            --gtest_filter='NTDigest.*:*BatchSizes*' --gtest_brief=1
        run "driver-$threads-$repeat" "$BUILD/tsan_bank"
    done
done
# The kernels that share out their work on threads of their own choosing: worker slices, tasks
# taken in turn and lockstep rounds, the sequence count dealing rows to its groups and the
# search building its tuples (at the thread counts the tests set, 2 to 7), the grouping and
# grouped digests, and the rooms kept between calls.
unset OMP_NUM_THREADS
for repeat in $(seq "$REPEATS"); do
    run "gtest-shared-$repeat" "$BUILD/vadar_native_tests" \
        --gtest_filter='Workers*:HoldsWord.*:GroupQuantiles.*:GroupRows.*:Sequences.AnInterrupt*:Sequences.Counts*:Sequences.LargeSearches*:KeptScratch.ThreadsTake*' \
        --gtest_brief=1
done
runs=$((2 * 2 * REPEATS + REPEATS))
grep -h "bank driver:" "$LOGS"/driver-2-1.out || true

warnings=$(cat "$LOGS"/*.tsan.* 2>/dev/null | grep -c "WARNING: ThreadSanitizer" || true)
if [ "$warnings" -gt 0 ]; then
    cat "$LOGS"/*.tsan.*
fi
echo "tsan runs: $runs (bank tests and bank driver at 2 and 4 threads, $REPEATS times each;" \
    "the workers, grouped digests and sequence counts and builds $REPEATS times)"
echo "tsan warnings: $warnings"
echo "tsan took $((SECONDS - START)) s"
[ "$warnings" -eq 0 ] && [ "$failed" -eq 0 ]
