"""Quantiles of a Dask Series or DataFrame column, and per group of one or several key columns,
from one digest per partition built on the workers and merged in a tree.

Each partition's task adds its values to a digest (NaN and missing values are skipped, as the
digest skips NaN) and returns the digest's bytes; groups of ``split_every`` of them, in
partition order, are merged into one by ``vadar_arrow.merge``, and so on up to a single digest,
whose quantiles are read on the client. Only digests travel, never the values. The result is
bit for bit that of ``local_digest`` over the same partitions in one process. Per group, each
partition's task groups its rows with ``vadar_arrow.group_digests`` (pandas' groupby for float,
Boolean or mixed keys) and returns a digest's bytes per key, merged key by key in the same tree.

A column held on a distributed cluster (persisted with ``.persist()``, or taken from a
persisted DataFrame, or computed from one partition by partition by a few tasks such as an
arithmetic) is digested where its partitions are held, in one task per worker thread rather
than one per partition: a partition's digest takes a few milliseconds per million values, about
what the scheduling of a task costs. Each worker digests the partitions it holds (moving one
to a less busy worker costs about what digesting it there saves), split over its threads. The
partitions' digests are then merged in the same tree on the client, where they are a few
kilobytes each (up to 10,000 partitions; more go the task-per-partition way).

Needs ``dask`` (``dask[dataframe]``); importing this module imports it.
"""

from __future__ import annotations

from collections.abc import Hashable, Sequence
from typing import Any, Union

import cloudpickle  # type: ignore[import-untyped]
import dask
import numpy as np
import pandas as pd  # type: ignore[import-untyped]
from dask.core import get_dependencies
from numpy.typing import ArrayLike, NDArray

import vadar

from . import _digest_sizes, add
from . import group_digests as _group_digests_of_columns
from .digests import (_numbers, bank_digest, count, from_bytes, merge,
                      quantile as digest_quantile, to_bytes)
from .sequences import _check_integer

# A key column's name, or a list of them.
By = Union[str, list[str], tuple[str, ...]]

__all__ = ["quantile", "group_quantile", "digest", "group_digests", "local_digest",
           "local_group_digests"]


def quantile(series, q: ArrayLike, *, delta: int = 100, buffer_size: int = 500,
             split_every: int = 8) -> float | NDArray[np.float64]:
    """The quantiles `q` (a float or an array of them, as ``numpy.quantile`` takes them) of a
    Dask Series, or of a one-column DataFrame, from a t-digest of `delta` and `buffer_size`."""
    _check_points(q)
    return digest_quantile(digest(series, delta=delta, buffer_size=buffer_size,
                                  split_every=split_every), q)


def group_quantile(frame, by: By, column: str, q: Sequence[float] | NDArray[np.float64], *,
                   delta: int = 100, buffer_size: int = 500,
                   split_every: int = 8) -> pd.DataFrame:
    """The quantiles `q` of `column` per value of the key column `by`, or per combination of
    the key columns of a list `by`: a DataFrame indexed by the keys in ascending order (a
    MultiIndex for a list), one column per q."""
    _check_points(q)
    digests = group_digests(frame, by, column, delta=delta, buffer_size=buffer_size,
                            split_every=split_every)
    qs = _numbers(q, "q").ravel()
    keys = sorted(digests)
    rows = [digest_quantile(digests[key], qs) for key in keys]
    index = pd.MultiIndex.from_tuples(keys, names=list(by)) if _several(by) else \
        pd.Index(keys, name=by)
    return pd.DataFrame(np.array(rows).reshape(len(keys), len(qs)), index=index,
                        columns=list(qs))


def _several(by: By) -> bool:
    return isinstance(by, (list, tuple))


def _check_points(q: ArrayLike) -> None:
    """Refuses `q` before the cluster works, as the digests' quantile call would refuse it
    after (and a NaN among them also when no group is found)."""
    digest_quantile(vadar.TDigest(10, 1), q)


def digest(series, *, delta: int = 100, buffer_size: int = 500,
           split_every: int = 8) -> vadar.TDigest:
    """The digest of a Dask Series (or one-column DataFrame), computed on the cluster."""
    _digest_sizes(delta, buffer_size)
    _check_split_every(split_every)
    held = _held_partitions(series)
    if held is not None:
        parts = _on_holders(held, _partitions_bytes, delta, buffer_size)
        return from_bytes(_tree(parts, _merge_bytes, split_every, delayed=False))
    parts = [dask.delayed(_partition_bytes)(part, delta, buffer_size)
             for part in series.to_delayed()]
    return from_bytes(dask.compute(_tree(parts, _merge_bytes, split_every))[0])


