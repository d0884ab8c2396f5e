#!/usr/bin/env python3
"""The sequence search against DuckDB's SQL self-join and Polars (join on the device, then
filter), on events per device: A, then B within 10 s, then C within 5 s of that B.

    .venv/bin/python benchmarks/sequences_bench.py            # 10M rows, 1,000 devices
    .venv/bin/python benchmarks/sequences_bench.py --quick    # 200k rows, 50 devices

Rows are timestamps in ns (whole microseconds), sorted, one hour per device; each step holds about 10% of the rows.
Every measurement runs in a process of its own (its peak memory is its own); systems alternate,
repeat after repeat, and the table shows medians. Peers run at their default threads; the
tuples of every system are compared after sorting. Rows: vadar builds the tuples (all
threads, 1 thread, 2 threads), vadar counts them (count_only), DuckDB, Polars.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import resource
import statistics
import subprocess
import sys
import time

import numpy as np

BOUNDS_S = (10, 5)


def events(rows: int, devices: int, seed: int = 1) -> dict[str, np.ndarray]:
    rng = np.random.default_rng(seed)
    device = rng.integers(0, devices, rows).astype(np.int64)
    # Whole microseconds: DuckDB's interval arithmetic drops the nanoseconds of a difference,
    # which would let a gap of 10.0000007 s pass a 10 s bound there and nowhere else.
    ts = np.sort(rng.integers(0, 3600 * 10**6, rows)).astype(np.int64) * 1000
    event = rng.choice(np.array([0, 1, 2, 3], np.int8), rows, p=[0.1, 0.1, 0.1, 0.7])
    return {"ts": ts.astype("datetime64[ns]"), "device": device, "event": event}


def digest(tuples: np.ndarray) -> str:
    """The tuples as a set: sorted lexicographically, hashed."""
    order = np.lexsort(tuples[::-1])
    return hashlib.sha1(np.ascontiguousarray(tuples[:, order]).tobytes()).hexdigest()[:12]


def run_vadar(data: dict, count_only: bool, threads: int | None) -> tuple[float, np.ndarray | int]:
    import datetime as dt

    import vadar_arrow

    steps = [data["event"] == e for e in range(3)]
    within = [dt.timedelta(seconds=s) for s in BOUNDS_S]
    start = time.perf_counter()
    found = vadar_arrow.sequences(data["ts"], steps, within, partition=data["device"],
                                  count_only=count_only, threads=threads)
    return time.perf_counter() - start, found


def run_duckdb(data: dict) -> tuple[float, np.ndarray]:
    import duckdb
    import pyarrow as pa

    table = pa.table({"r": np.arange(len(data["ts"])), **data})
    con = duckdb.connect()
    con.register("ev", table)
    query = f"""
        SELECT a.r AS r0, b.r AS r1, c.r AS r2 FROM ev a JOIN ev b ON b.device = a.device
          JOIN ev c ON c.device = a.device
        WHERE a.event = 0 AND b.event = 1 AND c.event = 2
          AND (b.ts > a.ts OR (b.ts = a.ts AND b.r > a.r))
          AND b.ts - a.ts <= INTERVAL {BOUNDS_S[0]} SECOND
          AND (c.ts > b.ts OR (c.ts = b.ts AND c.r > b.r))
          AND c.ts - b.ts <= INTERVAL {BOUNDS_S[1]} SECOND"""
    start = time.perf_counter()
    result = con.execute(query).fetchnumpy()
    seconds = time.perf_counter() - start
    return seconds, np.array([result["r0"], result["r1"], result["r2"]], np.uint64)


def run_polars(data: dict) -> tuple[float, np.ndarray]:
    import polars as pl

    frame = pl.DataFrame(data).with_row_index("r")
    step = [frame.lazy().filter(pl.col("event") == e).select(
        pl.col("r").alias(f"r{e}"), pl.col("ts").alias(f"t{e}"), "device") for e in range(3)]

    def after(later: int, earlier: int, bound: int) -> pl.Expr:
        gap = pl.col(f"t{later}") - pl.col(f"t{earlier}")
        return (((pl.col(f"t{later}") > pl.col(f"t{earlier}")) |
                 ((gap == pl.duration(seconds=0)) & (pl.col(f"r{later}") > pl.col(f"r{earlier}"))))
                & (gap <= pl.duration(seconds=bound)))

    start = time.perf_counter()
    out = (step[0].join(step[1], on="device").filter(after(1, 0, BOUNDS_S[0]))
           .join(step[2], on="device").filter(after(2, 1, BOUNDS_S[1]))
           .select("r0", "r1", "r2").collect())
    seconds = time.perf_counter() - start
    return seconds, out.to_numpy().T.astype(np.uint64)


def worker(system: str, rows: int, devices: int) -> None:
    data = events(rows, devices)
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    if system.startswith("vadar"):
        threads = {"vadar-1": 1, "vadar-2": 2}.get(system)
        seconds, found = run_vadar(data, system == "vadar-count", threads)
    else:
        seconds, found = {"duckdb": run_duckdb, "polars": run_polars}[system](data)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    tuples = found if isinstance(found, int) else found.shape[1]
    result = {"seconds": seconds, "tuples": int(tuples), "peak_mib": peak / 1024,
              "added_mib": (peak - base) / 1024,
              "result_mib": 0 if isinstance(found, int) else found.nbytes / 2**20,
              "digest": "" if isinstance(found, int) else digest(found)}
    print(json.dumps(result))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="200k rows, 50 devices")
    parser.add_argument("--rows", type=int)
    parser.add_argument("--devices", type=int)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--systems", default="vadar,vadar-count,vadar-1,vadar-2,duckdb,polars")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    rows = args.rows or (200_000 if args.quick else 10_000_000)
    devices = args.devices or (50 if args.quick else 1000)
    if args.worker:
        worker(args.worker, rows, devices)
        return
    systems = args.systems.split(",")
    runs: dict[str, list[dict]] = {s: [] for s in systems}
    for _ in range(args.repeats):
        for system in systems:
            out = subprocess.run([sys.executable, __file__, "--worker", system, "--rows",
                                  str(rows), "--devices", str(devices)], capture_output=True,
                                 text=True, env=os.environ)
            if out.returncode != 0:
                print(f"{system} failed: {out.stderr.strip().splitlines()[-1:]}")
                continue
            runs[system].append(json.loads(out.stdout.strip().splitlines()[-1]))
    print(f"{rows:,} rows, {devices:,} devices, bounds {BOUNDS_S} s, "
          f"median of {args.repeats} alternating runs")
    medians = {s: statistics.median(r["seconds"] for r in v) for s, v in runs.items() if v}
    peers = [medians[s] for s in ("duckdb", "polars") if s in medians]
    fastest_peer = min(peers) if peers else None
    digests = {r["digest"] for v in runs.values() for r in v if r["digest"]}
    print(f"{'system':<12} {'seconds':>9} {'tuples':>11} {'peak MiB':>9} {'added MiB':>9} "
          f"{'result MiB':>10} {'peer/this':>9}")
    for system, seconds in medians.items():
        last = runs[system][-1]
        ratio = f"{fastest_peer / seconds:9.1f}" if fastest_peer else f"{'-':>9}"
        print(f"{system:<12} {seconds:9.3f} {last['tuples']:11,} {last['peak_mib']:9.0f} "
              f"{last['added_mib']:9.0f} {last['result_mib']:10.0f} {ratio}")
    if "vadar" in medians and "vadar-count" in medians:
        print(f"build / count: {medians['vadar'] / medians['vadar-count']:.1f}x")
    if "vadar-1" in medians and "vadar-2" in medians:
        print(f"1 thread / 2 threads: {medians['vadar-1'] / medians['vadar-2']:.2f}x")
    print("identical tuples in every system:", len(digests) == 1, sorted(digests))


if __name__ == "__main__":
    main()
