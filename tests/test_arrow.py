"""Arrow arrays read into a TDigest through add_arrow: element decoding, refusals of malformed
records, the two output lines, and the records staying the caller's."""

import ctypes
import re
import sys

import numpy as np
import pyarrow as pa
import pytest

import vadar
from arrow_records import export
from reports import (ARRAY_RELEASED, ARRAY_ZERO, BOOLEAN, BUFFERS, LENGTH, NO_DATA, NO_TABLE,
                     NULL_FORMAT, NULLS, OFFSET, SCHEMA_RELEASED, SCHEMA_ZERO, UNSUPPORTED, report)

LARGEST = sys.float_info.max
QUANTILES = [0.0, 0.001, 0.01, 0.1, 0.25, 0.4, 0.5, 0.6, 0.75, 0.9, 0.99, 0.999, 1.0]


def answers(digest, qs=QUANTILES):
    """The digest's quantiles as exact bit strings, so -0.0 and NaN compare as themselves."""
    return [digest.quantile(q).hex() for q in qs]


def digest_of(values, delta=100, buffer_size=1000):
    digest = vadar.TDigest(delta, buffer_size)
    for value in values:
        digest.add(float(value))
    return digest


# ---------------------------------------------------------------------------------------------
# Element decoding: each case is a bit pattern stored with its Arrow type and the double it must
# become. The pattern goes in as raw bits so that signedness and half-precision encodings are
# exactly what is written here.

WORDS = {8: np.uint8, 16: np.uint16, 32: np.uint32, 64: np.uint64}
TYPES = {
    "int8": (pa.int8(), np.int8, 8),
    "uint8": (pa.uint8(), np.uint8, 8),
    "int16": (pa.int16(), np.int16, 16),
    "uint16": (pa.uint16(), np.uint16, 16),
    "int32": (pa.int32(), np.int32, 32),
    "uint32": (pa.uint32(), np.uint32, 32),
    "int64": (pa.int64(), np.int64, 64),
    "uint64": (pa.uint64(), np.uint64, 64),
    "float16": (pa.float16(), np.float16, 16),
    "float32": (pa.float32(), np.float32, 32),
    "float64": (pa.float64(), np.float64, 64),
}


def array_from_bits(type_name, bits):
    arrow_type, dtype, width = TYPES[type_name]
    words = np.array(bits, dtype=WORDS[width])
    return pa.array(words.view(dtype), type=arrow_type)


ELEMENTS = [
    ("int8", 0xFF, -1.0),
    ("uint8", 0xFF, 255.0),
    ("int8", 0x80, -128.0),
    ("int8", 0x7F, 127.0),
    ("int16", 0x8000, -32768.0),
    ("uint16", 0x8000, 32768.0),
    ("uint16", 0xFFFF, 65535.0),
    ("int32", 0x80000000, -2147483648.0),
    ("int32", 0xFFFFFFFF, -1.0),
    ("uint32", 0xFFFFFFFF, 4294967295.0),
    ("int64", 0x8000000000000000, -(2.0**63)),
    ("int64", 0xFFFFFFFFFFFFFFFF, -1.0),
    ("int64", 2**53 + 1, 2.0**53),
    ("int64", 2**64 - (2**53 + 3), -(2.0**53 + 4)),
    ("uint64", 0xFFFFFFFFFFFFFFFF, 2.0**64),
    ("uint64", 0x8000000000000000, 2.0**63),
    ("uint64", 2**53 + 1, 2.0**53),
    ("uint64", 2**53 + 3, 2.0**53 + 4),
    ("float16", 0x3C00, 1.0),
    ("float16", 0xC000, -2.0),
    ("float16", 0x0001, 2.0**-24),
    ("float16", 0x03FF, 1023 * 2.0**-24),
    ("float16", 0x0400, 2.0**-14),
    ("float16", 0x7BFF, 65504.0),
    ("float16", 0x8000, -0.0),
    ("float16", 0x7C00, float("inf")),
    ("float16", 0xFC00, float("-inf")),
    ("float16", 0x7E00, float("nan")),
    ("float32", 0x3DCCCCCD, 0.10000000149011612),  # 0.1 in single precision
    ("float32", 0x00000001, 2.0**-149),
    ("float32", 0x80000000, -0.0),
    ("float32", 0x7FC00000, float("nan")),
    ("float64", 0x3FB999999999999A, 0.1),
    ("float64", 0x8000000000000000, -0.0),
    ("float64", 0x0000000000000001, 5e-324),
]


