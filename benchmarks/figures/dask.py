"""quantiles of a column over a two-worker Dask cluster: vadar_arrow.dask beside Dask's quantile"""

from __future__ import annotations

import numpy as np
from harness import fmt_seconds, log, table

ORDER = 65
TITLE = "Quantiles over a Dask cluster"
PACKAGES = ("dask", "distributed")
CONFIG = {
    "full": {"rows": 100_000_000, "partitions": 40, "repeats": 3},
    "quick": {"rows": 2_000_000, "partitions": 8, "repeats": 2},
}
QS = [0.001, 0.01, 0.25, 0.5, 0.75, 0.99, 0.999]


def column(rows: int, partitions: int):
    """A lognormal float64 column, generated partition by partition on the workers."""
    import dask.array as da
    import dask.dataframe as dd

    chunk = -(-rows // partitions)
    values = da.random.default_rng(42).lognormal(3.0, 0.8, size=rows, chunks=chunk)
    return dd.from_dask_array(values, columns="value")


def work(p: dict) -> dict:
    import tempfile

    import distributed
    from harness import alternate, summarize
    from vadar_arrow import dask as vdask

    qs = np.asarray(QS)
    answers = {}
    with (tempfile.TemporaryDirectory() as scratch,
          distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                   dashboard_address=":0", local_directory=scratch) as cluster,
          distributed.Client(cluster)):
        series = column(p["rows"], p["partitions"]).persist()
        series.count().compute()  # generated and held on the workers before any timing
        log(f"  dask: {p['rows']:,} rows on the workers")

        def ours():
            answers["vadar"] = vdask.quantile(series, qs)

        def theirs():
            answers["dask"] = series.quantile(qs).compute().to_numpy()

        runs = alternate({"vadar_arrow.dask.quantile": ours, "dask Series.quantile": theirs},
                         p["repeats"])
        # The exact quantiles, for the error of each answer; one sort on the workers' side
        # would be as slow as the rest together, so only the quick run computes them.
        exact = (np.quantile(series.compute().to_numpy(), qs)
                 if p["rows"] <= 10_000_000 else None)
    return {"rows": p["rows"], "partitions": p["partitions"], "repeats": p["repeats"],
            "qs": QS, "times": summarize(runs),
            "answers": {name: [float(v) for v in values] for name, values in answers.items()},
            "exact": None if exact is None else [float(v) for v in exact]}


def section(r: dict) -> tuple[str, str]:
    times = r["times"]
    mine = times["vadar_arrow.dask.quantile"]["seconds"]
    rows = [[name, fmt_seconds(t["seconds"]), f"{t['seconds'] / mine:.1f}x"]
            for name, t in times.items()]
    answers = [[str(q)] + [f"{r['answers'][name][i]:.4g}" for name in r["answers"]]
               + ([f"{r['exact'][i]:.4g}"] if r["exact"] else [])
               for i, q in enumerate(r["qs"])]
    names = list(r["answers"]) + (["exact"] if r["exact"] else [])
    text = (f"{len(r['qs'])} quantiles of a lognormal column of {r['rows']:,} rows in "
            f"{r['partitions']} partitions, generated and persisted on a LocalCluster of two "
            "worker processes (one thread each); median of "
            f"{r['repeats']} alternating runs on the same cluster. vadar: "
            "`vadar_arrow.dask.quantile` (a digest of delta 100 per partition, merged in a "
            "tree; only digests travel); Dask: `Series.quantile(qs).compute()`.\n\n"
            + table(["quantiles by", "time", "time / vadar's"], rows, "lrr")
            + "\n\nThe answers:\n\n"
            + table(["q"] + names, answers, "r" * (len(names) + 1)))
    theirs = times["dask Series.quantile"]["seconds"]
    headline = (f"quantiles of {r['rows']:,} rows on two Dask workers: {fmt_seconds(mine)}, "
                f"{theirs / mine:.1f}x faster than Dask's quantile")
    return text, headline


def plot(r: dict, plt):
    fig, ax = plt.subplots(figsize=(7, 2.6))
    names = list(r["times"])
    ax.barh(names, [r["times"][n]["seconds"] for n in names])
    ax.set_xlabel("seconds")
    ax.set_title(f"{len(r['qs'])} quantiles of {r['rows']:,} rows on two Dask worker processes")
    return fig
