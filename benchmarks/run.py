#!/usr/bin/env python3
"""Benchmarks of vadar's kernels side by side with peer libraries.

    .venv/bin/python benchmarks/run.py            # everything, writes docs/bench/
    .venv/bin/python benchmarks/run.py --quick    # small sizes, a smoke run (build/bench-quick/)
    .venv/bin/python benchmarks/run.py --only search --only scaling

Figures:
  digest    ingestion of 10M float64 values (normal, lognormal), delta 100, buffer 500
  accuracy  absolute rank error at seven quantiles, delta 25, 100 and 400
  bank      NTDigest.batch_add_arrow over 8 arrays of 2M values (OMP_NUM_THREADS=2)
  search    CEP.do_arrow_batch against DuckDB and Polars inequality joins, one thread each
  scaling   time against input size for each kernel

Every figure is measured in its own process (the search: one process per system, size and
repeat, so that its peak memory is its own). Systems are run in alternation, repeat after
repeat, and each figure is the median of the repeats. Results are kept per figure in
results.json, so `--only` refreshes one figure and keeps the others; results.md and the PNG
plots are written anew from it each time.
"""

from __future__ import annotations

import argparse
import datetime
import gc
import hashlib
import importlib.metadata
import json
import os
import platform
import re
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
FIGURES = ("digest", "accuracy", "bank", "search", "scaling")
QS = (0.001, 0.01, 0.1, 0.5, 0.9, 0.99, 0.999)
DELTA = 100
BUFFER = 500
GIB = 1 << 30

# Sizes and repeats. The quick run keeps every code path but shrinks the data.
CONFIG = {
    "full": {
        "digest": {"values": 10_000_000, "repeats": 7, "dists": ["normal", "lognormal"]},
        "accuracy": {"values": 2_000_000, "seeds": 5, "deltas": [25, 100, 400],
                     "dists": ["normal", "lognormal"]},
        "bank": {"arrays": 8, "values": 2_000_000, "repeats": 7, "threads": 2},
        "search": {"sizes": [1_000_000, 10_000_000], "repeats": [7, 5], "density": 0.1,
                   "bound": 16, "cap_bytes": 8 * GIB, "cap_seconds": 300},
        "scaling": {"sizes": [10_000, 31_623, 100_000, 316_228, 1_000_000, 3_162_278,
                              10_000_000], "repeats": 5, "repeats_largest": 3, "threads": 2},
    },
    "quick": {
        "digest": {"values": 200_000, "repeats": 2, "dists": ["normal", "lognormal"]},
        "accuracy": {"values": 100_000, "seeds": 1, "deltas": [25, 100, 400],
                     "dists": ["normal", "lognormal"]},
        "bank": {"arrays": 8, "values": 100_000, "repeats": 2, "threads": 2},
        "search": {"sizes": [100_000, 1_000_000], "repeats": [2, 1], "density": 0.1,
                   "bound": 16, "cap_bytes": 8 * GIB, "cap_seconds": 60},
        "scaling": {"sizes": [1_000, 10_000, 100_000, 1_000_000], "repeats": 2,
                    "repeats_largest": 1, "threads": 2},
    },
}


# --------------------------------------------------------------------------------------------
# Worker side: helpers shared by the figures
# --------------------------------------------------------------------------------------------


def log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def import_vadar():
    import vadar
    import vadar_arrow

    return vadar, vadar_arrow


