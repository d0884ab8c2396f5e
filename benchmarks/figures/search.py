"""CEP.do_arrow_batch against DuckDB and Polars inequality joins, one thread each"""

from __future__ import annotations

import gc
import hashlib
import resource
import time

import numpy as np
from harness import (GIB, capped_rounds, fmt_bytes, fmt_seconds, log, reset_peak_rss, rss_kib,
                     table, time_and_memory_bars, timed, warm_memory)
from shared import condition_lists

ORDER = 40
TITLE = "Event tuple search"
CONFIG = {
    "full": {"sizes": [1_000_000, 10_000_000], "repeats": [7, 5], "density": 0.1,
             "bound": 16, "cap_bytes": 8 * GIB, "cap_seconds": 300},
    "quick": {"sizes": [100_000, 1_000_000], "repeats": [2, 1], "density": 0.1,
              "bound": 16, "cap_bytes": 8 * GIB, "cap_seconds": 60},
}
PEERS = ("duckdb", "polars")
SYSTEMS = ("vadar", *PEERS)
PACKAGES = PEERS
FLOORS = ("floor_read_keys", "floor_write_result")


# --------------------------------------------------------------------------------------------
# Worker: one system, one size, one run
# --------------------------------------------------------------------------------------------


def vadar_search(bound: int, source: dict):
    """prepare(rows, lists) -> the call to time, and as_rows(its result) -> 3 x n positions.
    The keys are left in `source` for the floors."""
    import pyarrow as pa
    import vadar
    import vadar_arrow

    cep = vadar.CEP([bound, bound])

    def prepare(rows, lists):
        keys = pa.array(np.arange(rows, dtype=np.uint64))
        source["keys"] = keys
        conditions = [pa.array(values) for values in lists]
        return lambda: vadar_arrow.search(cep, keys, conditions)

    def as_rows(result):
        return result

    return prepare, as_rows


def duckdb_search(bound: int, source: dict):
    import duckdb
    import pyarrow as pa

    con = duckdb.connect()
    con.execute("SET threads=1")

    def prepare(rows, lists):
        prefix = f"r{rows}_"
        for i, values in enumerate(lists):
            staged = pa.table({"p": values.astype(np.int64),
                               "h": values.astype(np.int64) + bound})
            con.register("staged", staged)
            con.execute(f"CREATE TABLE {prefix}l{i} AS SELECT * FROM staged")
            con.unregister("staged")
        query = (f"SELECT l0.p AS p0, l1.p AS p1, l2.p AS p2 FROM {prefix}l0 AS l0 "
                 f"JOIN {prefix}l1 AS l1 ON l1.p >= l0.p AND l1.p <= l0.h "
                 f"JOIN {prefix}l2 AS l2 ON l2.p >= l1.p AND l2.p <= l1.h")
        return lambda: con.execute(query).fetchnumpy()

    def as_rows(result):
        return np.stack([np.asarray(result[c], dtype=np.uint64) for c in ("p0", "p1", "p2")])

    return prepare, as_rows


def polars_search(bound: int, source: dict):
    import polars as pl

    def prepare(rows, lists):
        frames = [pl.DataFrame({f"p{i}": values.astype(np.int64),
                                f"h{i}": values.astype(np.int64) + bound}).lazy()
                  for i, values in enumerate(lists)]
        return lambda: (frames[0]
                        .join_where(frames[1], pl.col("p1") >= pl.col("p0"),
                                    pl.col("p1") <= pl.col("h0"))
                        .join_where(frames[2], pl.col("p2") >= pl.col("p1"),
                                    pl.col("p2") <= pl.col("h1"))
                        .select("p0", "p1", "p2")
                        .collect())

    def as_rows(result):
        return np.stack([result[c].to_numpy().astype(np.uint64) for c in ("p0", "p1", "p2")])

    return prepare, as_rows


SEARCHES = {"vadar": vadar_search, "duckdb": duckdb_search, "polars": polars_search}


