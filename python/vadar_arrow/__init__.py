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
elements hold no values and are skipped. For `search` (the tuple search of `vadar.CEP`), an
input with no elements at all is handed to the kernel as an empty array, so it is refused like
any other empty array; the companion's own readers (`add`, `add_batch`, the grouped calls,
`sequences`) take an empty column as one without values. Every other refusal is the kernel's
own: its two report lines on standard error and its exception.
"""

from __future__ import annotations

import contextlib
import os
import sys
from collections.abc import Generator, Iterable, Sequence
from typing import Any, Literal, Union, overload

import numpy as np
from numpy.typing import NDArray

import vadar

from . import _native
from ._arrow import (
    ArrowArrayExportable,
    ArrowData,
    ArrowStreamExportable,
    Column,
    _close,
    _column_records,
    _key_records,
    _Keys,
    _numpy_records,
    _Records,
    _unsigned_records,
)
from .digests import (
    _numbers,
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
from .sequences import (
    SequenceSearch,
    _cep_count,
    _cep_first,
    _check_cep,
    _check_integer,
    _limit,
    _too_many,
    sequences,
)

__all__ = ["ArrowArrayExportable", "ArrowStreamExportable", "ArrowData", "Column", "KeyColumns",
           "add", "add_batch", "group_quantiles", "group_digests", "search",
           "native_stdout_silenced",
           # sequences.py
           "sequences", "SequenceSearch",
           # digests.py
           "to_bytes", "from_bytes", "bank_from_bytes", "merge", "merge_into", "bank_digest",
           "merge_into_bank", "count", "min_max", "mean", "centroids", "quantile", "cdf"]


# --- Columns into digests ------------------------------------------------------------------


@contextlib.contextmanager
def native_stdout_silenced() -> Generator[None, None, None]:
    """For callers of the raw kernels only: discards what native code writes to file
    descriptor 1 while the block runs, such as the two timing lines of every
    ``TDigest.add_arrow`` call (redirecting ``sys.stdout`` does not catch them).

    Caveat: it swaps descriptor 1 for the whole process, so whatever any other thread prints
    meanwhile is lost too. Nothing in ``vadar_arrow`` needs it: ``add``, ``add_batch``,
    ``group_quantiles`` and ``group_digests`` print nothing."""
    sys.stdout.flush()
    saved = os.dup(1)
    with open(os.devnull, "w") as devnull:
        os.dup2(devnull.fileno(), 1)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


def _addresses(records: Sequence[_Records]) -> tuple[list[int], list[int]]:
    return [r.array_ptr for r in records], [r.schema_ptr for r in records]


def add(digest: vadar.TDigest, column: Column) -> None:
    """Adds every value of a column to a digest, in row order, printing nothing.

    `column` is an Arrow producer (pyarrow, Polars, nanoarrow, ...: one array or a chunked
    one), a one-dimensional NumPy array or a pandas Series, of any integer or floating type
    or a dictionary with numeric values (read as its values). Nulls are skipped; NaN values
    go to the digest like ``TDigest.add`` would take them; an empty column adds nothing.
    The digest ends as if ``digest.add(v)`` had been called for each value in order.

    All or nothing: when anything fails (a column of another type, ``ValueError`` naming the
    type; a stream whose producer fails midway, ``RuntimeError``), the digest is as it was."""
    records = _column_records(column)
    try:
        _native.add_column(digest, *_addresses(records))
    finally:
        _close(records)


def add_batch(bank: vadar.NTDigest, columns: Sequence[Column]) -> None:
    """Adds ``columns[i]`` to digest i of the bank, the digests filled in parallel on the
    worker threads, printing nothing. Columns are read as by `add`. Every column is read and
    checked before the first value goes in: a refused column leaves the whole bank as it
    was. The number of columns must be the bank's size (``ValueError``)."""
    per_position: list[list[_Records]] = []
    try:
        for column in columns:
            per_position.append(_column_records(column))
        _native.add_columns(bank, [[r.array_ptr for r in chunks] for chunks in per_position],
                            [[r.schema_ptr for r in chunks] for chunks in per_position])
    finally:
        for chunks in per_position:
            _close(chunks)


# --- Per-group digests ---------------------------------------------------------------------


def _digest_sizes(delta: int, buffer_size: int) -> None:
    # The digests' constructor takes 32-bit unsigned sizes; say so rather than show the
    # native function's argument list.
    for what, size in (("delta", delta), ("buffer_size", buffer_size)):
        _check_integer(size, what)
        if not 0 <= size <= _MAX_SIZE:
            raise ValueError(f"{what} must be between 0 and {_MAX_SIZE}, not {size}")


_MAX_SIZE = 2**32 - 1

_MAX_CODE = 2**64 - 1

# Several key columns, grouped by the keys of each row together.
KeyColumns = Union[tuple[Column, ...], list[Column]]


