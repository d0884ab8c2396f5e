"""NTDigest.batch_add_arrow over 8 arrays of 2M values (OMP_NUM_THREADS=2)"""

from __future__ import annotations

import os

import numpy as np
from harness import alternate, fmt_seconds, log, summarize, table
from shared import BUFFER, DELTA, QS, SKETCH_PEERS, sketch_functions

ORDER = 30
TITLE = "The bank: batch ingestion"
PACKAGES = SKETCH_PEERS
CONFIG = {
    "full": {"arrays": 8, "values": 2_000_000, "repeats": 7, "threads": 2},
    "quick": {"arrays": 8, "values": 100_000, "repeats": 2, "threads": 2},
}


def measure(p: dict, run) -> dict:
    return run(p, {"OMP_NUM_THREADS": str(p["threads"])})


def work(p: dict) -> dict:
    import pyarrow as pa
    import pyarrow.compute as pc
    import vadar
    import vadar_arrow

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
    grouped = pa.table({"g": np.repeat(np.arange(count, dtype=np.int32), n),
                      "x": np.concatenate(columns)})
    options = pc.TDigestOptions(q=list(QS), delta=DELTA, buffer_size=BUFFER)
    peers["pyarrow group_by tdigest (threads)"] = (
        lambda: grouped.group_by("g", use_threads=True).aggregate([("x", "tdigest", options)]))
    systems.update(peers)

    for fn in systems.values():  # warm-up, which also loads every code path
        fn()
    log(f"  bank: {count} arrays of {n:,} values, {p['repeats']} repeats, "
        f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS')}")
    runs = summarize(alternate(systems, p["repeats"]))
    return {"arrays": count, "values": n, "repeats": p["repeats"],
            "threads": os.environ.get("OMP_NUM_THREADS"), "peers": list(peers), "runs": runs}


def section(r: dict) -> tuple[str, str]:
    runs = r["runs"]
    batch = runs["vadar batch_add_arrow"]["seconds"]
    total = r["arrays"] * r["values"]
    rows = []
    for name, s in runs.items():
        rows.append([name, fmt_seconds(s["seconds"]), f"{total / s['seconds'] / 1e6:.1f}",
                     f"{s['cpu_seconds'] / s['seconds']:.2f}",
                     "—" if name == "vadar batch_add_arrow" else f"{s['seconds'] / batch:.2f}x"])
    fastest = min(r["peers"], key=lambda name: runs[name]["seconds"])
    speed_up = runs["vadar add_arrow loop"]["seconds"] / batch
    vs_fastest = runs[fastest]["seconds"] / batch
    text = (f"{r['arrays']} arrays of {r['values']:,} float64 values, delta {DELTA}, buffer "
            f"{BUFFER}, OMP_NUM_THREADS={r['threads']}; each run fills one sketch per array and "
            f"answers the seven quantiles of each. Median of {r['repeats']} alternating repeats. "
            f"*batch speed-up* is the system's time over batch_add_arrow's.\n\n"
            + table(["system", "time", "M values/s", "cores", "batch speed-up"], rows)
            + f"\n\nbatch_add_arrow against its serial loop: **{speed_up:.2f}x**; "
              f"against the fastest peer ({fastest}): **{vs_fastest:.2f}x**.")
    headline = (f"bank, batch_add_arrow over its serial loop: {speed_up:.2f}x; over the fastest "
                f"peer ({fastest}): {vs_fastest:.2f}x")
    return text, headline


def plot(r: dict, plt):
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
    return fig
