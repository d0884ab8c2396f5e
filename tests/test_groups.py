"""vadar_arrow.group_quantiles and group_digests: one digest per distinct key, each equal to
the bit to a standalone digest fed that key's values in row order, at 1 and at 2 threads."""

import datetime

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
    "pandas-categorical-index": (lambda: pd.CategoricalIndex(nullable(NAMES[CODES], KEY_NULLS)),
                                 lambda: VALUES, nullable(NAMES[CODES], KEY_NULLS),
                                 VALUES.tolist()),
    "pandas-categorical-without-categories": (
        lambda: pd.Series(pd.Categorical([None] * 3, categories=[])), lambda: np.ones(3),
        [None] * 3, [1.0] * 3),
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


MINUTES = np.datetime64("2026-03-01T08:00", "ns") + np.array(
    [0, 60, -1, 0, 120, 60], "timedelta64[s]").astype("timedelta64[ns]")
MINUTES[2] = np.datetime64("NaT")
MINUTE_VALUES = np.array([1.0, 2.0, 30.0, 4.0, 5.0, 6.0])


SPANS = MINUTES - MINUTES[0]


@pytest.mark.parametrize("keys, times", [
    (MINUTES, MINUTES),
    (MINUTES.astype(">M8[ns]"), MINUTES),
    (pd.Series(MINUTES), MINUTES),
    (pa.array(MINUTES).cast(pa.timestamp("us", tz="Asia/Tokyo")), MINUTES.astype("M8[us]")),
    (pa.chunked_array([MINUTES[:3], MINUTES[3:]]).dictionary_encode(), MINUTES),
    (pl.Series(MINUTES).cast(pl.Datetime("ms")), MINUTES.astype("M8[ms]")),
    (pa.array(MINUTES).cast(pa.date32()), MINUTES.astype("M8[D]")),
    (pl.Series(MINUTES).dt.date(), MINUTES.astype("M8[D]")),
    (pd.Series(pa.array(MINUTES).cast(pa.date32()), dtype=pd.ArrowDtype(pa.date32())),
     MINUTES.astype("M8[D]")),
    (SPANS, SPANS),
    (pl.Series(SPANS).cast(pl.Duration("us")), SPANS.astype("m8[us]")),
], ids=["numpy", "big-endian", "pandas", "arrow-zoned-us", "arrow-dictionary", "polars-ms",
        "arrow-date32", "polars-date", "pandas-date32-on-arrow", "numpy-timedelta",
        "polars-duration"])
def test_time_keys_group_by_instant_and_come_back_as_numpy_times(keys, times):
    found, quantiles = vadar_arrow.group_quantiles(keys, MINUTE_VALUES, QS, delta=DELTA,
                                                   buffer_size=BUFFER)
    expected = expected_groups([None if np.isnat(t) else t.astype(np.int64) for t in times],
                               MINUTE_VALUES.tolist())
    assert found.dtype == times.dtype
    assert found.astype(np.int64).tolist() == list(expected)
    assert [[float.hex(x) for x in row] for row in quantiles] == [
        [float.hex(d.quantile(q)) for q in QS] for d in expected.values()]


def test_masked_time_keys_and_times_of_day():
    found, _ = vadar_arrow.group_digests(np.ma.masked_array(MINUTES, [0, 1, 0, 0, 0, 1]),
                                         MINUTE_VALUES)
    assert found.tolist() == MINUTES[[0, 4]].tolist()
    with pytest.raises(ValueError, match="^cannot group by a column of type time$"):
        vadar_arrow.group_quantiles(pa.array(range(6), pa.time32("s")), MINUTE_VALUES, 0.5)


rng_keys = np.random.default_rng(5)
SERVICES = [None if rng_keys.random() < 0.05 else str(s) for s in rng_keys.choice(
    ["api", "auth", "db", "web"], ROWS)]
