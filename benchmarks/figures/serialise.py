"""to_bytes + from_bytes of a delta-100 digest, and its size, beside the peers' round trips"""

from __future__ import annotations

import re
import time

import numpy as np
from harness import log, table
from shared import DELTA, make_values

ORDER = 70
TITLE = "Digest bytes"
PACKAGES = ("fastdigest", "datasketches")
CONFIG = {
    "full": {"values": 1_000_000, "loops": 20_000, "repeats": 7},
    "quick": {"values": 100_000, "loops": 500, "repeats": 2},
}


def systems(values) -> dict:
    """name -> (round trip (), bytes, centroids)."""
    import pickle

    import vadar
    import vadar_arrow
    from vadar_arrow import _native

    digest = vadar.TDigest(DELTA, 500)
    _native.add_values(digest, values)
    digest.quantile(0.5)  # the buffer merged, as the peers' sketches are compressed
    data = vadar_arrow.to_bytes(digest)
    centroids = len(vadar_arrow.centroids(digest)[0])
    out = {
        "vadar to_bytes/from_bytes": (
            lambda: vadar_arrow.from_bytes(vadar_arrow.to_bytes(digest)), len(data), centroids),
        "vadar pickle": (lambda: pickle.loads(pickle.dumps(digest)),
                         len(pickle.dumps(digest)), centroids),
    }
    try:
        import fastdigest

        peer = fastdigest.TDigest.from_values(values, max_centroids=DELTA)
        out["fastdigest to_bytes/from_bytes"] = (
            lambda: fastdigest.TDigest.from_bytes(peer.to_bytes()), len(peer.to_bytes()),
            peer.n_centroids)
    except ImportError:
        log("fastdigest is not installed: left out")
    try:
        import datasketches

        sketch = datasketches.tdigest_double(DELTA)
        sketch.update(values)
        found = re.search(r"Centroids\s*:\s*(\d+)", sketch.to_string())
        out["datasketches serialize/deserialize"] = (
            lambda: datasketches.tdigest_double.deserialize(sketch.serialize()),
            len(sketch.serialize()), int(found.group(1)) if found else None)
    except ImportError:
        log("datasketches is not installed: left out")
    return out


def work(p: dict) -> dict:
    values = make_values("lognormal", p["values"], seed=3)
    found = systems(values)
    samples = {name: [] for name in found}
    for repeat in range(p["repeats"]):
        names = list(found)
        for name in names[repeat % len(names):] + names[:repeat % len(names)]:
            trip = found[name][0]
            start = time.perf_counter()
            for _ in range(p["loops"]):
                trip()
            samples[name].append((time.perf_counter() - start) / p["loops"])
    return {"values": p["values"], "delta": DELTA, "loops": p["loops"], "repeats": p["repeats"],
            "systems": {name: {"seconds": float(np.median(samples[name])),
                               "bytes": size, "centroids": centroids}
                        for name, (_, size, centroids) in found.items()}}


def section(r: dict) -> tuple[str, str]:
    s = r["systems"]
    mine = s["vadar to_bytes/from_bytes"]["seconds"]
    rows = []
    for name, entry in s.items():
        per = (f"{entry['bytes'] / entry['centroids']:.1f}" if entry["centroids"] else "")
        rows.append([name, f"{entry['seconds'] * 1e6:.2f} µs", f"{entry['seconds'] / mine:.1f}x",
                     str(entry["bytes"]), str(entry["centroids"]), per])
    text = (f"One sketch of delta {r['delta']} over {r['values']:,} lognormal values, written to "
            f"bytes and read back; median over {r['repeats']} runs of {r['loops']:,} round "
            "trips.\n\n"
            + table(["round trip", "time", "time / vadar's", "bytes", "centroids",
                     "bytes per centroid"], rows, "lrrrrr"))
    peers = ", ".join(f"{e['seconds'] / mine:.1f}x faster than {name.split()[0]}"
                      for name, e in s.items() if not name.startswith("vadar"))
    headline = (f"bytes round trip of a delta-{r['delta']} digest: {mine * 1e6:.2f} µs, "
                f"{s['vadar to_bytes/from_bytes']['bytes']} bytes; {peers}")
    return text, headline


def plot(r: dict, plt):
    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 3.6))
    names = list(r["systems"])
    left.barh(names, [r["systems"][n]["seconds"] * 1e6 for n in names])
    left.set_xlabel("µs per round trip")
    right.barh(names, [r["systems"][n]["bytes"] for n in names])
    right.set_xlabel("bytes")
    fig.suptitle(f"a delta-{r['delta']} digest to bytes and back")
    return fig
