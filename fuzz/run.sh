#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, AddressSanitizer and UndefinedBehaviorSanitizer,
# any report fatal) straight from the kernel sources and runs each for a fixed time over a copy
# of its seed corpus, so the tree stays as it was. Prints one line per harness:
#   fuzz <name>: executions N, crashes C
# and exits non-zero when a harness crashed; its inputs are kept in build/fuzz/artifacts.
#
# Usage: fuzz/run.sh [seconds per harness, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
build=build/fuzz
sudo=""
[ "$(id -u)" = 0 ] || sudo=sudo

# clang comes from Debian's packages on a fresh machine; libFuzzer's runtime is a recommended
# package of clang, so it is asked for by name when a plain install left it out.
apt_updated=0
apt_install() {
    if [ "$apt_updated" = 0 ]; then
        $sudo apt-get update -qq
        apt_updated=1
    fi
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$@" >/dev/null
}
command -v clang++ >/dev/null || apt_install clang
mkdir -p "$build"
probe="$build/probe.cpp"
echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' > "$probe"
if ! clang++ -fsanitize=fuzzer,address "$probe" -o "$build/probe" 2>/dev/null; then
    major=$(clang++ -dumpversion | cut -d. -f1)
    apt_install "libclang-rt-$major-dev"
fi
rm -f "$probe" "$build/probe"

flags=(-std=c++17 -g -O1 -fno-omit-frame-pointer -Wall -Wextra -pthread -Isrc
       -Ifuzz -fsanitize=address,undefined -fno-sanitize-recover=undefined)
# Every kernel unit; the module entry is the one unit that needs Python.
kernels=()
for source in src/*.cpp; do
    unit=$(basename "$source" .cpp)
    [ "$unit" = kov ] || kernels+=("$unit")
done

compile() {  # source object
    if [ ! -f "$2" ] || [ -n "$(find "$1" src/*.h fuzz/*.h -newer "$2" 2>/dev/null)" ]; then
        clang++ "${flags[@]}" -fsanitize=fuzzer-no-link -c "$1" -o "$2"
    fi
}
pids=()
for unit in "${kernels[@]}" records_fuzzer search_fuzzer format_fuzzer; do
    source=src/$unit.cpp
    [ -f "$source" ] || source=fuzz/$unit.cpp
    compile "$source" "$build/$unit.o" &
    pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done
objects=()
for unit in "${kernels[@]}"; do objects+=("$build/$unit.o"); done
for name in records search format; do
    clang++ "${flags[@]}" -fsanitize=fuzzer "$build/${name}_fuzzer.o" "${objects[@]}" \
        -o "$build/${name}_fuzzer"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
for name in records search format; do
    cp -r "fuzz/corpus/$name" "$work/$name"
    mkdir -p "$work/$name-crashes"
    # The kernels write a report to stderr for every refusal and the digests two lines to
    # stdout per add_arrow: both descriptors are closed for the harness (libFuzzer and the
    # sanitizers keep their own).
    status=0
    "$build/${name}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
        -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$work/$name-crashes/" \
        "$work/$name" > "$work/$name.log" 2>&1 || status=$?
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name.log")
    crashes=$(find "$work/$name-crashes" -type f | wc -l)
    if [ "$status" != 0 ] && [ "$crashes" = 0 ]; then
        crashes=1  # ended abnormally without saving an input
    fi
    echo "fuzz $name: executions ${executions:-0}, crashes $crashes"
    if [ "$crashes" != 0 ]; then
        failed=1
        tail -n 40 "$work/$name.log"
        mkdir -p "$build/artifacts"
        for input in "$work/$name-crashes"/*; do
            [ -f "$input" ] || continue
            cp "$input" "$build/artifacts/"
            echo "--- $name: $build/artifacts/$(basename "$input"), run with its output:"
            "$build/${name}_fuzzer" "$input" 2>&1 | grep -v -e '^add_arrow took' -e ' values$' \
                | tail -n 40 || true
        done
    fi
done
exit "$failed"
