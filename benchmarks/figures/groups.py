"""Per-group quantiles: vadar_arrow.group_quantiles against grouped aggregations of the peers"""

from __future__ import annotations

import os

import numpy as np
from harness import alternate, fmt_seconds, log, summarize, table
from shared import BUFFER, DELTA

ORDER = 60
TITLE = "Per-group quantiles"
PACKAGES = ("duckdb", "polars")
QS = (0.5, 0.99)
CONFIG = {
    # Seven repeats where a run takes well under a second: this machine's speed drifts within
    # a minute, and three were not enough to settle a ratio. At a million groups three (the
    # pyarrow run takes some twenty seconds).
    "full": {"rows": 10_000_000, "groups": [10, 1000, 1_000_000], "repeats": 7,
             "slow_repeats": 3, "nulls": 0.1},
    "quick": {"rows": 1_000_000, "groups": [10, 1000, 100_000], "repeats": 2,
              "slow_repeats": 2, "nulls": 0.1},
}
VADAR = "vadar group_quantiles"


def check_groups(keys, values, found, quantiles, picks=3):
    """A few groups' answers against standalone digests fed their values in row order."""
    import vadar
    import vadar_arrow

    for g in np.linspace(0, len(found) - 1, picks).astype(int):
        digest = vadar.TDigest(DELTA, BUFFER)
        vadar_arrow.add(digest, values[keys == found[g]])
        expected = [digest.quantile(q) for q in QS]
        assert [float.hex(v) for v in quantiles[g]] == [float.hex(v) for v in expected], g


# From this many groups pyarrow runs on one thread: its hash aggregation keeps a t-digest per
# group in every thread, and at a million groups on 15 cores its default threads took more than
# the machine's 24 GiB (killed by the system), one thread 10.6 GiB.
PYARROW_ONE_THREAD_FROM = 1_000_000


def systems_for(keys, values, with_loop, pyarrow_threads=True):
    import duckdb
    import polars as pl
    import pyarrow as pa
    import pyarrow.compute as pc
    import vadar
    import vadar_arrow

    table_ = pa.table({"g": keys, "x": values})
    frame = pl.from_arrow(table_)
    connection = duckdb.connect()
    connection.register("t", table_)
    options = pc.TDigestOptions(q=list(QS), delta=DELTA, buffer_size=BUFFER)
    quantile_list = ", ".join(str(q) for q in QS)

    def loop():
        # what a user writes without the grouped call: sort, slice, fill a bank, ask it
        order = np.argsort(keys, kind="stable")
        found, starts = np.unique(keys[order], return_index=True)
        bounds = [*starts, len(keys)]
        bank = vadar.NTDigest(len(found), DELTA, BUFFER)
        vadar_arrow.add_batch(bank, [values[order[a:b]] for a, b in zip(bounds, bounds[1:])])
        return [[bank.quantile(i, q) for q in QS] for i in range(len(found))]

    systems = {
        VADAR: lambda: vadar_arrow.group_quantiles(keys, values, QS, delta=DELTA,
                                                   buffer_size=BUFFER),
        "pyarrow group_by tdigest" + ("" if pyarrow_threads else " (1 thread)"): lambda: (
            table_.group_by("g", use_threads=pyarrow_threads).aggregate(
                [("x", "tdigest", options)])),
        "duckdb approx_quantile": lambda: connection.execute(
            f"SELECT g, approx_quantile(x, [{quantile_list}]) FROM t GROUP BY g").fetchall(),
        "duckdb quantile_cont": lambda: connection.execute(
            f"SELECT g, quantile_cont(x, [{quantile_list}]) FROM t GROUP BY g").fetchall(),
        "polars quantile": lambda: frame.group_by("g").agg(
            [pl.col("x").quantile(q).alias(f"q{q}") for q in QS]),
    }
    if with_loop:
        systems["vadar sort + add_batch loop"] = loop
    return systems


