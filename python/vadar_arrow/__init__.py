"""Feeds vadar's kernels from any Arrow producer, without raw addresses.

Anything that exports the Arrow PyCapsule interface (``__arrow_c_array__``: pyarrow arrays,
Polars Series, nanoarrow arrays, ...) is accepted, and so are chunked arrays (anything with
``chunks`` or ``iterchunks``), chunk by chunk. The capsules are kept alive for the whole call; a
kernel that releases the records (the digest bank) leaves nothing for the capsule to release,
and otherwise the capsule releases them when it is collected.
"""

from __future__ import annotations

import ctypes
from typing import Any, Iterable, Iterator, Sequence

import numpy as np

import vadar

__all__ = ["add", "add_batch", "search", "arrays_of"]

_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


class _Records:
    """The two capsules of one exported array and the addresses of their records."""

    __slots__ = ("schema_capsule", "array_capsule", "array_ptr", "schema_ptr")

    def __init__(self, obj: Any, requested_schema: Any = None) -> None:
        exporter = getattr(obj, "__arrow_c_array__", None)
        if exporter is None:
            raise TypeError(
                f"{type(obj).__name__} does not export Arrow arrays (__arrow_c_array__)"
            )
        self.schema_capsule, self.array_capsule = exporter(requested_schema)
        self.schema_ptr = _get_pointer(self.schema_capsule, b"arrow_schema")
        self.array_ptr = _get_pointer(self.array_capsule, b"arrow_array")


def arrays_of(obj: Any) -> Iterator[Any]:
    """The contiguous arrays that make up `obj`: its chunks, or `obj` itself."""
    if hasattr(obj, "__arrow_c_array__"):
        yield obj
    elif hasattr(obj, "iterchunks"):
        yield from obj.iterchunks()
    elif hasattr(obj, "chunks"):
        yield from obj.chunks
    else:
        raise TypeError(f"{type(obj).__name__} is not an Arrow array or chunked array")


def add(digest: vadar.TDigest, obj: Any) -> None:
    """Adds every value of an Arrow array (or of each chunk) to a digest."""
    for array in arrays_of(obj):
        records = _Records(array)
        digest.add_arrow(records.array_ptr, records.schema_ptr)


def add_batch(bank: vadar.NTDigest, objs: Sequence[Any]) -> None:
    """Fills digest i of the bank from array i, in parallel. A chunked array contributes its
    chunks one batch after another, so every position must have the same number of chunks."""
    per_position = [list(arrays_of(obj)) for obj in objs]
    rounds = {len(chunks) for chunks in per_position}
    if len(rounds) > 1:
        raise ValueError("every position of a batch needs the same number of chunks")
    for round_ in range(rounds.pop() if rounds else 1):
        records = [_Records(chunks[round_]) for chunks in per_position] if per_position else []
        bank.batch_add_arrow([r.array_ptr for r in records], [r.schema_ptr for r in records])


def search(cep: vadar.CEP, keys: Any, conditions: Iterable[Any]) -> np.ndarray:
    """Runs an event tuple search over unsigned 64-bit keys and one array of row positions per
    step, and returns the tuples as a (steps, tuples) array of numpy.uint64."""
    records = [_Records(_single(keys))] + [_Records(_single(c)) for c in conditions]
    return cep.do_arrow_batch([r.array_ptr for r in records], [r.schema_ptr for r in records])


def _single(obj: Any) -> Any:
    arrays = list(arrays_of(obj))
    if len(arrays) == 1:
        return arrays[0]
    import pyarrow as pa  # only needed to join chunks into one array

    return pa.concat_arrays([pa.array(a) for a in arrays])
