"""What several figures share: the sketch parameters, the input makers, and the sketches of
vadar and its peers behind one calling convention. Runs in the workers."""

from __future__ import annotations

import numpy as np
from harness import log

QS = (0.001, 0.01, 0.1, 0.5, 0.9, 0.99, 0.999)
DELTA = 100
BUFFER = 500
SKETCH_PEERS = ("fastdigest", "datasketches")  # those of sketch_functions, when installed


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


def kll_k(delta: int) -> int:
    """A KLL sketch keeps about 3.2 k values at these stream lengths; a t-digest of compression
    delta keeps at most about delta centroids of two doubles. k = 2 delta / 3 gives both about
    the same number of stored doubles."""
    return max(8, round(2 * delta / 3))


def sketch_functions(delta: int, qs=QS) -> dict:
    """name -> fn(values: numpy array, arrow: pyarrow array) -> quantile estimates: each ingests
    the values, then answers the quantiles `qs`. A peer that is not installed is left out."""
    import pyarrow.compute as pc
    import vadar
    import vadar_arrow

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


def mergeable_peers(delta: int) -> dict:
    """The peers' sketches that merge, those installed: name -> (build(values) -> sketch,
    merge(sketches) -> sketch, quantile(sketch, q), centroids(sketch) -> how many it keeps)."""
    import re

    systems = {}
    try:
        import fastdigest

        systems["fastdigest"] = (
            lambda values: fastdigest.TDigest.from_values(values, max_centroids=delta),
            fastdigest.merge_all, lambda s, q: s.quantile(q), lambda s: s.n_centroids)
    except ImportError:
        log("fastdigest is not installed: left out")
    try:
        import datasketches

        def build_ds(values):
            sketch = datasketches.tdigest_double(delta)
            sketch.update(values)
            return sketch

        def merge_ds(sketches):
            merged = datasketches.tdigest_double(delta)
            for sketch in sketches:
                merged.merge(sketch)
            return merged

        def kept_ds(sketch):
            found = re.search(r"Centroids\s*:\s*(\d+)", sketch.to_string())
            return int(found.group(1)) if found else None

        systems["datasketches tdigest"] = (build_ds, merge_ds, lambda s, q: s.get_quantile(q),
                                           kept_ds)
    except ImportError:
        log("datasketches is not installed: left out")
    try:
        import crick

        def build_crick(values):
            sketch = crick.TDigest(delta)
            sketch.update(values)
            return sketch

        def merge_crick(sketches):
            merged = crick.TDigest(delta)
            merged.merge(*sketches)
            return merged

        systems["crick"] = (build_crick, merge_crick, lambda s, q: s.quantile(q),
                            lambda s: len(s.centroids()))
    except ImportError:
        log("crick is not installed: left out")
    return systems
