"""Sequence search over event data: "A, then B within 10 s, then C within 5 s of that B, per
device", answered with the predicates of the SQL self-join.

``sequences(keys, steps, within, *, partition=None, total_within=None, count_only=False,
limit=None, max_tuples=None, threads=None)`` finds every tuple of rows (r0, ..., r(m-1)) in
which row r(k) satisfies step k, all rows share a partition, each row comes after the previous
one (a later key, or an equal key and a later row) and its key is at most ``within[k]`` past the
previous row's key; with ``total_within``, the last key is at most that far past the first. The
result is a (steps, tuples) array of ``numpy.uint64`` row positions, tuples in lexicographic
order of their rows.

``SequenceSearch`` runs the same search over record batches that arrive in key order, giving
per batch the tuples completed so far.

Inputs are NumPy arrays, pandas Series or any Arrow producer (``__arrow_c_stream__`` or
``__arrow_c_array__``: pyarrow, Polars, nanoarrow). Rows with a null key or a null partition
match no step.
"""

from __future__ import annotations

import ctypes
import datetime
import importlib
import threading
from collections.abc import Iterable, Iterator, Mapping, Sequence
from collections.abc import Set as AbstractSet
from dataclasses import dataclass, replace
from typing import Any, Literal, Union, cast, overload

import numpy as np
from numpy.typing import NDArray

from ._arrow import _CapsuleRecords, _is_null, _nat_free, _Records, _stream_chunks

__all__ = ["sequences", "SequenceSearch"]

# The native module has no type stub: its calls are typed where they are wrapped here.
_native: Any = importlib.import_module(f"{__package__}._native")

_UINT64_MAX = (1 << 64) - 1
_SIGN = np.uint64(1 << 63)
_MAX_STEPS = 64

Bound = Union[int, datetime.timedelta, np.timedelta64]


def _too_many(found: int, max_tuples: int, stopped: bool) -> ValueError:
    """The refusal of a search whose result would exceed ``max_tuples``."""
    how_many = f"more than {max_tuples} tuples ({found} counted before it stopped)" if stopped \
        else f"{found} tuples, more than max_tuples={max_tuples}"
    return ValueError(f"the search finds {how_many}; nothing was built. Pass count_only=True to "
                      "count them or limit=N for the first N.")


def _count_overflow() -> OverflowError:
    return OverflowError("the search finds more than 2**64 - 1 tuples")


# --- Columns from NumPy, pandas and Arrow producers -----------------------------------------


@dataclass
class _Column:
    """One input column as NumPy values: integers, Booleans, timestamps (int64 with a unit) or
    objects (strings); `valid` is None when no entry is null."""

    values: np.ndarray
    valid: NDArray[np.bool_] | None
    unit: str | None = None  # timestamps: NumPy's name of their unit ('D', 'ms', '10s', ...)
    coded: bool = False  # values numbered by a coding table, not the column's own integers
    # NumPy timestamps not looked through for NaT (the smallest int64), which `valid` then
    # leaves out: none may be there, or some, standing for nulls.
    nat_unchecked: bool = False


_INTEGER_FORMATS = {b"c": np.int8, b"C": np.uint8, b"s": np.int16, b"S": np.uint16,
                    b"i": np.int32, b"I": np.uint32, b"l": np.int64, b"L": np.uint64}
_TIMESTAMP_UNITS = {b"s": "s", b"m": "ms", b"u": "us", b"n": "ns"}
# Arrow dates: date32 counts days in 32 bits, date64 milliseconds in 64.
_DATE_FORMATS = {b"tdD": (np.int32, "D"), b"tdm": (np.int64, "ms")}


def _buffer(address: int, dtype: Any, offset: int, count: int, keep: Any = None) -> np.ndarray:
    """Elements [offset, offset + count) of a buffer: a copy of only those, as a slice of a
    long array (each batch of a stream, say) starts far into its buffer; with `keep` (what
    holds the buffer alive: the producer's records), a read-only view that keeps it."""
    if count == 0 or not address:
        return np.empty(0, dtype)
    item = np.dtype(dtype).itemsize
    raw = (ctypes.c_uint8 * (count * item)).from_address(address + offset * item)
    if keep is None:
        return np.frombuffer(raw, dtype=dtype).copy()
    raw.keep = keep  # the view's base, so the records are released once the view is gone
    view = np.frombuffer(raw, dtype=dtype)
    view.flags.writeable = False
    return view


def _bits(address: int, offset: int, length: int) -> NDArray[np.bool_]:
    """Bits [offset, offset + length) of an Arrow bitmap, a Boolean per row, unpacked natively:
    NumPy's unpackbits and a slice took 1.5 ms for 10M rows, 0.7 so on 15 threads."""
    if length == 0 or not address:
        return np.zeros(length, bool)
    return _native.unpack_bits(address, offset, length).view(np.bool_)


def _read_records(array: Any, schema: Any, keep: Any = None) -> _Column | None:
    """The column of one Arrow array, or None for a type read another way (strings). With
    `keep` (see _buffer), numbers are read in place."""
    fmt = schema.format or b""
    length, offset = int(array.length), int(array.offset)
    if length == 0:
        # An empty array's buffers may be null, and a dictionary's too.
        return _empty_column(schema)
    valid = None
    if array.null_count != 0 and array.n_buffers > 0 and array.buffers[0]:
        valid = _bits(array.buffers[0], offset, length)
    if schema.dictionary:
        # Read as the dictionary's values, so that equal values are one partition whatever
        # their index.
        indices = _read_records(array, _plain_schema(schema))
        dictionary = _read_records(ctypes.cast(array.dictionary, ctypes.POINTER(type(array)))[0],
                                   ctypes.cast(schema.dictionary, ctypes.POINTER(type(schema)))[0])
        if indices is None or dictionary is None:
            return None
        positions = indices.values.astype(np.int64)
        valid = indices.valid
        if valid is not None:
            # A null's index may hold anything, and an array of nulls alone may have an empty
            # dictionary: null rows read nothing from it.
            positions[~valid] = 0
            if len(dictionary.values) == 0:
                return _Column(np.zeros(length, dictionary.values.dtype), valid,
                               dictionary.unit)
        if dictionary.valid is not None:
            # A null among the dictionary's values (pyarrow's null_encoding="encode") makes
            # the rows that point at it nulls.
            valid = _both(valid, dictionary.valid[positions])
        return _Column(dictionary.values[positions], valid, dictionary.unit)
    if fmt in _INTEGER_FORMATS:
        dtype = _INTEGER_FORMATS[fmt]
        return _Column(_buffer(array.buffers[1], dtype, offset, length, keep), valid)
    if fmt.startswith(b"ts") and fmt[2:3] in _TIMESTAMP_UNITS:
        values = _buffer(array.buffers[1], np.int64, offset, length, keep)
        return _Column(values, valid, _TIMESTAMP_UNITS[fmt[2:3]])
    if fmt in _DATE_FORMATS:
        dtype, unit = _DATE_FORMATS[fmt]
        return _Column(_buffer(array.buffers[1], dtype, offset, length, keep), valid, unit)
    if fmt == b"b":
        return _Column(_bits(array.buffers[1], offset, length), valid)
    if fmt == b"n":
        # A column of nulls alone (Polars' Null type): a mask no row satisfies.
        return _Column(np.zeros(length, bool), np.zeros(length, bool))
    return None


