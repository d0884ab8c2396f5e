"""The benchmark inputs of one kernel, run a few times for the profiler: `digest` (10M normal
values, delta 100, buffer 500), `bank` (8 arrays of 2M values) or `search` (3 steps, 10% dense
condition lists over 10M rows, bounds 16)."""

import os
import sys

import numpy as np
import pyarrow as pa
import vadar
import vadar_arrow

kernel = sys.argv[1]
rng = np.random.default_rng(1)
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)  # add_arrow's timing lines
if kernel == "digest":
    values = pa.array(rng.normal(size=10_000_000))
    for _ in range(5):
        digest = vadar.TDigest(100, 500)
        vadar_arrow.add(digest, values)
        digest.quantile(0.5)
elif kernel == "bank":
    arrays = [pa.array(rng.normal(size=2_000_000)) for _ in range(8)]
    for _ in range(5):
        vadar_arrow.add_batch(vadar.NTDigest(8, 100, 500), arrays)
elif kernel == "search":
    rows = 10_000_000
    keys = pa.array(np.arange(rows, dtype=np.uint64))
    steps = [pa.array(np.flatnonzero(rng.random(rows) < 0.1).astype(np.uint64)) for _ in range(3)]
    for _ in range(5):
        vadar_arrow.search(vadar.CEP([16, 16]), keys, steps)
else:
    raise SystemExit(f"unknown kernel {kernel}")
