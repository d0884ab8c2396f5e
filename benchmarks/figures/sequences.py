"""vadar_arrow.sequences per device against DuckDB and Polars range joins, default threads"""

from __future__ import annotations

import gc
import hashlib
import os
import resource

import numpy as np
from harness import (GIB, capped_rounds, fmt_bytes, fmt_seconds, log, reset_peak_rss, rss_kib,
                     table, time_and_memory_bars, timed, warm_memory)

ORDER = 45
TITLE = "Sequence search per device"
CONFIG = {
    "full": {"sizes": [1_000_000, 10_000_000], "repeats": [3, 7], "devices": 1000,
             "bounds_s": [10, 5], "cap_bytes": 6 * GIB, "cap_seconds": 240},
    "quick": {"sizes": [100_000, 300_000], "repeats": [2, 1], "devices": 50,
              "bounds_s": [10, 5], "cap_bytes": 6 * GIB, "cap_seconds": 60},
}
PACKAGES = ("duckdb", "polars")
# vadar builds the tuples at the default threads, counts them, and builds them at 1 and 2.
VADAR = ("vadar", "vadar count_only", "vadar 1 thread", "vadar 2 threads")
PEERS = ("duckdb", "polars")
SYSTEMS = (*VADAR, *PEERS)
# Keys of the peers' joins: the device above the timestamp, so that one range join on one
# column holds the device equality and both time bounds (a timestamp in ns stays below 2^43).
DEVICE_SHIFT = 43


def events(rows: int, devices: int, seed: int = 1) -> dict[str, np.ndarray]:
    """One hour of events, sorted by time; event 0, 1, 2 each on about 10% of the rows."""
    rng = np.random.default_rng(seed)
    device = rng.integers(0, devices, rows).astype(np.int64)
    # Whole microseconds: DuckDB and Polars drop the nanoseconds of a time difference, which
    # would let a gap of 10.0000007 s pass a 10 s bound there and nowhere else.
    ts = np.sort(rng.integers(0, 3600 * 10**6, rows)).astype(np.int64) * 1000
    event = rng.choice(np.array([0, 1, 2, 3], np.int8), rows, p=[0.1, 0.1, 0.1, 0.7])
    return {"ts": ts.astype("datetime64[ns]"), "device": device, "event": event}


# --------------------------------------------------------------------------------------------
# Worker: one system, one size, one run
# --------------------------------------------------------------------------------------------


def vadar_search(system: str, bounds_s: list[int]):
    import datetime as dt

    import vadar_arrow

    threads = {"vadar 1 thread": 1, "vadar 2 threads": 2}.get(system)
    within = [dt.timedelta(seconds=s) for s in bounds_s]

    def prepare(data, warming=False):
        steps = [data["event"] == e for e in range(3)]
        # The warming call runs on the threads of the timed one: its small input would take one
        # thread by default, and a process's first threads cost their stacks' and heaps' first
        # pages (peers keep a pool of threads from their first call on).
        on = threads if threads or not warming else len(os.sched_getaffinity(0))
        return lambda: vadar_arrow.sequences(data["ts"], steps, within, partition=data["device"],
                                             count_only=system == "vadar count_only",
                                             threads=on)

    return prepare


def joined_keys(data) -> dict[str, np.ndarray]:
    return {"r": np.arange(len(data["ts"]), dtype=np.int64),
            "k": (data["device"] << DEVICE_SHIFT) + data["ts"].view(np.int64),
            "event": data["event"]}


def duckdb_search(system: str, bounds_s: list[int]):
    import duckdb
    import pyarrow as pa

    con = duckdb.connect()
    b0, b1 = (s * 10**9 for s in bounds_s)
    query = f"""
        WITH s0 AS (SELECT r, k FROM ev WHERE event = 0),
             s1 AS (SELECT r, k FROM ev WHERE event = 1),
             s2 AS (SELECT r, k FROM ev WHERE event = 2)
        SELECT s0.r AS r0, s1.r AS r1, s2.r AS r2 FROM s0
          JOIN s1 ON s1.k >= s0.k AND s1.k <= s0.k + {b0}
          JOIN s2 ON s2.k >= s1.k AND s2.k <= s1.k + {b1}
        WHERE (s1.k > s0.k OR s1.r > s0.r) AND (s2.k > s1.k OR s2.r > s1.r)"""

    def prepare(data, warming=False):
        con.execute("DROP TABLE IF EXISTS ev")
        staged = pa.table(joined_keys(data))
        con.register("staged", staged)
        con.execute("CREATE TABLE ev AS SELECT * FROM staged")
        con.unregister("staged")

        def run():
            out = con.execute(query).fetchnumpy()
            return np.array([out["r0"], out["r1"], out["r2"]], np.uint64)

        return run

    return prepare


