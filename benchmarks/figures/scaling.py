"""time against input size for each kernel"""

from __future__ import annotations

import os

import numpy as np
from harness import alternate, fmt_seconds, log, summarize, table
from shared import BUFFER, DELTA, condition_lists, make_values

ORDER = 50
TITLE = "Scaling"
CONFIG = {
    "full": {"sizes": [10_000, 31_623, 100_000, 316_228, 1_000_000, 3_162_278, 10_000_000],
             "repeats": 5, "repeats_largest": 3, "threads": 2},
    "quick": {"sizes": [1_000, 10_000, 100_000, 1_000_000], "repeats": 2,
              "repeats_largest": 1, "threads": 2},
}
KERNELS = ("add_arrow", "batch_add_arrow", "do_arrow_batch")


def measure(p: dict, run) -> dict:
    return run(p, {"OMP_NUM_THREADS": str(p["threads"])})


def kernels_at(n: int) -> tuple[dict, int]:
    """The three kernels over inputs of size n, as name -> fn, and how many calls each fn makes:
    a small input is run several times per timing, so each timing spans ~20 ms or more."""
    import pyarrow as pa
    import vadar
    import vadar_arrow

    values = make_values("normal", n, seed=n)
    arrow = pa.array(values)
    parts = [pa.array(part) for part in np.array_split(values, 8)]
    keys = pa.array(np.arange(n, dtype=np.uint64))
    conditions = [pa.array(values) for values in condition_lists(n, 0.1, 3, seed=n)]
    cep = vadar.CEP([16, 16])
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

    return {"add_arrow": add_arrow, "batch_add_arrow": batch_add_arrow,
            "do_arrow_batch": do_arrow_batch}, calls


def work(p: dict) -> dict:
    out = {kernel: {} for kernel in KERNELS} | {"tuples": {}}
    for n in p["sizes"]:
        systems, calls = kernels_at(n)
        for fn in systems.values():
            fn()
        repeats = p["repeats_largest"] if n == p["sizes"][-1] else p["repeats"]
        runs = summarize(alternate(systems, repeats))
        for name, summary in runs.items():
            out[name][str(n)] = summary["seconds"] / calls
        out["tuples"][str(n)] = int(systems["do_arrow_batch"]().shape[1])
        log(f"  scaling: {n:,} values, {repeats} repeats")
    out["threads"] = os.environ.get("OMP_NUM_THREADS")
    return out


def slope(series: dict, lowest: int) -> float:
    """The log-log slope of time against size from `lowest` up (1 is linear)."""
    points = [(int(n), t) for n, t in series.items() if int(n) >= lowest]
    x, y = np.log10([n for n, _ in points]), np.log10([t for _, t in points])
    return float(np.polyfit(x, y, 1)[0])


def section(r: dict) -> tuple[str, str]:
    sizes = sorted(int(n) for n in r["add_arrow"])
    lowest = sizes[min(2, len(sizes) - 2)]
    rows = []
    for n in sizes:
        rows.append([f"{n:,}"] + [fmt_seconds(r[k][str(n)]) for k in KERNELS]
                    + [f"{r[k][str(n)] / n * 1e9:.1f}" for k in KERNELS]
                    + [f"{r['tuples'][str(n)]:,}"])
    slopes = ", ".join(f"{k} {slope(r[k], lowest):.2f}" for k in KERNELS)
    text = (f"Time of one call against the input size (values; for batch_add_arrow, the total "
            f"over 8 arrays; for do_arrow_batch, source rows with three 10% condition lists and "
            f"bounds 16, whose output grows with the rows). OMP_NUM_THREADS={r['threads']}. "
            f"Log-log slope from {lowest:,} values up (1 is linear): {slopes}.\n\n"
            + table(["values"] + [f"{k}" for k in KERNELS] + [f"ns/value {k}" for k in KERNELS]
                    + ["tuples"], rows))
    return text, f"scaling, log-log slopes: {slopes}"


def plot(r: dict, plt):
    fig, ax = plt.subplots(figsize=(7, 5))
    for kernel in KERNELS:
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
    return fig
