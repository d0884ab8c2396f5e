"""What the sequence search and the CEP search through the companion take as input: keys in
their own time unit, bounds converted exactly to it, bounds and steps of every shape, NumPy
arrays for the CEP search, empty streams, and partitions that are refused alike from every
producer."""

from __future__ import annotations

import datetime as dt

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import vadar
import vadar_arrow
from vadar_arrow import SequenceSearch, sequences
from reports import CONDITION_FORMAT, SOURCE_FORMAT, report

EVERY_ROW = [np.ones(2, bool)] * 2

# Keys two whole units apart and that unit's length in days: a bound of 2 units holds the pair,
# 1 unit does not.
KEYS_IN_THEIR_UNIT = {
    "numpy-days": (np.array(["2024-01-01", "2024-01-03"], "datetime64[D]"), 1),
    "numpy-weeks": (np.array([0, 2], "datetime64[W]"), 7),
    "numpy-hours": (np.array([0, 2], "datetime64[h]"), 1 / 24),
    "numpy-minutes": (np.array([0, 2], "datetime64[m]"), 1 / 1440),
    "numpy-10s": (np.array([0, 2], "datetime64[10s]"), 10 / 86400),
    "numpy-big-endian-seconds": (np.array([0, 2], ">M8[s]"), 1 / 86400),
    "date32": (pa.array([dt.date(2024, 1, 1), dt.date(2024, 1, 3)], pa.date32()), 1),
    "date32-chunked": (pa.chunked_array([pa.array([dt.date(2024, 1, 1)], pa.date32()),
                                         pa.array([dt.date(2024, 1, 3)], pa.date32())]), 1),
    "date64": (pa.array([0, 2], pa.int64()).cast(pa.date64()), 1 / 86_400_000),
    "polars-date": (pl.Series([dt.date(2024, 1, 1), dt.date(2024, 1, 3)]), 1),
    "dictionary-of-seconds": (pa.array([0, 2], pa.timestamp("s")).dictionary_encode(),
                              1 / 86_400),
    # Two seconds apart over the change to summer time, an hour and two seconds by the clock.
    "pandas-zoned-index": (pd.DatetimeIndex(["2024-03-10 01:59:59", "2024-03-10 03:00:01"])
                           .tz_localize("America/New_York").as_unit("s"), 1 / 86_400),
    "after-2262": (np.array(["2262-04-10", "2262-04-12"], "datetime64[D]"), 1),
    "far-years": (np.array(["-100000-01-01", "-100000-01-03"], "datetime64[D]"), 1),
}


@pytest.mark.parametrize("keys, days", KEYS_IN_THEIR_UNIT.values(),
                         ids=KEYS_IN_THEIR_UNIT.keys())
def test_keys_keep_their_own_unit(keys, days: float) -> None:
    """Integer bounds count the keys' unit and durations are converted to it exactly."""
    assert sequences(keys, EVERY_ROW, 2).tolist() == [[0], [1]]
    assert sequences(keys, EVERY_ROW, 1).shape == (2, 0)
    gap = dt.timedelta(days=2 * days)
    assert sequences(keys, EVERY_ROW, gap, count_only=True) == 1
    assert sequences(keys, EVERY_ROW, gap - dt.timedelta(microseconds=1), count_only=True) == 0


DAY = np.array([0, 1], "datetime64[D]")
SECONDS = np.array([0, 1], "datetime64[s]")
MONTHS = np.array([0, 12], "datetime64[M]")
SATURATED = (1 << 64) - 1