def _grouped(call: Any, keys: Column | KeyColumns, values: Column, *args: Any) -> tuple[Any, Any]:
    if isinstance(keys, (tuple, list)):
        return _grouped_by_columns(call, keys, values, *args)
    key_column = _key_records(keys)
    value_records: list[_Records] = []
    try:
        value_records = _column_records(values)
        found, result = call(*_addresses(key_column.records), *_addresses(value_records), *args)
    finally:
        _close(key_column.records)
        _close(value_records)
    return key_column.of(found), result


def _renumbered(codes: NDArray[np.uint64], present: NDArray[np.bool_]) -> NDArray[np.uint64]:
    """Replaces each row's code by its rank among the codes rows have; returns those codes."""
    records = _numpy_records(codes, None if present.all() else present, keys=True)
    try:
        kept, ranks = _native.key_ranks(*_addresses(records))
    finally:
        _close(records)
    codes[:] = np.where(present, ranks, 0)
    return np.asarray(kept, np.uint64)


def _grouped_by_columns(call: Any, columns: KeyColumns, values: Column, *args: Any
                        ) -> tuple[tuple[NDArray[Any], ...], Any]:
    """Groups by several key columns: each row's keys become one number, the keys' ranks in
    mixed radix, whose order is that of the keys column after column; the groups' numbers are
    then taken apart into their keys."""
    if len(columns) == 0:
        raise ValueError("keys: at least one key column is needed")
    key_columns: list[_Keys] = []
    records: list[_Records] = []
    value_records: list[_Records] = []
    try:
        for column in columns:
            key_columns.append(_key_records(column))
        lengths = [sum(r.length for r in k.records) for k in key_columns]
        if len(set(lengths)) > 1:
            raise ValueError("the key columns differ in length: "
                             f"{', '.join(map(str, lengths))} rows")
        codes = np.zeros(lengths[0], np.uint64)
        present = np.ones(lengths[0], np.bool_)
        span = 1  # every code is below it
        undo: list[Any] = []  # per step: a column's radix, or the codes a renumbering kept
        distinct: list[NDArray[Any]] = []
        for key_column in key_columns:
            # a span of 2^64 (codes that fill 64 bits) cannot even be passed on
            found, radix = None, None
            if span <= _MAX_CODE:
                found, radix = _native.combine_key_ranks(*_addresses(key_column.records),
                                                         codes, present, span)
            if radix is None:  # the codes would pass 64 bits: renumbered, at most one a row
                kept = _renumbered(codes, present)
                undo.append(kept)
                span = max(len(kept), 1)
                found, radix = _native.combine_key_ranks(*_addresses(key_column.records),
                                                         codes, present, span)
            assert radix is not None  # codes below 2^32 times a radix below 2^32 fit
            undo.append(radix)
            span *= radix
            distinct.append(key_column.of(found))
        records = _numpy_records(codes, None if present.all() else present, keys=True)
        value_records = _column_records(values)
        found, result = call(*_addresses(records), *_addresses(value_records), *args)
    finally:
        for key_column in key_columns:
            _close(key_column.records)
        _close(records)
        _close(value_records)
    group_codes = np.asarray(found, np.uint64)
    column_ranks: list[NDArray[np.uint64]] = []
    for step in reversed(undo):
        if isinstance(step, int):
            column_ranks.append(group_codes % np.uint64(step))
            group_codes = group_codes // np.uint64(step)
        else:
            group_codes = step[group_codes]
    column_ranks.reverse()
    return tuple(keys[ranks.astype(np.int64)] for keys, ranks in
                 zip(distinct, column_ranks)), result


@overload
def group_quantiles(keys: Column, values: Column, q: float | Sequence[float], *,
                    delta: int = 100, buffer_size: int = 500
                    ) -> tuple[NDArray[Any], NDArray[np.float64]]: ...


@overload
def group_quantiles(keys: KeyColumns, values: Column, q: float | Sequence[float], *,
                    delta: int = 100, buffer_size: int = 500
                    ) -> tuple[tuple[NDArray[Any], ...], NDArray[np.float64]]: ...


def group_quantiles(keys: Column | KeyColumns, values: Column, q: float | Sequence[float], *,
                    delta: int = 100, buffer_size: int = 500
                    ) -> tuple[Any, NDArray[np.float64]]:
    """Quantiles of `values` per distinct key, in one native pass on all worker threads.

    Returns ``(keys, quantiles)``: the distinct keys in ascending order (a NumPy array:
    int64 or uint64 for integer keys, objects for strings, datetime64 or timedelta64 of the
    keys' unit for times), and a float64 array of shape
    ``(groups, len(q))`` (``(groups,)`` for a single q) whose row g holds group g's
    quantiles. Group g's quantiles are those of a ``vadar.TDigest(delta, buffer_size)`` fed
    the values of its rows one by one in row order, to the bit, at any thread count.

    `keys` and `values` are columns of the same length (``ValueError`` otherwise) of any kind
    `add` reads; keys are integers or strings (Arrow utf8, large utf8 or string view, NumPy
    str/object, pandas integer, string, object or categorical), or a dictionary of either,
    grouped by value (float and Boolean keys are refused). Keys may also be times: NumPy
    datetime64 or timedelta64, Arrow (Polars, pandas) timestamps, dates and durations, grouped
    by instant (a zoned timestamp comes back as its instant in UTC; a pandas Series with a
    zone keeps it); times of day are refused. A row whose key or value is null (a key of None,
    NaN, NA or NaT), or whose value is NaN, belongs to no group, so every group has at least
    one value; null keys form no group.

    With a tuple or list of key columns (of the same length, each of any kind above), a group
    is a distinct combination of keys, and the keys come back as a tuple of arrays, one per
    column, in ascending order of the first column, then the second, ...; a row with a null
    in any key column belongs to no group."""
    qs = _numbers(q, "q").ravel().tolist()
    _digest_sizes(delta, buffer_size)
    found, matrix = _grouped(_native.group_quantiles, keys, values, qs, delta, buffer_size)
    return found, matrix[:, 0] if np.ndim(q) == 0 else matrix