def polars_search(system: str, bounds_s: list[int]):
    import polars as pl

    b0, b1 = (s * 10**9 for s in bounds_s)

    def prepare(data, warming=False):
        frame = pl.DataFrame(joined_keys(data)).lazy()
        step = [frame.filter(pl.col("event") == e)
                .select(pl.col("r").alias(f"r{e}"), pl.col("k").alias(f"k{e}"))
                for e in range(3)]

        def after(later: int, earlier: int) -> pl.Expr:
            return ((pl.col(f"k{later}") > pl.col(f"k{earlier}"))
                    | (pl.col(f"r{later}") > pl.col(f"r{earlier}")))

        def run():
            out = (step[0].with_columns(h0=pl.col("k0") + b0)
                   .join_where(step[1], pl.col("k1") >= pl.col("k0"), pl.col("k1") <= pl.col("h0"))
                   .filter(after(1, 0))
                   .with_columns(h1=pl.col("k1") + b1)
                   .join_where(step[2], pl.col("k2") >= pl.col("k1"), pl.col("k2") <= pl.col("h1"))
                   .filter(after(2, 1))
                   .select("r0", "r1", "r2").collect())
            return out.to_numpy().T.astype(np.uint64)

        return run

    return prepare


# Memory touched (and freed) before the timed call, per row: more than any system's call here
# allocates.
WARM_BYTES_PER_ROW = 96