def _empty_column(schema: Any) -> _Column | None:
    """The column of an Arrow array without rows, read from its schema alone; None for a type
    read another way (strings)."""
    if schema.dictionary:
        return _empty_column(ctypes.cast(schema.dictionary, ctypes.POINTER(type(schema)))[0])
    fmt = schema.format or b""
    if fmt in _INTEGER_FORMATS:
        return _Column(np.empty(0, _INTEGER_FORMATS[fmt]), None)
    if fmt.startswith(b"ts") and fmt[2:3] in _TIMESTAMP_UNITS:
        return _Column(np.empty(0, np.int64), None, _TIMESTAMP_UNITS[fmt[2:3]])
    if fmt in _DATE_FORMATS:
        dtype, unit = _DATE_FORMATS[fmt]
        return _Column(np.empty(0, dtype), None, unit)
    if fmt == b"b":
        return _Column(np.empty(0, bool), None)
    if fmt == b"n":
        # Nulls, as when it has rows: a stream's batch of them says nothing of its partitions'
        # type.
        return _Column(np.empty(0, bool), np.empty(0, bool))
    return None


def _plain_schema(schema: Any) -> Any:
    """A copy of a dictionary-encoded schema record without its dictionary: the indices."""
    plain = type(schema).from_buffer_copy(schema)
    plain.dictionary = None
    return plain


def _both(a: NDArray[np.bool_] | None, b: NDArray[np.bool_] | None) -> NDArray[np.bool_] | None:
    if a is None:
        return b
    return a if b is None else a & b


# Polars' 128-bit integers, which the producer cannot hand over as NumPy values either.
_WIDE_INTEGERS = {b"_pli128": "Int128", b"_plu128": "UInt128"}


def _arrow_column(obj: Any, what: str, table: Any = None, borrow: bool = False) -> _Column | None:
    """The column of an Arrow producer; with `table`, strings and dictionaries of strings come
    back as their codes in it. With `borrow`, the numbers of a column of one chunk are read in
    place, the producer's records released once nothing reads them (a copy of 80 MB of
    timestamps took 6 ms); else they are copied and the records released at once."""
    records: list[_Records] = []
    lent = False
    try:
        stream_export = getattr(obj, "__arrow_c_stream__", None)
        if stream_export is not None:
            for r in _stream_chunks(stream_export(None)):
                records.append(r)
        else:
            records.append(_CapsuleRecords(*obj.__arrow_c_array__(None)))
        wide = _WIDE_INTEGERS.get(records[0].schema.format or b"") if records else None
        if wide is not None:
            raise TypeError(f"{what}: {wide} values are not read (NumPy has no 128-bit "
                            "integers); cast them to Int64 or UInt64")
        if table is not None and records and all(_holds_strings(r.schema) for r in records):
            # Chunks without rows are left out: an empty stream's one array may have no buffers.
            full = [r for r in records if int(r.array.length) > 0]
            if not full:
                return _Column(np.empty(0, np.uint64), None, coded=True)
            return _string_codes(table, [r.array_ptr for r in full], [r.schema_ptr for r in full])
        lend = borrow and len(records) == 1
        parts = [_read_records(r.array, r.schema, r if lend else None) for r in records]
        lent = lend  # only once read: a refusal midway releases them below
    finally:
        if not lent:
            for r in records:
                r.close()
    if any(p is None for p in parts):
        return None
    return _joined(parts)  # type: ignore[arg-type]


def _joined(parts: Sequence[_Column]) -> _Column:
    if len(parts) == 1:
        return parts[0]
    values = np.concatenate([p.values for p in parts])
    valid = None
    if any(p.valid is not None for p in parts):
        valid = np.concatenate([np.ones(len(p.values), bool) if p.valid is None else p.valid
                                for p in parts])
    return _Column(values, valid, parts[0].unit)


_STRING_FORMATS = (b"u", b"U", b"vu")
# Codes of partition values other than strings (see _codes) start here, apart from the codes of
# strings, which count up from zero in the table.
_OTHER_CODES = 1 << 63


def _holds_strings(schema: Any) -> bool:
    """Whether an Arrow column is strings or a dictionary of strings, which the table codes."""
    if schema.dictionary:
        schema = ctypes.cast(schema.dictionary, ctypes.POINTER(type(schema)))[0]
    return (schema.format or b"") in _STRING_FORMATS


def _string_codes(table: Any, arrays: list[int], schemas: list[int]) -> _Column:
    codes, valid = _native.code_string_column(table, arrays, schemas)
    return _Column(codes, None if valid is None else valid.view(np.bool_), coded=True)


def _object_codes(values: np.ndarray, table: Any, seen: dict[Any, int]) -> _Column | None:
    """Codes of an array of objects holding strings (and perhaps nulls or other values): the
    strings coded natively in `table`, other objects by Python equality in `seen`. None when no
    entry is a string, for _numpy_column to read."""
    objects = np.ascontiguousarray(values, dtype=object)
    codes, kinds, strings = _native.code_string_objects(table, objects)
    if strings == 0:
        return None
    for i in np.flatnonzero(kinds == 2).tolist():
        v = objects[i]
        if _is_null(v):
            kinds[i] = 0
        else:
            codes[i] = _other_code(v, seen)
            kinds[i] = 1
    valid = kinds.view(np.bool_)
    return _Column(codes, None if valid.all() else valid, coded=True)


