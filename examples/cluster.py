"""vadar on a Dask cluster: per-device quantiles and a per-device event search over a dataset
partitioned by device, one task per partition on a LocalCluster of two worker processes.

The readings are written as one Parquet file per partition; partition p holds every row of the
devices whose number is p modulo the partition count, in arrival order. Each task reads its own
file on a worker, so no data passes through the scheduler:

- quantiles: one bank (`NTDigest`) per partition, one digest per device of the partition, filled
  with one `batch_add_arrow` call; the task returns the quantiles as plain floats.
- event search: for each device of the partition, a spike, a dip and a spike within 16 rows of
  each other in the device's own stream (the keys are the row positions within the stream); the
  task returns each device's tuples as a `numpy.uint64` array.

Every vadar object is built and used inside its task; only plain results travel (digests could
travel too, as bytes or pickles: see vadar_arrow.dask for quantiles merged from partition
digests). A device's digest gets the same values in the same order on the cluster as in one
process, so the cluster's quantiles equal the single-process ones bit for bit, and so do the
tuples. The workers run their bank on one thread each (the Nanny sets OMP_NUM_THREADS=1), which
changes nothing in the results: each digest is filled by exactly one thread either way.
"""

from __future__ import annotations

import contextlib
import tempfile
import time
from collections.abc import Callable, Iterator, Sequence
from pathlib import Path
from typing import TypeVar

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
from distributed import Client, LocalCluster
from numpy.typing import NDArray

import vadar
import vadar_arrow

ROWS = 1_000_000
DEVICES = 12
PARTITIONS = 4
DELTA = 100
BUFFER_SIZE = 500
QS = (0.01, 0.1, 0.5, 0.9, 0.99)
# A spike, then a dip within 16 rows, then a spike within 16 rows of the dip.
BOUNDS = (16, 16)
SPIKE_Z = 2.5

Quantiles = dict[int, NDArray[np.float64]]
Tuples = dict[int, NDArray[np.uint64]]
Result = TypeVar("Result")


def sensor_readings(rows: int, devices: int, seed: int = 7) -> pa.Table:
    """Temperature readings of a fleet of devices, in arrival order: each device has its own
    baseline and noise, with rare spikes."""
    rng = np.random.default_rng(seed)
    device = rng.integers(0, devices, size=rows).astype(np.uint32)
    reading = baseline(device) + rng.standard_normal(rows) * noise(device)
    spikes = rng.random(rows) < 0.002
    reading[spikes] += rng.lognormal(2.0, 0.5, spikes.sum())
    return pa.table({"device": device, "reading": reading})


def baseline(device: NDArray[np.uint32] | int) -> NDArray[np.float64]:
    return 18.0 + 4.0 * np.asarray(device, dtype=np.float64)


def noise(device: NDArray[np.uint32] | int) -> NDArray[np.float64]:
    return 0.5 + 0.25 * np.asarray(device, dtype=np.float64)


def write_partitions(table: pa.Table, directory: Path, partitions: int) -> list[Path]:
    """One Parquet file per partition, each holding the rows of its devices in table order."""
    device = table["device"].to_numpy()
    paths = []
    for p in range(partitions):
        path = directory / f"part-{p}.parquet"
        pq.write_table(table.filter(pa.array(device % partitions == p)), path)
        paths.append(path)
    return paths


def streams(table: pa.Table) -> dict[int, NDArray[np.float64]]:
    """Each device's readings in table order, by ascending device number."""
    device = table["device"].to_numpy()
    reading = table["reading"].to_numpy()
    order = np.argsort(device, kind="stable")  # stable: a stream keeps its arrival order
    numbers, starts = np.unique(device[order], return_index=True)
    return {int(d): values for d, values in zip(numbers, np.split(reading[order], starts[1:]))}


def group_quantiles(table: pa.Table, qs: Sequence[float] = QS) -> Quantiles:
    """The quantiles `qs` of every device of `table`, from one bank with a digest per device."""
    groups = streams(table)
    if not groups:
        return {}
    bank = vadar.NTDigest(len(groups), DELTA, BUFFER_SIZE)
    vadar_arrow.add_batch(bank, [pa.array(values) for values in groups.values()])
    return {d: np.array([bank.quantile(i, q) for q in qs]) for i, d in enumerate(groups)}