@overload
def group_digests(keys: Column, values: Column, *, delta: int = 100, buffer_size: int = 500
                  ) -> tuple[NDArray[Any], vadar.NTDigest]: ...


@overload
def group_digests(keys: KeyColumns, values: Column, *, delta: int = 100,
                  buffer_size: int = 500) -> tuple[tuple[NDArray[Any], ...], vadar.NTDigest]: ...


def group_digests(keys: Column | KeyColumns, values: Column, *, delta: int = 100,
                  buffer_size: int = 500) -> tuple[Any, vadar.NTDigest]:
    """One digest per distinct key: ``(keys, bank)``, where digest g of the ``vadar.NTDigest``
    is a ``vadar.TDigest(delta, buffer_size)`` fed the values of key ``keys[g]`` one by one in
    row order. Keys, their order and the rows that count are as for `group_quantiles`.
    Each digest holds its buffer of `buffer_size` values and its centroids: for a great many
    groups, `group_quantiles` needs far less memory."""
    _digest_sizes(delta, buffer_size)
    return _grouped(_native.group_digests, keys, values, delta, buffer_size)


@overload
def search(cep: vadar.CEP, keys: ArrowData | NDArray[Any],
           conditions: Iterable[ArrowData | NDArray[Any]], *,
           count_only: Literal[False] = ..., limit: int | None = ...,
           max_tuples: int | None = ...) -> NDArray[np.uint64]: ...


@overload
def search(cep: vadar.CEP, keys: ArrowData | NDArray[Any],
           conditions: Iterable[ArrowData | NDArray[Any]], *,
           count_only: Literal[True], limit: int | None = ...,
           max_tuples: int | None = ...) -> int: ...


def search(cep: vadar.CEP, keys: ArrowData | NDArray[Any],
           conditions: Iterable[ArrowData | NDArray[Any]], *,
           count_only: bool = False, limit: int | None = None,
           max_tuples: int | None = None) -> NDArray[np.uint64] | int:
    """Runs an event tuple search: `keys` is the source array of unsigned 64-bit keys, and each
    condition lists the row positions (unsigned 64-bit) that satisfy one step. Returns the
    tuples as a (steps, tuples) array of ``numpy.uint64``, one column per tuple. An input of
    several chunks is joined into one array first (a copy); the records stay the caller's.
    Each input is Arrow data or a one-dimensional NumPy array: uint64 is read in place, another
    integer type converted when no value is negative (a negative one is refused like an Arrow
    array that is not uint64); the masked entries of a masked array are nulls, refused like
    an Arrow array's.

    count_only: return the number of tuples (an int) without building them: as many as the
        call would return, so at most ``limit``; ``max_tuples`` does not apply (nothing is
        built).
    limit: return the first ``limit`` tuples of the result; the search stops once it has them.
    max_tuples: refuse with ValueError, before building the result, when it would hold more
        tuples; a first pass counts them and stops as soon as there are more.
    """
    # Before any input is read; the call without options would otherwise fail on a missing
    # method (AttributeError), where the others get this refusal from the native module.
    _check_cep(cep)
    limit_value = _limit(limit, "limit")
    guard = _limit(max_tuples, "max_tuples")
    arguments: list[_Records] = []
    try:
        arguments.append(_unsigned_records(keys))
        for condition in conditions:
            arguments.append(_unsigned_records(condition))
        arrays = [r.array_ptr for r in arguments]
        schemas = [r.schema_ptr for r in arguments]
        if count_only:
            # as many as the call would return: counting stops past the limit
            return min(_cep_count(cep, arrays, schemas, limit_value), limit_value)
        if max_tuples is not None and limit_value > guard:
            found = _cep_count(cep, arrays, schemas, guard)
            if found > guard:
                raise _too_many(found, guard, stopped=True)
        if limit is not None:
            return _cep_first(cep, arrays, schemas, limit_value)
        return cep.do_arrow_batch(arrays, schemas)
    finally:
        _close(arguments)
