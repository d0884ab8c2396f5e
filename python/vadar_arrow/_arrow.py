"""Arrow plumbing shared by the companion's calls: the records of the Arrow C Data and C Stream
interfaces as ctypes structures, and the walk from a producer object (its PyCapsules) to live
records that a kernel can read by address."""

from __future__ import annotations

import ctypes
import datetime
import importlib
import sys
from collections.abc import Generator, Iterable, Iterator
from typing import Any, Protocol, TypeGuard, Union

import numpy as np
from numpy.typing import NDArray

from . import _native


class ArrowArrayExportable(Protocol):
    """An object that exports one array through the Arrow PyCapsule interface."""

    def __arrow_c_array__(self, requested_schema: Any = None, /) -> tuple[Any, Any]: ...


class ArrowStreamExportable(Protocol):
    """An object that exports a stream of arrays (its chunks) through the PyCapsule interface."""

    def __arrow_c_stream__(self, requested_schema: Any = None, /) -> Any: ...


ArrowData = Union[ArrowArrayExportable, ArrowStreamExportable]


class SeriesLike(Protocol):
    """A pandas Series, as far as the companion reads one."""

    @property
    def dtype(self) -> Any: ...

    def to_numpy(self, *args: Any, **kwargs: Any) -> Any: ...


# What add, add_batch and the grouping read: Arrow data, a NumPy array or a pandas Series.
Column = Union[ArrowArrayExportable, ArrowStreamExportable, "np.ndarray[Any, Any]", SeriesLike]


# --- The records of the Arrow C Data and C Stream interfaces -------------------------------

_Release = ctypes.CFUNCTYPE(None, ctypes.c_void_p)


def _is_masked(obj: Any) -> TypeGuard[np.ma.MaskedArray[Any, Any]]:
    """Whether `obj` is a NumPy masked array. numpy.ma is not imported for the question (its
    import took 13 ms of a first call): where nothing imported it, no masked array exists."""
    masked = sys.modules.get("numpy.ma")
    return masked is not None and isinstance(obj, masked.MaskedArray)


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
        if self._array.release or self._schema.release:
            _native.release_records(self.array_ptr, self.schema_ptr)

    def __del__(self) -> None:
        self.close()

    def own_array(self, values: NDArray[Any], validity: NDArray[np.uint8] | None = None) -> None:
        """Makes the array record a view of `values` (kept alive with it), no offset; a row is
        null where its bit in `validity` (a little-endian bitmap) is 0."""
        buffers = (ctypes.c_void_p * 2)(
            None if validity is None else validity.ctypes.data,
            values.ctypes.data if len(values) else None)
        self._keep += [values, validity, buffers]
        self._array.length = len(values)
        self._array.null_count = 0 if validity is None else -1
        self._array.n_buffers = 2
        self._array.buffers = buffers
        self._array.release = _RELEASE_OWN_ARRAY

    def own_empty_array(self) -> None:
        """Makes the array record an array without rows of the schema's type, with the buffers
        its layout has: three for strings and string views (an offsets buffer holding 0), and
        an empty array of its entries for a dictionary."""
        self._array = _empty_array(self.schema, self._keep)
        self.array_ptr = ctypes.addressof(self._array)

    def own_schema(self, format: bytes) -> None:  # noqa: A002
        self._keep.append(format)
        self._schema.format = format
        self._schema.release = _RELEASE_OWN_SCHEMA


# Offsets of an array without rows: one entry, 0.
_NO_OFFSETS: dict[bytes, NDArray[Any]] = {
    b"u": np.zeros(1, np.int32), b"z": np.zeros(1, np.int32),
    b"U": np.zeros(1, np.int64), b"Z": np.zeros(1, np.int64)}