def make_values(dist: str, n: int, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    if dist == "normal":
        return rng.standard_normal(n)
    if dist == "lognormal":
        return rng.lognormal(0.0, 1.0, n)
    raise ValueError(dist)


def condition_lists(rows: int, density: float, steps: int, seed: int) -> list[np.ndarray]:
    """Ascending row positions, each row taken independently with probability `density`."""
    rng = np.random.default_rng(seed)
    return [np.flatnonzero(rng.random(rows) < density).astype(np.uint64) for _ in range(steps)]


def timed(fn):
    wall, cpu = time.perf_counter(), time.process_time()
    result = fn()
    return time.perf_counter() - wall, time.process_time() - cpu, result


def alternate(systems: dict, repeats: int) -> dict:
    """Runs every system once per repeat, rotating the order from repeat to repeat so that no
    system always runs first or right after the same neighbour. Returns name -> [(wall, cpu)]."""
    names = list(systems)
    runs = {name: [] for name in names}
    for repeat in range(repeats):
        shift = repeat % len(names)
        for name in names[shift:] + names[:shift]:
            gc.collect()
            wall, cpu, _ = timed(systems[name])
            runs[name].append((wall, cpu))
    return runs


def summarize(runs: dict) -> dict:
    out = {}
    for name, samples in runs.items():
        walls = [w for w, _ in samples]
        cpus = [c for _, c in samples]
        out[name] = {"seconds": float(np.median(walls)), "cpu_seconds": float(np.median(cpus)),
                     "samples": walls}
    return out


# The sketches, each as: ingest the values, then answer the quantiles `qs`.


def kll_k(delta: int) -> int:
    """A KLL sketch keeps about 3.2 k values at these stream lengths; a t-digest of compression
    delta keeps at most about delta centroids of two doubles. k = 2 delta / 3 gives both about
    the same number of stored doubles."""
    return max(8, round(2 * delta / 3))


def sketch_functions(delta: int, qs=QS) -> dict:
    """name -> fn(values: numpy array, arrow: pyarrow array) -> quantile estimates. A peer that
    is not installed is left out."""
    vadar, vadar_arrow = import_vadar()
    import pyarrow.compute as pc

    def run_vadar(values, arrow):
        digest = vadar.TDigest(delta, BUFFER)
        with vadar_arrow.native_stdout_silenced():
            vadar_arrow.add(digest, arrow)
        return [digest.quantile(q) for q in qs]

    def run_pyarrow(values, arrow):
        return pc.tdigest(arrow, q=list(qs), delta=delta, buffer_size=BUFFER).to_pylist()

    fns = {"vadar": run_vadar, "pyarrow tdigest": run_pyarrow}
    try:
        import fastdigest

        def run_fastdigest(values, arrow):
            digest = fastdigest.TDigest.from_values(values, max_centroids=delta)
            return [digest.quantile(q) for q in qs]

        fns["fastdigest"] = run_fastdigest
    except ImportError:
        log("fastdigest is not installed: left out")
    try:
        import datasketches

        def run_ds_tdigest(values, arrow):
            sketch = datasketches.tdigest_double(delta)
            sketch.update(values)
            return [sketch.get_quantile(q) for q in qs]

        def run_kll(values, arrow):
            sketch = datasketches.kll_doubles_sketch(kll_k(delta))
            sketch.update(values)
            return [sketch.get_quantile(q) for q in qs]

        fns["datasketches tdigest"] = run_ds_tdigest
        fns["datasketches KLL"] = run_kll
    except ImportError:
        log("datasketches is not installed: left out")
    return fns


# --------------------------------------------------------------------------------------------
# Worker side: the figures
# --------------------------------------------------------------------------------------------


def work_digest(p: dict) -> dict:
    import pyarrow as pa

    n = p["values"]
    fns = sketch_functions(DELTA)
    fns["numpy quantile (exact)"] = lambda values, arrow: np.quantile(values, QS).tolist()
    out = {"values": n, "repeats": p["repeats"], "dists": {}}
    for d, dist in enumerate(p["dists"]):
        values = make_values(dist, n, seed=100 + d)
        arrow = pa.array(values)
        warm_values, warm_arrow = values[:50_000], arrow.slice(0, 50_000)
        for fn in fns.values():
            fn(warm_values, warm_arrow)
        log(f"  digest: {dist}, {n:,} values, {p['repeats']} repeats")
        runs = alternate({name: (lambda fn=fn: fn(values, arrow)) for name, fn in fns.items()},
                         p["repeats"])
        out["dists"][dist] = summarize(runs)
    return out


def stored_sizes(values: np.ndarray, delta: int) -> dict:
    """What the peers keep after a stream, where their APIs tell (vadar's and pyarrow's
    digests do not expose their centroid counts)."""
    sizes = {}
    try:
        import fastdigest

        sizes["fastdigest centroids"] = fastdigest.TDigest.from_values(
            values, max_centroids=delta).n_centroids
    except ImportError:
        pass
    try:
        import datasketches

        sketch = datasketches.tdigest_double(delta)
        sketch.update(values)
        found = re.search(r"Centroids\s*:\s*(\d+)", sketch.to_string())
        if found:
            sizes["datasketches t-digest centroids"] = int(found.group(1))
        sketch = datasketches.kll_doubles_sketch(kll_k(delta))
        sketch.update(values)
        sizes[f"KLL (k {kll_k(delta)}) values"] = int(sketch.num_retained)
    except ImportError:
        pass
    return sizes


def work_accuracy(p: dict) -> dict:
    import pyarrow as pa

    n = p["values"]
    errors = {}  # dist -> delta -> sketch -> [per seed: [per q]]
    sizes = {}
    for dist in p["dists"]:
        for seed in range(p["seeds"]):
            values = make_values(dist, n, seed=1000 + seed)
            arrow = pa.array(values)
            exact = np.sort(values)
            for delta in p["deltas"]:
                for name, fn in sketch_functions(delta).items():
                    estimates = np.asarray(fn(values, arrow), dtype=np.float64)
                    # the mid-rank of each estimate among the exact values
                    lower = np.searchsorted(exact, estimates, side="left")
                    upper = np.searchsorted(exact, estimates, side="right")
                    rank = (lower + upper) / 2.0 / n
                    err = np.abs(rank - np.asarray(QS)).tolist()
                    errors.setdefault(dist, {}).setdefault(str(delta), {}).setdefault(
                        name, []).append(err)
                if seed == 0 and dist == p["dists"][0]:
                    sizes[str(delta)] = stored_sizes(values, delta)
            log(f"  accuracy: {dist}, seed {seed}, {n:,} values")
    median = {dist: {delta: {name: np.median(np.asarray(runs), axis=0).tolist()
                             for name, runs in by_name.items()}
                     for delta, by_name in by_delta.items()}
              for dist, by_delta in errors.items()}
    return {"values": n, "seeds": p["seeds"], "qs": list(QS), "errors": median,
            "sizes": sizes}


def work_bank(p: dict) -> dict:
    import pyarrow as pa
    import pyarrow.compute as pc

    vadar, vadar_arrow = import_vadar()
    count, n = p["arrays"], p["values"]
    rng = np.random.default_rng(7)
    columns = [rng.normal(float(i), 1.0 + i / 4.0, n) for i in range(count)]
    arrows = [pa.array(c) for c in columns]

    def batch():
        bank = vadar.NTDigest(count, DELTA, BUFFER)
        vadar_arrow.add_batch(bank, arrows)
        return [bank.quantile(i, q) for i in range(count) for q in QS]

    def serial():
        digests = [vadar.TDigest(DELTA, BUFFER) for _ in range(count)]
        with vadar_arrow.native_stdout_silenced():
            for digest, arrow in zip(digests, arrows):
                vadar_arrow.add(digest, arrow)
        return [digest.quantile(q) for digest in digests for q in QS]

    systems = {"vadar batch_add_arrow": batch, "vadar add_arrow loop": serial}
    peers = {}
    for name, fn in sketch_functions(DELTA).items():
        if name != "vadar":
            peers[f"{name} loop"] = (
                lambda fn=fn: [fn(c, a) for c, a in zip(columns, arrows)])
    # pyarrow's own parallel route to one digest per group: a grouped aggregation on its
    # thread pool, over the same values laid out as one table with a group column
    table = pa.table({"g": np.repeat(np.arange(count, dtype=np.int32), n),
                      "x": np.concatenate(columns)})
    options = pc.TDigestOptions(q=list(QS), delta=DELTA, buffer_size=BUFFER)
    peers["pyarrow group_by tdigest (threads)"] = (
        lambda: table.group_by("g", use_threads=True).aggregate([("x", "tdigest", options)]))
    systems.update(peers)

    for fn in systems.values():  # warm-up, which also loads every code path
        fn()
    log(f"  bank: {count} arrays of {n:,} values, {p['repeats']} repeats, "
        f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS')}")
    runs = summarize(alternate(systems, p["repeats"]))
    return {"arrays": count, "values": n, "repeats": p["repeats"],
            "threads": os.environ.get("OMP_NUM_THREADS"), "peers": list(peers), "runs": runs}


def rss_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        return int(re.search(field + r":\s+(\d+)", status.read()).group(1))


def reset_peak_rss() -> bool:
    """Clears the kernel's high-water mark of the resident set (VmHWM) to the current size."""
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        return True
    except OSError:
        return False


def work_search(p: dict) -> dict:
    """One system, one size, one run: the tuple set of three steps over condition lists of the
    given density, keys equal to positions, bound p["bound"] between consecutive steps. A small
    instance (the first 1% of the rows) is run first, untimed, so that code paths, query plans
    and thread pools are warm; the timed run starts with the data loaded."""
    system, rows, bound = p["system"], p["rows"], p["bound"]
    lists = condition_lists(rows, p["density"], 3, seed=p["seed"])
    warm_rows = max(1_000, rows // 100)
    warm_lists = [values[values < warm_rows] for values in lists]

    if system == "vadar":
        import pyarrow as pa

        vadar, vadar_arrow = import_vadar()
        cep = vadar.CEP([bound, bound])
        source = {}

        def prepare(rows, lists):
            keys = pa.array(np.arange(rows, dtype=np.uint64))
            source["keys"] = keys
            conditions = [pa.array(values) for values in lists]
            return lambda: vadar_arrow.search(cep, keys, conditions)

        def as_rows(result):
            return result

    elif system == "duckdb":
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

    elif system == "polars":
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

    else:
        raise ValueError(system)

    warm = prepare(warm_rows, warm_lists)
    warm()
    del warm
    run = prepare(rows, lists)
    gc.collect()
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
    return {"seconds": wall, "cpu_seconds": cpu, "kernel_seconds": kernel, "peak_bytes": max(0, peak) * 1024,
            "peak_exact": peak_reset, "tuples": count, "sha256": digest,
            "list_lengths": [len(values) for values in lists], "ordered": ordered, **floors}


def search_floors(keys, lists: list, count: int) -> dict:
    """Two costs that any search of these semantics pays on this input, measured after vadar's
    call in its process (so with its data warm, which makes them lower if anything): reading
    the key of every condition list entry, and writing a result of `count` tuples into newly
    allocated memory. The result is written twice and the second time is kept: the first
    touches memory that this virtual machine has never given the process, which costs far more
    and says nothing about the search."""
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


def work_scaling(p: dict) -> dict:
    import pyarrow as pa

    vadar, vadar_arrow = import_vadar()
    out = {"add_arrow": {}, "batch_add_arrow": {}, "do_arrow_batch": {}, "tuples": {}}
    for n in p["sizes"]:
        values = make_values("normal", n, seed=n)
        arrow = pa.array(values)
        parts = [pa.array(part) for part in np.array_split(values, 8)]
        keys = pa.array(np.arange(n, dtype=np.uint64))
        conditions = [pa.array(values) for values in condition_lists(n, 0.1, 3, seed=n)]
        cep = vadar.CEP([16, 16])
        # a small input is run several times per timing, so each timing spans ~20 ms or more
        calls = max(1, 200_000 // n)

        def add_arrow():
            for _ in range(calls):
                digest = vadar.TDigest(DELTA, BUFFER)
                with vadar_arrow.native_stdout_silenced():
                    vadar_arrow.add(digest, arrow)
                digest.quantile(0.5)

        def batch_add_arrow():
            for _ in range(calls):
                bank = vadar.NTDigest(8, DELTA, BUFFER)
                vadar_arrow.add_batch(bank, parts)
                bank.quantile(0, 0.5)

        def do_arrow_batch():
            for _ in range(calls):
                result = vadar_arrow.search(cep, keys, conditions)
            return result

        systems = {"add_arrow": add_arrow, "batch_add_arrow": batch_add_arrow,
                   "do_arrow_batch": do_arrow_batch}
        for fn in systems.values():
            fn()
        repeats = p["repeats_largest"] if n == p["sizes"][-1] else p["repeats"]
        runs = summarize(alternate(systems, repeats))
        for name, summary in runs.items():
            out[name][str(n)] = summary["seconds"] / calls
        out["tuples"][str(n)] = int(do_arrow_batch().shape[1])
        log(f"  scaling: {n:,} values, {repeats} repeats")
    out["threads"] = os.environ.get("OMP_NUM_THREADS")
    return out


WORKERS = {"digest": work_digest, "accuracy": work_accuracy, "bank": work_bank,
           "search": work_search, "scaling": work_scaling}


def worker_main(name: str, params: str, result_path: str) -> None:
    result = WORKERS[name](json.loads(params))
    Path(result_path).write_text(json.dumps(result))


# --------------------------------------------------------------------------------------------
# Driver side: processes
# --------------------------------------------------------------------------------------------


def run_worker(name: str, params: dict, env: dict | None = None,
               cap_bytes: int | None = None, cap_seconds: float | None = None) -> dict:
    """Runs one worker in a fresh interpreter and returns its result. With caps, the process is
    watched and killed past cap_bytes of resident memory or cap_seconds of wall time; the result
    then says which cap it hit."""
    import psutil

    with tempfile.TemporaryDirectory() as tmp:
        result_path = Path(tmp) / "result.json"
        command = [sys.executable, str(Path(__file__).resolve()), "--worker", name,
                   "--params", json.dumps(params), "--result", str(result_path)]
        child_env = dict(os.environ, **(env or {}))
        start = time.perf_counter()
        proc = subprocess.Popen(command, env=child_env, cwd=ROOT)
        watched = psutil.Process(proc.pid)
        capped = None
        while proc.poll() is None:
            try:
                rss = watched.memory_info().rss
            except psutil.Error:
                rss = 0
            if cap_bytes is not None and rss > cap_bytes:
                capped = f"over {cap_bytes / GIB:.0f} GiB"
            elif cap_seconds is not None and time.perf_counter() - start > cap_seconds:
                capped = f"over {cap_seconds:.0f} s"
            if capped:
                proc.kill()
                proc.wait()
                return {"capped": capped}
            time.sleep(0.02)
        if proc.returncode != 0:
            raise RuntimeError(f"benchmark worker {name} {params} failed "
                               f"(exit code {proc.returncode})")
        return json.loads(result_path.read_text())


def drive_search(cfg: dict) -> dict:
    systems = ["vadar", "duckdb", "polars"]
    env = {"POLARS_MAX_THREADS": "1", "OMP_NUM_THREADS": "1"}
    out = {"bound": cfg["bound"], "density": cfg["density"], "sizes": {}}
    for rows, repeats in zip(cfg["sizes"], cfg["repeats"]):
        runs = {system: [] for system in systems}
        capped = {}
        for repeat in range(repeats):
            shift = repeat % len(systems)
            for system in systems[shift:] + systems[:shift]:
                if system in capped:
                    continue
                params = {"system": system, "rows": rows, "bound": cfg["bound"],
                          "density": cfg["density"], "seed": 11}
                result = run_worker("search", params, env, cfg["cap_bytes"], cfg["cap_seconds"])
                if "capped" in result:
                    capped[system] = result["capped"]
                    log(f"  search: {system} at {rows:,} rows capped ({result['capped']})")
                    continue
                runs[system].append(result)
        log(f"  search: {rows:,} rows, {repeats} repeats")
        summary = {}
        for system in systems:
            if system in capped:
                summary[system] = {"capped": capped[system]}
                continue
            results = runs[system]
            summary[system] = {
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
            for floor in ("floor_read_keys", "floor_write_result"):
                if floor in results[0]:
                    summary[system][floor] = float(np.median([r[floor] for r in results]))
        digests = {d for s in summary.values() if "sha256" in s for d in s["sha256"]}
        summary["identical"] = len(digests) == 1
        out["sizes"][str(rows)] = summary
    return out


def cpu_accounts() -> tuple[float, float, float]:
    """Wall time, busy CPU seconds of the whole machine, and CPU seconds of this process and
    its finished children."""
    with open("/proc/stat") as stat:
        ticks = [int(v) for v in stat.readline().split()[1:]]
    idle = ticks[3] + ticks[4]  # idle and iowait
    busy = (sum(ticks[:8]) - idle) / os.sysconf("SC_CLK_TCK")
    own = sum(resource.getrusage(who).ru_utime + resource.getrusage(who).ru_stime
              for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN))
    return time.perf_counter(), busy, own


def others_cores(before: tuple[float, float, float]) -> float:
    """How many cores other processes kept busy, on average, since `before`: a figure measured
    beside other work is noisy, and a parallel speed-up needs the cores free."""
    after = cpu_accounts()
    wall = after[0] - before[0]
    return max(0.0, ((after[1] - before[1]) - (after[2] - before[2])) / wall) if wall else 0.0


def measure(figure: str, cfg: dict) -> dict:
    params = cfg[figure]
    log(f"== {figure}")
    if figure == "search":
        return drive_search(params)
    env = {}
    if figure in ("bank", "scaling"):
        env["OMP_NUM_THREADS"] = str(params["threads"])
    return run_worker(figure, params, env)


# --------------------------------------------------------------------------------------------
# Driver side: tables
# --------------------------------------------------------------------------------------------


def table(header: list[str], rows: list[list[str]], align: str | None = None) -> str:
    align = align or "l" + "r" * (len(header) - 1)
    marks = ["---:" if a == "r" else "---" for a in align]
    lines = ["| " + " | ".join(header) + " |", "| " + " | ".join(marks) + " |"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def fmt_seconds(s: float) -> str:
    if s >= 1:
        return f"{s:.2f} s"
    if s >= 1e-3:
        return f"{s * 1e3:.1f} ms"
    return f"{s * 1e6:.0f} µs"


def fmt_bytes(b: float) -> str:
    if b >= GIB:
        return f"{b / GIB:.2f} GiB"
    return f"{b / (1 << 20):.0f} MiB"


def section_digest(r: dict) -> tuple[str, dict]:
    rows, headline = [], {}
    for dist, runs in r["dists"].items():
        mine = r["values"] / runs["vadar"]["seconds"]
        for name, s in runs.items():
            rate = r["values"] / s["seconds"]
            ratio = "—" if name == "vadar" else f"{mine / rate:.2f}x"
            rows.append([dist, name, f"{rate / 1e6:.1f}", fmt_seconds(s["seconds"]),
                         f"{s['cpu_seconds'] / s['seconds']:.2f}", ratio])
        headline[dist] = mine / (r["values"] / runs["pyarrow tdigest"]["seconds"])
    text = (f"{r['values']:,} float64 values per run, delta {DELTA}, buffer {BUFFER} (fastdigest: "
            f"max_centroids {DELTA}; datasketches t-digest: k {DELTA}; KLL: k {kll_k(DELTA)}); "
            f"each run ingests the values and answers the seven quantiles. Median of "
            f"{r['repeats']} alternating repeats. *cores* is CPU time over wall time; *vadar vs* "
            f"is vadar's rate over the system's (above 1: vadar is faster).\n\n"
            + table(["values", "system", "M values/s", "time", "cores", "vadar vs"], rows,
                    "llrrrr"))
    return text, headline


def section_accuracy(r: dict) -> tuple[str, dict]:
    qs = r["qs"]
    parts, summary_rows, headline = [], [], {}
    for dist, by_delta in r["errors"].items():
        rows = []
        for delta, by_name in by_delta.items():
            for name, errs in by_name.items():
                rows.append([delta, name] + [f"{e:.1e}" for e in errs] + [f"{np.mean(errs):.1e}"])
            mine, theirs = np.asarray(by_name["vadar"]), np.asarray(by_name["pyarrow tdigest"])
            summary_rows.append([dist, delta, f"{mine.mean():.2e}", f"{theirs.mean():.2e}",
                                 f"{theirs.mean() / mine.mean():.2f}",
                                 f"{int(np.sum(mine <= theirs * 1.0000001))} of {len(qs)}"])
            headline[f"{dist} delta {delta}"] = float(theirs.mean() / mine.mean())
        parts.append(f"**{dist}**\n\n" + table(
            ["delta", "sketch"] + [f"q={q}" for q in qs] + ["mean"], rows, "ll" + "r" * (len(qs) + 1)))
    kept = "; ".join(f"delta {d}: " + ", ".join(f"{k} {v}" for k, v in sizes.items())
                     for d, sizes in r["sizes"].items())
    text = (f"Absolute rank error |rank(estimate) − q| against the exact quantiles of "
            f"{r['values']:,} values, median over {r['seeds']} seeds. vadar and pyarrow: delta, "
            f"buffer {BUFFER}; fastdigest: max_centroids = delta; datasketches t-digest: k = "
            f"delta; KLL: k = 2 delta / 3, sized to keep about as many doubles as a t-digest "
            f"of that delta keeps in its centroids. Kept after the first stream: {kept}.\n\n"
            + "\n\n".join(parts)
            + "\n\nvadar against pyarrow's t-digest (mean error over the seven quantiles; ratio "
              "above 1: vadar is more accurate):\n\n"
            + table(["values", "delta", "vadar", "pyarrow tdigest", "ratio", "vadar ≤ pyarrow"],
                    summary_rows, "llrrrr"))
    return text, headline


def section_bank(r: dict) -> tuple[str, dict]:
    runs = r["runs"]
    batch = runs["vadar batch_add_arrow"]["seconds"]
    total = r["arrays"] * r["values"]
    rows = []
    for name, s in runs.items():
        rows.append([name, fmt_seconds(s["seconds"]), f"{total / s['seconds'] / 1e6:.1f}",
                     f"{s['cpu_seconds'] / s['seconds']:.2f}",
                     "—" if name == "vadar batch_add_arrow" else f"{s['seconds'] / batch:.2f}x"])
    fastest = min(r["peers"], key=lambda name: runs[name]["seconds"])
    headline = {"speed-up": runs["vadar add_arrow loop"]["seconds"] / batch,
                "fastest peer": fastest, "vs fastest peer": runs[fastest]["seconds"] / batch}
    text = (f"{r['arrays']} arrays of {r['values']:,} float64 values, delta {DELTA}, buffer "
            f"{BUFFER}, OMP_NUM_THREADS={r['threads']}; each run fills one sketch per array and "
            f"answers the seven quantiles of each. Median of {r['repeats']} alternating repeats. "
            f"*batch speed-up* is the system's time over batch_add_arrow's.\n\n"
            + table(["system", "time", "M values/s", "cores", "batch speed-up"], rows)
            + f"\n\nbatch_add_arrow against its serial loop: **{headline['speed-up']:.2f}x**; "
              f"against the fastest peer ({fastest}): **{headline['vs fastest peer']:.2f}x**.")
    return text, headline


def section_search(r: dict) -> tuple[str, dict]:
    rows, headline, notes, floors = [], {}, [], []
    for rows_count, summary in r["sizes"].items():
        n = int(rows_count)
        mine = summary["vadar"]
        peers = [s for s in ("duckdb", "polars") if "seconds" in summary[s]]
        for system in ("vadar", "duckdb", "polars"):
            s = summary[system]
            if "capped" in s:
                rows.append([f"{n:,}", system, f"capped ({s['capped']})", "—", "—", "—", "—",
                             "—", "—"])
                continue
            same = "yes" if s["sha256"] == mine.get("sha256") else "NO"
            rows.append([f"{n:,}", system, fmt_seconds(s["seconds"]),
                         fmt_seconds(s["kernel_seconds"]), f"{s['cpu_seconds'] / s['seconds']:.2f}", fmt_bytes(s["peak_bytes"]),
                         f"{s['tuples']:,}", same,
                         "—" if system == "vadar" else f"{s['seconds'] / mine['seconds']:.1f}x"])
        if peers and "seconds" in mine:
            fastest = min(peers, key=lambda s: summary[s]["seconds"])
            headline[f"{n:,} rows"] = {"fastest peer": fastest,
                                       "ratio": summary[fastest]["seconds"] / mine["seconds"]}
            if "floor_read_keys" in mine:
                budget = summary[fastest]["seconds"] / 10
                floor = mine["floor_read_keys"] + mine["floor_write_result"]
                floors.append(
                    f"At {n:,} rows, ten times the faster peer ({fastest}) would be "
                    f"{fmt_seconds(budget)}. Reading the key of every condition list entry takes "
                    f"{fmt_seconds(mine['floor_read_keys'])} and writing a result of this size "
                    f"into new memory {fmt_seconds(mine['floor_write_result'])}: together "
                    f"{fmt_seconds(floor)}, {floor / budget:.0%} of that budget before any "
                    f"searching.")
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
            f"by SHA-256. *peak memory* is the peak resident set during the call over the "
            f"resident set just before it (the data already loaded). *vadar speed-up* is the "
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
    return text, headline


def scaling_slope(series: dict, lowest: int) -> float:
    points = [(int(n), t) for n, t in series.items() if int(n) >= lowest]
    x, y = np.log10([n for n, _ in points]), np.log10([t for _, t in points])
    return float(np.polyfit(x, y, 1)[0])


def section_scaling(r: dict) -> tuple[str, dict]:
    kernels = ("add_arrow", "batch_add_arrow", "do_arrow_batch")
    sizes = sorted(int(n) for n in r["add_arrow"])
    lowest = sizes[min(2, len(sizes) - 2)]
    rows = []
    for n in sizes:
        rows.append([f"{n:,}"] + [fmt_seconds(r[k][str(n)]) for k in kernels]
                    + [f"{r[k][str(n)] / n * 1e9:.1f}" for k in kernels]
                    + [f"{r['tuples'][str(n)]:,}"])
    slopes = {k: scaling_slope(r[k], lowest) for k in kernels}
    text = (f"Time of one call against the input size (values; for batch_add_arrow, the total "
            f"over 8 arrays; for do_arrow_batch, source rows with three 10% condition lists and "
            f"bounds 16, whose output grows with the rows). OMP_NUM_THREADS={r['threads']}. "
            f"Log-log slope from {lowest:,} values up (1 is linear): "
            + ", ".join(f"{k} {s:.2f}" for k, s in slopes.items()) + ".\n\n"
            + table(["values"] + [f"{k}" for k in kernels] + [f"ns/value {k}" for k in kernels]
                    + ["tuples"], rows))
    return text, slopes


SECTIONS = {
    "digest": ("Digest ingestion", section_digest),
    "accuracy": ("Accuracy", section_accuracy),
    "bank": ("The bank: batch ingestion", section_bank),
    "search": ("Event tuple search", section_search),
    "scaling": ("Scaling", section_scaling),
}


# --------------------------------------------------------------------------------------------
# Driver side: plots
# --------------------------------------------------------------------------------------------


def plot_digest(r: dict, path: Path, plt) -> None:
    dists = list(r["dists"])
    names = list(r["dists"][dists[0]])
    fig, ax = plt.subplots(figsize=(9, 4.5))
    width = 0.8 / len(dists)
    for d, dist in enumerate(dists):
        rates = [r["values"] / r["dists"][dist][name]["seconds"] / 1e6 for name in names]
        bars = ax.barh(np.arange(len(names)) + d * width, rates, width, label=dist)
        ax.bar_label(bars, fmt="%.0f", padding=2, fontsize=8)
    ax.set_yticks(np.arange(len(names)) + width * (len(dists) - 1) / 2, names)
    ax.invert_yaxis()
    ax.set_xlabel("million values per second (higher is better)")
    ax.set_title(f"Ingestion of {r['values']:,} float64 values, delta {DELTA}, buffer {BUFFER}")
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def plot_accuracy(r: dict, path: Path, plt) -> None:
    dists = list(r["errors"])
    deltas = list(r["errors"][dists[0]])
    fig, axes = plt.subplots(len(dists), len(deltas), figsize=(4 * len(deltas), 3.4 * len(dists)),
                             sharey=True, squeeze=False)
    qs = r["qs"]
    floor = 0.5 / r["values"]  # a rank error of 0 is drawn at the rank resolution
    for i, dist in enumerate(dists):
        for j, delta in enumerate(deltas):
            ax = axes[i][j]
            for name, errs in r["errors"][dist][delta].items():
                # vadar is drawn wide underneath, so a peer that matches it stays visible
                mine = name == "vadar"
                ax.plot(range(len(qs)), np.maximum(errs, floor), marker="o", ms=3, label=name,
                        lw=4 if mine else 1.2, alpha=0.5 if mine else 1.0, zorder=1 if mine else 2)
            ax.set_yscale("log")
            ax.set_xticks(range(len(qs)), [str(q) for q in qs], fontsize=7)
            ax.set_title(f"{dist}, delta {delta}", fontsize=10)
            ax.grid(alpha=0.3)
            if j == 0:
                ax.set_ylabel("absolute rank error")
            if i == len(dists) - 1:
                ax.set_xlabel("q")
    axes[0][0].legend(fontsize=7)
    fig.suptitle(f"Rank error against exact quantiles ({r['values']:,} values, "
                 f"median of {r['seeds']} seeds; lower is better; 0 drawn at {floor:.0e})")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def plot_bank(r: dict, path: Path, plt) -> None:
    names = list(r["runs"])
    seconds = [r["runs"][name]["seconds"] for name in names]
    fig, ax = plt.subplots(figsize=(9, 4))
    colors = ["tab:blue" if name.startswith("vadar") else "tab:gray" for name in names]
    bars = ax.barh(names, seconds, color=colors)
    ax.bar_label(bars, labels=[fmt_seconds(s) for s in seconds], padding=2, fontsize=8)
    ax.invert_yaxis()
    ax.set_xlabel("seconds (lower is better)")
    ax.set_title(f"{r['arrays']} arrays of {r['values']:,} values, "
                 f"OMP_NUM_THREADS={r['threads']}")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def plot_search(r: dict, path: Path, plt) -> None:
    sizes = list(r["sizes"])
    systems = ("vadar", "duckdb", "polars")
    fig, axes = plt.subplots(1, 2, figsize=(10, 4))
    width = 0.8 / len(systems)
    for k, (key, label, scale) in enumerate((("seconds", "seconds", 1.0),
                                             ("peak_bytes", "peak memory (MiB)", 1 / (1 << 20)))):
        ax = axes[k]
        for s, system in enumerate(systems):
            values = [r["sizes"][n][system].get(key, np.nan) * scale for n in sizes]
            ax.bar(np.arange(len(sizes)) + s * width, values, width, label=system)
        ax.set_xticks(np.arange(len(sizes)) + width, [f"{int(n):,} rows" for n in sizes])
        ax.set_yscale("log")
        ax.set_ylabel(label + " (lower is better)")
        ax.grid(alpha=0.3, axis="y")
    axes[0].legend()
    fig.suptitle(f"Three-step tuple search, bound {r['bound']}, one thread each")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def plot_scaling(r: dict, path: Path, plt) -> None:
    fig, ax = plt.subplots(figsize=(7, 5))
    for kernel in ("add_arrow", "batch_add_arrow", "do_arrow_batch"):
        sizes = sorted(int(n) for n in r[kernel])
        times = [r[kernel][str(n)] for n in sizes]
        ax.plot(sizes, times, marker="o", label=kernel)
    sizes = sorted(int(n) for n in r["add_arrow"])
    top = r["add_arrow"][str(sizes[-1])]
    ax.plot(sizes, [top * n / sizes[-1] for n in sizes], "k--", lw=0.8, label="linear")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("input size (values or rows)")
    ax.set_ylabel("seconds per call")
    ax.set_title("Time against input size")
    ax.grid(alpha=0.3, which="both")
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


PLOTS = {"digest": plot_digest, "accuracy": plot_accuracy, "bank": plot_bank,
         "search": plot_search, "scaling": plot_scaling}


# --------------------------------------------------------------------------------------------
# Driver side: report
# --------------------------------------------------------------------------------------------


def environment() -> dict:
    cpu = platform.processor()
    try:
        cpu = re.search(r"model name\s*:\s*(.*)", Path("/proc/cpuinfo").read_text()).group(1)
    except (OSError, AttributeError):
        pass
    versions = {}
    for package in ("vadar", "numpy", "pyarrow", "fastdigest", "datasketches", "duckdb",
                    "polars"):
        try:
            versions[package] = importlib.metadata.version(package)
        except importlib.metadata.PackageNotFoundError:
            versions[package] = "not installed"
    try:
        commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=ROOT,
                                capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        commit = "unknown"
    return {"cpu": cpu, "cores": os.cpu_count(), "python": platform.python_version(),
            "versions": versions, "commit": commit,
            "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M")}


def headline_lines(results: dict, headlines: dict) -> list[str]:
    lines = []
    if "digest" in headlines:
        lines.append("ingestion, vadar over pyarrow tdigest: " + ", ".join(
            f"{dist} {ratio:.2f}x" for dist, ratio in headlines["digest"].items()))
    if "accuracy" in headlines:
        lines.append("accuracy, pyarrow tdigest mean rank error over vadar's: " + ", ".join(
            f"{key} {ratio:.2f}" for key, ratio in headlines["accuracy"].items()))
    if "bank" in headlines:
        h = headlines["bank"]
        lines.append(f"bank, batch_add_arrow over its serial loop: {h['speed-up']:.2f}x; over "
                     f"the fastest peer ({h['fastest peer']}): {h['vs fastest peer']:.2f}x")
    if "search" in headlines:
        lines.append("search, vadar over the fastest peer: " + ", ".join(
            f"{size} {h['ratio']:.1f}x ({h['fastest peer']})"
            for size, h in headlines["search"].items()))
    if "scaling" in headlines:
        lines.append("scaling, log-log slopes: " + ", ".join(
            f"{k} {s:.2f}" for k, s in headlines["scaling"].items()))
    return lines


def write_report(out: Path, results: dict, command: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    parts, headlines = [], {}
    for figure in FIGURES:
        if figure not in results:
            continue
        entry = results[figure]
        title, section = SECTIONS[figure]
        text, headlines[figure] = section(entry["result"])
        PLOTS[figure](entry["result"], out / f"{figure}.png", plt)
        env = entry["environment"]
        others = entry.get("others_cores", float("nan"))
        if others > 0.2:
            text += (f"\n\n**The machine was shared**: other processes kept {others:.2f} of its "
                     f"{env['cores']} cores busy on average while this figure was measured, so "
                     f"its times are noisy and a parallel speed-up cannot fully show. A *cores* "
                     f"column (CPU time over wall time) shows how much of the machine a run got.")
        parts.append(f"## {title}\n\n{text}\n\n![{title}]({figure}.png)\n\n"
                     f"<sub>Measured {env['date']} at commit {env['commit']} with "
                     f"`{entry['command']}`; other processes used {others:.2f} cores "
                     f"meanwhile.</sub>")
        print(f"\n## {title}\n\n{text}\n")
    first = next(iter(results.values()))["environment"]
    versions = ", ".join(f"{k} {v}" for k, v in first["versions"].items())
    summary = headline_lines(results, headlines)
    document = (
        "# Benchmarks\n\n"
        "`make bench` (that is `.venv/bin/python benchmarks/run.py`) runs the whole suite; the "
        "command that measured each figure is under it. "
        f"Machine: {first['cpu']}, "
        f"{first['cores']} cores; Python {first['python']}; {versions}.\n\n"
        "Headlines:\n\n" + "\n".join(f"- {line}" for line in summary) + "\n\n"
        + "\n\n".join(parts) + "\n")
    (out / "results.md").write_text(document)
    print("\n".join(["Headlines:"] + [f"  {line}" for line in summary]))
    print(f"\nwritten: {out / 'results.md'} and {', '.join(f + '.png' for f in results)}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true",
                        help="small sizes and few repeats, a smoke run (writes to "
                             "build/bench-quick unless --out is given)")
    parser.add_argument("--only", action="append", choices=FIGURES,
                        help="run this figure only (may be repeated)")
    parser.add_argument("--out", type=Path, help="directory for results.md, results.json and "
                                                 "the plots (default docs/bench)")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--params", help=argparse.SUPPRESS)
    parser.add_argument("--result", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker_main(args.worker, args.params, args.result)
        return

    out = args.out or (ROOT / "build" / "bench-quick" if args.quick else ROOT / "docs" / "bench")
    out.mkdir(parents=True, exist_ok=True)
    store = out / "results.json"
    results = json.loads(store.read_text()) if store.exists() else {}
    cfg = CONFIG["quick" if args.quick else "full"]
    command = "benchmarks/run.py" + (" --quick" if args.quick else "") + "".join(
        f" --only {f}" for f in args.only or [])
    env = environment()
    start = time.perf_counter()
    for figure in args.only or FIGURES:
        begun = time.perf_counter()
        before = cpu_accounts()
        result = measure(figure, cfg)
        results[figure] = {"result": result, "environment": env, "command": command,
                           "quick": args.quick, "others_cores": others_cores(before)}
        log(f"   {figure} took {time.perf_counter() - begun:.0f} s")
        store.write_text(json.dumps(results, indent=1))
    log(f"== measured in {time.perf_counter() - start:.0f} s")
    write_report(out, results, command)


if __name__ == "__main__":
    main()
