#!/usr/bin/env bash
# AddressSanitizer + UndefinedBehaviorSanitizer run: the native tests and the whole Python test
# suite against a sanitizer build of the kernels and of the module. Prints
# "sanitizer reports: N" and fails on any report or test failure.
#
#   scripts/sanitize.sh                 the run
#   scripts/sanitize.sh --planted-leak  proves the leak check fails: builds a throw-away module
#                                       from tests/tools/planted_leak.cpp that leaks, runs it under
#                                       the same settings and expects reports (exits 1)
#
# The module goes into its own virtualenv (build/venv-asan) and build directory (build/asan), so
# the project's .venv keeps its release build.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
. scripts/common.sh

MODE=run
case "${1:-}" in
    "") ;;
    --planted-leak) MODE=planted ;;
    *) echo "usage: $0 [--planted-leak]" >&2; exit 2 ;;
esac

VENV=build/venv-asan
LOGS=$ROOT/build/asan-logs
JOBS=${JOBS:-2}
START=$SECONDS

need_packages g++ cmake libgtest-dev

# --- Sanitizer runtime for an interpreter that was not built with it --------------------------
# The interpreter is not instrumented, so the runtime must be the first library loaded, and
# libstdc++ must be loaded before the module for the runtime to find the exception functions.
runtime() {
    local path
    path=$(g++ -print-file-name="$1")
    [ -f "$path" ] || { echo "missing sanitizer runtime $1 (g++ package)" >&2; exit 1; }
    readlink -f "$path"
}
PRELOAD="$(runtime libasan.so) $(runtime libubsan.so) $(runtime libstdc++.so)"

# AddressSanitizer's reports go to files, one per process (subprocesses and workers too), so
# that tests which read a child's stderr see only what the code wrote, and every report is
# counted. GCC's UndefinedBehaviorSanitizer next to AddressSanitizer ignores log_path: its
# reports go to stderr and end the process with exit code 99, and both are counted from the
# runs' output below.
UBSAN_EXIT=99
ASAN_BASE="detect_leaks=1:check_initialization_order=1:strict_init_order=1"
UBSAN_BASE="halt_on_error=1:print_stacktrace=1:exitcode=$UBSAN_EXIT"

# --- Python environment ------------------------------------------------------------------------
# pip's notes about package locations configured on this machine but absent say nothing here.
pip_quietly() {
    "$VENV/bin/python" -m pip "$@" 2> >(grep -v "^WARNING: Location .* is ignored" >&2)
}

make_venv() {
    local stamp=$VENV/.ready
    if [ -f "$stamp" ] && [ "$stamp" -nt requirements.txt ] && [ "$stamp" -nt pyproject.toml ]; then
        return
    fi
    rm -rf "$VENV"
    "$(host_python)" -m venv "$VENV"
    pip_quietly install -q --upgrade pip
    # The build requirements too: the module is built without isolation so that the build
    # directory keeps pointing at the same pybind11 and CMake files from one run to the next.
    mapfile -t build_requires < <("$VENV/bin/python" -c \
        'import tomllib; print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"]))')
    pip_quietly install -q -r requirements.txt "${build_requires[@]}"
    touch "$stamp"
}

# Runs the real interpreter binary of the virtualenv (a symlink to the ELF file, never a shell
# wrapper that would itself run under the preloaded runtime) with the sanitizer settings.
# PYTHONMALLOC=malloc and pyarrow's system pool make every interpreter object and every Arrow
# buffer an ordinary heap block, bounds-checked and leak-checked like our own.
sanitized_python() {
    local log=$1
    shift
    env LD_PRELOAD="$PRELOAD" \
        PYTHONMALLOC=malloc \
        ARROW_DEFAULT_MEMORY_POOL=system \
        ASAN_OPTIONS="$ASAN_BASE:log_path=$log" \
        LSAN_OPTIONS="suppressions=$ROOT/scripts/lsan.supp:print_suppressions=1" \
        UBSAN_OPTIONS="$UBSAN_BASE" \
        "$ROOT/$VENV/bin/python" "$@"
}

check_real_interpreter() {
    local binary
    binary=$(readlink -f "$VENV/bin/python")
    if [ "$(head -c 4 "$binary" | od -An -c | tr -d ' ')" != '177ELF' ]; then
        echo "$binary is not an ELF binary" >&2
        exit 1
    fi
}

# --- Counting ----------------------------------------------------------------------------------
# One report per sanitizer error block and per runtime-error line. The lines of
# scripts/lsan.supp match leaked interpreter objects of any owner, ours included, so their use
# is budgeted: a process may leave at most EXTRA_OBJECTS more of them than the reference process
# below, which imports NumPy and pyarrow and keeps one pyarrow array over NumPy data alive at
# exit. The slack covers what third-party code leaves at exit in some processes: pyarrow keeps
# error-detail strings of failed stream reads (three failed reads leave 7 strings; the suite's
# failing streams leave 6 strings and 2 capsules in the test process), a Dask worker a tuple,
# Polars two objects at its first conversion of a duration column with nulls to NumPy and one
# at its first of a struct or list column (once a process, however many calls follow). An
# object our code leaks on every call of some path passes that budget in any test that calls it
# more than a few times.
EXTRA_OBJECTS=13
REFERENCE_PROCESS='import numpy, pyarrow; kept = pyarrow.array(numpy.arange(3))'