def work(p: dict) -> dict:
    """One system, one size, one run: the tuple set of three steps over condition lists of the
    given density, keys equal to positions, bound p["bound"] between consecutive steps. A small
    instance (the first 1% of the rows) is run first, untimed, so that code paths, query plans
    and thread pools are warm; the timed run starts with the data loaded."""
    system, rows, bound = p["system"], p["rows"], p["bound"]
    lists = condition_lists(rows, p["density"], 3, seed=p["seed"])
    warm_rows = max(1_000, rows // 100)
    warm_lists = [values[values < warm_rows] for values in lists]
    source = {}
    prepare, as_rows = SEARCHES[system](bound, source)

    warm = prepare(warm_rows, warm_lists)
    warm()
    del warm
    run = prepare(rows, lists)
    gc.collect()
    if reset_peak_rss():  # else the lifetime peak below would count the warming
        warm_memory(WARM_BYTES_PER_ROW * rows)
    peak_reset = reset_peak_rss()
    baseline = rss_kib("VmRSS")
    baseline_maxrss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    kernel = resource.getrusage(resource.RUSAGE_SELF).ru_stime
    wall, cpu, result = timed(run)
    kernel = resource.getrusage(resource.RUSAGE_SELF).ru_stime - kernel
    if peak_reset:
        peak = rss_kib("VmHWM") - baseline
    else:  # without clear_refs only the process's lifetime peak is known
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - min(baseline_maxrss, baseline)

    tuples = np.ascontiguousarray(as_rows(result))
    count = tuples.shape[1]
    ordered = bool(count < 2 or np.all(np.diff(np.lexsort(tuples[::-1])) == 1))
    if system != "vadar":  # the joins give the set in no particular order
        tuples = np.ascontiguousarray(tuples[:, np.lexsort(tuples[::-1])])
    digest = hashlib.sha256(tuples.tobytes()).hexdigest()
    floors = search_floors(source["keys"], lists, count) if system == "vadar" else {}
    return {"seconds": wall, "cpu_seconds": cpu, "kernel_seconds": kernel,
            "peak_bytes": max(0, peak) * 1024, "peak_exact": peak_reset, "tuples": count,
            "sha256": digest, "list_lengths": [len(values) for values in lists],
            "ordered": ordered, **floors}


# Memory touched (and freed) before the timed call, per row: more than any system's call here
# allocates at these densities.
WARM_BYTES_PER_ROW = 64


def search_floors(keys, lists: list, count: int) -> dict:
    """Two costs that any search of these semantics pays on this input, measured after vadar's
    call in its process, on the same data: reading the key of every condition list entry, and
    writing a result of `count` tuples into newly allocated memory. Like the call, they find
    the process's memory touched before (warm_memory); the result is written twice and the
    second time is kept, as the first may still meet memory that was never touched."""
    keys = keys.to_numpy(zero_copy_only=True)
    positions = [values.view(np.int64) for values in lists]
    outputs = [np.ones(len(values), dtype=np.uint64) for values in lists]
    start = time.perf_counter()
    for where, out in zip(positions, outputs):
        np.take(keys, where, out=out)
    read_keys = time.perf_counter() - start
    for _ in range(2):
        start = time.perf_counter()
        result = np.empty((3, count), dtype=np.uint64)
        result.fill(1)
        write_result = time.perf_counter() - start
        del result
    return {"floor_read_keys": read_keys, "floor_write_result": write_result}


# --------------------------------------------------------------------------------------------
# Driver: one process per system, size and repeat, so that each peak memory is its own
# --------------------------------------------------------------------------------------------


def measure(cfg: dict, run) -> dict:
    env = {"POLARS_MAX_THREADS": "1", "OMP_NUM_THREADS": "1"}
    out = {"bound": cfg["bound"], "density": cfg["density"], "sizes": {}}
    for rows, repeats in zip(cfg["sizes"], cfg["repeats"]):
        def params_of(system, rows=rows):
            return {"system": system, "rows": rows, "bound": cfg["bound"],
                    "density": cfg["density"], "seed": 11}

        summary = capped_rounds("search", list(SYSTEMS), repeats, run, params_of, medians,
                                cfg["cap_bytes"], cfg["cap_seconds"], env)
        log(f"  search: {rows:,} rows, {repeats} repeats")
        out["sizes"][str(rows)] = summary
    return out


def medians(results: list[dict]) -> dict:
    """One system's repeats at one size, summed up."""
    summary = {
        "seconds": float(np.median([r["seconds"] for r in results])),
        "cpu_seconds": float(np.median([r["cpu_seconds"] for r in results])),
        "kernel_seconds": float(np.median([r["kernel_seconds"] for r in results])),
        "peak_bytes": float(np.median([r["peak_bytes"] for r in results])),
        "peak_exact": all(r["peak_exact"] for r in results),
        "samples": [r["seconds"] for r in results],
        "tuples": results[0]["tuples"],
        "sha256": sorted({r["sha256"] for r in results}),
        "ordered": all(r["ordered"] for r in results),
        "list_lengths": results[0]["list_lengths"],
    }
    for floor in FLOORS:
        if floor in results[0]:
            summary[floor] = float(np.median([r[floor] for r in results]))
    return summary


# --------------------------------------------------------------------------------------------
# Report
# --------------------------------------------------------------------------------------------


def section(r: dict) -> tuple[str, str]:
    rows, ratios, notes, floors = [], {}, [], []
    for rows_count, summary in r["sizes"].items():
        n = int(rows_count)
        mine = summary["vadar"]
        peers = [s for s in PEERS if "seconds" in summary[s]]
        for system in SYSTEMS:
            rows.append(table_row(n, system, summary[system], mine))
        if peers and "seconds" in mine:
            fastest = min(peers, key=lambda s: summary[s]["seconds"])
            ratios[f"{n:,} rows"] = (fastest, summary[fastest]["seconds"] / mine["seconds"])
            if "floor_read_keys" in mine:
                floors.append(floor_note(n, fastest, summary[fastest], mine))
        if not summary["identical"]:
            notes.append(f"At {n:,} rows the tuple sets differ (see the *same tuples* column).")
        if "ordered" in mine and not mine["ordered"]:
            notes.append(f"At {n:,} rows vadar's tuples were not in lexicographic order.")
    lengths = next(iter(r["sizes"].values()))["vadar"].get("list_lengths")
    text = (f"Keys equal to positions, 3 steps, condition lists of {r['density']:.0%} density "
            f"(independent random rows; at the first size {lengths} positions), bound "
            f"{r['bound']} between consecutive steps: every (p0, p1, p2) with p0 in list 0, "
            f"p0 ≤ p1 ≤ p0 + {r['bound']} in list 1, p1 ≤ p2 ≤ p1 + {r['bound']} in list 2. "
            f"One process per system, size and repeat; medians. DuckDB runs `SET threads=1` on "
            f"tables created before the clock starts and its time includes fetching the result "
            f"into NumPy; Polars runs two lazy `join_where` with POLARS_MAX_THREADS=1. The peers' "
            f"tuples are sorted lexicographically (outside the timing) and compared with vadar's "
            f"by SHA-256. Before the timed call each process writes and frees "
            f"{WARM_BYTES_PER_ROW} bytes per row of new memory, so that no system pays this "
            f"virtual machine's far dearer first touch of memory the process never had. "
            f"*peak memory* is the peak resident set during the call over the resident set "
            f"just before it (the data already loaded). *vadar speed-up* is the "
            f"system's time over vadar's; *cores* is CPU time over wall time; *kernel time* is "
            f"the CPU time spent in the kernel, mostly first-touch page faults on new memory, "
            f"which this virtual machine makes slow at times (hence some spread between "
            f"repeats).\n\n"
            + table(["rows", "system", "time", "kernel time", "cores", "peak memory", "tuples",
                     "same tuples", "vadar speed-up"], rows, "llrrrrrlr")
            + ("\n\n" + "\n".join(notes) if notes else "")
            + ("\n\nFloors, measured in vadar's process right after its call (medians; "
               "`np.take` of the keys at every list position into ready buffers, and "
               "`np.empty` + `fill` for the result; the peers join on the positions alone and "
               "read no keys):\n\n" + "\n".join(f"- {f}" for f in floors) if floors else ""))
    headline = "search, vadar over the fastest peer: " + ", ".join(
        f"{size} {ratio:.1f}x ({fastest})" for size, (fastest, ratio) in ratios.items())
    return text, headline


def table_row(n: int, system: str, s: dict, mine: dict) -> list[str]:
    if "capped" in s:
        return [f"{n:,}", system, f"capped ({s['capped']})", "—", "—", "—", "—", "—", "—"]
    same = "yes" if s["sha256"] == mine.get("sha256") else "NO"
    return [f"{n:,}", system, fmt_seconds(s["seconds"]), fmt_seconds(s["kernel_seconds"]),
            f"{s['cpu_seconds'] / s['seconds']:.2f}", fmt_bytes(s["peak_bytes"]),
            f"{s['tuples']:,}", same,
            "—" if system == "vadar" else f"{s['seconds'] / mine['seconds']:.1f}x"]


def floor_note(n: int, fastest: str, theirs: dict, mine: dict) -> str:
    """The floors against a budget of a tenth of the faster peer's time."""
    budget = theirs["seconds"] / 10
    floor = mine["floor_read_keys"] + mine["floor_write_result"]
    return (f"At {n:,} rows, ten times the faster peer ({fastest}) would be "
            f"{fmt_seconds(budget)}. Reading the key of every condition list entry takes "
            f"{fmt_seconds(mine['floor_read_keys'])} and writing a result of this size "
            f"into new memory {fmt_seconds(mine['floor_write_result'])}: together "
            f"{fmt_seconds(floor)}, {floor / budget:.0%} of that budget before any "
            f"searching.")


def plot(r: dict, plt):
    fig, _ = time_and_memory_bars(plt, r["sizes"], SYSTEMS, figsize=(10, 4))
    fig.suptitle(f"Three-step tuple search, bound {r['bound']}, one thread each")
    return fig
