"""merging 1,000 digests of delta 100 into one, and the merged digest's accuracy"""

from __future__ import annotations

import numpy as np
from harness import alternate, fmt_seconds, log, summarize, table
from shared import DELTA, QS, make_values, mergeable_peers

ORDER = 60
TITLE = "Merging digests"
PACKAGES = ("fastdigest", "datasketches", "crick")
CONFIG = {
    "full": {"digests": 1000, "values_each": 10_000, "repeats": 7},
    "quick": {"digests": 50, "values_each": 2_000, "repeats": 2},
}


def builders(delta: int) -> dict:
    """name -> (build(values) -> sketch, merge(list of sketches) -> sketch, quantile(s, q))."""
    import vadar
    import vadar_arrow
    from vadar_arrow import _native

    def build_vadar(values):
        digest = vadar.TDigest(delta, 500)
        _native.add_values(digest, values)
        digest.quantile(0.5)  # the buffer merged, as the peers' sketches are compressed
        return digest

    return {"vadar": (build_vadar, vadar_arrow.merge, lambda s, q: s.quantile(q)),
            **{name: peer[:3] for name, peer in mergeable_peers(delta).items()}}


def work(p: dict) -> dict:
    count, each = p["digests"], p["values_each"]
    values = make_values("lognormal", count * each, seed=7)
    exact = np.sort(values)
    out = {"digests": count, "values_each": each, "repeats": p["repeats"], "delta": DELTA,
           "qs": list(QS), "errors": {}}
    systems = builders(DELTA)
    sketches = {}
    for name, (build, _, _) in systems.items():
        sketches[name] = [build(values[i * each:(i + 1) * each]) for i in range(count)]
        log(f"  merge: built {count} {name} sketches")
    runs = alternate({name: (lambda name=name: systems[name][1](sketches[name]))
                      for name in systems}, p["repeats"])
    out["times"] = summarize(runs)
    for name, (_, merge, quantile) in systems.items():
        merged = merge(sketches[name])
        estimates = np.array([quantile(merged, q) for q in QS])
        lower = np.searchsorted(exact, estimates, side="left")
        upper = np.searchsorted(exact, estimates, side="right")
        out["errors"][name] = np.abs((lower + upper) / 2.0 / len(exact) - np.asarray(QS)).tolist()
    return out


def section(r: dict) -> tuple[str, str]:
    times = r["times"]
    mine = times["vadar"]["seconds"]
    rows = [[name, fmt_seconds(t["seconds"]), f"{t['seconds'] / mine:.1f}x"]
            for name, t in times.items()]
    peers = {name: t["seconds"] / mine for name, t in times.items() if name != "vadar"}
    errors = [[name] + [f"{e:.1e}" for e in errs] + [f"{np.mean(errs):.1e}"]
              for name, errs in r["errors"].items()]
    text = (f"{r['digests']:,} sketches of delta {r['delta']}, each of {r['values_each']:,} "
            f"lognormal values, merged into one (median of {r['repeats']} alternating runs; "
            "vadar: `vadar_arrow.merge`, one k-way pass; fastdigest: `merge_all`; datasketches: "
            "`merge` one by one into a new sketch; crick: `merge(*sketches)` into a new "
            "sketch).\n\n"
            + table(["sketch", "merge", "time / vadar's"], rows, "lrr")
            + "\n\nAbsolute rank error of the merged sketch against the exact quantiles of all "
              "the values:\n\n"
            + table(["sketch"] + [f"q={q}" for q in r["qs"]] + ["mean"], errors,
                    "l" + "r" * (len(r["qs"]) + 1)))
    headline = (f"merge of {r['digests']:,} delta-{r['delta']} digests: {fmt_seconds(mine)}; "
                + ", ".join(f"{ratio:.1f}x faster than {name}" for name, ratio in peers.items()))
    return text, headline


def plot(r: dict, plt):
    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 3.8))
    names = list(r["times"])
    left.barh(names, [r["times"][n]["seconds"] * 1e3 for n in names])
    left.set_xlabel("ms to merge")
    left.set_title(f"merging {r['digests']:,} digests of delta {r['delta']}")
    for name, errs in r["errors"].items():
        right.plot(range(len(r["qs"])), np.maximum(errs, 1e-8), marker="o", label=name)
    right.set_yscale("log")
    right.set_xticks(range(len(r["qs"])), [str(q) for q in r["qs"]], fontsize=7)
    right.set_title("rank error of the merged sketch")
    right.legend(fontsize=7)
    return fig