def _numpy_column(values: np.ndarray, find_nat: bool = True) -> _Column:
    if values.dtype.kind == "f" and len(values) == 0:
        # No rows in the type an empty list or array takes by default: no type of its own,
        # as nulls alone (a validity, empty, says so), which keys, steps, partitions and a
        # stream's later batches take as such.
        return _Column(np.empty(0, bool), np.empty(0, bool))
    if values.dtype.kind == "M":
        # Keys stay counts of their own unit: a conversion to a finer one could overflow, and
        # integer bounds are in the keys' unit.
        unit = _unit_name(values.dtype)
        if not values.dtype.isnative:
            # Big-endian timestamps (read from a file, say): their bits as native int64 would be
            # other numbers.
            values = values.astype(values.dtype.newbyteorder("="))
        values = _aligned(values)
        ints = values.view(np.int64)
        if not find_nat:
            return _Column(ints, None, unit, nat_unchecked=True)
        # A pass that looks for NaT spares the mask when there is none.
        if _nat_free(values):
            return _Column(ints, None, unit)
        return _Column(ints, ~np.isnat(values), unit)
    if values.dtype.kind == "O":
        items = values.tolist()
        null = np.fromiter((_is_null(v) for v in items), bool, count=len(items))
        present = [v for v, n in zip(items, null) if not n]
        # No entry at all says no more of the type than nulls alone do (a stream's batch of
        # them leaves its partitions' type open): a validity, empty, says so.
        valid = None if len(items) and not null.any() else ~null
        numbers = None
        if present and all(isinstance(v, (bool, np.bool_)) for v in present):
            # Booleans stay Booleans: as integers, a mask would be read as row positions.
            numbers = np.array(present, bool)
        elif present and all(isinstance(v, (int, np.integer, bool, np.bool_)) for v in present):
            numbers = _exact_integers(present)
        if numbers is not None:
            # Integers or Booleans with nulls (pandas' nullable types): exact values, nulls
            # as zeros (false) that the validity hides. Integers that no one 64-bit type holds
            # stay objects, numbered by value as other objects are.
            filled = np.zeros(len(items), numbers.dtype)
            filled[~null] = numbers
            return _Column(filled, valid)
        if valid is not None:
            values = values.copy()
            values[null] = None
        return _Column(values, valid)
    return _Column(values, None)


def _exact_integers(values: list[Any]) -> np.ndarray | None:
    """Python integers (or Booleans) as int64, else uint64; None where neither holds them."""
    for dtype in (np.int64, np.uint64):
        try:
            return np.array(values, dtype)
        except OverflowError:
            continue
    return None


def _unit_name(dtype: np.dtype) -> str:
    base, count = np.datetime_data(dtype)
    if base == "generic":
        raise TypeError("keys: datetime64 values without a unit are no timestamps; give them "
                        "one (datetime64[s], ...)")
    return base if count == 1 else f"{count}{base}"


def _one_dimensional(values: np.ndarray, obj: Any, what: str) -> np.ndarray:
    """`values` (the array of `obj`) when it is a column: a table's rows read one after another
    would be no column of it."""
    if values.ndim == 0:
        raise TypeError(f"{what}: {type(obj).__name__} is one value, not a column")
    if values.ndim != 1:
        raise ValueError(f"{what}: a column is one-dimensional; this array has shape "
                         f"{values.shape}")
    return values


def _column(obj: Any, what: str, codes: tuple[Any, dict[Any, int]] | None = None,
            find_nat: bool = True, borrow: bool = False) -> _Column:
    """The column of `obj`. With `codes` (a StringCodes table and the dict of other values), a
    column of strings comes back as its codes, read without a loop over its rows in Python.
    Without `find_nat`, NumPy timestamps are not looked through for NaT (nat_unchecked). With
    `borrow`, an Arrow producer's numbers may be read in place (_arrow_column)."""
    if isinstance(obj, _Column):
        return obj
    if isinstance(obj, np.ndarray):
        return _array_column(_one_dimensional(obj, obj, what), codes, find_nat)
    if getattr(obj, "dtype", None) == np.dtype(object) and hasattr(obj, "to_numpy"):
        # pandas objects: read as Python values (Arrow's conversion refuses mixed types and
        # integers beyond int64)
        return _array_column(obj.to_numpy(), codes)
    if hasattr(obj, "__arrow_c_stream__") or hasattr(obj, "__arrow_c_array__"):
        column = _arrow_column(obj, what, None if codes is None else codes[0], borrow)
        if column is not None:
            return column
    if hasattr(obj, "__array__") or isinstance(obj, (list, tuple, range)):
        values = _from_array_like(obj)
        if values.ndim > 1 and hasattr(obj, "to_list"):
            # A column of structs or lists, which a producer may hand to NumPy as rows of a 2-D
            # array: its values as the Python objects they are, refused as any such objects.
            items = obj.to_list()
            values = np.empty(len(items), object)
            for i, item in enumerate(items):
                values[i] = item
        return _array_column(_one_dimensional(values, obj, what), codes)
    raise TypeError(f"{what}: {type(obj).__name__} is neither a NumPy array, an Arrow array "
                    "nor array-like")


def _array_column(values: np.ndarray, codes: tuple[Any, dict[Any, int]] | None,
                  find_nat: bool = True) -> _Column:
    if values.dtype.kind == "T":
        # NumPy's variable-width strings: as objects, their missing values come out as the
        # nulls they stand for (None, NaN, pd.NA) rather than as one more value.
        values = values.astype(object)
    if codes is not None and values.dtype.kind in "OU":
        coded = _object_codes(values, *codes)
        if coded is not None:
            return coded
    return _numpy_column(values, find_nat)


def _from_array_like(obj: Any) -> np.ndarray:
    if hasattr(obj, "dtype") and str(getattr(obj, "dtype", "")) in ("category",):
        obj = obj.astype(object)  # pandas categories: their values, nulls as NaN
    dtype: Any = getattr(obj, "dtype", None)
    if getattr(dtype, "tz", None) is not None and getattr(dtype, "kind", None) == "M" and \
            hasattr(obj, "to_numpy"):
        # pandas timestamps with a time zone (a DatetimeIndex, say), which NumPy would take as
        # objects: their instants in their own unit, as Arrow hands them over.
        return np.asarray(obj.to_numpy(dtype=f"datetime64[{dtype.unit}]"))
    numpy_dtype = getattr(getattr(obj, "dtype", None), "numpy_dtype", None)
    if numpy_dtype is not None and numpy_dtype.kind == "f" and hasattr(obj, "to_numpy"):
        # pandas' nullable floats: floats like every other producer's, which a partition
        # refuses, rather than objects that it would number.
        return np.asarray(obj.to_numpy(dtype=numpy_dtype, na_value=np.nan))
    values = np.asarray(obj)
    if numpy_dtype is not None and numpy_dtype.kind in "iu" and values.dtype.kind == "f" and \
            hasattr(obj, "to_numpy"):
        # pandas' nullable integers with a missing value (an Index, an IntegerArray), which
        # NumPy reads as floats: as objects, exact and with their nulls, as integers they stay.
        return np.asarray(obj.to_numpy(dtype=object, na_value=None))
    return values


def _aligned(values: np.ndarray) -> np.ndarray:
    """`values` contiguous and at an address its elements may be read from (an unpickled or
    bytes-backed array may start anywhere), copied only when it is not."""
    return np.require(values, requirements=("C", "A"))


