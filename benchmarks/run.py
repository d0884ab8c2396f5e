#!/usr/bin/env python3
"""Benchmarks of vadar's kernels side by side with peer libraries.

    .venv/bin/python benchmarks/run.py            # everything, writes docs/bench/
    .venv/bin/python benchmarks/run.py --quick    # small sizes, a smoke run (build/bench-quick/)
    .venv/bin/python benchmarks/run.py --only search --only scaling

Every figure is measured in its own process (the search: one process per system, size and
repeat, so that its peak memory is its own). Systems are run in alternation, repeat after
repeat, and each figure is the median of the repeats. Results are kept per figure in
results.json, so `--only` refreshes one figure and keeps the others; results.md and the PNG
plots are written anew from it each time.

Each figure is one module of benchmarks/figures/ (what it must define is said there); the
machinery they share is benchmarks/harness.py.
"""

from harness import main

if __name__ == "__main__":
    main(__doc__)
