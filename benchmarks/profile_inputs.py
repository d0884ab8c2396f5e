"""The benchmark inputs of one kernel, run a few times for the profiler: `digest` (10M normal
values, delta 100, buffer 500), `bank` (8 arrays of 2M values), `search` (3 steps, 10% dense
condition lists over 10M rows, bounds 16), `groups` (10M normal values in 1,000 groups, two
quantiles each) or `sequences` (10M events over an hour on 1,000 devices, 3 steps of 10% of the
rows each, bounds 10 s and 5 s: built, then counted)."""

import datetime as dt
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
elif kernel == "groups":
    rows = 10_000_000
    values = rng.normal(size=rows)
    keys = rng.integers(0, 1000, rows)
    for _ in range(10):
        vadar_arrow.group_quantiles(keys, values, [0.5, 0.99], delta=100, buffer_size=500)
elif kernel == "sequences":
    from figures.sequences import events

    data = events(10_000_000, 1000)
    steps = [data["event"] == e for e in range(3)]
    within = [dt.timedelta(seconds=10), dt.timedelta(seconds=5)]
    for count_only in (False, True):
        for _ in range(10):
            vadar_arrow.sequences(data["ts"], steps, within, partition=data["device"],
                                  count_only=count_only)
else:
    raise SystemExit(f"unknown kernel {kernel}")