def _codes(column: _Column, seen: dict[Any, int] | None = None) -> _Column:
    """Partition values as unsigned 64-bit numbers in which equal values are equal numbers;
    values other than integers (strings already coded aside) are numbered in `seen`, which may
    be shared between calls, from _OTHER_CODES on."""
    values = column.values
    if column.coded:
        return column
    if values.dtype.kind in "iub":
        wide = values.astype(np.int64 if values.dtype.kind == "i" else np.uint64, copy=False)
        return _Column(_aligned(wide.view(np.uint64)), column.valid)
    if values.dtype.kind == "m":
        # Durations by their count (timestamps come here as the integers they were read as);
        # NaT is a null, not one more partition.
        if not values.dtype.isnative:
            values = values.astype(values.dtype.newbyteorder("="))
        values = _aligned(values)
        valid = _both(column.valid, None if _nat_free(values) else ~np.isnat(values))
        return _Column(values.view(np.int64).view(np.uint64), valid)
    if values.dtype.kind == "f":
        raise TypeError("partition: floating-point values are not a partition key; pass "
                        "integers, strings or a dictionary (categorical) column")
    seen = {} if seen is None else seen
    codes = np.fromiter((_other_code(v, seen) for v in values.tolist()), np.uint64,
                        count=len(values))
    return _Column(codes, column.valid, coded=True)


def _other_code(value: Any, seen: dict[Any, int]) -> int:
    """The code of a partition value other than an integer or a string."""
    try:
        return _OTHER_CODES + seen.setdefault(value, len(seen))
    except TypeError:
        # Values Python cannot hash (structs as dicts, lists as arrays) cannot be compared as
        # the partition's values are.
        raise TypeError(f"partition: {type(value).__name__} values are not a partition key; "
                        "pass integers, strings or a dictionary (categorical) column") from None


# --- Search arguments ---------------------------------------------------------------------


@dataclass
class _Keys:
    bits: NDArray[np.uint64]  # the keys' 64 bits: unsigned, or signed when `signed`
    signed: bool
    valid: NDArray[np.bool_] | None
    unit: str | None  # _UNIT_UNKNOWN for keys of no type (nulls alone)
    nat_unchecked: bool = False  # see _Column: the search takes the smallest key for a null

    @property
    def ordered(self) -> NDArray[np.uint64]:
        """Order-preserving unsigned keys: signed ones shifted by 2**63. The search shifts them
        itself; this copy is for the checks of streams."""
        return self.bits ^ _SIGN if self.signed else self.bits


def _keys(obj: Any, find_nat: bool = True, borrow: bool = False) -> _Keys:
    column = _column(obj, "keys", find_nat=find_nat, borrow=borrow)
    values = column.values
    if values.dtype.kind == "i" or column.unit is not None:
        bits, signed = values.astype(np.int64, copy=False).view(np.uint64), True
    elif values.dtype.kind == "u":
        bits, signed = values.astype(np.uint64, copy=False), False
    elif values.dtype.kind in "bO" and column.valid is not None and not column.valid.any():
        # Nulls alone (the null type, objects that are all None, no rows of the default type):
        # they match nothing whatever their type, so they say nothing of it, and a stream's
        # next batch gives it.
        rows = len(values)
        return _Keys(np.zeros(rows, np.uint64), True, np.zeros(rows, bool), _UNIT_UNKNOWN)
    else:
        kind = str(values.dtype)
        if values.dtype.kind == "O" and len(values):
            # Objects say little: name what they hold (datetime, time, Decimal, ...).
            kind += f" ({type(values[0]).__name__} values)"
        raise TypeError(f"keys: integers or timestamps are expected, not {kind}")
    return _Keys(_aligned(bits), signed, column.valid, column.unit, column.nat_unchecked)


# Attoseconds per unit of the units of fixed length; months and years have none.
_ATTOSECONDS = {"W": 7 * 86_400 * 10**18, "D": 86_400 * 10**18, "h": 3_600 * 10**18,
                "m": 60 * 10**18, "s": 10**18, "ms": 10**15, "us": 10**12, "ns": 10**9,
                "ps": 10**6, "fs": 10**3, "as": 1}
_MONTHS = {"Y": 12, "M": 1}


def _duration(value: datetime.timedelta | np.timedelta64, what: str) -> tuple[int, str]:
    """A duration as an exact count of one NumPy unit."""
    if isinstance(value, np.timedelta64):
        if np.isnat(value):
            raise ValueError(f"{what}: NaT is no bound")
        base, count = np.datetime_data(value.dtype)
        if base == "generic":
            raise TypeError(f"{what}: a numpy.timedelta64 with no unit is no bound; give it "
                            "one (numpy.timedelta64(5, 's')) or give an integer")
        return int(value.astype(np.int64)) * count, base
    as_timedelta64 = getattr(value, "to_timedelta64", None)  # pandas' Timedelta keeps its ns
    if as_timedelta64 is not None:
        return _duration(as_timedelta64(), what)
    return (value.days * 86_400 + value.seconds) * 10**6 + value.microseconds, "us"


def _in_key_units(value: datetime.timedelta | np.timedelta64, unit: str, what: str) -> int:
    """A duration in whole key units, rounded down: key differences are whole units, so a
    bound between two counts of units holds the same pairs as the lower count."""
    amount, base = _duration(value, what)
    key_base, key_count = np.datetime_data(np.dtype(f"datetime64[{unit}]"))
    if (base in _MONTHS) != (key_base in _MONTHS):
        raise TypeError(f"{what}: months and years have no fixed length; a bound in {base!r} "
                        f"does not measure keys in {unit!r}")
    if base in _MONTHS:
        return amount * _MONTHS[base] // (key_count * _MONTHS[key_base])
    return amount * _ATTOSECONDS[base] // (key_count * _ATTOSECONDS[key_base])


# The unit of keys not seen yet (a stream before its first batch): a duration is checked, not
# converted.
_UNIT_UNKNOWN = "unknown"


def _arrow_scalar(value: Any, what: str) -> Any:
    """A pyarrow scalar bound as the NumPy or Python value it holds, a duration at its own
    unit; any other value as it is."""
    if not type(value).__module__.startswith("pyarrow") or not hasattr(value, "is_valid"):
        return value
    if not value.is_valid:
        raise ValueError(f"{what}: a null ({value}) is no bound")
    unit = getattr(value.type, "unit", None)
    if unit is not None and str(value.type).startswith("duration"):
        return np.timedelta64(value.value, unit)
    return value.as_py()