def group_digests(frame, by: By, column: str, *, delta: int = 100, buffer_size: int = 500,
                  split_every: int = 8) -> dict[Any, vadar.TDigest]:
    """One digest per key of `by` over `column` (per tuple of keys for a list of key columns),
    computed on the cluster."""
    _digest_sizes(delta, buffer_size)
    parts = [dask.delayed(_partition_group_bytes)(part, by, column, delta, buffer_size)
             for part in frame.to_delayed()]
    merged = dask.compute(_tree(parts, _merge_group_bytes, split_every))[0]
    return {key: from_bytes(data) for key, data in merged.items()}


def local_digest(partitions: Sequence, *, delta: int = 100, buffer_size: int = 500,
                 split_every: int = 8) -> vadar.TDigest:
    """What ``digest`` computes, in this process, over computed partitions (pandas Series in
    partition order): the same digests merged in the same tree."""
    _digest_sizes(delta, buffer_size)
    parts = [_partition_bytes(part, delta, buffer_size) for part in partitions]
    return from_bytes(_tree(parts, _merge_bytes, split_every, delayed=False))


def _tree(parts: list, combine, split_every: int, delayed: bool = True):
    """Groups of `split_every` parts combined, level by level, down to one: as Dask tasks, or
    called in this process when not `delayed`."""
    _check_split_every(split_every)
    if not parts:
        raise ValueError("the collection has no partitions")
    if delayed:
        combine = dask.delayed(combine)
    while len(parts) > 1:
        parts = [combine(*parts[i:i + split_every]) for i in range(0, len(parts), split_every)]
    return parts[0]


def _check_split_every(split_every: int) -> None:
    _check_integer(split_every, "split_every")
    if split_every < 2:
        raise ValueError(f"split_every must be at least 2, not {split_every}")


# Beyond this many partitions their digests are merged on the cluster, not on the client.
_MOST_MERGED_HERE = 10_000


# The most tasks between a persisted partition and the collection's partition that are run on
# the worker holding it.
_MOST_TASKS = 32


def _held_partitions(collection) -> tuple[list, list] | None:
    """For a collection whose every partition is a persisted partition on a distributed cluster,
    or is computed from one by a few tasks (a column taken, an arithmetic), the futures of those
    persisted partitions in partition order and, beside each, the pickled tasks that give the
    partition from it; None for any other collection (a graph still to compute, another
    scheduler, too many partitions to merge on the client). Waits until the persisted
    partitions are computed."""
    try:
        from distributed import Future, wait
    except ImportError:
        return None
    keys = collection.__dask_keys__()
    if not keys or len(keys) > _MOST_MERGED_HERE:
        return None
    graph = collection.__dask_graph__()

    def source_of(key):
        # the tasks from the partition `key` back to persisted partitions (a persisted
        # collection's own keys are aliases of them): one, and a few tasks
        tasks: dict = {}
        sources: dict = {}
        todo = [key]
        while todo:
            name = todo.pop()
            task = graph.get(name)
            if isinstance(task, Future):
                sources[name] = task
                if len(sources) > 1:
                    return None
            elif task is None or len(tasks) >= _MOST_TASKS:
                return None
            elif name not in tasks:
                tasks[name] = task
                todo.extend(get_dependencies(graph, name))
        if not sources:
            return None
        (name, future), = sources.items()
        return future, cloudpickle.dumps((tasks, key, name))

    found = [source_of(key) for key in keys]
    if any(source is None for source in found):
        return None
    futures = [future for future, _ in found]
    if futures[0].client.asynchronous:
        return None
    wait(futures)
    return futures, [recipe for _, recipe in found]


def _partition_from(recipe: bytes, held):
    """A collection's partition from the persisted partition it is computed from."""
    tasks, key, source = cloudpickle.loads(recipe)
    return dask.get({**tasks, source: held}, key)


