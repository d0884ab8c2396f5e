"""Quantiles of a 100M-row Dask column on a LocalCluster of two worker processes: one digest per
partition on the workers, merged in a tree (vadar_arrow.dask), beside Dask's own quantile.

The rows are generated on the workers, partition by partition, so neither the values nor their
quantiles pass through the client: only the digests' bytes do. Run with a smaller count for a
quick look: `python examples/dask_quantiles.py 10_000_000`.
"""

from __future__ import annotations

import sys
import time
from typing import cast

import dask.array as da
import dask.dataframe as dd
import numpy as np
from distributed import Client, LocalCluster

import vadar_arrow
from vadar_arrow import dask as vdask

ROWS = 100_000_000
PARTITIONS = 40
QS = np.array([0.001, 0.01, 0.25, 0.5, 0.75, 0.99, 0.999])


def latencies(rows: int, partitions: int) -> dd.Series:
    """Request latencies in milliseconds, lognormal, generated per partition."""
    chunk = -(-rows // partitions)
    values = da.random.default_rng(42).lognormal(3.0, 0.8, size=rows, chunks=chunk)
    return cast(dd.Series, dd.from_dask_array(values, columns="latency_ms"))


def main(rows: int = ROWS) -> int:
    with (LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                       dashboard_address=":0") as cluster, Client(cluster)):
        column = latencies(rows, PARTITIONS).persist()
        column.count().compute()  # generated and held on the workers before timing
        start = time.perf_counter()
        digest = vdask.digest(column)
        ours = vadar_arrow.quantile(digest, QS)
        middle = time.perf_counter()
        theirs = column.quantile(QS).compute().to_numpy()
        end = time.perf_counter()
    print(f"== {rows:,} rows in {PARTITIONS} partitions on 2 worker processes")
    print(f"   vadar_arrow.dask: {middle - start:.2f} s ({vadar_arrow.count(digest):,} values, "
          f"{len(vadar_arrow.to_bytes(digest))} bytes of digest); "
          f"Dask's quantile: {end - middle:.2f} s ({(end - middle) / (middle - start):.1f}x)")
    print(f"   {'q':>6} {'digest':>10} {'dask':>10}")
    for q, a, b in zip(QS, ours, theirs):
        print(f"   {q:>6} {a:>10.3f} {b:>10.3f}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main(int(sys.argv[1]) if len(sys.argv) > 1 else ROWS))
