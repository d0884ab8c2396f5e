"""vadar_arrow.add and add_batch over every kind of column: each fills a digest exactly as
TDigest.add called for the values the column holds (nulls skipped), prints nothing, and leaves
the digest as it was when anything fails."""

import ctypes
import math

import nanoarrow as na
import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import vadar
import vadar_arrow

QS = [0.0, 1e-6, 0.001, 0.01, 0.1, 0.25, 0.5, 0.75, 0.9, 0.99, 0.999, 1 - 1e-6, 1.0]
VALUES = np.random.default_rng(5).normal(size=700) * 30


def standalone(values, delta=100, buffer_size=64):
    digest = vadar.TDigest(delta, buffer_size)
    for v in values:
        digest.add(float(v))
    return digest


def hexes(quantile):
    return [float.hex(quantile(q)) for q in QS]


def with_nulls(values, every=7):
    return [None if i % every == 3 else float(v) for i, v in enumerate(values)]


def present(values):
    return [v for v in values if v is not None]


NAN_VALUES = np.where(np.arange(len(VALUES)) % 11 == 2, np.nan, VALUES)

# name -> (the column, the values a standalone digest is fed one by one)
COLUMNS = {
    "numpy-float64": (lambda: VALUES, VALUES),
    "numpy-int16": (lambda: VALUES.astype(np.int16), VALUES.astype(np.int16)),
    "numpy-float16": (lambda: VALUES.astype(np.float16), VALUES.astype(np.float16)),
    "numpy-strided": (lambda: np.repeat(VALUES, 2)[::2], VALUES),
    "numpy-big-endian": (lambda: VALUES.astype(">f8"), VALUES),
    "numpy-with-nan": (lambda: NAN_VALUES, NAN_VALUES),
    "numpy-masked": (lambda: np.ma.masked_array(VALUES, np.arange(len(VALUES)) % 7 == 3),
                     VALUES[np.arange(len(VALUES)) % 7 != 3]),
    "pandas-with-nan": (lambda: pd.Series(NAN_VALUES), NAN_VALUES),
    "pandas-Int64-with-na": (lambda: pd.Series(with_nulls(VALUES.astype(int)), dtype="Int64"),
                             present(with_nulls(VALUES.astype(int)))),
    "pandas-Float64-with-na": (lambda: pd.Series(with_nulls(VALUES), dtype="Float64"),
                               present(with_nulls(VALUES))),
    "pandas-arrow-backed": (lambda: pd.Series(with_nulls(VALUES), dtype="double[pyarrow]"),
                            present(with_nulls(VALUES))),
    "pyarrow-with-nulls": (lambda: pa.array(with_nulls(VALUES)), present(with_nulls(VALUES))),
    "polars-with-nulls": (lambda: pl.Series(with_nulls(VALUES)), present(with_nulls(VALUES))),
    "nanoarrow-with-nulls": (lambda: na.Array(pa.array(with_nulls(VALUES))),
                             present(with_nulls(VALUES))),
    "pyarrow-chunked-with-empty-chunk": (
        lambda: pa.chunked_array([pa.array(VALUES[:300]), pa.array([], pa.float64()),
                                  pa.array(with_nulls(VALUES[300:]))]),
        list(VALUES[:300]) + present(with_nulls(VALUES[300:]))),
    "pyarrow-sliced-with-nulls": (lambda: pa.array(with_nulls(VALUES))[13:501],
                                  present(with_nulls(VALUES)[13:501])),
    "polars-sliced-int32": (lambda: pl.Series(VALUES.astype(np.int32))[5:400],
                            VALUES.astype(np.int32)[5:400]),
    "dictionary-of-doubles": (
        lambda: pa.DictionaryArray.from_arrays(pa.array([2, 0, None, 1, 2, 2], pa.int8()),
                                               pa.array([1.5, -4.0, 9.25])),
        [9.25, 1.5, -4.0, 9.25, 9.25]),
    "dictionary-with-null-entry": (
        lambda: pa.DictionaryArray.from_arrays(pa.array([0, 1, 0], pa.int32()),
                                               pa.array([None, 7], pa.int64())),
        [7.0]),
    "dictionary-chunks": (
        lambda: pa.chunked_array([pa.array([3.0, 1.0, 3.0]).dictionary_encode(),
                                  pa.array([5.0, 3.0]).dictionary_encode()]),
        [3.0, 1.0, 3.0, 5.0, 3.0]),
    "empty-numpy": (lambda: np.empty(0), []),
    "empty-pyarrow": (lambda: pa.array([], pa.int32()), []),
    "no-chunks": (lambda: pa.chunked_array([], pa.float64()), []),
    "no-chunks-dictionary": (lambda: pa.chunked_array([], pa.dictionary(pa.int32(), pa.float64())),
                             []),
    "all-null": (lambda: pa.array([None, None], pa.float64()), []),
    "null-type-chunks": (lambda: pa.chunked_array([pa.array([None, None]),
                                                   pa.array([None], pa.null())]), []),
    "polars-null-type": (lambda: pl.Series([None, None]), []),
}
columns = pytest.mark.parametrize("make, expected", COLUMNS.values(), ids=COLUMNS.keys())