def _bound(value: Bound, unit: str | None, what: str) -> int:
    """A bound in key units, exact; beyond the 64-bit range, the largest bound (none)."""
    value = _arrow_scalar(value, what)
    if isinstance(value, (datetime.timedelta, np.timedelta64)):
        if unit is None:
            raise TypeError(f"{what}: a duration bounds timestamp keys only; these keys are "
                            "integers, so give the bound as an integer")
        bound = _duration(value, what)[0] if unit == _UNIT_UNKNOWN else \
            _in_key_units(value, unit, what)
    elif isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_)):
        bound = int(value)
    elif value is not None and _is_null(value):
        # NaN stands for a null in an array of bounds that NumPy read as floats.
        raise ValueError(f"{what}: a null ({value}) is no bound")
    else:
        raise TypeError(f"{what}: an integer or a duration is expected, not "
                        f"{type(value).__name__}")
    if bound < 0:
        raise ValueError(f"{what}: a bound must not be negative, got {value}")
    return min(bound, _UINT64_MAX)


def _step_mask(obj: Any, rows: int, index: int, borrow: bool = False) -> NDArray[np.bool_]:
    if isinstance(obj, (list, tuple, range)) and len(obj) == 0:
        return np.zeros(rows, bool)  # no row positions, whatever type NumPy would guess
    column = _column(obj, f"steps[{index}]", borrow=borrow)
    values = column.values
    if len(values) == 0 and column.valid is not None:
        # No row positions either, in a column of no type (the default of an empty list, array
        # or Series).
        return np.zeros(rows, bool)
    if values.dtype.kind == "b":
        if len(values) != rows:
            raise ValueError(f"steps[{index}]: a mask needs one entry per row ({rows}), got "
                             f"{len(values)}")
        return values if column.valid is None else values & column.valid
    if values.dtype.kind not in "iu":
        raise TypeError(f"steps[{index}]: a Boolean mask or integer row positions are expected, "
                        f"not {values.dtype}")
    if column.valid is not None:
        values = values[column.valid]
    if len(values) and (values.min() < 0 or values.max() >= rows):
        raise ValueError(f"steps[{index}]: row positions must lie in [0, {rows})")
    mask = np.zeros(rows, bool)
    mask[values.astype(np.int64)] = True
    return mask


def _limit(value: int | None, what: str) -> int:
    if value is None:
        return _UINT64_MAX
    _check_integer(value, what)
    if value < 0:
        raise ValueError(f"{what} must be a non-negative integer, got {value!r}")
    return min(int(value), _UINT64_MAX)


def _threads(value: int | None) -> int:
    if value is None:
        return 0  # the kernels' default: OMP_NUM_THREADS, else processors as the rows need
    _check_integer(value, "threads")
    if value < 1:
        raise ValueError(f"threads must be a positive integer, got {value!r}")
    return min(int(value), _UINT64_MAX)  # the search itself runs a few per processor at most


def _check_integer(value: object, what: str) -> None:
    if not isinstance(value, (int, np.integer)) or isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}")


@dataclass
class _Prepared:
    keys: _Keys
    partition: NDArray[np.uint64] | None
    masks: list[NDArray[np.uint8]]
    within: list[int]
    total_within: int
    coded_partition: bool = False  # numbered by a coding table (strings...), not integers
    signed_partition: bool = False  # integers whose top bit is a sign
    # Some row has a partition: a column of nulls alone (Arrow's null type, objects that are all
    # None) says nothing of the stream's partition type.
    partition_typed: bool = True


def _as_bounds(within: Any) -> Bound | list[Bound]:
    """One bound for every gap, or a list of bounds from any one-dimensional sequence or array
    (NumPy, pandas, Polars: durations as NumPy's timedelta64, ns included)."""
    if isinstance(within, (int, np.generic, datetime.timedelta)):
        return cast(Bound, within)
    if hasattr(within, "__array__") and not isinstance(within, (list, tuple, range)):
        array = np.asarray(within)
        if array.ndim == 0:
            return cast(Bound, array[()])
        if array.ndim != 1:
            raise ValueError(f"within: one bound per gap between steps is expected, not an "
                             f"array of shape {array.shape}")
        return list(array)
    if isinstance(within, (Mapping, AbstractSet)):
        raise TypeError(f"within: a {type(within).__name__} has no order; give the bounds as a "
                        "list, a tuple or an array")
    if isinstance(within, Iterable) and not isinstance(within, (str, bytes)):
        return list(within)
    return cast(Bound, within)  # for _bound to refuse


def _within(within: Any, steps: int, unit: str | None) -> list[int]:
    given = _as_bounds(within)
    bounds = given if isinstance(given, list) else [given] * (steps - 1)
    if len(bounds) != steps - 1:
        raise ValueError(f"within: {steps} steps need {steps - 1} bounds, got {len(bounds)}")
    # Nulls first: NumPy reads integers with nulls as floats, which would be refused as floats.
    order = sorted(range(len(bounds)), key=lambda k: not _is_null(bounds[k]))
    converted = {k: _bound(bounds[k], unit, f"within[{k}]") for k in order}
    return [converted[k] for k in range(len(bounds))]


def _prepare(keys: Any, steps: Sequence[Any], within: Bound | Iterable[Bound], partition: Any,
             total_within: Bound | None,
             coding: tuple[Any, dict[Any, int]] | None = None, threads: int = 0,
             find_nat: bool = True, borrow: bool = False) -> _Prepared:
    """The checked arguments of a search; `coding` (a StringCodes table and the dict of other
    values) numbers partition values other than integers, a stream's from batch to batch;
    `threads` number a partition of strings where there is no `coding`. Without `find_nat`,
    NaT keys are left for the search to take as nulls (_Keys.nat_unchecked), which spares a
    pass over the keys; streams look for them, as their checks read the keys. With `borrow`,
    Arrow producers' numbers are read in place for a search that is done with them when it
    returns; streams keep rows from batch to batch, and copy them."""
    steps = list(steps)
    _check_step_count(len(steps))
    key = _keys(keys, find_nat, borrow)
    rows = len(key.bits)
    usable = key.valid
    codes = None
    coded = signed = False
    typed = True
    if partition is not None:
        table, seen = (_native.StringCodes(threads), {}) if coding is None else coding
        raw = _column(partition, "partition", (table, seen), borrow=borrow)
        signed = not raw.coded and raw.values.dtype.kind in "im"
        column = _codes(raw, seen)
        if len(column.values) != rows:
            raise ValueError(f"partition: one value per row ({rows}) is needed, got "
                             f"{len(column.values)}")
        codes = _aligned(column.values)
        coded = column.coded
        typed = column.valid is None or bool(column.valid.any())
        usable = _both(usable, column.valid)
    masks = []
    for index, step in enumerate(steps):
        mask = _step_mask(step, rows, index, borrow)
        if usable is not None:
            mask = mask & usable
        masks.append(np.ascontiguousarray(mask.view(np.uint8)))
    total = _UINT64_MAX if total_within is None else _bound(total_within, key.unit,
                                                             "total_within")
    return _Prepared(key, codes, masks, _within(within, len(steps), key.unit), total, coded,
                     signed, typed)