@pytest.mark.parametrize(
    "type_name, bits, expected",
    ELEMENTS,
    ids=[f"{name}-{bits:X}" for name, bits, _ in ELEMENTS],
)
def test_element_reads_as_its_double(type_name, bits, expected, capfd):
    # Two copies of the value: quantile 0 answers the smallest value seen and quantile 1 the
    # largest, so both extremes of the digest show the value that was read.
    records = export(array_from_bits(type_name, [bits, bits]))
    digest = vadar.TDigest(100, 1000)
    digest.add_arrow(*records.ptrs)
    capfd.readouterr()

    # The reference digest receives the expected double through add(); a digest takes
    # non-finite values in its own way, so agreement with it is what "reads as" means there.
    assert answers(digest) == answers(digest_of([expected, expected]))
    if np.isfinite(expected):
        for q in (0.0, 0.5, 1.0):
            assert digest.quantile(q).hex() == expected.hex()


def test_single_precision_tenth_is_not_the_double_tenth(capfd):
    digest = vadar.TDigest(100, 1000)
    records = export([0.1], pa.float32())
    digest.add_arrow(*records.ptrs)
    capfd.readouterr()
    assert digest.quantile(0.5) == float(np.float32(0.1)) != 0.1


@pytest.mark.parametrize("buffer_size", [0, 1, 2, 5, 64])
@pytest.mark.parametrize("type_name", list(TYPES))
def test_add_arrow_matches_adding_value_by_value(type_name, buffer_size, capfd):
    arrow_type, dtype, width = TYPES[type_name]
    rng = np.random.default_rng(width * 100 + buffer_size)
    count = 301
    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        values = rng.integers(info.min, info.max, size=count, dtype=dtype, endpoint=True)
    elif dtype == np.float64:
        values = rng.standard_normal(count) * 1e6
    else:
        # every finite bit pattern is fair game: subnormals, signed zeros, the largest values
        words = rng.integers(0, 2**width, size=4 * count, dtype=WORDS[width]).view(dtype)
        values = words[np.isfinite(words)][:count]
    already_added = [-3.5, 7.25, 0.0]

    digest = digest_of(already_added, buffer_size=buffer_size)
    records = export(pa.array(values, type=arrow_type))
    digest.add_arrow(*records.ptrs)
    assert capfd.readouterr().out.endswith(f"\n{count} values\n")

    # tolist() gives Python ints and exact floats, so float() is the correctly rounded double
    reference = digest_of(already_added + [float(v) for v in values.tolist()],
                          buffer_size=buffer_size)
    assert answers(digest) == answers(reference)


def test_dictionary_array_reads_its_indices(capfd):
    indices = [3, 0, 2, 2, 1, 3, 3]
    array = pa.DictionaryArray.from_arrays(
        pa.array(indices, pa.int8()), pa.array(["w", "x", "y", "z"]))
    records = export(array)
    digest = vadar.TDigest(100, 4)
    digest.add_arrow(*records.ptrs)
    assert capfd.readouterr().out.endswith("\n7 values\n")
    assert answers(digest) == answers(digest_of(indices, buffer_size=4))
    assert records.is_live()
    assert records.import_back().equals(array)


# ---------------------------------------------------------------------------------------------
# Output lines

LINES = re.compile(r"add_arrow took (\S+) s\n(\d+) values\n")


@pytest.mark.parametrize("count", [1, 3, 250_000], ids=["one", "three", "many"])
def test_add_arrow_writes_time_and_count(count, capfd):
    digest = vadar.TDigest(100, 1000)
    records = export(np.arange(count, dtype=np.float64)[::-1].copy())
    digest.add_arrow(*records.ptrs)
    out, err = capfd.readouterr()
    match = LINES.fullmatch(out)
    assert match, out
    seconds = match.group(1)
    assert float(seconds) >= 0
    assert "%g" % float(seconds) == seconds  # six significant digits, as %g writes them
    assert match.group(2) == str(count)
    assert err == ""


def test_values_stay_buffered_until_a_query(capfd):
    digest = vadar.TDigest(100, 1000)
    records = export([3.0, 1.0, 2.0], pa.float64())
    digest.add_arrow(*records.ptrs)
    assert LINES.fullmatch(capfd.readouterr().out).group(2) == "3"
    assert digest.quantile(0.5) == 2.0