ENDPOINTS = rng_keys.integers(0, 40, ROWS).tolist()
# Six columns of about ROWS distinct keys each: their ranks together pass 64 bits.
WIDE = [rng_keys.choice(rng_keys.integers(-2**63, 2**63 - 1, ROWS), ROWS).tolist()
        for _ in range(6)]
# Eight columns of 256 distinct keys each: their ranks fill exactly 64 bits.
BYTES = [rng_keys.permutation(np.arange(ROWS) % 256).tolist() for _ in range(8)]


@pytest.mark.parametrize("columns, plain", [
    ((pl.Series(SERVICES), pa.array(ENDPOINTS)), [SERVICES, ENDPOINTS]),
    ([pd.Series(SERVICES, dtype="category"), pd.Series(ENDPOINTS, dtype="Int16"),
      pa.array(SERVICES).dictionary_encode()], [SERVICES, ENDPOINTS, SERVICES]),
    ((np.array(ENDPOINTS, np.uint8),), [ENDPOINTS]),
    (tuple(np.array(w) for w in WIDE), WIDE),
    ([*(np.array(b, np.uint8) for b in BYTES), pa.array(ENDPOINTS)], [*BYTES, ENDPOINTS]),
], ids=["polars-strings-arrow-ints", "pandas-and-dictionary", "one-column", "six-wide",
        "64-bits-then-one-more"])
def test_several_key_columns_group_by_each_combination(columns, plain, threads):
    found, quantiles = vadar_arrow.group_quantiles(columns, VALUES, QS, delta=DELTA,
                                                   buffer_size=BUFFER)
    rows = [None if None in keys else keys for keys in zip(*plain)]
    expected = expected_groups(rows, VALUES.tolist())
    assert isinstance(found, tuple) and len(found) == len(columns)
    assert list(zip(*(k.tolist() for k in found))) == list(expected)
    assert [[float.hex(x) for x in row] for row in quantiles] == [
        [float.hex(d.quantile(q)) for q in QS] for d in expected.values()]
    keys, bank = vadar_arrow.group_digests(columns, VALUES, delta=DELTA, buffer_size=BUFFER)
    assert [k.tolist() for k in keys] == [k.tolist() for k in found]
    assert [float.hex(bank.quantile(g, 0.5)) for g in range(len(expected))] == [
        float.hex(d.quantile(0.5)) for d in expected.values()]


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
    "object-float-keys": (np.array([1, 2.5], dtype=object), np.ones(2), ValueError,
                          "^cannot group by a column of type double$"),
    "object-boolean-keys": (np.array([True, None], dtype=object), np.ones(2), ValueError,
                            "^cannot group by a column of type bool$"),
    "object-time-keys": (np.array([datetime.time(9), "a"], dtype=object), np.ones(2),
                         ValueError, "^cannot group by a column of type time$"),
    "pandas-object-float-keys": (pd.Series(["a", 2.5, None], dtype=object), np.ones(3),
                                 ValueError, "^cannot group by a column of type double$"),
    "polars-int128-keys": (pl.Series([1, 2], dtype=pl.Int128), np.ones(2), ValueError,
                           "^cannot group by a column of type int128$"),
    "polars-uint128-values": (np.arange(2), pl.Series([1, 2], dtype=pl.UInt128), ValueError,
                              "^cannot add a column of type uint128 to a digest$"),
    "no-key-columns": ((), np.ones(2), ValueError, "^keys: at least one key column is needed$"),
    "key-columns-differ": ((np.arange(2), pa.array([1, 2, 3])), np.ones(2), ValueError,
                           "^the key columns differ in length: 2, 3 rows$"),
    "pandas-time-on-arrow-keys": (
        pd.Series(pa.array([1, 2], pa.time64("us")), dtype=pd.ArrowDtype(pa.time64("us"))),
        np.ones(2), ValueError, "^cannot group by a column of type time$"),
    "float-key-column": ((np.arange(2), np.ones(2)), np.ones(2), ValueError,
                         "^cannot group by a column of type double$"),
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
