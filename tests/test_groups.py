"""vadar_arrow.group_quantiles and group_digests: one digest per distinct key, each equal to
the bit to a standalone digest fed that key's values in row order, at 1 and at 2 threads."""

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import vadar
import vadar_arrow

QS = [0.0, 0.001, 0.1, 0.5, 0.9, 0.99, 1.0]
DELTA, BUFFER = 50, 16
NAN = float("nan")

rng = np.random.default_rng(11)
ROWS = 3000
# Ragged groups: a few large ones (several merges), many of one or two values.
CODES = np.where(rng.random(ROWS) < 0.6, rng.integers(0, 4, ROWS), rng.integers(4, 900, ROWS))
VALUES = rng.normal(size=ROWS) * 10
KEY_NULLS = rng.random(ROWS) < 0.05
VALUE_NULLS = rng.random(ROWS) < 0.1


@pytest.fixture(params=[1, 2], ids=["1-thread", "2-threads"])
def threads(request, monkeypatch):
    monkeypatch.setenv("OMP_NUM_THREADS", str(request.param))
    return request.param


def expected_groups(keys, values):
    """Key -> a standalone digest fed that key's values one by one in row order; None
    (null) keys and values, and NaN values, are left out."""
    digests = {}
    for key, value in zip(keys, values):
        if key is None or value is None or value != value:
            continue
        digests.setdefault(key, vadar.TDigest(DELTA, BUFFER)).add(float(value))
    return dict(sorted(digests.items()))


def nullable(array, nulls):
    return [None if n else v for v, n in zip(array.tolist(), nulls)]


def with_missing_objects(keys, nulls):
    """An object array of `keys` with NaN, pandas' NA and None in turn where `nulls` is set."""
    keys = keys.copy()
    keys[nulls] = np.array([NAN, pd.NA, None], dtype=object)[np.arange(nulls.sum()) % 3]
    return keys


NAMES = np.array([f"device-{c:03d}" for c in range(900)], dtype=object)
BIG = CODES.astype(np.int64) * 7_000_000_000_001 - 3  # sparse: hashed, not offset