def event_tuples(table: pa.Table, bounds: Sequence[int] = BOUNDS) -> Tuples:
    """Every spike-dip-spike tuple of every device of `table`, with the two bounds `bounds`,
    as row positions within the device's stream, one column per tuple."""
    cep = vadar.CEP(list(bounds))
    found = {}
    for d, values in streams(table).items():
        z = (values - baseline(d)) / noise(d)
        spikes = np.flatnonzero(z > SPIKE_Z).astype(np.uint64)
        dips = np.flatnonzero(z < -SPIKE_Z).astype(np.uint64)
        if len(spikes) == 0 or len(dips) == 0:
            # The search refuses an empty condition; a device without spikes or dips has no tuple.
            found[d] = np.empty((len(bounds) + 1, 0), dtype=np.uint64)
            continue
        keys = pa.array(np.arange(len(values), dtype=np.uint64))
        found[d] = vadar_arrow.search(cep, keys, [pa.array(spikes), pa.array(dips),
                                                  pa.array(spikes)])
    return found


def partition_quantiles(path: Path, qs: Sequence[float] = QS) -> Quantiles:
    """The task of one partition: its devices' quantiles."""
    return group_quantiles(pq.read_table(path), qs)


def partition_events(path: Path, bounds: Sequence[int] = BOUNDS) -> Tuples:
    """The task of one partition: its devices' tuples."""
    return event_tuples(pq.read_table(path), bounds)


def gather_by_device(client: Client, task: Callable[[Path], dict[int, Result]],
                     paths: Sequence[Path]) -> dict[int, Result]:
    """Runs `task` on every partition and joins the per-device results; each device belongs to
    exactly one partition."""
    joined: dict[int, Result] = {}
    for part in client.gather(client.map(task, paths)):
        if not joined.keys().isdisjoint(part):
            raise ValueError(f"devices {sorted(joined.keys() & part.keys())} appear in two "
                             "partitions")
        joined.update(part)
    return dict(sorted(joined.items()))


@contextlib.contextmanager
def local_client(workers: int = 2, scratch: Path | None = None) -> Iterator[Client]:
    """A client of a cluster of `workers` processes with one thread each on this machine, with
    their scratch space in `scratch` (by default the system's temporary directory). The
    dashboard is off, so that no fixed port is taken."""
    with (LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                       dashboard_address=":0", local_directory=scratch) as cluster,
          Client(cluster) as client):
        yield client


def same_bits(a: np.ndarray, b: np.ndarray) -> bool:
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def main() -> int:
    table = sensor_readings(ROWS, DEVICES)
    with tempfile.TemporaryDirectory() as directory, local_client() as client:
        paths = write_partitions(table, Path(directory), PARTITIONS)
        workers = len(client.scheduler_info()["workers"])
        print(f"== {ROWS:,} readings of {DEVICES} devices in {PARTITIONS} Parquet partitions, "
              f"on a LocalCluster of {workers} worker processes")
        start = time.perf_counter()
        quantiles = gather_by_device(client, partition_quantiles, paths)
        middle = time.perf_counter()
        tuples = gather_by_device(client, partition_events, paths)
        end = time.perf_counter()

    single_start = time.perf_counter()
    single_quantiles = group_quantiles(table)
    single_middle = time.perf_counter()
    single_tuples = event_tuples(table)
    single_end = time.perf_counter()
    print(f"   cluster: quantiles {middle - start:.3f} s, search {end - middle:.3f} s; "
          f"one process: quantiles {single_middle - single_start:.3f} s, "
          f"search {single_end - single_middle:.3f} s")

    rows = np.bincount(table["device"].to_numpy(), minlength=DEVICES)
    labels = "".join(f"{f'p{100 * q:g}':>9}" for q in QS)
    print(f"   {'device':>6} {'part':>4} {'rows':>8}{labels} {'tuples':>7}  "
          f"{'first tuple':<22}  same")
    all_same = quantiles.keys() == single_quantiles.keys() == tuples.keys() == single_tuples.keys()
    for d in quantiles:
        same = (same_bits(quantiles[d], single_quantiles.get(d, np.empty(0)))
                and same_bits(tuples[d], single_tuples.get(d, np.empty(0))))
        all_same = all_same and same
        first = tuple(int(r) for r in tuples[d][:, 0]) if tuples[d].shape[1] else ()
        values = "".join(f"{v:>9.3f}" for v in quantiles[d])
        print(f"   {d:>6} {d % PARTITIONS:>4} {rows[d]:>8,}{values} {tuples[d].shape[1]:>7}  "
              f"{str(first):<22}  {'yes' if same else 'NO'}")
    print("   cluster results equal to the single-process run, bit for bit: "
          + ("yes" if all_same else "NO"))
    return 0 if all_same else 1


if __name__ == "__main__":
    raise SystemExit(main())