def _check_step_count(count: int) -> None:
    if not 1 <= count <= _MAX_STEPS:
        raise ValueError(f"steps: between 1 and {_MAX_STEPS} steps are expected, got {count}")


def _run(p: _Prepared, count_only: bool, limit: int, max_tuples: int,
         threads: int) -> tuple[int, NDArray[np.uint64] | None]:
    found, overflow, stopped, array = _native.find_sequences(
        p.keys.bits, p.keys.signed, p.keys.nat_unchecked, p.partition, p.masks, p.within,
        p.total_within, count_only, limit, max_tuples, threads)
    if overflow:
        if count_only and limit < _UINT64_MAX:
            return limit, None  # more tuples than any limit
        raise _count_overflow()
    if count_only:
        return min(found, limit), None  # the number of tuples building would return
    if array is None:
        raise _too_many(found, max_tuples, stopped=stopped)
    return found, array


@overload
def sequences(keys: Any, steps: Sequence[Any], within: Bound | Iterable[Bound], *,
              partition: Any = ..., total_within: Bound | None = ...,
              count_only: Literal[False] = ..., limit: int | None = ...,
              max_tuples: int | None = ..., threads: int | None = ...) -> NDArray[np.uint64]: ...


@overload
def sequences(keys: Any, steps: Sequence[Any], within: Bound | Iterable[Bound], *,
              partition: Any = ..., total_within: Bound | None = ...,
              count_only: Literal[True], limit: int | None = ...,
              max_tuples: int | None = ..., threads: int | None = ...) -> int: ...


def sequences(keys: Any, steps: Sequence[Any], within: Bound | Iterable[Bound], *,
              partition: Any = None, total_within: Bound | None = None,
              count_only: bool = False, limit: int | None = None,
              max_tuples: int | None = None,
              threads: int | None = None) -> NDArray[np.uint64] | int:
    """Finds every tuple of rows that follows the steps in order, within the bounds.

    keys: one key per row: int64, uint64 (or a narrower integer) or timestamps or dates of
        any unit, read as counts of that unit.
    steps: one condition per step: a Boolean mask over the rows or the row positions that
        satisfy it (any Arrow producer, NumPy array or pandas Series).
    within: the bound from each step to the next (steps - 1 of them in any one-dimensional
        sequence or array, or one for all): integers in the keys' own unit (days for
        ``datetime64[D]`` or Arrow dates), or for timestamps durations (``datetime.timedelta``,
        ``numpy.timedelta64``, pandas' ``Timedelta``, pyarrow's duration scalars), converted
        exactly to that unit and rounded down.
    partition: optional integer, Boolean, string or dictionary (categorical) column, not
        floating-point; a tuple stays in one partition.
    total_within: optional bound from the first step's key to the last one's.
    count_only: return the number of tuples (an int) without building them: as many as the
        call would return, so at most ``limit``; ``max_tuples`` does not apply (nothing is
        built).
    limit: return only the first ``limit`` tuples in output order.
    max_tuples: refuse with ValueError, before building anything, when the result would hold
        more tuples.
    threads: worker threads (default: OMP_NUM_THREADS, else every processor but one per
        131,072 rows at most); the result is the same at every count.

    Row r(k+1) comes after r(k) when its key is larger, or equal with a larger row position,
    and key[r(k+1)] - key[r(k)] <= within[k] (inclusive). Rows with a null key or partition
    match nothing. Returns a (steps, tuples) ``numpy.uint64`` array, column t being tuple t, in
    lexicographic order of rows; keys need not be sorted.

    Counting is one pass over the rows, except where ``total_within`` binds: then each start
    walks its tuples, so the time grows with their number; ``limit`` and ``max_tuples`` stop
    that walk once it has found as many as they need.
    """
    workers = _threads(threads)
    prepared = _prepare(keys, steps, within, partition, total_within, threads=workers,
                        find_nat=False, borrow=True)
    found, array = _run(prepared, count_only, _limit(limit, "limit"),
                        _limit(max_tuples, "max_tuples"), workers)
    return found if count_only else array  # type: ignore[return-value]


def _check_cep(cep: Any) -> None:
    """Refuses what is not a ready vadar.CEP, as every native call on one does."""
    _native.check_cep(cep)


def _cep_count(cep: Any, arrays: list[int], schemas: list[int], stop_above: int) -> int:
    return int(_native.cep_count(cep, arrays, schemas, stop_above))


def _cep_first(cep: Any, arrays: list[int], schemas: list[int],
               limit: int) -> NDArray[np.uint64]:
    return cast(NDArray[np.uint64], _native.cep_first(cep, arrays, schemas, limit))


# --- Streams ------------------------------------------------------------------------------


def _span(bounds: Sequence[int], total: int) -> int:
    """How far past a tuple's first key its last key can lie."""
    return min(sum(bounds), total, _UINT64_MAX)


