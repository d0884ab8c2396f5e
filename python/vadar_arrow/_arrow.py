"""Arrow plumbing shared by the companion's calls: the records of the Arrow C Data and C Stream
interfaces as ctypes structures, and the walk from a producer object (its PyCapsules) to live
records that a kernel can read by address."""

from __future__ import annotations

import ctypes
from collections.abc import Generator, Iterable, Iterator
from typing import Any, Protocol, Union

import numpy as np
from numpy.typing import NDArray


class ArrowArrayExportable(Protocol):
    """An object that exports one array through the Arrow PyCapsule interface."""

    def __arrow_c_array__(self, requested_schema: Any = None, /) -> tuple[Any, Any]: ...


class ArrowStreamExportable(Protocol):
    """An object that exports a stream of arrays (its chunks) through the PyCapsule interface."""

    def __arrow_c_stream__(self, requested_schema: Any = None, /) -> Any: ...


ArrowData = Union[ArrowArrayExportable, ArrowStreamExportable]


# --- The records of the Arrow C Data and C Stream interfaces -------------------------------

_Release = ctypes.CFUNCTYPE(None, ctypes.c_void_p)


class _ArrowSchema(ctypes.Structure):
    _fields_ = [
        ("format", ctypes.c_char_p),
        ("name", ctypes.c_char_p),
        ("metadata", ctypes.c_void_p),
        ("flags", ctypes.c_int64),
        ("n_children", ctypes.c_int64),
        ("children", ctypes.c_void_p),
        ("dictionary", ctypes.c_void_p),
        ("release", ctypes.c_void_p),
        ("private_data", ctypes.c_void_p),
    ]


class _ArrowArray(ctypes.Structure):
    _fields_ = [
        ("length", ctypes.c_int64),
        ("null_count", ctypes.c_int64),
        ("offset", ctypes.c_int64),
        ("n_buffers", ctypes.c_int64),
        ("n_children", ctypes.c_int64),
        ("buffers", ctypes.POINTER(ctypes.c_void_p)),
        ("children", ctypes.c_void_p),
        ("dictionary", ctypes.c_void_p),
        ("release", ctypes.c_void_p),
        ("private_data", ctypes.c_void_p),
    ]


class _ArrowArrayStream(ctypes.Structure):
    _fields_ = [
        ("get_schema", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)),
        ("get_next", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)),
        ("get_last_error", ctypes.CFUNCTYPE(ctypes.c_char_p, ctypes.c_void_p)),
        ("release", ctypes.c_void_p),
        ("private_data", ctypes.c_void_p),
    ]


_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


# Records made here own nothing outside Python: releasing one only marks it released. The
# callbacks are kept for the life of the module, since a kernel may call them at any time.
def _mark_array_released(address: int) -> None:
    _ArrowArray.from_address(address).release = None


def _mark_schema_released(address: int) -> None:
    _ArrowSchema.from_address(address).release = None


_release_own_array = _Release(_mark_array_released)
_release_own_schema = _Release(_mark_schema_released)
_RELEASE_OWN_ARRAY = ctypes.cast(_release_own_array, ctypes.c_void_p).value
_RELEASE_OWN_SCHEMA = ctypes.cast(_release_own_schema, ctypes.c_void_p).value


class _Records:
    """One array and its schema as live records, with their addresses for a kernel. `close`
    releases whatever is still live; the bank may have released both records already."""

    array_ptr: int
    schema_ptr: int

    @property
    def array(self) -> _ArrowArray:
        return _ArrowArray.from_address(self.array_ptr)

    @property
    def schema(self) -> _ArrowSchema:
        return _ArrowSchema.from_address(self.schema_ptr)

    @property
    def length(self) -> int:
        return int(self.array.length)

    def close(self) -> None:
        raise NotImplementedError


class _CapsuleRecords(_Records):
    """Records that live in the two capsules of ``__arrow_c_array__``. A capsule releases its
    record when it is collected, unless the record reads released by then."""

    def __init__(self, schema_capsule: Any, array_capsule: Any) -> None:
        self._capsules: tuple[Any, Any] | None = (schema_capsule, array_capsule)
        self.schema_ptr = _capsule_pointer(schema_capsule, b"arrow_schema")
        self.array_ptr = _capsule_pointer(array_capsule, b"arrow_array")

    def close(self) -> None:
        self._capsules = None


class _OwnedRecords(_Records):
    """Records in memory of our own, filled by a stream's callbacks or made here. Whatever is
    still live at `close` (or at collection) is released through its own callback."""

    def __init__(self) -> None:
        self._array = _ArrowArray()
        self._schema = _ArrowSchema()
        self._keep: list[Any] = []  # what records made here point to
        self.array_ptr = ctypes.addressof(self._array)
        self.schema_ptr = ctypes.addressof(self._schema)

    def close(self) -> None:
        for record, address in ((self._array, self.array_ptr), (self._schema, self.schema_ptr)):
            if record.release:
                _Release(record.release)(address)

    def __del__(self) -> None:
        self.close()

    def own_array(self, values: NDArray[np.uint64]) -> None:
        """Makes the array record a view of `values` (kept alive with it): no nulls, no offset."""
        buffers = (ctypes.c_void_p * 2)(None, values.ctypes.data if len(values) else None)
        self._keep += [values, buffers]
        self._array.length = len(values)
        self._array.n_buffers = 2
        self._array.buffers = buffers
        self._array.release = _RELEASE_OWN_ARRAY

    def own_schema(self, format: bytes) -> None:
        self._keep.append(format)
        self._schema.format = format
        self._schema.release = _RELEASE_OWN_SCHEMA


