"""Feeds vadar's kernels from any Arrow producer, without raw addresses.

Any object that exports the Arrow PyCapsule interface is accepted: ``__arrow_c_stream__``
(pyarrow chunked arrays, Polars Series, nanoarrow arrays, ...), read chunk by chunk, or
``__arrow_c_array__`` (pyarrow arrays, nanoarrow arrays, ...), read as one array. When an object
offers both, the stream is read, since it also covers arrays of several chunks.

Records stay alive for the whole call and are released exactly once: the digest bank releases
the records it has read itself, and whatever a kernel leaves live is released here, through the
producer's capsule or the record's own callback, when the call is done with it. A record that
was released already (by the bank) is left alone.

A slice of an array of a primitive numeric type (an array with an offset) is passed on as an
array of its own that starts at the slice's first element, without copying. Chunks without
elements hold no values and are skipped; an input with no elements at all is handed to the
kernel as an empty array, so it is refused like any other empty array. Every other refusal is
the kernel's own: its two report lines on standard error and its exception.
"""

from __future__ import annotations

import contextlib
import os
import sys
from collections.abc import Generator, Iterable, Sequence

import numpy as np
from numpy.typing import NDArray

import vadar

from ._arrow import (
    ArrowArrayExportable,
    ArrowData,
    ArrowStreamExportable,
    _arrays_to_read,
    _close,
    _collect,
    _contiguous,
    _Records,
)
from .digests import (
    bank_digest,
    bank_from_bytes,
    cdf,
    centroids,
    count,
    from_bytes,
    mean,
    merge,
    merge_into,
    merge_into_bank,
    min_max,
    quantile,
    to_bytes,
)

__all__ = ["ArrowArrayExportable", "ArrowStreamExportable", "ArrowData", "add", "add_batch",
           "search", "native_stdout_silenced",
           # digests.py
           "to_bytes", "from_bytes", "bank_from_bytes", "merge", "merge_into", "bank_digest",
           "merge_into_bank", "count", "min_max", "mean", "centroids", "quantile", "cdf"]


# --- The kernels -----------------------------------------------------------------------------


@contextlib.contextmanager
def native_stdout_silenced() -> Generator[None, None, None]:
    """Discards what native code writes to the process's standard output while the block runs,
    such as the two timing lines of every TDigest.add_arrow call. They go to file descriptor 1
    directly, so redirecting sys.stdout does not catch them."""
    sys.stdout.flush()
    saved = os.dup(1)
    with open(os.devnull, "w") as devnull:
        os.dup2(devnull.fileno(), 1)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


def add(digest: vadar.TDigest, obj: ArrowData) -> None:
    """Adds every value of an Arrow array to a digest, chunk by chunk and in order. Each chunk
    is one ``add_arrow`` call, with its two lines on standard output; its records stay live
    for the call and are released after it. If a chunk is refused, the chunks before it have
    been added."""
    for records in _arrays_to_read(obj):
        try:
            digest.add_arrow(records.array_ptr, records.schema_ptr)
        finally:
            records.close()


def add_batch(bank: vadar.NTDigest, objs: Sequence[ArrowData]) -> None:
    """Fills digest i of the bank from ``objs[i]``, all digests at once on the bank's worker
    threads. Inputs of several chunks are read in rounds: round r hands the r-th chunk of every
    position to one batch; once some position has run out of chunks, the remaining chunks of
    the others go to their digests one call at a time. Each digest thus receives its values in
    order. The bank releases every record it has read; refused records are released here."""
    per_position: list[list[_Records]] = []
    try:
        for obj in objs:
            per_position.append(_collect(obj))
        rounds = min((len(chunks) for chunks in per_position), default=1)
        for round_ in range(rounds):
            batch = [chunks[round_] for chunks in per_position]
            bank.batch_add_arrow([r.array_ptr for r in batch], [r.schema_ptr for r in batch])
        for index, chunks in enumerate(per_position):
            for records in chunks[rounds:]:
                bank.add_arrow(index, records.array_ptr, records.schema_ptr)
    finally:
        for chunks in per_position:
            _close(chunks)


def search(cep: vadar.CEP, keys: ArrowData, conditions: Iterable[ArrowData]) -> NDArray[np.uint64]:
    """Runs an event tuple search: `keys` is the source array of unsigned 64-bit keys, and each
    condition lists the row positions (unsigned 64-bit) that satisfy one step. Returns the
    tuples as a (steps, tuples) array of ``numpy.uint64``, one column per tuple. An input of
    several chunks is joined into one array first (a copy); the records stay the caller's."""
    arguments: list[_Records] = []
    try:
        arguments.append(_contiguous(keys))
        for condition in conditions:
            arguments.append(_contiguous(condition))
        return cep.do_arrow_batch([r.array_ptr for r in arguments],
                                  [r.schema_ptr for r in arguments])
    finally:
        _close(arguments)