class SequenceSearch:
    """The sequence search over record batches that arrive in key order.

    ``within`` and ``total_within`` are as for ``sequences``; with one bound for every gap, the
    number of steps comes from ``steps`` (the column names) or from the first batch.
    ``push(keys, steps, partition=None)`` takes one batch (the arguments of ``sequences`` for
    its rows, row positions counted within the batch) and returns the tuples completed so far
    that no later row can precede, as a (steps, tuples) ``numpy.uint64`` array of row positions
    counted from the first row of the stream; ``close()`` returns the rest. Concatenated along
    the tuples, the arrays equal ``sequences`` over the concatenated batches.

    ``search(source)`` does the same over an ``__arrow_c_stream__`` source of record batches
    (a Polars DataFrame, a pyarrow Table or RecordBatchReader, ...), reading the columns named
    by ``key``, ``steps`` (Boolean columns) and ``partition``, and yields one array per batch
    and a last one for the rest.

    Keys must not fall anywhere in the stream (within a batch and from one batch to the next,
    nulls aside): a search keeps only the rows from the earliest one that can still start a
    tuple, which is what bounds its memory. A batch whose keys fall is refused (ValueError).
    """

    def __init__(self, within: Bound | Iterable[Bound], *, total_within: Bound | None = None,
                 threads: int | None = None, key: str | None = None,
                 steps: Sequence[str] | None = None, partition: str | None = None) -> None:
        if isinstance(steps, (str, bytes)):
            raise TypeError("steps: a list of column names is expected, not one string")
        self._within = _as_bounds(within)
        # One bound for every gap leaves the number of steps to the step names or to the first
        # batch.
        self._steps: int | None = len(self._within) + 1 if isinstance(self._within, list) \
            else None if steps is None else len(steps)
        if steps is not None and len(steps) != self._steps:
            raise ValueError(f"steps: {len(steps)} column names for the {self._steps} steps "
                             "that the bounds in within give")
        if self._steps is not None:
            _check_step_count(self._steps)
        # The bounds are checked now as far as they can be before the keys' unit is known.
        if isinstance(self._within, list):
            _within(self._within, len(self._within) + 1, _UNIT_UNKNOWN)
        else:
            _bound(self._within, _UNIT_UNKNOWN, "within[0]")
        if total_within is not None:
            _bound(total_within, _UNIT_UNKNOWN, "total_within")
        self._total_within = total_within
        self._threads = _threads(threads)
        self._names = (key, list(steps) if steps is not None else None, partition)
        # Partition codes, kept for the stream: strings in the native table, other values in the
        # dict.
        self._codes: tuple[Any, dict[Any, int]] = (_native.StringCodes(self._threads), {})
        # A push from another thread waits: two at once would each extend the same rows and
        # one batch would be lost.
        self._lock = threading.Lock()
        self._restart()

    def _restart(self) -> None:
        """Forgets the stream: the next batch starts a new one."""
        self._unit: str | None = None
        self._rows = 0  # rows pushed so far
        self._first = 0  # global position of the first row kept
        self._last_key: int | None = None  # largest key so far, as its integer value
        self._kept: _Prepared | None = None

    @property
    def steps(self) -> int | None:
        """The number of steps; None while one bound was given for every gap and neither step
        names nor a batch have said how many."""
        return self._steps

    def push(self, keys: Any, steps: Iterable[Any], partition: Any = None) -> NDArray[np.uint64]:
        with self._lock:
            return self._push(keys, steps, partition)

    def _push(self, keys: Any, steps: Iterable[Any], partition: Any) -> NDArray[np.uint64]:
        steps = list(steps)  # any iterable, as for sequences()
        if self._steps is not None and len(steps) != self._steps:
            raise ValueError(f"steps: this search has {self._steps} steps, got {len(steps)}")
        batch = _prepare(keys, steps, self._within, partition, self._total_within, self._codes)
        kept = self._kept
        if kept is not None:
            batch = self._like_the_stream(batch, kept)
        last_key = self._largest_key(batch)
        joined = batch if kept is None else _concat(kept, batch)
        rows = self._rows + len(batch.keys.bits)
        tuples, kept, first = self._emit(joined, self._start_limit(joined, last_key, rows))
        # The stream changes only once the batch is searched: a batch refused or interrupted
        # leaves it as it was.
        self._steps, self._unit, self._last_key = len(batch.masks), batch.keys.unit, last_key
        self._rows, self._kept, self._first = rows, kept, first
        return tuples

    def close(self) -> NDArray[np.uint64]:
        """The tuples not returned yet; the search then starts over as a new stream."""
        with self._lock:
            if self._kept is None:
                return np.empty((self._steps or 0, 0), np.uint64)
            out, _, _ = self._emit(self._kept, self._rows)
            self._restart()
            return out

    def search(self, source: Any) -> Iterator[NDArray[np.uint64]]:
        key, steps, partition = self._names
        if key is None or steps is None:
            raise ValueError("search(source) reads columns by name: give key= and steps= to "
                             "SequenceSearch")
        finished = False
        try:
            for columns in _record_batches(source, partition, self._codes[0]):
                yield self.push(_named(columns, key, "key"),
                                [_named(columns, s, "steps", boolean=True) for s in steps],
                                _named(columns, partition, "partition") if partition else None)
            finished = True
            yield self.close()
        finally:
            if not finished:
                # Left before its end (a break, an error): the next search starts anew rather
                # than carrying on from rows of this source.
                with self._lock:
                    self._restart()

    def _like_the_stream(self, batch: _Prepared, kept: _Prepared) -> _Prepared:
        """`batch`, checked against the stream so far, its keys as signed or unsigned as the
        stream's."""
        if batch.keys.unit == _UNIT_UNKNOWN:
            # Keys of no type (nulls alone) take the stream's, bounds included: these were
            # only checked, not converted to a unit, and the stream's rows are searched with them.
            keys = _Keys(batch.keys.bits, kept.keys.signed, batch.keys.valid, self._unit)
            batch = replace(batch, keys=keys, within=kept.within, total_within=kept.total_within)
        elif self._unit != _UNIT_UNKNOWN and batch.keys.unit != self._unit:
            raise ValueError(f"keys: the stream's keys are {_key_kind(self._unit)}, this batch's "
                             f"{_key_kind(batch.keys.unit)}")
        if (batch.partition is None) != (kept.partition is None):
            raise ValueError("partition: give it for every batch of a stream or for none")
        if batch.partition is not None and not batch.partition_typed:
            # Null partitions alone match nothing, whatever their type: the batch takes the
            # stream's, and a stream of them alone takes the next batch's (_concat).
            batch = replace(batch, coded_partition=kept.coded_partition,
                            signed_partition=kept.signed_partition,
                            partition_typed=kept.partition_typed)
        typed = batch.partition is not None and kept.partition_typed
        if typed and batch.coded_partition != kept.coded_partition:
            # A table's code and a raw integer could be equal and join two partitions.
            raise ValueError("partition: a stream's partitions are integers in every batch or "
                             "in none")
        if len(kept.keys.bits) == 0:
            return batch
        keys = batch.keys
        if keys.signed != kept.keys.signed:
            _check_top_bit_clear(keys.bits, keys.valid, kept.keys.signed, "keys")
            batch = replace(batch, keys=_Keys(keys.bits, kept.keys.signed, keys.valid, keys.unit))
        if typed and batch.partition is not None and not batch.coded_partition and \
                batch.signed_partition != kept.signed_partition:
            # -1 and 2**64 - 1 have the same code: one partition unless the types agree.
            used = np.logical_or.reduce(batch.masks).astype(bool)  # null slots hold anything
            _check_top_bit_clear(batch.partition, used, kept.signed_partition, "partition")
            batch = replace(batch, signed_partition=kept.signed_partition)
        return batch

    def _largest_key(self, batch: _Prepared) -> int | None:
        """The largest key of the stream with `batch`; refuses a batch whose keys fall."""
        keys = batch.keys.ordered if batch.keys.valid is None else \
            batch.keys.ordered[batch.keys.valid]
        if len(keys) == 0:
            return self._last_key
        shift = 1 << 63 if batch.keys.signed else 0
        falls = len(keys) > 1 and bool((keys[1:] < keys[:-1]).any())
        if falls or (self._last_key is not None and int(keys[0]) - shift < self._last_key):
            raise ValueError("keys: a stream's keys must not fall, within a batch or from one "
                             "batch to the next; sort the data by key (or use sequences())")
        return int(keys[-1]) - shift

    def _start_limit(self, joined: _Prepared, last_key: int | None, rows: int) -> int:
        """Global position of the first kept row that can still start a tuple with rows to
        come (whose keys are at least `last_key`); rows before it are final."""
        if last_key is None:
            return rows  # no key yet, so no row matches a step
        span = _span(joined.within, joined.total_within)
        floor = last_key - span + (1 << 63 if joined.keys.signed else 0)  # as ordered keys
        starts = joined.masks[0].astype(bool) & (joined.keys.ordered >= np.uint64(max(floor, 0)))
        open_ = np.flatnonzero(starts)
        return self._first + int(open_[0]) if len(open_) else rows

    def _emit(self, joined: _Prepared, limit: int) -> tuple[NDArray[np.uint64], _Prepared, int]:
        """Tuples of `joined` that start before global position `limit`, the rows to keep (from
        `limit` on) and the global position of the first of them."""
        cut = limit - self._first
        first = joined.masks[0].copy()
        first[cut:] = 0
        searched = _Prepared(joined.keys, joined.partition, [first, *joined.masks[1:]],
                             joined.within, joined.total_within)
        _, tuples = _run(searched, False, _UINT64_MAX, _UINT64_MAX, self._threads)
        assert tuples is not None
        tuples += np.uint64(self._first)
        return tuples, _slice(joined, cut), limit