def work(p: dict) -> dict:
    """One system, one size, one run. A small instance (1% of the rows) runs first, untimed,
    on the timed run's threads, so that code paths, query plans and thread pools are warm; the
    timed run starts with the data loaded."""
    system, rows = p["system"], p["rows"]
    search = {"duckdb": duckdb_search, "polars": polars_search}.get(system, vadar_search)
    prepare = search(system, p["bounds_s"])
    prepare(events(max(10_000, rows // 100), max(1, p["devices"] // 10), seed=2), warming=True)()
    run = prepare(events(rows, p["devices"]))
    gc.collect()
    if reset_peak_rss():  # else the lifetime peak below would count the warming
        warm_memory(WARM_BYTES_PER_ROW * rows)
    peak_reset = reset_peak_rss()
    baseline = rss_kib("VmRSS")
    baseline_maxrss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    wall, cpu, found = timed(run)
    if peak_reset:
        peak = rss_kib("VmHWM") - baseline
    else:  # without clear_refs only the process's lifetime peak is known
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - min(baseline_maxrss, baseline)
    out = {"seconds": wall, "cpu_seconds": cpu, "peak_bytes": max(0, peak) * 1024,
           "peak_exact": peak_reset}
    if isinstance(found, int):
        return {**out, "tuples": found, "result_bytes": 0}
    tuples = np.ascontiguousarray(found)
    ordered = bool(tuples.shape[1] < 2 or np.all(np.diff(np.lexsort(tuples[::-1])) == 1))
    if not system.startswith("vadar"):  # the joins give the set in no particular order
        tuples = np.ascontiguousarray(tuples[:, np.lexsort(tuples[::-1])])
    return {**out, "tuples": int(tuples.shape[1]), "result_bytes": int(tuples.nbytes),
            "ordered": ordered, "sha256": hashlib.sha256(tuples.tobytes()).hexdigest()}


# --------------------------------------------------------------------------------------------
# Driver: one process per system, size and repeat, so that each peak memory is its own
# --------------------------------------------------------------------------------------------


def measure(cfg: dict, run) -> dict:
    out = {"devices": cfg["devices"], "bounds_s": cfg["bounds_s"], "sizes": {}}
    for rows, repeats in zip(cfg["sizes"], cfg["repeats"]):
        def params_of(system, rows=rows):
            return {"system": system, "rows": rows, "devices": cfg["devices"],
                    "bounds_s": cfg["bounds_s"]}

        summary = capped_rounds("sequences", list(SYSTEMS), repeats, run, params_of, medians,
                                cfg["cap_bytes"], cfg["cap_seconds"], None)
        log(f"  sequences: {rows:,} rows, {repeats} repeats")
        out["sizes"][str(rows)] = summary
    return out


def medians(results: list[dict]) -> dict:
    """One system's repeats at one size, summed up."""
    summary = {key: float(np.median([r[key] for r in results]))
               for key in ("seconds", "cpu_seconds", "peak_bytes")}
    summary.update(samples=[r["seconds"] for r in results], tuples=results[0]["tuples"],
                   result_bytes=results[0]["result_bytes"],
                   peak_exact=all(r["peak_exact"] for r in results))
    if "sha256" in results[0]:
        summary["sha256"] = sorted({r["sha256"] for r in results})
        summary["ordered"] = all(r["ordered"] for r in results)
    return summary


# --------------------------------------------------------------------------------------------
# Report
# --------------------------------------------------------------------------------------------


def ratios(summary: dict) -> dict:
    """vadar over the faster peer, count over build, 2 threads over 1; what could be measured."""
    seconds = {s: summary[s]["seconds"] for s in SYSTEMS if "seconds" in summary[s]}
    out = {}
    peers = [s for s in PEERS if s in seconds]
    if peers and "vadar" in seconds:
        fastest = min(peers, key=seconds.get)
        out["peer"] = (fastest, seconds[fastest] / seconds["vadar"])
    if "vadar" in seconds and "vadar count_only" in seconds:
        out["count"] = seconds["vadar"] / seconds["vadar count_only"]
    if "vadar 1 thread" in seconds and "vadar 2 threads" in seconds:
        out["threads"] = seconds["vadar 1 thread"] / seconds["vadar 2 threads"]
    return out


def section(r: dict) -> tuple[str, str]:
    lines, notes, heads = [], [], []
    for rows_count, summary in r["sizes"].items():
        n = int(rows_count)
        mine = summary["vadar"]
        for system in SYSTEMS:
            lines.append(table_row(n, system, summary[system], mine))
        found = ratios(summary)
        parts = []
        if "peer" in found:
            parts.append(f"{found['peer'][1]:.1f}x {found['peer'][0]}")
        if "count" in found:
            parts.append(f"count {found['count']:.1f}x build")
        if "threads" in found:
            parts.append(f"2 threads {found['threads']:.2f}x 1")
        heads.append(f"{n / 1e6:g}M rows " + ", ".join(parts))
        if not summary["identical"]:
            notes.append(f"At {n:,} rows the tuple sets differ (see the *same tuples* column).")
        if not mine.get("ordered", True):
            notes.append(f"At {n:,} rows vadar's tuples were not in lexicographic order.")
    b0, b1 = r["bounds_s"]
    text = (f"Events over one hour on {r['devices']:,} devices, sorted by time, timestamps in ns "
            f"but in whole microseconds (DuckDB and Polars drop the nanoseconds of a time "
            f"difference, so sub-microsecond gaps would make the systems disagree at the "
            f"bounds); event A, B and C each on about 10% of the rows. Every (a, b, c) of one "
            f"device with b after a within {b0} s and c after b within {b1} s (*after*: a later "
            f"time, or the same time and a later row). vadar gets the timestamps, the device ids "
            f"and three Boolean masks. The peers run a range join at their default threads on a "
            f"key of device · 2^{DEVICE_SHIFT} + time in ns, which holds the device equality and "
            f"both time bounds in one column (a join on the device, then a filter on time, makes "
            f"about a thousand times more pairs at these sizes): DuckDB on a table created before "
            f"the clock starts, its time including the fetch into NumPy; Polars with two lazy "
            f"`join_where`. One process per system, size and repeat, systems rotating; medians. "
            f"Before the timed call each process writes and frees {WARM_BYTES_PER_ROW} bytes per "
            f"row of new memory, so that no system pays this virtual machine's far dearer first "
            f"touch of memory the process never had. "
            f"The peers' tuples are sorted lexicographically (outside the timing) and compared "
            f"with vadar's by SHA-256. *peak memory* is the peak resident set during the call "
            f"over the resident set just before it; *result* is the size of the tuples (3 × 8 "
            f"bytes each). *vadar speed-up* is the system's time over vadar's (default threads, "
            f"building the tuples); *cores* is CPU time over wall time.\n\n"
            + table(["rows", "system", "time", "cores", "peak memory", "peak / result",
                     "tuples", "same tuples", "vadar speed-up"], lines, "llrrrrrlr")
            + ("\n\n" + "\n".join(notes) if notes else ""))
    return text, "sequences: " + "; ".join(heads)


def table_row(n: int, system: str, s: dict, mine: dict) -> list[str]:
    if "capped" in s:
        return [f"{n:,}", system, f"capped ({s['capped']})", "—", "—", "—", "—", "—", "—"]
    same = "—" if "sha256" not in s else ("yes" if s["sha256"] == mine.get("sha256") else "NO")
    share = f"{s['peak_bytes'] / s['result_bytes']:.2f}" if s["result_bytes"] else "—"
    return [f"{n:,}", system, fmt_seconds(s["seconds"]), f"{s['cpu_seconds'] / s['seconds']:.2f}",
            fmt_bytes(s["peak_bytes"]), share, f"{s['tuples']:,}", same,
            "—" if system == "vadar" else f"{s['seconds'] / mine['seconds']:.1f}x"]


def plot(r: dict, plt):
    fig, _ = time_and_memory_bars(plt, r["sizes"], SYSTEMS, figsize=(11, 4))
    b0, b1 = r["bounds_s"]
    fig.suptitle(f"Three steps per device, bounds {b0} s and {b1} s, {r['devices']:,} devices")
    return fig