# ---------------------------------------------------------------------------------------------
# Records stay the caller's


def test_records_stay_live_and_can_be_read_twice(capfd):
    array = pa.array([1.0, 2.0, 3.0, 4.0])
    records = export(array)
    before = (bytes(records.array_record), bytes(records.schema_record))
    digest = vadar.TDigest(100, 1000)

    digest.add_arrow(*records.ptrs)
    digest.add_arrow(*records.ptrs)

    out = capfd.readouterr().out
    assert [m.group(2) for m in LINES.finditer(out)] == ["4", "4"]
    assert (bytes(records.array_record), bytes(records.schema_record)) == before
    assert records.is_live()
    assert records.import_back().equals(array)
    assert digest.quantile(0.5) == 2.5
    assert answers(digest) == answers(digest_of([1, 2, 3, 4] * 2))


# ---------------------------------------------------------------------------------------------
# Refusals. Each case starts from a valid export (or one pyarrow makes malformed by itself), edits
# a few fields, and expects one report. The edits are undone afterwards so that the producer
# releases its own memory through the original callbacks.

DATA_BUFFER = "buffers[1]"


class Refusal:
    def __init__(self, array, condition, message, array_edits=None, schema_edits=None,
                 addresses=(True, True)):
        self.array = array
        self.condition = condition
        self.message = message
        self.array_edits = array_edits or {}
        self.schema_edits = schema_edits or {}
        self.addresses = addresses  # which of (array, schema) are passed; the other is 0


def doubles(*values):
    return lambda: pa.array(values, pa.float64())


FORMAT = NULL_FORMAT

REFUSALS = {
    "schema released": Refusal(doubles(1.0, 2.0), *SCHEMA_RELEASED,
                               schema_edits={"release": None}),
    "array released": Refusal(doubles(1.0, 2.0), *ARRAY_RELEASED,
                              array_edits={"release": None}),
    "both released": Refusal(doubles(1.0, 2.0), *SCHEMA_RELEASED,
                             array_edits={"release": None}, schema_edits={"release": None}),
    "offset 1": Refusal(doubles(1.0, 2.0), *OFFSET, array_edits={"offset": 1}),
    "sliced by pyarrow": Refusal(lambda: pa.array([1.0, 2.0, 3.0]).slice(1), *OFFSET),
    "empty and offset": Refusal(lambda: pa.array([1.0]).slice(1), *OFFSET),
    "empty": Refusal(lambda: pa.array([], pa.float64()), *LENGTH),
    "length 0": Refusal(doubles(1.0, 2.0), *LENGTH, array_edits={"length": 0}),
    "length -1": Refusal(doubles(1.0, 2.0), *LENGTH, array_edits={"length": -1}),
    "format null": Refusal(doubles(1.0, 2.0), *FORMAT, schema_edits={"format": None}),
    "nulls and format null": Refusal(doubles(1.0, None), *FORMAT,
                                     schema_edits={"format": None}),
    "nulls by pyarrow": Refusal(doubles(1.0, None, 3.0), *NULLS),
    "null count 1": Refusal(doubles(1.0, 2.0), *NULLS, array_edits={"null_count": 1}),
    "null count -1": Refusal(doubles(1.0, 2.0), *NULLS, array_edits={"null_count": -1}),
    "one buffer": Refusal(doubles(1.0, 2.0), *BUFFERS, array_edits={"n_buffers": 1}),
    "three buffers": Refusal(doubles(1.0, 2.0), *BUFFERS, array_edits={"n_buffers": 3}),
    "zero array address": Refusal(doubles(1.0, 2.0), *ARRAY_ZERO, addresses=(False, True)),
    "zero schema address": Refusal(doubles(1.0, 2.0), *SCHEMA_ZERO, addresses=(True, False)),
    "zero addresses": Refusal(doubles(1.0, 2.0), *SCHEMA_ZERO, addresses=(False, False)),
    "string": Refusal(lambda: pa.array(["a", "b"]), *UNSUPPORTED),
    "timestamp": Refusal(lambda: pa.array([1, 2], pa.timestamp("ns")), *UNSUPPORTED),
    "date": Refusal(lambda: pa.array([1, 2], pa.date32()), *UNSUPPORTED),
    "decimal": Refusal(lambda: pa.array([1, 2], pa.decimal128(5, 2)), *UNSUPPORTED),
    "null type": Refusal(lambda: pa.array([None, None]), *UNSUPPORTED),
    "boolean": Refusal(lambda: pa.array([True, False, True]), *BOOLEAN),
    "no buffers table": Refusal(doubles(1.0, 2.0), *NO_TABLE, array_edits={"buffers": None}),
    "no data buffer": Refusal(doubles(1.0, 2.0), *NO_DATA, array_edits={DATA_BUFFER: None}),
}