def _on_holders(held: tuple[list, list], work, *args) -> list:
    """work(parts, *args), one result per part, run on the workers, as many tasks on each as it
    has threads; `parts` are (recipe, data) pairs (as _held_partitions gives them) of those
    each task takes. The results in partition order."""
    futures, recipes = held
    client = futures[0].client
    threads = {worker: max(1, n) for worker, n in client.nthreads().items()}
    if not threads:
        raise RuntimeError("the cluster has no workers")
    tasks, batches = [], []
    for worker, own in _by_holder(client.who_has(futures), futures, threads).items():
        count = min(len(own), threads[worker])
        for t in range(count):
            batch = own[t * len(own) // count:(t + 1) * len(own) // count]
            batches.append(batch)
            tasks.append(client.submit(work, [(recipes[i], futures[i]) for i in batch], *args,
                                       workers=[worker], allow_other_workers=True, pure=False))
    results: list = [None] * len(futures)
    for batch, done in zip(batches, client.gather(tasks)):
        for i, result in zip(batch, done):
            results[i] = result
    return results


def _by_holder(holders: dict, futures: list, threads: dict[str, int]) -> dict[str, list[int]]:
    """The parts each worker takes: those it holds (moving a partition to a worker with fewer
    costs about as much as digesting it there saves), and each part held by no worker goes
    to the one with the fewest parts per thread."""
    parts: dict[str, list[int]] = {worker: [] for worker in sorted(threads)}
    homeless: list[int] = []
    for i, future in enumerate(futures):
        worker = next((w for w in holders.get(future.key, ()) if w in parts), None)
        (parts[worker] if worker is not None else homeless).append(i)
    for i in homeless:
        worker = min(parts, key=lambda w: (len(parts[w]) + 1) / threads[w])
        parts[worker].append(i)
    return {worker: sorted(own) for worker, own in parts.items() if own}


def _series(part) -> pd.Series:
    if isinstance(part, pd.DataFrame):
        if part.shape[1] != 1:
            raise ValueError(f"a DataFrame of {part.shape[1]} columns: pick one column")
        part = part.iloc[:, 0]
    return part


def _add_values(digest: vadar.TDigest, part) -> None:
    """Adds a partition's values as ``vadar_arrow.add`` reads a column: missing values skipped,
    a column that is not numeric refused (``ValueError`` naming its type)."""
    add(digest, _series(part))


def _partition_bytes(part, delta: int, buffer_size: int) -> bytes:
    digest = vadar.TDigest(delta, buffer_size)
    _add_values(digest, part)
    return to_bytes(digest)


def _partitions_bytes(parts: list, delta: int, buffer_size: int) -> list[bytes]:
    return [_partition_bytes(_partition_from(recipe, held), delta, buffer_size)
            for recipe, held in parts]


def _merge_bytes(*parts: bytes) -> bytes:
    return to_bytes(merge([from_bytes(part) for part in parts]))


def _groups_natively(dtype: Any) -> bool:
    """Whether vadar_arrow groups keys of this dtype itself: all but floats and Booleans, which
    pandas groups here."""
    numpy_dtype = dtype if isinstance(dtype, np.dtype) else getattr(dtype, "numpy_dtype", None)
    return numpy_dtype is None or numpy_dtype.kind not in "fcb"


def _partition_group_bytes(part: pd.DataFrame, by: By, column: str, delta: int,
                           buffer_size: int) -> dict[Hashable, bytes]:
    several = _several(by)
    names = list(by) if several else [by]
    if all(_groups_natively(part[name].dtype) for name in names):
        keys: Any = tuple(part[name] for name in names) if several else part[by]
        try:
            found_keys, bank = _group_digests_of_columns(keys, part[column], delta=delta,
                                                         buffer_size=buffer_size)
        except TypeError:  # objects of several types: pandas orders or refuses them itself
            pass
        else:
            # pandas' own scalars for the keys (Timestamps for datetimes), as its groupby gives
            # them: one per group, or a tuple per group for several key columns
            columns = found_keys if several else (found_keys,)
            groups = zip(*(pd.Index(k).tolist() for k in columns))
            return {(key if several else key[0]): to_bytes(bank_digest(bank, g))
                    for g, key in enumerate(groups)}
    found = {}
    # a group's rows keep their order in the partition; a key whose values are all missing
    # (null or NaN) forms no group, as in vadar_arrow.group_digests
    for key, rows in part.groupby(names if several else by, sort=True, observed=True)[column]:
        digest = vadar.TDigest(delta, buffer_size)
        _add_values(digest, rows)
        if count(digest) > 0:
            found[key] = to_bytes(digest)
    return found


def _merge_group_bytes(*parts: dict[Hashable, bytes]) -> dict[Hashable, bytes]:
    keys: dict[Hashable, list[bytes]] = {}
    for part in parts:
        for key, data in part.items():
            keys.setdefault(key, []).append(data)
    return {key: _merge_bytes(*datas) for key, datas in keys.items()}


def local_group_digests(partitions: Sequence[pd.DataFrame], by: By, column: str, *,
                        delta: int = 100, buffer_size: int = 500,
                        split_every: int = 8) -> dict[Any, vadar.TDigest]:
    """What ``group_digests`` computes, in this process, over computed partitions."""
    _digest_sizes(delta, buffer_size)
    parts = [_partition_group_bytes(part, by, column, delta, buffer_size) for part in partitions]
    merged = _tree(parts, _merge_group_bytes, split_every, delayed=False)
    return {key: from_bytes(data) for key, data in merged.items()}