def _empty_array(schema: _ArrowSchema, keep: list[Any]) -> _ArrowArray:
    """An array record without rows of `schema`'s type, kept alive through `keep`."""
    format = schema.format or b""  # noqa: A001
    offsets = _NO_OFFSETS.get(format)
    if offsets is not None:
        buffers = (ctypes.c_void_p * 3)(None, offsets.ctypes.data, None)
    elif format in (b"vu", b"vz"):  # no data buffers: validity, views, buffer sizes
        buffers = (ctypes.c_void_p * 3)(None, None, None)
    else:
        buffers = (ctypes.c_void_p * 2)(None, None)
    array = _ArrowArray(length=0, null_count=0, offset=0, n_buffers=len(buffers),
                        buffers=buffers, release=_RELEASE_OWN_ARRAY)
    keep += [offsets, buffers]
    if schema.dictionary:
        entries = _empty_array(_ArrowSchema.from_address(schema.dictionary), keep)
        keep.append(entries)
        array.dictionary = ctypes.addressof(entries)
    return array


# --- From producers to records -------------------------------------------------------------


def _stream_chunks(capsule: Any) -> Generator[_Records, None, None]:
    stream_ptr = _capsule_pointer(capsule, b"arrow_array_stream")
    chunks = 0
    while True:
        records = _OwnedRecords()
        if not _native.next_chunk(stream_ptr, records.array_ptr, records.schema_ptr):
            break
        chunks += 1
        yield records
    if chunks == 0:
        # A stream without chunks (a pyarrow table filtered to no rows) reads as one empty
        # array of the stream's type.
        records = _OwnedRecords()
        _native.stream_schema(stream_ptr, records.schema_ptr)
        records.own_empty_array()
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


def _unsigned_records(obj: object) -> _Records:
    """Keys or row positions of the CEP search as one array: a NumPy array in place when it is
    uint64, an array of another integer type converted when no value is negative (exact),
    Arrow data as by `_contiguous`. A negative NumPy array goes over as it is, for the kernel
    to refuse like any array that is not uint64, and a masked one with its nulls."""
    if not isinstance(obj, np.ndarray):
        return _contiguous(obj)
    if obj.dtype.kind not in "iu":
        raise TypeError(f"unsigned 64-bit integers are expected, not a NumPy array of "
                        f"{obj.dtype}")
    if obj.ndim != 1:
        # Before the values are looked at: an array of no dimension has no length.
        raise ValueError(f"a column is one-dimensional; this array has shape {obj.shape}")
    valid = None
    if _is_masked(obj):
        # Masked entries are nulls, handed over as such for the kernel to refuse as it refuses
        # an Arrow array's; the values under the mask count for the test of negatives too
        # (a masked minimum would hide one, and it would be read as a huge position).
        mask = np.ma.getmaskarray(obj)
        obj = np.ma.getdata(obj)
        valid = ~mask if mask.any() else None
    values = obj
    if obj.dtype.kind == "u" or len(obj) == 0 or obj.min() >= 0:
        values = obj.astype(np.uint64, copy=False)
    return _numpy_records(values, valid)[0]


# --- Columns of any kind -------------------------------------------------------------------

# The Arrow formats of the NumPy dtypes that are read in place.
_NUMPY_FORMATS = {np.dtype(t): f for t, f in [
    (np.int8, b"c"), (np.uint8, b"C"), (np.int16, b"s"), (np.uint16, b"S"), (np.int32, b"i"),
    (np.uint32, b"I"), (np.int64, b"l"), (np.uint64, b"L"), (np.float16, b"e"),
    (np.float32, b"f"), (np.float64, b"g")]}


def _is_pandas(obj: object) -> bool:
    return type(obj).__module__.partition(".")[0] == "pandas"


def _arrow_records(obj: object, keys: bool = False) -> list[_Records]:
    """Every chunk of an Arrow producer, read to the end before any is used, so that a stream
    that fails midway has handed nothing on. Offsets, nulls and empty chunks are left as they
    are, for the native reading; a chunk of the null type becomes as many null doubles (null
    integers for keys)."""
    collected: list[_Records] = []
    try:
        stream_export = getattr(obj, "__arrow_c_stream__", None)
        if stream_export is not None:
            collected.extend(_stream_chunks(stream_export(None)))
        else:
            array_export = getattr(obj, "__arrow_c_array__")  # noqa: B009 - obj is untyped here
            collected.append(_CapsuleRecords(*array_export(None)))
        collected = [_all_null(r, b"l" if keys else b"g") if r.schema.format == b"n" else r
                     for r in collected]
    except BaseException:
        _close(collected)
        raise
    return collected