def record_state(records, buffers_table):
    """Every byte of both records, the entries of the producer's buffers table and the format
    text, which a refused import must leave exactly as they were."""
    table = [buffers_table[i] for i in range(2)] if buffers_table else []
    return (bytes(records.array_record), bytes(records.schema_record), table,
            records.schema_record.format)


@pytest.mark.parametrize("case", REFUSALS.values(), ids=REFUSALS.keys())
def test_refused_records(case, capfd):
    array = case.array()
    records = export(array)
    array_record, schema_record = records.array_record, records.schema_record
    original_array, original_schema = bytes(array_record), bytes(schema_record)
    # a pointer field read from a ctypes record shares the record's memory; copy its value
    buffers_table = ctypes.cast(array_record.buffers, ctypes.POINTER(ctypes.c_void_p))
    original_data_buffer = buffers_table[1] if buffers_table else None

    # values 1 to 6 leave four in the core and two buffered
    digest = digest_of(range(1, 7), buffer_size=4)
    twin = digest_of(range(1, 7), buffer_size=4)
    try:
        for name, value in case.array_edits.items():
            if name == DATA_BUFFER:
                buffers_table[1] = value
            else:
                setattr(array_record, name, value)
        for name, value in case.schema_edits.items():
            setattr(schema_record, name, value)
        given = record_state(records, buffers_table)
        array_ptr = records.array_ptr if case.addresses[0] else 0
        schema_ptr = records.schema_ptr if case.addresses[1] else 0

        with pytest.raises(ValueError, match=f"^{re.escape(case.message)}$"):
            digest.add_arrow(array_ptr, schema_ptr)

        out, err = capfd.readouterr()
        assert err == report(case.condition, case.message)
        assert out == ""
        assert record_state(records, buffers_table) == given
    finally:
        ctypes.memmove(records.array_ptr, original_array, len(original_array))
        ctypes.memmove(records.schema_ptr, original_schema, len(original_schema))
        if buffers_table:
            buffers_table[1] = original_data_buffer

    assert answers(digest) == answers(twin)
    # the producer's records came through whole: pyarrow takes them back as they were
    assert records.is_live()
    assert records.import_back().equals(array)


@pytest.mark.parametrize("address", [-1, 2**64, 1.0], ids=["negative", "too large", "float"])
def test_address_that_is_no_unsigned_64_bit_integer(address, capfd):
    records = export([1.0, 2.0], pa.float64())
    digest = vadar.TDigest(100, 1000)
    with pytest.raises(TypeError):
        digest.add_arrow(address, records.schema_ptr)
    with pytest.raises(TypeError):
        digest.add_arrow(records.array_ptr, address)
    assert capfd.readouterr() == ("", "")
    assert all(q == "nan" for q in answers(digest))
    assert records.is_live()


def test_refused_records_leave_an_empty_digest_empty(capfd):
    records = export(pa.array([5.0, None]))
    digest = vadar.TDigest(100, 1000)
    with pytest.raises(ValueError):
        digest.add_arrow(*records.ptrs)
    capfd.readouterr()
    assert all(q == "nan" for q in answers(digest))


def test_refused_then_valid_records_add_only_the_valid_ones(capfd):
    booleans = export(pa.array([True, False]))
    numbers = export([1.0, 2.0, 3.0, 4.0, 5.0], pa.float64())
    digest = vadar.TDigest(100, 2)
    with pytest.raises(ValueError, match="Boolean"):
        digest.add_arrow(*booleans.ptrs)
    digest.add_arrow(*numbers.ptrs)
    assert capfd.readouterr().out.endswith("\n5 values\n")
    assert answers(digest) == answers(digest_of([1, 2, 3, 4, 5], buffer_size=2))
