#!/usr/bin/env bash
# Where the time goes in each kernel on the benchmark inputs: perf samples of one process per
# kernel, attributed to the functions of the unstripped modules in the build tree. Writes
# docs/profile.md. Needs perf (Debian's linux-perf) and a `make install` build.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v perf >/dev/null || { apt-get update -qq && apt-get install -y -qq linux-perf; }
out=docs/profile.md
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
modules=$(ls build/cp3*/vadar*.so build/cp3*/_native*.so)

{
  echo "# Kernel profiles"
  echo
  echo "Made by \`benchmarks/profile.sh\` at commit $(git rev-parse --short HEAD): perf samples of"
  echo "the whole process; the rows of vadar and vadar_arrow._native are attributed to functions of the unstripped modules."
  echo "Input generation (NumPy) is part of each process and shows as kernel page clearing and"
  echo "random number functions."
} > "$out"

for kernel in digest bank search groups sequences; do
  perf record -q -o "$work/$kernel.data" .venv/bin/python benchmarks/profile_inputs.py "$kernel" \
    >/dev/null 2>&1
  perf report -i "$work/$kernel.data" --no-children --stdio --sort dso,sym 2>/dev/null \
    | grep '%' > "$work/$kernel.txt"
  # shellcheck disable=SC2086 # one argument per module
  .venv/bin/python benchmarks/attribute_samples.py "$work/$kernel.txt" "$kernel" $modules >> "$out"
done
echo "wrote $out"