@columns
def test_add_equals_adding_the_values_one_by_one(make, expected, capfd):
    digest = vadar.TDigest(100, 64)
    digest.add(0.5)  # added to what the digest holds already
    vadar_arrow.add(digest, make())
    assert hexes(digest.quantile) == hexes(standalone([0.5, *expected]).quantile)
    assert capfd.readouterr() == ("", "")


@columns
def test_add_batch_equals_standalone_digests(make, expected, capfd):
    bank = vadar.NTDigest(2, 100, 64)
    vadar_arrow.add_batch(bank, [make(), VALUES[:50]])
    assert hexes(lambda q: bank.quantile(0, q)) == hexes(standalone(expected).quantile)
    assert hexes(lambda q: bank.quantile(1, q)) == hexes(standalone(VALUES[:50]).quantile)
    assert capfd.readouterr() == ("", "")


def failing_stream():
    """A stream whose producer fails after two chunks."""
    schema = pa.schema([("x", pa.float64())])

    def batches():
        yield pa.record_batch([pa.array(VALUES[:100])], schema=schema)
        yield pa.record_batch([pa.array(VALUES[100:200])], schema=schema)
        raise OSError("disk gone")

    return pa.RecordBatchReader.from_batches(schema, batches())


# pandas 3 infers strings as its own "str" dtype, pandas 2 as objects
PANDAS_STRINGS = "string" if isinstance(pd.Series(["a"]).dtype, pd.StringDtype) else "object"

# name -> (the column, the exception, its message)
REFUSED = {
    "string": (lambda: pa.array(["a", "b"]), ValueError,
               "cannot add a column of type string to a digest"),
    "boolean": (lambda: pl.Series([True, False]), ValueError,
                "cannot add a column of type boolean to a digest"),
    "timestamp": (lambda: pa.array([0, 1], pa.timestamp("s")), ValueError,
                  "cannot add a column of type timestamp to a digest"),
    "dictionary-of-strings": (lambda: pa.array(["a", "b"]).dictionary_encode(), ValueError,
                              "cannot add a column of type dictionary of string to a digest"),
    "numpy-object": (lambda: np.array(["a", 1.0], dtype=object), ValueError,
                     "cannot add a column of type object to a digest"),
    "numpy-bool": (lambda: np.array([True]), ValueError,
                   "cannot add a column of type bool to a digest"),
    "pandas-strings": (lambda: pd.Series(["a", None]), ValueError,
                       f"cannot add a column of type {PANDAS_STRINGS} to a digest"),
    "pandas-string-dtype": (lambda: pd.Series(["a", "b"], dtype="string"), ValueError,
                            "cannot add a column of type string to a digest"),
    "pandas-string-on-arrow": (lambda: pd.Series(["a", "b"], dtype="string[pyarrow]"),
                               ValueError, "cannot add a column of type string to a digest"),
    "pandas-datetimes-with-time-zone": (
        lambda: pd.Series(pd.to_datetime([0, 1], unit="s", utc=True)), ValueError,
        r"cannot add a column of type datetime64\[\w+, UTC\] to a digest"),
    "pandas-categories-of-strings": (lambda: pd.Series(["a", "b"], dtype="category"), ValueError,
                                     "cannot add a column of type category to a digest"),
    "numpy-2d": (lambda: np.ones((2, 2)), ValueError, "a column is one-dimensional"),
    "pandas-dataframe": (lambda: pd.DataFrame({"v": [1.0]}), ValueError,
                         "cannot add a column of type struct to a digest"),
    "one-column-table": (lambda: pa.table({"v": [1.0]}), ValueError,
                         "cannot add a column of type struct to a digest"),
    "stream-failing-after-two-chunks": (failing_stream, RuntimeError, "disk gone"),
    "list": (lambda: [1.0, 2.0], TypeError, "is not a column"),
    "none": (lambda: None, TypeError, "is not a column"),
}
refused = pytest.mark.parametrize("make, error, message", REFUSED.values(), ids=REFUSED.keys())