# name -> (keys, values, the keys and values a standalone digest sees)
CASES = {
    "numpy-int": (lambda: CODES, lambda: VALUES, CODES.tolist(), VALUES.tolist()),
    "numpy-int8-negative": (lambda: (CODES % 200 - 100).astype(np.int8), lambda: VALUES,
                            (CODES % 200 - 100).tolist(), VALUES.tolist()),
    "numpy-sparse-int64": (lambda: BIG, lambda: VALUES, BIG.tolist(), VALUES.tolist()),
    "numpy-uint64-top-bit": (lambda: CODES.astype(np.uint64) + np.uint64(2**63),
                             lambda: VALUES.astype(np.float32),
                             (CODES.astype(np.uint64) + np.uint64(2**63)).tolist(),
                             VALUES.astype(np.float32).tolist()),
    "numpy-str": (lambda: NAMES[CODES].astype(str), lambda: VALUES, NAMES[CODES].tolist(),
                  VALUES.tolist()),
    "numpy-object-with-none": (lambda: np.where(KEY_NULLS, None, NAMES[CODES]),
                               lambda: VALUES, nullable(NAMES[CODES], KEY_NULLS),
                               VALUES.tolist()),
    # NaN is what pandas' to_numpy() writes for a missing string
    "numpy-object-with-nan-and-na": (lambda: with_missing_objects(NAMES[CODES], KEY_NULLS),
                                     lambda: VALUES, nullable(NAMES[CODES], KEY_NULLS),
                                     VALUES.tolist()),
    "pandas-strings-with-nan-values": (
        lambda: pd.Series(NAMES[CODES]), lambda: pd.Series(np.where(VALUE_NULLS, np.nan, VALUES)),
        NAMES[CODES].tolist(), np.where(VALUE_NULLS, np.nan, VALUES).tolist()),
    "pandas-Int64-keys-with-na": (
        lambda: pd.Series(nullable(CODES, KEY_NULLS), dtype="Int64"), lambda: pd.Series(VALUES),
        nullable(CODES, KEY_NULLS), VALUES.tolist()),
    "pyarrow-with-nulls": (lambda: pa.array(nullable(CODES, KEY_NULLS)),
                           lambda: pa.array(nullable(VALUES, VALUE_NULLS)),
                           nullable(CODES, KEY_NULLS), nullable(VALUES, VALUE_NULLS)),
    "pyarrow-strings-chunked-unaligned": (
        lambda: pa.chunked_array([
            pa.array(NAMES[CODES[:1000]].tolist(), pa.large_string()),
            pa.array(["x", *nullable(NAMES[CODES[1000:]], KEY_NULLS[1000:])],
                     pa.large_string())[1:]]),
        lambda: pa.chunked_array([pa.array(VALUES[:1700]), pa.array(VALUES[1700:])]),
        NAMES[CODES[:1000]].tolist() + nullable(NAMES[CODES[1000:]], KEY_NULLS[1000:]),
        VALUES.tolist()),
    "pyarrow-sliced": (lambda: pa.array(nullable(CODES, KEY_NULLS), pa.int32())[100:2900],
                       lambda: pa.array(nullable(VALUES, VALUE_NULLS))[100:2900],
                       nullable(CODES, KEY_NULLS)[100:2900],
                       nullable(VALUES, VALUE_NULLS)[100:2900]),
    "dictionary-chunks": (
        lambda: pa.chunked_array([pa.array(NAMES[CODES[:1500]].tolist()).dictionary_encode(),
                                  pa.array(NAMES[CODES[1500:]].tolist()).dictionary_encode()]),
        lambda: VALUES, NAMES[CODES].tolist(), VALUES.tolist()),
    "dictionary-of-integers": (lambda: pa.array(CODES * 3).dictionary_encode(),
                               lambda: VALUES, (CODES * 3).tolist(), VALUES.tolist()),
    "polars-categorical-with-nulls": (
        lambda: pl.Series(nullable(NAMES[CODES], KEY_NULLS)).cast(pl.Categorical),
        lambda: pl.Series(nullable(VALUES, VALUE_NULLS)),
        nullable(NAMES[CODES], KEY_NULLS), nullable(VALUES, VALUE_NULLS)),
    "polars-strings": (lambda: pl.Series(NAMES[CODES].tolist()), lambda: pl.Series(VALUES),
                       NAMES[CODES].tolist(), VALUES.tolist()),
    "pandas-categorical-in-another-order": (
        lambda: pd.Series(pd.Categorical(nullable(NAMES[CODES], KEY_NULLS),
                                         categories=NAMES[::-1])),
        lambda: VALUES, nullable(NAMES[CODES], KEY_NULLS), VALUES.tolist()),
    "numpy-masked": (lambda: np.ma.masked_array(CODES, KEY_NULLS),
                     lambda: np.ma.masked_array(VALUES, VALUE_NULLS),
                     nullable(CODES, KEY_NULLS), nullable(VALUES, VALUE_NULLS)),
    "numpy-masked-str": (lambda: np.ma.masked_array(NAMES[CODES].astype(str), KEY_NULLS),
                         lambda: VALUES, nullable(NAMES[CODES], KEY_NULLS), VALUES.tolist()),
    "empty": (lambda: np.empty(0, np.int64), lambda: np.empty(0), [], []),
    # a table filtered to no rows: its columns have no chunks at all
    "no-chunks-strings": (lambda: pa.chunked_array([], pa.string()),
                          lambda: pa.chunked_array([], pa.float64()), [], []),
    "no-chunks-large-strings": (lambda: pa.chunked_array([], pa.large_string()),
                                lambda: np.empty(0), [], []),
    "no-chunks-string-views": (lambda: pa.chunked_array([], pa.string_view()),
                               lambda: np.empty(0), [], []),
    "no-chunks-dictionaries": (
        lambda: pa.chunked_array([], pa.dictionary(pa.int8(), pa.string())),
        lambda: pa.chunked_array([], pa.dictionary(pa.int32(), pa.float32())), [], []),
    "every-key-null": (lambda: pa.array([None, None], pa.int64()), lambda: np.ones(2),
                       [None, None], [1.0, 1.0]),
    "null-type-keys": (lambda: pa.array([None, None]), lambda: np.arange(2.0), [None, None],
                       [0.0, 1.0]),
    "null-type-values": (lambda: np.array([1, 2]), lambda: pl.Series([None, None]), [1, 2],
                         [None, None]),
    "a-group-of-nan-alone": (lambda: np.array([1, 1, 2, 3, 2]),
                             lambda: np.array([NAN, NAN, 1.0, NAN, 2.0]), [1, 1, 2, 3, 2],
                             [NAN, NAN, 1.0, NAN, 2.0]),
}
cases = pytest.mark.parametrize("keys, values, plain_keys, plain_values", CASES.values(),
                                ids=CASES.keys())


@cases
def test_group_quantiles_equal_standalone_digests(keys, values, plain_keys, plain_values,
                                                 threads, capfd):
    found, quantiles = vadar_arrow.group_quantiles(keys(), values(), QS, delta=DELTA,
                                                   buffer_size=BUFFER)
    expected = expected_groups(plain_keys, plain_values)
    assert found.tolist() == list(expected)
    if expected and isinstance(next(iter(expected)), str):
        assert found.dtype == object  # strings come back as Python str, whatever the input
    assert quantiles.shape == (len(expected), len(QS)) and quantiles.dtype == np.float64
    assert [[float.hex(x) for x in row] for row in quantiles.tolist()] == [
        [float.hex(d.quantile(q)) for q in QS] for d in expected.values()]
    assert capfd.readouterr() == ("", "")


