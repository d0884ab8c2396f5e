#!/usr/bin/env bash
# clang-tidy over src/*.cpp with the checks listed in .clang-tidy. Prints
# "clang-tidy warnings: N" and fails on any.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
START=$SECONDS

need_packages clang-tidy
python=$(host_python)
# The module entry includes pybind11: the headers of the version the build asks for, kept
# beside the other build products.
deps=build/tidy/deps
if [ ! -d "$deps/pybind11/include" ]; then
    requirement=$("$python" -c 'import tomllib
print(next(r for r in tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"]
           if r.startswith("pybind11")))')
    "$python" -m pip install -q --disable-pip-version-check --target "$deps" "$requirement" \
        2> >(grep -v -e "^WARNING: Location .* is ignored" -e "^WARNING: Running pip as" >&2)
fi
include=$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')

out=build/tidy/report.txt
# Two files at a time.
printf '%s\n' src/*.cpp | xargs -P 2 -I{} clang-tidy -quiet {} -- -std=c++17 -pthread \
    -Isrc -I"$include" -I"$deps/pybind11/include" >"$out" 2>&1 || true
warnings=$(grep -c -E "(warning|error): " "$out" || true)
[ "$warnings" -eq 0 ] || cat "$out"
echo "clang-tidy files: $(ls src/*.cpp | wc -l)"
echo "clang-tidy warnings: $warnings"
echo "tidy took $((SECONDS - START)) s"
[ "$warnings" -eq 0 ]