@refused
def test_refused_column_leaves_the_digest_as_it_was(make, error, message):
    digest = vadar.TDigest(100, 64)
    for v in VALUES[:150]:  # some merged, some still buffered
        digest.add(float(v))
    with pytest.raises(error, match=message):
        vadar_arrow.add(digest, make())
    assert hexes(digest.quantile) == hexes(standalone(VALUES[:150]).quantile)


@refused
def test_refused_column_leaves_the_whole_bank_as_it_was(make, error, message):
    bank = vadar.NTDigest(3, 100, 64)
    vadar_arrow.add_batch(bank, [VALUES[:10], VALUES[:20], VALUES[:30]])
    with pytest.raises(error, match=message):
        vadar_arrow.add_batch(bank, [VALUES, make(), VALUES])
    for i, n in enumerate([10, 20, 30]):
        assert hexes(lambda q: bank.quantile(i, q)) == hexes(standalone(VALUES[:n]).quantile)


def test_numpy_array_is_read_in_place():
    values = np.arange(10.0)
    digest = vadar.TDigest(100, 64)
    vadar_arrow.add(digest, values)
    assert digest.quantile(1.0) == 9.0 and values.flags.owndata  # nothing kept, nothing copied


def misaligned(values):
    """`values` in memory one byte off their element alignment, as unpickled arrays can be."""
    raw = np.frombuffer(b"\0" + values.tobytes(), np.uint8)[1:]
    out = raw.view(values.dtype)
    assert not out.flags.aligned
    return out


def test_misaligned_numpy_columns_give_the_answers_of_aligned_ones():
    values = np.random.default_rng(2).lognormal(size=5000)
    keys = np.arange(5000, dtype=np.int64) % 7
    digest, expected = vadar.TDigest(100, 64), vadar.TDigest(100, 64)
    vadar_arrow.add(digest, misaligned(values))
    vadar_arrow.add(expected, values)
    assert vadar_arrow.to_bytes(digest) == vadar_arrow.to_bytes(expected)
    got = vadar_arrow.group_quantiles(misaligned(keys), misaligned(values), [0.5])
    want = vadar_arrow.group_quantiles(keys, values, [0.5])
    assert got[1].tobytes() == want[1].tobytes()
    steps = [values > 1.0, values < 1.0]
    np.testing.assert_array_equal(
        vadar_arrow.sequences(misaligned(keys.cumsum()), steps, [10], partition=misaligned(keys)),
        vadar_arrow.sequences(keys.cumsum(), steps, [10], partition=keys))


def test_a_dictionary_gives_the_quantiles_of_its_values_not_its_codes():
    digest = vadar.TDigest(100, 64)
    vadar_arrow.add(digest, pa.array([1000.0, 2000.0] * 50).dictionary_encode())
    assert digest.quantile(0.0) == 1000.0 and digest.quantile(1.0) == 2000.0


def test_add_batch_needs_one_column_per_digest():
    with pytest.raises(ValueError, match="^the bank needs one column per digest$"):
        vadar_arrow.add_batch(vadar.NTDigest(2, 100, 64), [VALUES])
    vadar_arrow.add_batch(vadar.NTDigest(0, 100, 64), [])


def test_add_arrow_keeps_its_lines_and_the_opt_in_silencer_still_works(capfd):
    schema_capsule, array_capsule = pa.array([1.0, 2.0]).__arrow_c_array__()
    pointer = ctypes.pythonapi.PyCapsule_GetPointer
    pointer.restype, pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    digest = vadar.TDigest(100, 64)
    digest.add_arrow(pointer(array_capsule, b"arrow_array"),
                     pointer(schema_capsule, b"arrow_schema"))
    assert capfd.readouterr().out.endswith("2 values\n")
    with vadar_arrow.native_stdout_silenced():
        digest.add_arrow(pointer(array_capsule, b"arrow_array"),
                         pointer(schema_capsule, b"arrow_schema"))
    assert capfd.readouterr().out == ""
    assert not math.isnan(digest.quantile(0.5))