@cases
def test_group_digests_equal_standalone_digests(keys, values, plain_keys, plain_values, threads):
    found, bank = vadar_arrow.group_digests(keys(), values(), delta=DELTA, buffer_size=BUFFER)
    expected = expected_groups(plain_keys, plain_values)
    assert isinstance(bank, vadar.NTDigest) and found.tolist() == list(expected)
    for g, digest in enumerate(expected.values()):
        assert [float.hex(bank.quantile(g, q)) for q in QS] == [
            float.hex(digest.quantile(q)) for q in QS]


def test_a_single_q_gives_one_column_and_integer_keys_keep_their_signedness():
    found, median = vadar_arrow.group_quantiles(np.array([-5, 7, -5], np.int16),
                                                np.array([1.0, 2.0, 3.0]), 0.5)
    assert found.dtype == np.int64 and found.tolist() == [-5, 7]
    assert median.shape == (2,)
    found, _ = vadar_arrow.group_quantiles(np.array([2**64 - 1, 0], np.uint64), np.ones(2), [0.5])
    assert found.dtype == np.uint64 and found.tolist() == [0, 2**64 - 1]


@pytest.mark.parametrize("keys, dtype, expected", [
    (pd.Series([7, None, -5], dtype="Int8"), np.int64, [-5, 7]),
    (pd.Series([7, None, 5], dtype="UInt16"), np.uint64, [5, 7]),
    (pd.Series([7, None, -5], dtype="int32[pyarrow]"), np.int64, [-5, 7]),
    (pd.Series(pd.Categorical(np.array([7, -5, 7], np.int8))), np.int64, [-5, 7]),
], ids=["Int8", "UInt16", "int32-on-arrow", "categorical-int8"])
def test_pandas_integer_keys_of_any_width_come_back_as_64_bits(keys, dtype, expected):
    found, _ = vadar_arrow.group_quantiles(keys, np.ones(3), 0.5)
    assert found.dtype == dtype and found.tolist() == expected


# name -> (keys, values, the exception, its message)
REFUSED = {
    "keys-longer": (np.arange(3), np.ones(2), ValueError,
                    "^the keys and the values differ in length: 3 keys, 2 values$"),
    "values-longer": (pa.array([1, 2]), pa.chunked_array([[1.0], [2.0, 3.0]]), ValueError,
                      "^the keys and the values differ in length: 2 keys, 3 values$"),
    "float-keys": (np.ones(2), np.ones(2), ValueError,
                   "^cannot group by a column of type double$"),
    "boolean-keys": (pa.array([True, False]), np.ones(2), ValueError,
                     "^cannot group by a column of type boolean$"),
    "pandas-float-keys": (pd.Series([1.5, 2.5]), np.ones(2), ValueError,
                          "^cannot group by a column of type double$"),
    "pandas-nullable-float-keys": (pd.Series([1.5, None], dtype="Float64"), np.ones(2),
                                   ValueError, "^cannot group by a column of type double$"),
    "pandas-boolean-keys": (pd.Series([True, False]), np.ones(2), ValueError,
                            "^cannot group by a column of type bool$"),
    "pandas-nullable-boolean-keys": (pd.Series([True, None], dtype="boolean"), np.ones(2),
                                     ValueError, "^cannot group by a column of type bool$"),
    "string-values": (np.arange(2), pa.array(["a", "b"]), ValueError,
                      "^cannot add a column of type string to a digest$"),
    "nan-q": (np.arange(2), np.ones(2), ValueError, "^a quantile must not be NaN$"),
    "string-q": (np.arange(2), np.ones(2), TypeError, "^q: numbers are expected, not <U3 values$"),
}


@pytest.mark.parametrize("keys, values, error, message", REFUSED.values(), ids=REFUSED.keys())
def test_refused(keys, values, error, message):
    q = [float("nan")] if "NaN" in message else ["0.5"] if "q:" in message else [0.5]
    with pytest.raises(error, match=message):
        vadar_arrow.group_quantiles(keys, values, q)
    if q == [0.5]:
        with pytest.raises(error, match=message):
            vadar_arrow.group_digests(keys, values)


@pytest.mark.parametrize("sizes, error, message", [
    ({"delta": -1}, ValueError, "^delta must be between 0 and 4294967295, not -1$"),
    ({"buffer_size": 2**32}, ValueError, "^buffer_size must be between 0 and 4294967295"),
    ({"delta": 100.0}, TypeError, "^delta must be an integer, not float$"),
    ({"buffer_size": True}, TypeError, "^buffer_size must be an integer, not bool$"),
])
@pytest.mark.parametrize("call", [lambda k, v, **s: vadar_arrow.group_quantiles(k, v, 0.5, **s),
                                  vadar_arrow.group_digests], ids=["quantiles", "digests"])
def test_digest_sizes_out_of_range_are_refused(call, sizes, error, message):
    with pytest.raises(error, match=message):
        call(np.arange(2), np.ones(2), **sizes)
