"""ingestion of 10M float64 values (normal, lognormal), delta 100, buffer 500"""

from __future__ import annotations

import functools

import numpy as np
from harness import alternate, fmt_seconds, log, summarize, table
from shared import BUFFER, DELTA, QS, SKETCH_PEERS, kll_k, make_values, sketch_functions

ORDER = 10
TITLE = "Digest ingestion"
PACKAGES = SKETCH_PEERS
CONFIG = {
    "full": {"values": 10_000_000, "repeats": 7, "dists": ["normal", "lognormal"]},
    "quick": {"values": 200_000, "repeats": 2, "dists": ["normal", "lognormal"]},
}


def work(p: dict) -> dict:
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
        runs = alternate({name: functools.partial(fn, values, arrow) for name, fn in fns.items()},
                         p["repeats"])
        out["dists"][dist] = summarize(runs)
    return out


def section(r: dict) -> tuple[str, str]:
    rows, ratios = [], {}
    for dist, runs in r["dists"].items():
        mine = r["values"] / runs["vadar"]["seconds"]
        for name, s in runs.items():
            rate = r["values"] / s["seconds"]
            ratio = "—" if name == "vadar" else f"{mine / rate:.2f}x"
            rows.append([dist, name, f"{rate / 1e6:.1f}", fmt_seconds(s["seconds"]),
                         f"{s['cpu_seconds'] / s['seconds']:.2f}", ratio])
        ratios[dist] = mine / (r["values"] / runs["pyarrow tdigest"]["seconds"])
    text = (f"{r['values']:,} float64 values per run, delta {DELTA}, buffer {BUFFER} (fastdigest: "
            f"max_centroids {DELTA}; datasketches t-digest: k {DELTA}; KLL: k {kll_k(DELTA)}); "
            f"each run ingests the values and answers the seven quantiles. Median of "
            f"{r['repeats']} alternating repeats. *cores* is CPU time over wall time; *vadar vs* "
            f"is vadar's rate over the system's (above 1: vadar is faster).\n\n"
            + table(["values", "system", "M values/s", "time", "cores", "vadar vs"], rows,
                    "llrrrr"))
    headline = "ingestion, vadar over pyarrow tdigest: " + ", ".join(
        f"{dist} {ratio:.2f}x" for dist, ratio in ratios.items())
    return text, headline


def plot(r: dict, plt):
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
    return fig