def _check_top_bit_clear(bits: NDArray[np.uint64], valid: NDArray[np.bool_] | None,
                         signed: bool, what: str) -> None:
    """Refuses a batch of integers of the other signedness than the stream's unless each value
    has its top bit clear, where the same bits are the same value in both types."""
    present = bits if valid is None else bits[valid]
    if (present >= _SIGN).any():
        kind = "int64" if signed else "uint64"
        raise ValueError(f"{what}: this batch's values lie outside the {kind} range of the "
                         f"stream's {what}")


def _key_kind(unit: str | None) -> str:
    return "integers" if unit is None else f"timestamps in {unit!r}"


def _named(columns: dict[str, _Column | str], name: str, what: str,
           boolean: bool = False) -> _Column:
    """The column `name` of a record batch, for `what` (key, steps, partition)."""
    if name not in columns:
        raise KeyError(f"the stream has no column {name!r}")
    column = columns[name]
    if isinstance(column, str):
        raise TypeError(f"{what}: the stream's column {name!r} holds {column}, "
                        "which a search does not read")
    if boolean and column.values.dtype.kind != "b":
        # Integers here would be row positions, which a column of flags is not.
        raise TypeError(f"{what}: the stream's column {name!r} must be Boolean, not "
                        f"{column.values.dtype}")
    return column


def _concat(a: _Prepared, b: _Prepared) -> _Prepared:
    """The rows of `a` then those of `b`, whose keys are as signed as those of `a` (or `a` has
    no rows)."""
    if len(a.keys.bits) == 0:
        return b
    valid = None
    if a.keys.valid is not None or b.keys.valid is not None:
        valid = np.concatenate([np.ones(len(p.keys.bits), bool) if p.keys.valid is None
                                else p.keys.valid for p in (a, b)])
    keys = _Keys(np.concatenate([a.keys.bits, b.keys.bits]), a.keys.signed, valid, b.keys.unit)
    partition = None if a.partition is None or b.partition is None else \
        np.concatenate([a.partition, b.partition])
    masks = [np.concatenate([x, y]) for x, y in zip(a.masks, b.masks)]
    return replace(b, keys=keys, partition=partition, masks=masks,
                   signed_partition=a.signed_partition if a.partition_typed
                   else b.signed_partition)


def _slice(p: _Prepared, start: int) -> _Prepared:
    valid = None if p.keys.valid is None else p.keys.valid[start:]
    keys = _Keys(p.keys.bits[start:], p.keys.signed, valid,
                 p.keys.unit)
    return replace(p, keys=keys, partition=None if p.partition is None else p.partition[start:],
                   masks=[m[start:] for m in p.masks])


def _record_batches(source: Any, partition: str | None = None,
                    table: Any = None) -> Iterator[dict[str, _Column | str]]:
    """The columns of each record batch by name; the column named `partition`, when it holds
    strings, as its codes in `table`; a column of a type read no way, as what it holds."""
    export = getattr(source, "__arrow_c_stream__", None)
    if export is None:
        raise TypeError(f"{type(source).__name__} is not an Arrow stream: it has no "
                        "__arrow_c_stream__")
    for records in _stream_chunks(export(None)):
        try:
            array, schema = records.array, records.schema
            if not (schema.format or b"").startswith(b"+s"):
                raise TypeError("the stream must be one of record batches (struct arrays)")
            columns: dict[str, _Column | str] = {}
            # A batch without rows is read from the schema alone: a stream without batches
            # hands over one array with no children.
            empty = int(array.length) == 0
            for i in range(int(schema.n_children)):
                child_schema = ctypes.cast(schema.children, ctypes.POINTER(
                    ctypes.POINTER(type(schema))))[i][0]
                name = (child_schema.name or b"").decode()
                strings = name == partition and table is not None and \
                    _holds_strings(child_schema)
                if empty:
                    column = _Column(np.empty(0, np.uint64), None, coded=True) if strings \
                        else _empty_column(child_schema)
                    columns[name] = _or_format(column, child_schema)
                    continue
                child_array = ctypes.cast(array.children, ctypes.POINTER(
                    ctypes.POINTER(type(array))))[i][0]
                view = _child_of(child_array, array)
                if strings:
                    columns[name] = _string_codes(table, [ctypes.addressof(view)],
                                                  [ctypes.addressof(child_schema)])
                    continue
                columns[name] = _or_format(_read_records(view, child_schema), child_schema)
        finally:
            records.close()
        yield columns


def _or_format(column: _Column | None, schema: Any) -> _Column | str:
    """The column, or for a type read no way what it holds: its Arrow format, or that of its
    dictionary's values (the indices' format would name a type that is read)."""
    if column is not None:
        return column
    if schema.dictionary:
        values = ctypes.cast(schema.dictionary, ctypes.POINTER(type(schema)))[0]
        return f"a dictionary of {_or_format(None, values)}"
    return f"Arrow format {(schema.format or b'').decode(errors='replace')!r}"


def _child_of(child: Any, parent: Any) -> Any:
    """A struct's column as the struct's rows see it: shifted by the struct's offset and cut to
    its length."""
    view = type(child).from_buffer_copy(child)
    view.offset = child.offset + parent.offset
    view.length = parent.length
    return view
