"""absolute rank error at seven quantiles, delta 25, 100 and 400"""

from __future__ import annotations

import re

import numpy as np
from harness import log, table
from shared import (BUFFER, QS, SKETCH_PEERS, kll_k, make_values, mergeable_peers,
                    sketch_functions)

ORDER = 20
TITLE = "Accuracy"
PACKAGES = SKETCH_PEERS + ("crick",)
CONFIG = {
    "full": {"values": 2_000_000, "seeds": 5, "deltas": [25, 100, 400],
             "dists": ["normal", "lognormal"], "merged_parts": 1000},
    "quick": {"values": 100_000, "seeds": 1, "deltas": [25, 100, 400],
              "dists": ["normal", "lognormal"], "merged_parts": 20},
}
MERGED_DELTA = 100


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


def rank_errors(exact: np.ndarray, estimates) -> list[float]:
    """|rank(estimate) - q| for each of QS, taking the mid-rank of each estimate among the
    sorted exact values."""
    estimates = np.asarray(estimates, dtype=np.float64)
    lower = np.searchsorted(exact, estimates, side="left")
    upper = np.searchsorted(exact, estimates, side="right")
    rank = (lower + upper) / 2.0 / len(exact)
    return np.abs(rank - np.asarray(QS)).tolist()


def merged_sketches(delta: int) -> dict:
    """name -> (build(values) -> sketch, merge(sketches) -> sketch, quantile(sketch, q),
    centroids(sketch) -> how many it keeps). vadar runs twice: at `delta`, and at twice that,
    where it keeps about as many centroids as the peers keep at `delta`."""
    import vadar
    import vadar_arrow
    from vadar_arrow import _native

    def vadar_at(compression):
        def build(values):
            digest = vadar.TDigest(compression, BUFFER)
            _native.add_values(digest, values)
            return digest
        return (build, vadar_arrow.merge, lambda s, q: s.quantile(q),
                lambda s: len(vadar_arrow.centroids(s)[0]))

    return {"vadar": vadar_at(delta), f"vadar, delta {2 * delta}": vadar_at(2 * delta),
            **mergeable_peers(delta)}


def merged_errors(values: np.ndarray, exact: np.ndarray, parts: int) -> tuple[dict, dict]:
    """Each sketch built over `parts` consecutive slices of the values, merged into one: its
    rank errors against the exact quantiles of all the values, and how many centroids the
    merged sketch keeps."""
    errors, kept = {}, {}
    for name, (build, merge, quantile, centroids) in merged_sketches(MERGED_DELTA).items():
        merged = merge([build(part) for part in np.array_split(values, parts)])
        errors[name] = rank_errors(exact, [quantile(merged, q) for q in QS])
        kept[name] = centroids(merged)
    return errors, kept


def work(p: dict) -> dict:
    import pyarrow as pa

    n = p["values"]
    errors = {}  # dist -> delta -> sketch -> [per seed: [per q]]
    sizes = {}
    merged, merged_kept = {}, {}  # dist -> sketch -> [per seed: [per q]]; sketch -> centroids
    for dist in p["dists"]:
        for seed in range(p["seeds"]):
            values = make_values(dist, n, seed=1000 + seed)
            arrow = pa.array(values)
            exact = np.sort(values)
            for delta in p["deltas"]:
                for name, fn in sketch_functions(delta).items():
                    errors.setdefault(dist, {}).setdefault(str(delta), {}).setdefault(
                        name, []).append(rank_errors(exact, fn(values, arrow)))
                if seed == 0 and dist == p["dists"][0]:
                    sizes[str(delta)] = stored_sizes(values, delta)
            found, kept = merged_errors(values, exact, p["merged_parts"])
            for name, errs in found.items():
                merged.setdefault(dist, {}).setdefault(name, []).append(errs)
            merged_kept = merged_kept or kept
            log(f"  accuracy: {dist}, seed {seed}, {n:,} values")
    median = {dist: {delta: {name: np.median(np.asarray(runs), axis=0).tolist()
                             for name, runs in by_name.items()}
                     for delta, by_name in by_delta.items()}
              for dist, by_delta in errors.items()}
    return {"values": n, "seeds": p["seeds"], "qs": list(QS), "errors": median,
            "sizes": sizes,
            "merged": {"parts": p["merged_parts"], "delta": MERGED_DELTA, "centroids": merged_kept,
                       "errors": {dist: {name: np.median(np.asarray(runs), axis=0).tolist()
                                         for name, runs in by_name.items()}
                                  for dist, by_name in merged.items()}}}


def section(r: dict) -> tuple[str, str]:
    qs = r["qs"]
    parts, summary_rows, ratios = [], [], {}
    for dist, by_delta in r["errors"].items():
        rows = []
        for delta, by_name in by_delta.items():
            for name, errs in by_name.items():
                rows.append([delta, name] + [f"{e:.1e}" for e in errs] + [f"{np.mean(errs):.1e}"])
            mine, theirs = np.asarray(by_name["vadar"]), np.asarray(by_name["pyarrow tdigest"])
            summary_rows.append([dist, delta, f"{mine.mean():.2e}", f"{theirs.mean():.2e}",
                                 f"{theirs.mean() / mine.mean():.2f}",
                                 f"{int(np.sum(mine <= theirs * 1.0000001))} of {len(qs)}"])
            ratios[f"{dist} delta {delta}"] = float(theirs.mean() / mine.mean())
        parts.append(f"**{dist}**\n\n" + table(
            ["delta", "sketch"] + [f"q={q}" for q in qs] + ["mean"], rows,
            "ll" + "r" * (len(qs) + 1)))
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
    if "merged" in r:
        text += "\n\n" + merged_section(r)
    headline = "accuracy, pyarrow tdigest mean rank error over vadar's: " + ", ".join(
        f"{key} {ratio:.2f}" for key, ratio in ratios.items())
    return text, headline


def merged_section(r: dict) -> str:
    m = r["merged"]
    rows = []
    for dist, by_name in m["errors"].items():
        for name, errs in by_name.items():
            rows.append([dist, name, str(m["centroids"].get(name, ""))]
                        + [f"{e:.1e}" for e in errs] + [f"{np.mean(errs):.1e}"])
    return (f"**Merged.** The same values cut into {m['parts']:,} consecutive slices, one sketch "
            f"of delta {m['delta']} per slice (fastdigest: max_centroids, datasketches: k, crick: "
            "compression), the sketches merged into one (vadar: `vadar_arrow.merge`; "
            "fastdigest: `merge_all`; datasketches: one by one; crick: `merge(*sketches)`), "
            "and its rank error against the exact quantiles of all the values, median over "
            f"the seeds. At the same delta vadar keeps fewer centroids than the peers keep at "
            f"that parameter, hence the row of vadar at delta {2 * m['delta']}, which keeps "
            "about as many as they do; *centroids* counts those of the merged sketch (first "
            "seed).\n\n"
            + table(["values", "sketch", "centroids"] + [f"q={q}" for q in r["qs"]] + ["mean"],
                    rows, "llr" + "r" * (len(r["qs"]) + 1)))


def plot(r: dict, plt):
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
    return fig
