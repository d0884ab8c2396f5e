#!/usr/bin/env bash
# Installs the wheel into a fresh virtual environment outside the checkout and runs the Python
# suite, the README's examples among it, against the installed package, with the system's
# OpenMP runtime hidden where the machine allows it: the wheel must bring what it needs.
#
#   scripts/check_wheel.sh [WHEEL]   default: the manylinux wheel in dist/ (make wheel)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
. scripts/common.sh
START=$SECONDS

if [ $# -gt 0 ]; then
    wheel=$1
else
    wheels=(dist/vadar-*-manylinux*.whl)
    if [ ${#wheels[@]} -ne 1 ] || [ ! -f "${wheels[0]}" ]; then
        echo "expected one manylinux wheel in dist/, found: ${wheels[*]} (run make wheel)" >&2
        exit 1
    fi
    wheel=${wheels[0]}
fi
wheel=$(readlink -f "$wheel")
# The README states the glibc the wheel needs: that of its oldest manylinux tag.
glibc=$(basename "$wheel" | grep -o 'manylinux_2_[0-9]*' | sort -t_ -k3 -n | head -1 |
    sed 's/manylinux_2_/2./')
if ! grep -qF "glibc $glibc or newer" README.md; then
    echo "README.md does not say 'glibc $glibc or newer' for $(basename "$wheel")" >&2
    exit 1
fi

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
VENV=$WORK/venv
pip_quietly() {
    "$VENV/bin/python" -m pip -q --disable-pip-version-check "$@" \
        2> >(grep -v "^WARNING: Location .* is ignored" >&2)
}
"$(host_python)" -m venv "$VENV"
pip_quietly install --upgrade pip
pip_quietly install "$wheel" -r requirements.txt

# Every copy of the system's OpenMP runtime that the loader would find.
system_openmp() {
    ldconfig -p | awk '/libgomp\.so/ { print $NF }' | xargs -r readlink -f | sort -u
}

# Runs "$@" with each of those copies replaced by an empty file, in a private mount namespace
# so that nothing outside this run sees it; needs root and mount namespaces.
without_system_openmp() {
    local reason=""
    if [ "$(id -u)" != 0 ]; then
        reason="not root"
    elif ! unshare -m true 2>/dev/null; then
        reason="no mount namespaces here"
    elif [ -z "$(system_openmp)" ]; then
        reason="this machine has none"
    fi
    if [ -n "$reason" ]; then
        echo "note: the system OpenMP runtime is not hidden ($reason)" >&2
        "$@"
        return
    fi
    echo "hiding the system OpenMP runtime: $(system_openmp | tr '\n' ' ')"
    unshare -m --propagation private -- bash -c '
        for library in $1; do mount --bind /dev/null "$library"; done
        # The hiding holds: the loader can no longer open the runtime by its name.
        if "$2" -c "import ctypes; ctypes.CDLL(\"libgomp.so.1\")" 2>/dev/null; then
            echo "libgomp.so.1 still loads" >&2
            exit 1
        fi
        shift 2
        exec "$@"' _ "$(system_openmp)" "$VENV/bin/python" "$@"
}

# What was installed and where it loads from; -P and a working directory outside the checkout
# keep both off the path.
EVIDENCE='
import pathlib, sys, sysconfig, vadar, vadar_arrow
site = pathlib.Path(sysconfig.get_path("platlib"))
for module in (vadar, vadar_arrow):
    path = pathlib.Path(module.__file__)
    print(f"{module.__name__}: {path}")
    assert path.is_relative_to(site), f"{path} is not under {site}"
    assert not path.is_relative_to(sys.argv[1]), f"{path} is in the checkout"
libraries = {line.split()[-1] for line in open("/proc/self/maps") if ".so" in line}
print("loaded:", *sorted(p for p in libraries if "gomp" in p or "vadar" in p), sep="\n  ")
'
cd "$WORK"
without_system_openmp "$VENV/bin/python" -P -c "$EVIDENCE" "$ROOT"
without_system_openmp "$VENV/bin/python" -P -m pytest -q -p no:cacheprovider "$ROOT/tests"
echo "wheel check of $(basename "$wheel"): $((SECONDS - START)) s"