# --- From producers to records -------------------------------------------------------------


def _stream_chunks(capsule: Any) -> Generator[_Records, None, None]:
    stream_ptr = _capsule_pointer(capsule, b"arrow_array_stream")
    stream = _ArrowArrayStream.from_address(stream_ptr)

    def call(code: int, what: str) -> None:
        if code != 0:
            message = stream.get_last_error(stream_ptr)
            detail = message.decode(errors="replace") if message else f"error code {code}"
            raise RuntimeError(f"the Arrow stream failed to give its {what}: {detail}")

    def with_schema(records: _OwnedRecords) -> _OwnedRecords:
        try:
            # Every chunk gets a schema record of its own: the bank releases the schema of
            # each array it reads.
            call(stream.get_schema(stream_ptr, records.schema_ptr), "schema")
        except BaseException:
            records.close()
            raise
        return records

    chunks = 0
    while True:
        records = _OwnedRecords()
        call(stream.get_next(stream_ptr, records.array_ptr), "next array")
        if not records.array.release:
            break
        chunks += 1
        yield with_schema(records)
    if chunks == 0:
        # A stream without chunks reads as one empty array of the stream's type.
        records = with_schema(_OwnedRecords())
        records.own_array(np.empty(0, np.uint64))
        yield records


def _chunks(obj: object) -> Generator[_Records, None, None]:
    """The arrays that make up `obj`, in order, as live records without offset. The records are
    the caller's to close; the generator keeps the producer's stream alive while it runs."""
    stream_export = getattr(obj, "__arrow_c_stream__", None)
    if stream_export is not None:
        for records in _stream_chunks(stream_export(None)):
            yield _without_offset(records)
        return
    array_export = getattr(obj, "__arrow_c_array__", None)
    if array_export is not None:
        yield _without_offset(_CapsuleRecords(*array_export(None)))
        return
    raise TypeError(
        f"{type(obj).__name__} is not an Arrow array: it has neither __arrow_c_stream__ nor "
        "__arrow_c_array__"
    )


# Bytes per element of the primitive formats whose data buffer a slice can start inside.
_ELEMENT_SIZES = {b"c": 1, b"C": 1, b"s": 2, b"S": 2, b"e": 2, b"i": 4, b"I": 4, b"f": 4,
                  b"l": 8, b"L": 8, b"g": 8}


class _Rebased(_Records):
    """A slice of a producer's array (non-zero offset) seen as an array of its own: an array
    record of ours whose data buffer starts at the slice's first element, with the producer's
    schema record. The kernels read no validity bitmap, so none is passed on. The producer's
    array record stays live until `close`, which releases it (the bank releases only ours)."""

    def __init__(self, original: _Records, element_size: int) -> None:
        self._original = original
        array = original.array
        data = array.buffers[1] + array.offset * element_size
        self._buffers = (ctypes.c_void_p * 2)(None, data)
        self._array = _ArrowArray(length=array.length, null_count=array.null_count, offset=0,
                                  n_buffers=2, buffers=self._buffers,
                                  release=_RELEASE_OWN_ARRAY)
        self.array_ptr = ctypes.addressof(self._array)
        self.schema_ptr = original.schema_ptr

    def close(self) -> None:
        self._array.release = None
        self._original.close()


def _without_offset(records: _Records) -> _Records:
    array = records.array
    element_size = _ELEMENT_SIZES.get(records.schema.format or b"")
    if (array.offset > 0 and element_size is not None and array.n_buffers == 2
            and bool(array.buffers) and bool(array.buffers[1])):
        return _Rebased(records, element_size)
    return records  # as it is: nothing to do, or for the kernel to refuse


def _arrays_to_read(obj: object) -> Iterator[_Records]:
    """The chunks of `obj` that hold elements; when none does, its first chunk, so that the
    kernel refuses the empty input as it refuses an empty array. One chunk at a time, so that
    a long stream is never held whole."""
    first_empty: _Records | None = None
    read_any = False
    chunks = _chunks(obj)
    try:
        for records in chunks:
            if records.length != 0:
                read_any = True
                yield records
            elif first_empty is None and not read_any:
                first_empty = records
            else:
                records.close()
        if not read_any and first_empty is not None:
            records, first_empty = first_empty, None
            yield records
    finally:
        if first_empty is not None:
            first_empty.close()
        chunks.close()


def _collect(obj: object) -> list[_Records]:
    collected: list[_Records] = []
    try:
        collected.extend(_arrays_to_read(obj))
    except BaseException:
        _close(collected)
        raise
    return collected


def _close(records: Iterable[_Records]) -> None:
    for r in records:
        r.close()


def _joinable(records: _Records) -> bool:
    array = records.array
    return (records.schema.format == b"L" and array.null_count == 0 and array.offset == 0
            and array.n_buffers == 2 and bool(array.buffers) and bool(array.buffers[1]))


def _contiguous(obj: object) -> _Records:
    """`obj` as one array. Several chunks of unsigned 64-bit integers are copied into one; a
    chunk that the kernel would refuse is handed over as it is, for the kernel to refuse."""
    chunks = _collect(obj)
    if len(chunks) == 1:
        return chunks[0]
    try:
        refused = next((c for c in chunks if not _joinable(c)), None)
        if refused is not None:
            chunks.remove(refused)
            return refused
        joined = _OwnedRecords()
        joined.own_array(np.concatenate([
            np.ctypeslib.as_array(
                ctypes.cast(c.array.buffers[1], ctypes.POINTER(ctypes.c_uint64)),
                shape=(c.length,))
            for c in chunks
        ]))
        joined.own_schema(b"L")
        return joined
    finally:
        _close(chunks)