def _all_null(records: _Records, format: bytes) -> _Records:  # noqa: A002
    """A chunk of the null type (every row null, no buffers) as numbers that are all null:
    nothing to add, and rows that belong to no group."""
    rows = records.length
    records.close()
    nulls = _OwnedRecords()
    nulls.own_array(np.zeros(rows, np.float64 if format == b"g" else np.int64),
                    np.zeros((rows + 7) // 8, np.uint8))
    nulls.own_schema(format)
    return nulls


def _numpy_records(values: NDArray[Any], valid: NDArray[np.bool_] | None = None,
                   keys: bool = False) -> list[_Records]:
    """A one-dimensional NumPy array as one Arrow array, in place when it is contiguous,
    aligned and in native byte order (an unpickled or bytes-backed array may start at any
    address; the kernels read whole elements); `valid` marks the rows that are not null."""
    if values.ndim != 1:
        raise ValueError(f"a column is one-dimensional; this array has shape {values.shape}")
    if not values.dtype.isnative:
        values = values.astype(values.dtype.newbyteorder("="))
    format = _NUMPY_FORMATS.get(values.dtype)
    if format is None:
        _native.refuse_column(str(values.dtype), keys)
    records = _OwnedRecords()
    bitmap = None if valid is None else np.packbits(valid, bitorder="little")
    records.own_array(np.require(values, requirements=("C", "A")), bitmap)
    records.own_schema(format)
    return [records]


def _pandas_values(series: Any) -> tuple[NDArray[Any], NDArray[np.bool_] | None]:
    """The values of a pandas Series as a NumPy array and, for a nullable dtype, the mask of
    its valid rows. A NumPy-backed Series is read in place."""
    dtype = series.dtype
    if isinstance(dtype, np.dtype):
        return series.to_numpy(copy=False), None
    numpy_dtype = getattr(dtype, "numpy_dtype", None)
    if numpy_dtype is not None and numpy_dtype.kind in "iufb":  # Int64, boolean, ... (masked)
        valid = ~series.isna().to_numpy()
        return series.to_numpy(dtype=numpy_dtype, na_value=0), valid
    return np.asarray(series), None


def _column_records(obj: object, keys: bool = False) -> list[_Records]:
    """The chunks of a column of values as live records, whatever produced it: an Arrow
    producer, a NumPy array or a pandas Series. The caller closes them."""
    if _is_pandas(obj) and hasattr(obj, "to_numpy") and hasattr(obj, "dtype"):  # a Series
        dtype = getattr(obj, "dtype", None)
        if getattr(dtype, "pyarrow_dtype", None) is not None:  # pandas on Arrow memory
            import pyarrow as pa
            return _arrow_records(pa.chunked_array(obj), keys)
        if type(dtype).__name__ == "StringDtype":  # pandas' strings: "string", "str" (pandas 3)
            _native.refuse_column("string", keys)
        values, valid = _pandas_values(obj)
        if values.dtype.kind == "O" and not isinstance(dtype, np.dtype):
            # An extension type without numbers of its own (datetimes with a time zone,
            # categories of strings, ...): named as pandas names it, not as its objects.
            _native.refuse_column(str(dtype), keys)
        return _numpy_records(values, valid, keys=keys)
    if hasattr(obj, "__arrow_c_stream__") or hasattr(obj, "__arrow_c_array__"):
        return _arrow_records(obj, keys)
    if _is_masked(obj):  # masked entries are nulls
        return _numpy_records(np.ma.getdata(obj), ~np.ma.getmaskarray(obj), keys=keys)
    if isinstance(obj, np.ndarray):
        return _numpy_records(obj, keys=keys)
    raise TypeError(
        f"{type(obj).__name__} is not a column: it is neither an Arrow array "
        "(__arrow_c_stream__ or __arrow_c_array__), a NumPy array nor a pandas Series")


class _Keys:
    """A key column as records, and how the keys the native grouping returns become the
    caller's keys: as they are, or, for keys numbered here first, the key of each number."""

    def __init__(self, records: list[_Records], labels: NDArray[Any] | None = None,
                 times: np.dtype | None = None) -> None:
        self.records = records
        self.labels = labels
        self.times = times  # the datetime64 or timedelta64 the integer keys stand for

    def of(self, found: Any) -> NDArray[Any]:
        if self.labels is not None:
            return self.labels[np.asarray(found, dtype=np.int64)]
        if self.times is not None:
            return np.asarray(found).view(self.times)
        if isinstance(found, list):
            result = np.empty(len(found), dtype=object)
            result[:] = found
            return result
        return np.asarray(found)


def _numbered(labels: NDArray[Any], codes: NDArray[np.int64], valid: NDArray[np.bool_] | None
              ) -> _Keys:
    if labels.dtype.kind in "iu":  # integer keys come back as int64 or uint64, whatever width
        labels = labels.astype(np.int64 if labels.dtype.kind == "i" else np.uint64)
    return _Keys(_numpy_records(codes.astype(np.int64, copy=False), valid, keys=True), labels)


def _is_null(v: object) -> bool:
    """None, NaN, or pandas' NA or NaT: a missing value in an array of objects."""
    return v is None or (isinstance(v, (float, np.floating)) and v != v) or \
        type(v).__name__ in ("NAType", "NaTType")


def _present_objects(keys: NDArray[Any]) -> NDArray[np.bool_]:
    """The entries of an object array that are keys: not None, NaN, NA or NaT, the missing
    values pandas groups as none (its ``to_numpy`` of strings writes NaN for a missing one)."""
    pd = sys.modules.get("pandas")
    if pd is not None:  # the same test, without a Python loop
        return np.asarray(~pd.isna(keys), dtype=bool)
    return np.fromiter((not _is_null(k) for k in keys), bool, count=len(keys))


# Arrow's units of time, as NumPy names them.
_ARROW_UNITS = {"s": "s", "m": "ms", "u": "us", "n": "ns"}


def _arrow_times(records: list[_Records]) -> np.dtype | None:
    """The NumPy type of Arrow keys that are dates, timestamps (instants, in UTC where they
    have a zone) or durations; None for other keys."""
    if not records:
        return None
    schema = records[0].schema
    if schema.dictionary:
        schema = ctypes.cast(schema.dictionary, ctypes.POINTER(type(schema)))[0]
    fmt = (schema.format or b"").decode("ascii", "replace")
    if fmt in ("tdD", "tdm"):
        return np.dtype("datetime64[D]" if fmt == "tdD" else "datetime64[ms]")
    if fmt[:2] in ("ts", "tD") and fmt[2:3] in _ARROW_UNITS:
        kind = "datetime64" if fmt[1] == "s" else "timedelta64"
        return np.dtype(f"{kind}[{_ARROW_UNITS[fmt[2]]}]")
    return None


_NAT_BITS = 1 << 63  # NaT: the smallest int64


def _nat_free(times: NDArray[Any]) -> bool:
    """Whether native-order, contiguous and aligned NumPy times hold no NaT, read on all
    worker threads (NumPy's own pass takes one thread)."""
    return len(times) == 0 or not _native.holds_word(times.view(np.uint64), _NAT_BITS)


def _time_keys(times: NDArray[Any], valid: NDArray[np.bool_] | None) -> _Keys:
    """NumPy datetime64 or timedelta64 keys, grouped by their integers; NaT is a null key."""
    times = np.require(times.astype(times.dtype.newbyteorder("="), copy=False),
                       requirements=("C", "A"))
    present = None if _nat_free(times) else ~np.isnat(times)
    if valid is not None:
        present = valid if present is None else present & valid
    stored = times.view(np.int64)
    return _Keys(_numpy_records(stored, None if present is None or present.all() else present,
                                keys=True),
                 times=times.dtype)


# Python objects as keys, by the name of the column type whose keys are refused (Booleans come
# first: a bool is an int).
_REFUSED_OBJECT_KEYS = (((bool, np.bool_), "bool"), ((float, np.floating), "double"),
                        ((datetime.time,), "time"))


def _refuse_refused_objects(keys: NDArray[Any]) -> None:
    """Refuses an array of objects holding keys that a column of their type would be refused
    for: floats, Booleans, times of day."""
    kinds = set(map(type, keys))
    for types, name in _REFUSED_OBJECT_KEYS:
        if any(issubclass(kind, types) for kind in kinds):
            _native.refuse_column(name, True)


def _key_records(obj: object) -> _Keys:
    """A key column as records. Integer and string columns of Arrow producers and integer
    NumPy arrays go to the native grouping as they are; other NumPy and pandas keys are
    numbered here in ascending key order first (the numbers sort like the keys), and their
    groups are given back their keys."""
    if _is_pandas(obj) and hasattr(obj, "to_numpy") and hasattr(obj, "dtype"):  # a Series
        dtype = obj.dtype
        if isinstance(dtype, np.dtype) and dtype.kind in "iu":
            return _Keys(_numpy_records(obj.to_numpy(copy=False), keys=True))
        if isinstance(dtype, np.dtype) and dtype.kind in "mM":
            return _time_keys(obj.to_numpy(copy=False), None)
        arrow_type = getattr(dtype, "pyarrow_dtype", None)
        if arrow_type is not None and getattr(arrow_type, "tz", None) is None:
            # pandas on Arrow memory read as Arrow: dates come back as datetime64, times of
            # day are refused; a zoned timestamp stays with pandas, which keeps its zone
            import pyarrow as pa
            return _key_records(pa.chunked_array(obj))
        numpy_dtype = dtype if isinstance(dtype, np.dtype) else getattr(dtype, "numpy_dtype", None)
        if numpy_dtype is not None and numpy_dtype.kind in "fcb":
            return _Keys(_column_records(obj, keys=True))  # refused as NumPy's are
        pd: Any = importlib.import_module("pandas")  # present: it made `obj`
        if isinstance(dtype, pd.CategoricalDtype):
            # numbered by the categories' values, not by their order in the dtype
            categories = np.asarray(dtype.categories)
            order = np.argsort(categories, kind="stable")
            rank = np.empty(len(order), dtype=np.int64)
            rank[order] = np.arange(len(order))
            # `array` is the Categorical of a Series and of a CategoricalIndex alike
            codes = np.asarray(obj.array.codes, dtype=np.int64)  # type: ignore[attr-defined]
            coded = codes >= 0
            # rank[] only where coded: without categories, every code is -1 and rank is empty
            ranks = np.zeros(len(codes), dtype=np.int64)
            ranks[coded] = rank[codes[coded]]
            return _numbered(categories[order], ranks, coded)
        if isinstance(dtype, np.dtype) and dtype.kind == "O":
            objects = obj.to_numpy()
            _refuse_refused_objects(objects[_present_objects(objects)])
        codes, uniques = pd.factorize(obj, sort=True)
        return _numbered(np.asarray(uniques), codes, codes >= 0)
    masked = None
    if _is_masked(obj):  # masked entries are null keys
        obj, masked = np.ma.getdata(obj), ~np.ma.getmaskarray(obj)
        if obj.dtype.kind in "iu":
            return _Keys(_numpy_records(obj, masked, keys=True))
    if isinstance(obj, np.ndarray) and obj.dtype.kind in "mM":
        if obj.ndim != 1:
            raise ValueError(f"a column is one-dimensional; this array has shape {obj.shape}")
        return _time_keys(obj, masked)
    if isinstance(obj, np.ndarray) and obj.dtype.kind in "OUS":
        if obj.ndim != 1:
            raise ValueError(f"a column is one-dimensional; this array has shape {obj.shape}")
        valid = _present_objects(obj) if obj.dtype.kind == "O" else None
        if masked is not None:
            valid = masked if valid is None else valid & masked
        present = obj if valid is None else obj[valid]
        if obj.dtype.kind == "O":
            _refuse_refused_objects(present)
        labels, inverse = np.unique(present, return_inverse=True)
        labels = labels.astype(object)  # keys come back as Python str, whatever the input
        codes = np.zeros(len(obj), dtype=np.int64)
        codes[slice(None) if valid is None else valid] = inverse
        return _numbered(labels, codes, valid)
    records = _column_records(obj, keys=True)
    return _Keys(records, times=_arrow_times(records))