@pytest.mark.parametrize("keys, bound, in_units", [
    (DAY, dt.timedelta(hours=47, minutes=59), 1),
    (DAY, np.timedelta64(47, "h"), 1),
    (DAY, np.timedelta64(2 * 86_400 * 10**9 - 1, "ns"), 1),
    (DAY, dt.timedelta(days=2), 2),
    (SECONDS, np.timedelta64(2**62, "s"), 2**62),
    (SECONDS, np.timedelta64(10**10, "s"), 10**10),
    (SECONDS, np.timedelta64(2**63 - 1, "W"), SATURATED),
    (SECONDS, dt.timedelta.max, dt.timedelta.max // dt.timedelta(seconds=1)),
    (np.array([0, 1], "datetime64[ns]"), dt.timedelta.max, SATURATED),
    (np.array([0, 1], "datetime64[ns]"), np.timedelta64(1, "D"), 86_400 * 10**9),
    (np.array([0, 1], "datetime64[ns]"), pd.Timedelta(1, "us") + pd.Timedelta(1, "ns"), 1001),
    (np.array([0, 1], "datetime64[as]"), np.timedelta64(2**62, "ps"), SATURATED),
    (MONTHS, np.timedelta64(2, "Y"), 24),
    (MONTHS, np.timedelta64(5, "M"), 5),
    (np.array([0, 1], "datetime64[ns]"), pa.scalar(86_400 * 10**9 + 7, pa.duration("ns")),
     86_400 * 10**9 + 7),
    (SECONDS, pa.scalar(dt.timedelta(seconds=90, microseconds=1)), 90),
], ids=["duration-floored-to-days", "hours-floored", "ns-floored", "whole-days",
        "2**62-seconds", "10**10-seconds", "weeks-past-uint64", "timedelta-max-in-seconds",
        "timedelta-max-in-ns", "day-in-ns", "pandas-timedelta-ns", "ps-in-as-saturate",
        "years-on-months", "months-on-months", "arrow-duration-ns", "arrow-duration-us"])
def test_durations_become_whole_key_units(keys, bound, in_units: int) -> None:
    """Two keys `in_units` apart are within the bound, two keys one unit further apart are not
    (as far as int64 keys can lie apart)."""
    def pair(distance: int) -> np.ndarray:
        first = 0 if distance < 2**63 else -(2**63) + 1  # the smallest int64 is NaT
        return np.array([first, first + distance], np.int64).view(keys.dtype)

    largest = 2**64 - 2
    assert sequences(pair(min(in_units, largest)), EVERY_ROW, bound, count_only=True) == 1
    if in_units < largest:
        assert sequences(pair(in_units + 1), EVERY_ROW, bound, count_only=True) == 0
        assert sequences(pair(in_units + 1), EVERY_ROW, 1, total_within=bound,
                         count_only=True) == 0


def test_a_huge_duration_counts_every_pair() -> None:
    ts = np.arange(5).astype("datetime64[s]")
    steps = [np.ones(5, bool)] * 2
    for bound in (np.timedelta64(2**62, "s"), np.timedelta64(10**10, "s")):
        assert sequences(ts, steps, bound, count_only=True) == 10


@pytest.mark.parametrize("keys, bound, error, text", [
    (SECONDS, np.timedelta64(-1, "s"), ValueError, "must not be negative"),
    (SECONDS, dt.timedelta(microseconds=-1), ValueError, "must not be negative"),
    (DAY, np.timedelta64(-1, "ns"), ValueError, "must not be negative"),
    (SECONDS, np.timedelta64("NaT", "s"), ValueError, "NaT is no bound"),
    (SECONDS, np.timedelta64(1, "M"), TypeError, "months and years"),
    (MONTHS, dt.timedelta(days=31), TypeError, "months and years"),
    (MONTHS, np.timedelta64(31, "D"), TypeError, "months and years"),
    (SECONDS, np.timedelta64(5), TypeError, "no unit"),
    (np.arange(2), np.timedelta64(1, "s"), TypeError, "timestamp keys only"),
    (SECONDS, pd.NaT, ValueError, r"a null \(NaT\) is no bound"),
    (np.arange(2), float("nan"), ValueError, r"a null \(nan\) is no bound"),
    (SECONDS, pa.scalar(None, pa.duration("s")), ValueError, "a null .* is no bound"),
    (np.arange(2), pa.scalar(1.5), TypeError, "not float"),
    (np.arange(2), pa.scalar(-1), ValueError, "must not be negative"),
], ids=["negative-timedelta64", "negative-timedelta", "negative-below-a-day", "nat",
        "months-on-seconds", "timedelta-on-months", "days-on-months", "generic-timedelta64",
        "duration-on-integers", "pandas-nat", "nan", "arrow-null", "arrow-float",
        "arrow-negative"])
def test_bounds_refused(keys, bound, error: type, text: str) -> None:
    with pytest.raises(error, match=text):
        sequences(keys, EVERY_ROW, bound)
    with pytest.raises(error, match=text):
        sequences(keys, EVERY_ROW, 1, total_within=bound)


def test_stream_of_date_batches_equals_one_shot() -> None:
    days = pa.array([dt.date(2024, 1, d) for d in (1, 2, 2, 4, 5, 9, 10)], pa.date32())
    a = pa.array([True, False, True, False, True, True, False])
    b = pa.array([False, True, True, True, False, False, True])
    table = pa.table({"day": days, "a": a, "b": b})
    expected = sequences(days, [a, b], dt.timedelta(days=2))
    assert expected.shape[1] > 2
    search = SequenceSearch(dt.timedelta(days=2), key="day", steps=["a", "b"])
    batches = pa.Table.from_batches(table.to_batches(max_chunksize=3))
    np.testing.assert_array_equal(np.concatenate(list(search.search(batches)), axis=1),
                                  expected)


# --- Shapes of bounds and steps -----------------------------------------------------------

KEYS = np.array([0, 1, 2, 4, 5, 7])
MASKS = [np.array([1, 1, 0, 1, 0, 0], bool), np.array([0, 1, 1, 1, 1, 0], bool),
         np.array([0, 0, 1, 0, 1, 1], bool)]
EXPECTED = sequences(KEYS, MASKS, [1, 2])
TIMES = KEYS.astype("datetime64[s]")

WITHIN_FORMS = {
    "numpy-integers": (KEYS, np.array([1, 2])),
    "numpy-uint8": (KEYS, np.array([1, 2], np.uint8)),
    "range": (KEYS, range(1, 3)),
    "pandas-integers": (KEYS, pd.Series([1, 2])),
    "numpy-timedelta64": (TIMES, np.array([1, 2], "timedelta64[s]")),
    "numpy-timedelta64-ms": (TIMES, np.array([1999, 2999], "timedelta64[ms]")),
    "pandas-timedelta-index": (TIMES, pd.to_timedelta([1, 2], unit="s")),
    "pandas-timedeltas-ns": (TIMES, [pd.Timedelta(1, "s") + pd.Timedelta(999, "ns"),
                                     pd.Timedelta(2, "s")]),
    "polars-durations": (TIMES, pl.Series([dt.timedelta(seconds=1), dt.timedelta(seconds=2)])),
    "tuple-of-mixed": (TIMES, (np.timedelta64(1, "s"), dt.timedelta(seconds=2))),
}


@pytest.mark.parametrize("keys, within", WITHIN_FORMS.values(), ids=WITHIN_FORMS.keys())
def test_within_as_any_sequence_of_bounds(keys, within) -> None:
    np.testing.assert_array_equal(sequences(keys, MASKS, within), EXPECTED)


@pytest.mark.parametrize("within, error", [
    (np.array([[1, 2]]), ValueError), (np.array([1, 2, 3]), ValueError),
    # Their order is not the caller's; a dict's keys are no bounds.
    ({2, 1}, TypeError), ({1: 2, 2: 1}, TypeError), (pa.array([1, None]), ValueError),
], ids=["two-dimensional", "too-many", "set", "dict", "null"])
def test_within_of_the_wrong_shape(within, error: type) -> None:
    with pytest.raises(error, match="within"):
        sequences(KEYS, MASKS, within)


@pytest.mark.parametrize("within", [3, np.int64(3), np.array(3), np.timedelta64(3, "s")],
                         ids=["int", "numpy-int", "zero-dimensional", "timedelta64"])
def test_one_bound_for_every_gap_in_a_stream(within) -> None:
    keys = KEYS if not isinstance(within, np.timedelta64) else TIMES
    expected = sequences(keys, MASKS, within)
    assert expected.shape[1] > 0
    search = SequenceSearch(within)
    parts = [search.push(keys[:3], [m[:3] for m in MASKS]),
             search.push(keys[3:], [m[3:] for m in MASKS]), search.close()]
    assert search.steps == 3
    np.testing.assert_array_equal(np.concatenate(parts, axis=1), expected)
    with pytest.raises(ValueError, match="this search has 3 steps, got 2"):
        search.push(keys, MASKS[:2])


def test_a_scalar_bound_reads_its_steps_from_the_column_names() -> None:
    table = pa.table({"k": KEYS, "a": MASKS[0], "b": MASKS[1], "c": MASKS[2]})
    search = SequenceSearch(3, key="k", steps=["a", "b", "c"])
    assert search.steps == 3
    assert search.close().shape == (3, 0)
    np.testing.assert_array_equal(np.concatenate(list(search.search(table)), axis=1),
                                  sequences(KEYS, MASKS, 3))


@pytest.mark.parametrize("within, steps, error, text", [
    ([5], ["a", "b", "c"], ValueError, "3 column names for the 2 steps"),
    (5, "abc", TypeError, "not one string"),  # one name "abc" was read as three: a, b, c
    (5, [], ValueError, "between 1 and 64 steps"),
    ([1] * 64, None, ValueError, "between 1 and 64 steps"),
    # Bounds as far as they can be checked before the keys' unit is known.
    ([dt.timedelta(seconds=-1)], None, ValueError, "must not be negative"),
    ([1.5], None, TypeError, "an integer or a duration is expected"),
], ids=["names-and-bounds-disagree", "one-string", "no-names", "65-steps", "negative-bound",
        "float-bound"])
def test_a_stream_refuses_its_steps_and_bounds_when_made(within, steps, error: type,
                                                        text: str) -> None:
    with pytest.raises(error, match=text):
        SequenceSearch(within, key="k", steps=steps)


@pytest.mark.parametrize("empty", [[], (), range(0), np.array([], np.int64),
                                   pa.array([], pa.uint64()),
                                   # a column of the null type: a mask of nulls, all false
                                   pa.nulls(3), pl.Series([None] * 3),
                                   # empty in the type each takes by default
                                   np.array([]), pd.Series([]), pd.Index([])],
                         ids=["list", "tuple", "range", "numpy", "arrow", "arrow-nulls",
                              "polars-null", "numpy-default", "pandas-default",
                              "pandas-index-default"])
def test_an_empty_step_finds_nothing(empty) -> None:
    assert sequences(np.arange(3), [[1], empty], [5]).shape == (2, 0)
    assert sequences(np.arange(3), [[1], empty], [5], count_only=True) == 0


# A mask with nulls, as each producer holds it: a null is false, and Booleans stay a mask (as
# integers they would be row positions, rows 1 and 0 here).
NULLABLE_MASKS = {
    "arrow": pa.array([True, None, True, None, False]),
    "polars": pl.Series([True, None, True, None, False]),
    "pandas-boolean": pd.Series([True, None, True, None, False], dtype="boolean"),
    "pandas-object": pd.Series([True, None, True, np.nan, False], dtype=object),
    "numpy-object": np.array([True, None, np.True_, None, False], dtype=object),
    "list": [True, None, True, None, False],
}


@pytest.mark.parametrize("mask", NULLABLE_MASKS.values(), ids=NULLABLE_MASKS.keys())
def test_a_null_in_a_mask_is_false_from_every_producer(mask) -> None:
    np.testing.assert_array_equal(sequences(np.arange(5), [mask, np.ones(5, bool)], [3]),
                                  [[0, 0, 0, 2, 2], [1, 2, 3, 3, 4]])


# pandas' nullable integers with a missing value, in the containers that NumPy would read as
# floats: keys, partition and row positions keep their integers and their nulls.
NULLABLE_INTEGERS = {
    "index": lambda values, dtype: pd.Index(values, dtype=dtype),
    "extension-array": lambda values, dtype: pd.array(values, dtype=dtype),
    "arrow-index": lambda values, dtype: pd.Index(values, dtype=f"{dtype.lower()}[pyarrow]"),
}


@pytest.mark.parametrize("make", NULLABLE_INTEGERS.values(), ids=NULLABLE_INTEGERS.keys())
def test_nullable_integers_that_numpy_reads_as_floats(make) -> None:
    keys = make([1, None, 2, 3, 2**62], "Int64")
    partition = make([7, 7, None, 7, 7], "UInt64")
    positions = make([0, None, 1, 2, 3], "Int64")
    # Rows 1 and 2 (a null key, a null partition) match nothing; row 4 is too far.
    found = sequences(keys, [positions, np.ones(5, bool)], [10], partition=partition)
    assert found.tolist() == [[0], [3]]
    top = make([2**64 - 3, None, 2**64 - 1], "UInt64")
    assert sequences(top, [np.ones(3, bool)] * 2, [2]).tolist() == [[0], [2]]


# --- Empty streams ------------------------------------------------------------------------

EMPTY_COLUMNS = {"ts": pa.array([], pa.int64()), "a": pa.array([], pa.bool_()),
                 "b": pa.array([], pa.bool_()), "d": pa.array([], pa.string())}
EMPTY_TABLE = pa.table(EMPTY_COLUMNS)
EMPTY_SOURCES = {
    "no-batches": pa.Table.from_batches([], EMPTY_TABLE.schema),
    "one-empty-batch": pa.Table.from_batches([pa.record_batch(EMPTY_COLUMNS)]),
    "table-of-empty-arrays": EMPTY_TABLE,
    "reader-without-batches": lambda: pa.RecordBatchReader.from_batches(EMPTY_TABLE.schema, []),
    "polars": pl.from_arrow(EMPTY_TABLE),
}


@pytest.mark.parametrize("partition", [None, "d"], ids=["whole", "by-device"])
@pytest.mark.parametrize("source", EMPTY_SOURCES.values(), ids=EMPTY_SOURCES.keys())
def test_an_empty_stream_gives_no_tuples(source, partition: str | None) -> None:
    source = source() if callable(source) else source
    search = SequenceSearch([1], key="ts", steps=["a", "b"], partition=partition)
    found = list(search.search(source))
    assert found and all(t.shape == (2, 0) and t.dtype == np.uint64 for t in found)


def test_an_empty_stream_still_names_its_missing_columns() -> None:
    search = SequenceSearch([1], key="ts", steps=["a", "c"])
    with pytest.raises(KeyError, match="'c'"):
        list(search.search(pa.Table.from_batches([], EMPTY_TABLE.schema)))


@pytest.mark.parametrize("partition", [
    pa.chunked_array([], pa.string()), pa.chunked_array([], pa.large_string()),
    pa.chunked_array([], pa.dictionary(pa.int32(), pa.string())), pl.Series([], dtype=pl.String),
], ids=["no-chunks", "no-chunks-large", "no-chunks-dictionary", "polars"])
def test_a_string_partition_without_rows(partition) -> None:
    """A chunked array without chunks exports one array without buffers."""
    assert sequences(np.arange(0), [[], []], [1], partition=partition).shape == (2, 0)


# --- Partitions refused alike -------------------------------------------------------------

FLOAT_PARTITIONS = {
    "numpy": np.array([1.0, 2.0, 1.0]),
    "arrow": pa.array([1.0, 2.0, 1.0]),
    "polars": pl.Series([1.0, 2.0, 1.0]),
    "pandas-float64": pd.Series([1.0, 2.0, 1.0]),
    "pandas-float64-nan": pd.Series([1.0, np.nan, 1.0]),
    "pandas-Float64": pd.Series([1.0, 2.0, 1.0], dtype="Float64"),
    "pandas-Float64-na": pd.Series([1.0, None, 1.0], dtype="Float64"),
    "pandas-float32": pd.Series([1.0, 2.0, 1.0], dtype=np.float32),
}


@pytest.mark.parametrize("partition", FLOAT_PARTITIONS.values(), ids=FLOAT_PARTITIONS.keys())
def test_floating_point_partitions_are_refused_from_every_producer(partition) -> None:
    with pytest.raises(TypeError, match="floating-point values are not a partition key"):
        sequences(np.arange(3), [np.ones(3, bool)] * 2, [5], partition=partition)


# Values that Python cannot hash, alone or among strings: no partition key either.
UNHASHABLE_PARTITIONS = {
    "arrow-structs": pa.array([{"a": 1}] * 3),
    "arrow-lists": pa.array([[1]] * 3),
    "pandas-lists": pd.Series([[1]] * 3),
    "strings-and-dicts": pd.Series(["a", {"a": 1}, "a"]),
    "polars-structs": pl.Series([{"a": 1}] * 3),
    "polars-lists": pl.Series([[1, 2]] * 3),
}


@pytest.mark.parametrize("partition", UNHASHABLE_PARTITIONS.values(),
                         ids=UNHASHABLE_PARTITIONS.keys())
def test_partitions_of_values_without_a_hash_are_refused(partition) -> None:
    with pytest.raises(TypeError, match=r"^partition: \w+ values are not a partition key; "
                                        "pass integers, strings or a dictionary"):
        sequences(np.arange(3), [np.ones(3, bool)] * 2, [5], partition=partition)


def test_boolean_partitions_are_two_partitions_from_every_producer() -> None:
    values = [True, False, True, True]
    forms = [np.array(values), pa.array(values), pl.Series(values), pd.Series(values),
             pd.Series(values, dtype="boolean")]
    found = [sequences(np.arange(4), [np.ones(4, bool)] * 2, [5], partition=p) for p in forms]
    for f in found:
        np.testing.assert_array_equal(f, [[0, 0, 2], [2, 3, 3]])


DURATION_PARTITIONS = {
    "numpy": np.array([1, "NaT", "NaT", 1, 2], "timedelta64[s]"),
    "arrow": pa.array([1, None, None, 1, 2], pa.duration("s")),
    "polars": pl.Series([1, None, None, 1, 2]).cast(pl.Duration("ms")),
    "pandas": pd.Series(pd.to_timedelta([1, None, None, 1, 2], unit="s")),
}


@pytest.mark.parametrize("partition", DURATION_PARTITIONS.values(),
                         ids=DURATION_PARTITIONS.keys())
def test_duration_partitions_with_nulls(partition) -> None:
    """NaT is a null partition, as a null is in every other type: its rows match nothing."""
    found = sequences(np.arange(5), [np.ones(5, bool)] * 2, [5], partition=partition)
    assert found.tolist() == [[0], [3]]


def _dictionary_with_indices(indices: list[int], valid: list[bool], values: pa.Array) -> pa.Array:
    """A dictionary array whose null slots hold the given indices, as Arrow allows."""
    validity = pa.array(valid).buffers()[1]
    # Arrow's own buffer, not one over Python bytes: the arrays are kept until the process
    # ends, and pyarrow 27 leaves the bytes under such a buffer unfreed then.
    data = pa.array(indices, pa.int32()).buffers()[1]
    return pa.DictionaryArray.from_buffers(pa.dictionary(pa.int32(), values.type), len(indices),
                                           [validity, data], dictionary=values,
                                           null_count=valid.count(False))


@pytest.mark.parametrize("column", [
    _dictionary_with_indices([0, 1, 999_999, 1], [True, True, False, True], pa.array([5, 6])),
    pa.array([None] * 4, pa.int64()).dictionary_encode(),
    pa.array([5, None, 5, 6]).dictionary_encode(null_encoding="encode"),
], ids=["garbage-under-a-null", "nulls-over-an-empty-dictionary", "a-null-in-the-dictionary"])
@pytest.mark.parametrize("where", ["keys", "partition"])
def test_dictionary_nulls_read_nothing_from_the_dictionary(column, where: str) -> None:
    """A null index, or an index of a null value, makes a null row: it reads no value from the
    dictionary, whatever the index holds or however small the dictionary."""
    values = column.dictionary_decode().to_pylist()
    keys, partition = (column, None) if where == "keys" else (np.arange(4), column)
    found = sequences(keys, [np.ones(4, bool)] * 2, [10], partition=partition)
    rows = [r for r, v in enumerate(values) if v is not None]
    expected = [[a, b] for a in rows for b in rows if a < b
                and (where == "keys" or values[a] == values[b])]
    np.testing.assert_array_equal(found, np.array(expected, np.uint64).reshape(-1, 2).T)


@pytest.mark.parametrize("values, expected", [
    ([2**64 - 1, -1, 2**64 - 1, None], [[0], [2]]),
    (["a", 1, "a", 1], [[0, 1], [2, 3]]),
    ([2**64 - 1, 3, 2**64 - 1, 3], [[0, 1], [2, 3]]),
], ids=["beyond-int64-and-uint64", "strings-and-integers", "beyond-int64"])
def test_pandas_object_partitions_of_any_python_values(values, expected) -> None:
    partition = pd.Series(values, dtype=object)
    found = sequences(np.arange(4), [np.ones(4, bool)] * 2, [5], partition=partition)
    np.testing.assert_array_equal(found, expected)


# --- NumPy arrays in the CEP search -------------------------------------------------------

@pytest.fixture
def cep_case() -> tuple:
    rng = np.random.default_rng(7)
    keys = np.sort(rng.integers(0, 400, 300)).astype(np.uint64)
    conditions = [np.sort(rng.choice(300, 80, replace=False)).astype(np.uint64)
                  for _ in range(3)]
    return vadar.CEP([30, 20]), keys, conditions


@pytest.mark.parametrize("form", [
    lambda a: a,
    lambda a: a.astype(np.int64),
    lambda a: a.astype(np.uint32),
    lambda a: a.astype(">u8"),
    lambda a: np.repeat(a, 2)[::2],
], ids=["uint64", "int64", "uint32", "big-endian", "strided"])
def test_cep_search_takes_numpy_arrays(cep_case: tuple, form) -> None:
    cep, keys, conditions = cep_case
    expected = vadar_arrow.search(cep, pa.array(keys), [pa.array(c) for c in conditions])
    assert expected.shape[1] > 10
    found = vadar_arrow.search(cep, form(keys), [form(c) for c in conditions])
    np.testing.assert_array_equal(found, expected)
    assert vadar_arrow.search(cep, form(keys), [form(c) for c in conditions],
                              count_only=True) == expected.shape[1]
    np.testing.assert_array_equal(
        vadar_arrow.search(cep, form(keys), [form(c) for c in conditions], limit=3),
        expected[:, :3])


def test_cep_search_reads_a_uint64_array_in_place() -> None:
    from vadar_arrow._arrow import _unsigned_records

    keys = np.arange(10, dtype=np.uint64)
    records = _unsigned_records(keys)
    try:
        assert records.array.buffers[1] == keys.ctypes.data
    finally:
        records.close()


@pytest.mark.parametrize("where, refusal", [("keys", SOURCE_FORMAT),
                                            ("conditions", CONDITION_FORMAT)])
def test_cep_search_refuses_negative_numpy_positions(cep_case: tuple, capfd, where: str,
                                                     refusal: tuple) -> None:
    cep, keys, conditions = cep_case
    negative = (keys if where == "keys" else conditions[0]).astype(np.int64)
    negative[0] = -1
    if where == "keys":
        keys = negative
    else:
        conditions = [negative, *conditions[1:]]
    with pytest.raises(ValueError, match=refusal[1]):
        vadar_arrow.search(cep, keys, conditions)
    assert capfd.readouterr().err == report(*refusal)


@pytest.mark.parametrize("array, error, text", [
    (np.arange(4, dtype=np.uint64).reshape(2, 2), ValueError, "one-dimensional"),
    (np.ones(4, bool), TypeError, "unsigned 64-bit"),
], ids=["two-dimensional", "booleans"])
def test_cep_search_refuses_numpy_arrays_of_another_shape_or_kind(cep_case: tuple, array,
                                                                  error: type, text: str) -> None:
    cep, _, conditions = cep_case
    with pytest.raises(error, match=text):
        vadar_arrow.search(cep, array, conditions)


@pytest.mark.parametrize("limit, max_tuples, expected", [
    (None, None, 35), (3, None, 3), (100, None, 35), (None, 5, 35), (3, 5, 3)])
def test_count_only_counts_what_the_call_would_return(limit, max_tuples, expected):
    keys = np.arange(10, dtype=np.uint64)
    every = np.ones(10, dtype=bool)
    options = {"count_only": True, "limit": limit, "max_tuples": max_tuples}
    assert vadar_arrow.sequences(keys, [every, every], 5, **options) == expected
    found = vadar_arrow.search(vadar.CEP([5]), keys, [keys, keys], **options)
    assert found == min(45, 45 if limit is None else limit)


@pytest.mark.parametrize("sliced", [False, True], ids=["whole", "offset"])
def test_arrow_columns_read_in_place_are_released_when_the_search_returns(sliced: bool) -> None:
    # The one-shot search reads an Arrow producer's numbers where they lie: the result must
    # be the one from NumPy's copies, and nothing of the producer's may outlive the call.
    rng = np.random.default_rng(2)
    n = 50_000
    ts = np.sort(rng.integers(0, 10**9, n + 7)).astype("datetime64[us]")
    device = rng.integers(-20, 20, n + 7)
    event = rng.integers(0, 4, n + 7)
    within = [dt.timedelta(seconds=40), dt.timedelta(seconds=20)]
    cut = slice(7, None) if sliced else slice(0, n)
    expected = sequences(ts[cut], [event[cut] == e for e in range(3)], within,
                         partition=device[cut])
    before = pa.total_allocated_bytes()
    raw = [ts, device, *(event == e for e in range(3))]
    columns = [pa.array(c).slice(7) if sliced else pa.array(c[cut]) for c in raw]
    keys, partition, *steps = columns
    found = sequences(keys, steps, within, partition=partition)
    counted = sequences(keys, steps, within, partition=partition, count_only=True)
    np.testing.assert_array_equal(found, expected)
    assert counted == expected.shape[1] > 0
    del columns, keys, partition, steps
    assert pa.total_allocated_bytes() == before