count_reports() {
    local dir=$1 reference=$2
    "$(host_python)" - "$dir" "$reference" "$EXTRA_OBJECTS" <<'EOF'
import pathlib, re, sys

def suppressed(text):
    """Template -> count, summed over the 'Suppressions used' tables of one log."""
    rows = {}
    for block in re.findall(r"Suppressions used:\n\s*count\s+bytes\s+template\n(.*?)\n-{10,}",
                            text, flags=re.S):
        for line in block.splitlines():
            count, _, template = line.split(None, 2)
            rows[template] = rows.get(template, 0) + int(count)
    return rows

directory, reference_dir = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
slack = int(sys.argv[3])
reference = {}
for log in reference_dir.glob("*"):
    for template, count in suppressed(log.read_text(errors="replace")).items():
        reference[template] = max(reference.get(template, 0), count)

reports = 0
for log in sorted(directory.glob("*")):
    text = log.read_text(errors="replace")
    errors = len(re.findall(r"ERROR: (Address|Leak|UndefinedBehavior)Sanitizer", text))
    errors += len(set(re.findall(r"^.*runtime error:.*$", text, flags=re.M)))
    rows = suppressed(text)
    extra = sum(max(0, count - reference.get(template, 0)) for template, count in rows.items())
    if extra > slack:
        print(f"{log.name}: {extra} more suppressed leaks than the reference process "
              f"(allowed {slack}): {rows} against {reference}", file=sys.stderr)
        errors += 1
    if errors:
        print(f"--- {log} ---", file=sys.stderr)
        print(text, file=sys.stderr)
    reports += errors
print(reports)
EOF
}

measure_reference() {
    rm -rf "$LOGS/reference"
    mkdir -p "$LOGS/reference"
    sanitized_python "$LOGS/reference/asan" -c "$REFERENCE_PROCESS"
}

# --- Builds ------------------------------------------------------------------------------------
build_module() {
    echo "building the module with the sanitizers into $VENV"
    pip_quietly install -q --no-build-isolation --no-deps . \
        -Ccmake.define.VADAR_SANITIZE=ON -Ccmake.build-type=RelWithDebInfo \
        -Cbuild-dir=build/asan
}

build_native() {
    echo "building the native tests with the sanitizers into build/native-asan"
    cmake -S . -B build/native-asan -DVADAR_BUILD_TESTS=ON -DVADAR_BUILD_MODULE=OFF \
        -DVADAR_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build/native-asan -j "$JOBS" >/dev/null
}

# --- Planted leak ------------------------------------------------------------------------------
if [ "$MODE" = planted ]; then
    make_venv
    check_real_interpreter
    out=build/planted-leak
    mkdir -p "$out"
    include=$("$VENV/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
    suffix=$("$VENV/bin/python" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
    g++ -std=c++17 -O1 -g -fPIC -shared -fsanitize=address,undefined -fno-omit-frame-pointer \
        -I"$include" tests/tools/planted_leak.cpp -o "$out/planted_leak$suffix"
    measure_reference
    status=1
    for kind in buffer objects; do
        rm -rf "$LOGS/planted"
        mkdir -p "$LOGS/planted"
        PYTHONPATH=$out sanitized_python "$LOGS/planted/asan" -c \
            "import numpy, planted_leak; planted_leak.leak_$kind()" && code=0 || code=$?
        reports=$(count_reports "$LOGS/planted" "$LOGS/reference" 2>"$out/$kind.txt")
        grep -h -E "SUMMARY|Direct leak|#[1-2] |suppressed leaks than" "$out/$kind.txt" | sed 's/^/    /'
        echo "planted $kind leak: interpreter exit code $code, sanitizer reports: $reports"
        if [ "$reports" -eq 0 ]; then
            echo "the planted $kind leak was NOT caught" >&2
            status=2
        fi
    done
    [ "$status" -eq 1 ] && echo "the leak check fails on both planted leaks, as it should"
    exit "$status"
fi

# --- The run -----------------------------------------------------------------------------------
make_venv
check_real_interpreter
build_module
build_native
rm -rf "$LOGS"
mkdir -p "$LOGS/native" "$LOGS/python"
measure_reference

failed=0
echo "native tests under the sanitizers"
# No suppressions here: nothing but our code and GoogleTest runs in this process.
if ASAN_OPTIONS="$ASAN_BASE:log_path=$LOGS/native/asan" UBSAN_OPTIONS="$UBSAN_BASE" \
    ctest --test-dir build/native-asan -j "$JOBS" --output-on-failure \
    >"$LOGS/native/ctest-output.txt" 2>&1; then
    grep -E "tests passed|tests failed" "$LOGS/native/ctest-output.txt"
else
    cat "$LOGS/native/ctest-output.txt"
    failed=1
fi

echo "Python tests under the sanitizers"
# The short soak asserts that resident memory stays flat, which the sanitizer's quarantine of
# freed blocks defeats by design; here the leak check stands in for it, and the refused inputs
# it mixes in run in tests/test_bad_input.py.
sanitized_python "$LOGS/python/asan" -m pytest -q -p no:cacheprovider tests \
    --deselect tests/test_soak.py::test_short_soak 2>&1 | tee "$LOGS/python/pytest-output.txt" &&
    code=0 || code=${PIPESTATUS[0]}
if [ "$code" -ne 0 ]; then
    # Every test may have passed and the process still end badly (at exit, after the summary).
    echo "the Python test process exited with code $code"
    failed=1
fi

reports=$(count_reports "$LOGS/native" "$LOGS/reference")
reports=$((reports + $(count_reports "$LOGS/python" "$LOGS/reference")))
# A report written while a test captured stderr is lost with the process it ended; its exit
# code still tells.
if [ "$code" -eq "$UBSAN_EXIT" ] && [ "$reports" -eq 0 ]; then
    echo "the test process ended with UndefinedBehaviorSanitizer's exit code $UBSAN_EXIT"
    reports=1
fi
echo "sanitizer reports: $reports"
echo "sanitize took $((SECONDS - START)) s"
[ "$reports" -eq 0 ] && [ "$failed" -eq 0 ]