# Keys as they come in event data, each against Polars' group_by on the same frame.
KINDS = {
    "int64 ids spread over 2^40": ("id",),
    "strings": ("name",),
    "timestamps cut to the minute": ("minute",),
    "two columns: string, int": ("name", "shard"),
}


def key_kinds(rng, values, repeats) -> dict:
    import polars as pl
    import vadar_arrow

    rows = len(values)
    names = np.array([f"device-{i:04d}" for i in range(1000)])
    start = np.datetime64("2026-12-18T00:00", "ms")
    frame = pl.DataFrame({
        "id": rng.choice(rng.integers(0, 2**40, 1000), rows),
        "name": names[rng.integers(0, 1000, rows)],
        "minute": start + (rng.integers(0, 86_400_000, rows) // 60_000 * 60_000).astype("m8[ms]"),
        "shard": rng.integers(0, 7, rows),
        "x": values,
    })
    aggregates = [pl.col("x").quantile(q).alias(f"q{q}") for q in QS]
    results = {}
    for kind, columns in KINDS.items():
        keys = frame[columns[0]] if len(columns) == 1 else tuple(frame[c] for c in columns)
        systems = {
            VADAR: lambda keys=keys: vadar_arrow.group_quantiles(
                keys, frame["x"], QS, delta=DELTA, buffer_size=BUFFER),
            "polars quantile": lambda columns=columns: frame.group_by(*columns).agg(aggregates),
        }
        found, quantiles = systems[VADAR]()
        first = [k[0] for k in found] if isinstance(found, tuple) else [found[0]]
        rows_of_first = np.logical_and.reduce(
            [frame[c].to_numpy() == key for c, key in zip(columns, first)])
        check_groups(rows_of_first, values, [True], quantiles[:1], picks=1)
        for fn in systems.values():
            fn()
        log(f"  groups: {rows:,} rows, keys of {kind}, {repeats} repeats")
        results[kind] = summarize(alternate(systems, repeats))
    return results


def work(p: dict) -> dict:
    import pyarrow as pa
    import vadar_arrow

    rows, repeats = p["rows"], p["repeats"]
    rng = np.random.default_rng(17)
    values = rng.normal(size=rows)
    results = {}
    for groups in p["groups"]:
        keys = rng.integers(0, groups, rows)
        found, quantiles = vadar_arrow.group_quantiles(keys, values, QS, delta=DELTA,
                                                       buffer_size=BUFFER)
        check_groups(keys, values, found, quantiles)
        systems = systems_for(keys, values, with_loop=groups <= 1000,
                              pyarrow_threads=groups < PYARROW_ONE_THREAD_FROM)
        for fn in systems.values():
            fn()
        runs = repeats if groups <= 1000 else p["slow_repeats"]
        log(f"  groups: {rows:,} rows, {groups:,} groups, {runs} repeats")
        results[str(groups)] = summarize(alternate(systems, runs))

    results["kinds"] = key_kinds(rng, values, repeats)

    keys = rng.integers(0, 1000, rows)
    nulls = rng.random(rows) < p["nulls"]
    dense = pa.array(values)
    holed = pa.array(values, mask=nulls)
    nulls_systems = {
        "without nulls": lambda: vadar_arrow.group_quantiles(keys, dense, QS),
        f"{p['nulls']:.0%} nulls": lambda: vadar_arrow.group_quantiles(keys, holed, QS),
    }
    for fn in nulls_systems.values():
        fn()
    # two runs of vadar alone, so more repeats: a small difference, easily drowned by noise
    results["nulls"] = summarize(alternate(nulls_systems, 2 * repeats))
    return {"rows": rows, "repeats": repeats, "slow_repeats": p["slow_repeats"],
            "nulls": p["nulls"],
            "threads": os.environ.get("OMP_NUM_THREADS") or str(os.cpu_count()),
            "runs": results}


def section(r: dict) -> tuple[str, str]:
    parts, headline = [], []
    for groups, runs in r["runs"].items():
        if groups in ("nulls", "kinds"):
            continue
        ours = runs[VADAR]["seconds"]
        rows = [[name, fmt_seconds(s["seconds"]), f"{s['cpu_seconds'] / s['seconds']:.2f}",
                 "—" if name == VADAR else f"{s['seconds'] / ours:.2f}x"]
                for name, s in runs.items()]
        peers = [n for n in runs if not n.startswith("vadar")]
        fastest = min(peers, key=lambda n: runs[n]["seconds"])
        ratio = runs[fastest]["seconds"] / ours
        parts.append(f"**{int(groups):,} groups**\n\n"
                     + table(["system", "time", "cores", "vadar vs"], rows)
                     + f"\n\nagainst the fastest peer ({fastest}): **{ratio:.2f}x**")
        headline.append(f"{int(groups):,} groups {ratio:.2f}x ({fastest})")
    kinds = r["runs"].get("kinds", {})
    if kinds:
        rows = [[kind, fmt_seconds(runs[VADAR]["seconds"]),
                 fmt_seconds(runs["polars quantile"]["seconds"]),
                 f"{runs['polars quantile']['seconds'] / runs[VADAR]['seconds']:.2f}x"]
                for kind, runs in kinds.items()]
        parts.append("**Keys of other kinds**, about 1,000 groups (1,440 minutes of a day; "
                     "7,000 pairs for two columns), against Polars' group_by on the same "
                     "frame:\n\n" + table(["keys", "vadar", "polars", "vadar vs"], rows))
    nulls = r["runs"]["nulls"]
    names = list(nulls)
    cost = nulls[names[1]]["seconds"] / nulls[names[0]]["seconds"]
    parts.append(f"**Nulls**, 1,000 groups, median of {2 * r['repeats']} alternating repeats: "
                 f"{names[1]} takes {cost:.2f}x the time of the same "
                 f"column {names[0]} ({fmt_seconds(nulls[names[1]]['seconds'])} against "
                 f"{fmt_seconds(nulls[names[0]]['seconds'])}).")
    text = (f"{r['rows']:,} float64 rows with int64 keys drawn uniformly from the group count; "
            f"each run answers q = {', '.join(map(str, QS))} per group (vadar: delta {DELTA}, "
            f"buffer {BUFFER}; pyarrow: the same t-digest options). Default thread counts for "
            f"every system ({r['threads']} here), but pyarrow from "
            f"{PYARROW_ONE_THREAD_FROM:,} groups, where it runs on one thread: its hash "
            "aggregation keeps a t-digest per group in every thread, which at a million groups "
            "and 15 threads took more memory than this machine's 24 GiB. "
            f"Median of {r['repeats']} alternating repeats "
            f"({r.get('slow_repeats', r['repeats'])} at the most groups); "
            "vadar's answers are checked against standalone digests first. *vadar vs* is the "
            "system's time over vadar's (above 1: vadar is faster).\n\n" + "\n\n".join(parts))
    return text, ("groups, vadar over the fastest peer: " + ", ".join(headline)
                  + f"; {names[1]} cost {cost:.2f}x")


def plot(r: dict, plt):
    sizes = [g for g in r["runs"] if g not in ("nulls", "kinds")]
    fig, axes = plt.subplots(1, len(sizes), figsize=(4 * len(sizes), 4), sharey=False)
    for ax, groups in zip(np.atleast_1d(axes), sizes):
        runs = r["runs"][groups]
        names = list(runs)
        seconds = [runs[n]["seconds"] for n in names]
        colors = ["tab:blue" if n.startswith("vadar") else "tab:gray" for n in names]
        bars = ax.barh(names, seconds, color=colors)
        ax.bar_label(bars, labels=[fmt_seconds(s) for s in seconds], padding=2, fontsize=7)
        ax.invert_yaxis()
        ax.set_title(f"{int(groups):,} groups")
        ax.set_xlabel("seconds (lower is better)")
    return fig
