"""The sequence search against the SQL self-join that states its predicates, and its forms:
count, limit, guard, streams, threads, inputs from every producer, edge cases."""

from __future__ import annotations

import datetime as dt
import os
import subprocess
import sys
import threading
import time

import duckdb
import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import vadar
import vadar_arrow
from vadar_arrow import SequenceSearch, sequences
from interrupting import interrupted_run

U64_MAX = (1 << 64) - 1


def self_join(table: pa.Table, steps: int, within: list[int], total: int | None,
              partitioned: bool) -> np.ndarray:
    """Tuples by DuckDB's self-join of `table` (columns r, k, p, s0..s(m-1)), in row order."""
    where = ["s0.s0", "s0.k IS NOT NULL"] + (["s0.p IS NOT NULL"] if partitioned else [])
    for j in range(1, steps):
        a, b = f"s{j - 1}", f"s{j}"
        where += [f"{b}.s{j}", f"({b}.k > {a}.k OR ({b}.k = {a}.k AND {b}.r > {a}.r))",
                  f"{b}.k - {a}.k <= {within[j - 1]}"]
        if partitioned:
            where.append(f"{b}.p = s0.p")
    if total is not None and steps > 1:
        where.append(f"s{steps - 1}.k - s0.k <= {total}")
    columns = ", ".join(f"s{j}.r" for j in range(steps))
    tables = ", ".join(f"events s{j}" for j in range(steps))
    query = f"SELECT {columns} FROM {tables} WHERE {' AND '.join(where)} ORDER BY {columns}"
    con = duckdb.connect()
    con.register("events", table)
    rows = con.execute(query).fetchall()
    return np.array(rows, dtype=np.uint64).reshape(-1, steps).T


@st.composite
def event_data(draw: st.DrawFn) -> dict:
    rows = draw(st.integers(0, 120))
    steps = draw(st.integers(1, 4))
    spread = draw(st.sampled_from([3, 30, 1000]))  # few distinct keys: many ties
    keys = draw(st.lists(st.integers(-spread, spread), min_size=rows, max_size=rows))
    if draw(st.booleans()):
        keys.sort()
    parts = draw(st.integers(0, 6))
    partition = draw(st.lists(st.integers(0, max(parts - 1, 0)), min_size=rows, max_size=rows))
    nulls = draw(st.booleans())
    masks = [draw(st.lists(st.booleans(), min_size=rows, max_size=rows)) for _ in range(steps)]
    within = [draw(st.integers(0, spread)) for _ in range(steps - 1)]
    total = draw(st.one_of(st.none(), st.integers(0, 2 * spread)))
    key_valid = [not (nulls and i % 7 == 3) for i in range(rows)]
    part_valid = [not (nulls and i % 11 == 5) for i in range(rows)]
    return dict(keys=keys, partition=partition if parts else None, masks=masks, within=within,
                total=total, key_valid=key_valid, part_valid=part_valid)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(event_data(), st.sampled_from([1, 2, 3]))
def test_equals_the_sql_self_join(data: dict, threads: int) -> None:
    keys = pa.array(data["keys"], pa.int64(), mask=~np.array(data["key_valid"], bool))
    partition = None
    if data["partition"] is not None:
        partition = pa.array([str(p) for p in data["partition"]], pa.string(),
                             mask=~np.array(data["part_valid"], bool))
    steps = len(data["masks"])
    table = pa.table({"r": pa.array(range(len(data["keys"])), pa.int64()), "k": keys,
                      "p": partition if partition is not None else pa.nulls(len(keys), pa.string()),
                      **{f"s{j}": pa.array(m, pa.bool_()) for j, m in enumerate(data["masks"])}})
    expected = self_join(table, steps, data["within"], data["total"], partition is not None)
    masks = [np.array(m, bool) for m in data["masks"]]
    found = sequences(keys, masks, data["within"], partition=partition,
                      total_within=data["total"], threads=threads)
    np.testing.assert_array_equal(found, expected)
    assert found.dtype == np.uint64 and found.shape == (steps, expected.shape[1])
    assert sequences(keys, masks, data["within"], partition=partition,
                     total_within=data["total"], count_only=True,
                     threads=threads) == expected.shape[1]


def test_timestamps_per_device_on_a_polars_frame() -> None:
    """The question as users ask it: A, then B within 10 s, then C within 5 s of that B, per
    device; rows close in time but far apart in rows count."""
    rng = np.random.default_rng(3)
    n = 4000
    start = np.datetime64("2024-01-01T00:00:00", "ns")
    frame = pl.DataFrame({
        "ts": start + np.sort(rng.integers(0, 600 * 10**9, n)).astype("timedelta64[ns]"),
        "device": rng.choice([f"dev{i}" for i in range(20)], n),
        "event": rng.choice(["A", "B", "C", "D"], n),
    })
    found = sequences(frame["ts"], [frame["event"] == e for e in "ABC"],
                      [dt.timedelta(seconds=10), np.timedelta64(5, "s")],
                      partition=frame["device"])
    con = duckdb.connect()
    con.register("ev", frame.with_row_index("r").to_arrow())
    expected = con.execute("""
        SELECT a.r, b.r, c.r FROM ev a JOIN ev b ON b.device = a.device JOIN ev c
          ON c.device = a.device
        WHERE a.event = 'A' AND b.event = 'B' AND c.event = 'C'
          AND (b.ts > a.ts OR (b.ts = a.ts AND b.r > a.r)) AND b.ts - a.ts <= INTERVAL 10 SECOND
          AND (c.ts > b.ts OR (c.ts = b.ts AND c.r > b.r)) AND c.ts - b.ts <= INTERVAL 5 SECOND
        ORDER BY 1, 2, 3""").fetchall()
    assert len(expected) > 100
    np.testing.assert_array_equal(found, np.array(expected, np.uint64).T)


def producers(values: list, arrow_type: pa.DataType) -> list:
    array = pa.array(values, arrow_type)
    return [array, pa.chunked_array([array[:3], array[3:]]), pl.Series(values),
            np.array(values), pd.Series(values)]


@pytest.mark.parametrize("index", range(5), ids=["pyarrow", "chunked", "polars", "numpy",
                                                 "pandas"])
def test_every_producer_gives_the_same_tuples(index: int) -> None:
    keys = producers([5, 1, 4, 4, 9, 2, 8, 7], pa.int64())[index]
    first = producers([True, True, False, True, False, True, False, False], pa.bool_())[index]
    second = producers([1, 2, 3, 4, 6, 7], pa.int64())[index]  # row positions
    part = producers(["x", "y", "x", "x", "y", "y", "x", "y"], pa.string())[index]
    found = sequences(keys, [first, second], 5, partition=part)
    # Partition x: rows 0, 2, 3, 6 with keys 5, 4, 4, 8; partition y: rows 1, 4, 5, 7 with keys
    # 1, 9, 2, 7. Row 2 (key 4) is before row 3 (key 4), so (3, 2) is no tuple.
    np.testing.assert_array_equal(found, [[0, 3, 5], [6, 6, 7]])


@pytest.fixture
def wide() -> dict:
    """Events with many tuples: unsorted keys, ties, three partitions."""
    rng = np.random.default_rng(11)
    n = 3000
    return dict(keys=rng.integers(0, 500, n), steps=[rng.random(n) < 0.3 for _ in range(3)],
                within=[40, 25], partition=rng.integers(0, 3, n))


def test_count_limit_and_threads_agree_with_the_full_result(wide: dict) -> None:
    full = sequences(**wide, threads=1)
    assert full.shape[1] > 10_000
    np.testing.assert_array_equal(sequences(**wide, threads=2), full)
    assert sequences(**wide, count_only=True) == full.shape[1]
    for limit in (0, 1, 777, full.shape[1], full.shape[1] + 5):
        np.testing.assert_array_equal(sequences(**wide, limit=limit, threads=2),
                                      full[:, :limit])
    lex = np.lexsort(full[::-1])
    np.testing.assert_array_equal(lex, np.arange(full.shape[1]))
    # Far more threads than processors run as a few per processor (2**62 ran out of memory).
    for threads in (2**62, 2**64):
        np.testing.assert_array_equal(sequences(**wide, threads=threads), full)
        assert sequences(**wide, count_only=True, threads=threads) == full.shape[1]


def time_ordered(shape: str) -> dict:
    """Three steps over keys in row order, the way events arrive: the shapes of the searches
    that copy each start's tuples from the pairs of the last two steps, and of those that
    cannot (more pairs than entries to list them for)."""
    rng = np.random.default_rng(5)
    n = 1500
    keys = np.sort(rng.integers(0, 4000, n))
    share = {"usual": [0.1, 0.1, 0.1], "pairs_outnumber_entries": [0.01, 0.45, 0.45],
             "starts_out_of_order": [0.1, 0.1, 0.1]}[shape]
    steps = [rng.random(n) < q for q in share]
    if shape == "starts_out_of_order":
        # The first step's keys fall within each partition; the other steps' still rise.
        first = np.flatnonzero(steps[0])
        keys[first] = rng.permutation(keys[first])
    return dict(keys=keys, steps=steps, within=[400, 300], partition=rng.integers(0, 4, n))


@pytest.mark.parametrize("shape", ["usual", "pairs_outnumber_entries", "starts_out_of_order"])
def test_time_ordered_events_equal_the_self_join(shape: str) -> None:
    case = time_ordered(shape)
    n = len(case["keys"])
    table = pa.table({"r": np.arange(n), "k": case["keys"], "p": case["partition"],
                      **{f"s{j}": m for j, m in enumerate(case["steps"])}})
    expected = self_join(table, 3, case["within"], None, True)
    assert expected.shape[1] > 300
    for threads in (1, 2):
        np.testing.assert_array_equal(sequences(**case, threads=threads), expected)
        np.testing.assert_array_equal(sequences(**case, threads=threads, limit=201),
                                      expected[:, :201])
    for threads in (1, 2, 3):
        assert sequences(**case, count_only=True, threads=threads) == expected.shape[1]


@pytest.mark.parametrize("order", ["rising", "falling_at_the_middle"])
def test_counts_of_a_large_search_equal_the_built_tuples(order: str) -> None:
    """Enough rows for the count to run on threads of its own; keys that rise in each half of
    the rows but fall from one half to the other are counted as well."""
    rng = np.random.default_rng(8)
    n = 200_000
    keys = np.sort(rng.integers(0, 400_000, n))
    if order == "falling_at_the_middle":
        keys = np.roll(keys, n // 2)
    case = dict(keys=keys, steps=[rng.random(n) < 0.1 for _ in range(3)], within=[1000, 800],
                partition=rng.integers(0, 50, n))
    expected = sequences(**case, threads=1).shape[1]
    assert expected > 10_000
    for threads in (1, 2, 3):
        assert sequences(**case, count_only=True, threads=threads) == expected


def test_guard_refuses_before_building(wide: dict) -> None:
    total = sequences(**wide, count_only=True)
    with pytest.raises(ValueError, match=f"finds {total} tuples, more than max_tuples=100"):
        sequences(**wide, max_tuples=100)
    assert sequences(**wide, max_tuples=100, limit=100).shape == (3, 100)
    assert sequences(**wide, max_tuples=total).shape == (3, total)


def test_a_total_bound_stops_counting_once_the_limit_or_the_guard_is_reached() -> None:
    """With a total bound each start walks its tuples: a limit or a guard stops the walk."""
    n = 300
    case = dict(keys=np.arange(n), steps=[np.ones(n, bool)] * 3, within=[50, 50],
                total_within=80)
    full = sequences(**case)
    assert full.shape[1] > 500_000
    assert sequences(**case, count_only=True) == full.shape[1]
    for limit in (0, 1, 5000):
        for threads in (1, 2):
            np.testing.assert_array_equal(sequences(**case, limit=limit, threads=threads),
                                          full[:, :limit])
        assert sequences(**case, count_only=True, limit=limit) == limit
    with pytest.raises(ValueError, match=r"more than 100 tuples \((\d+) counted before") as no:
        sequences(**case, max_tuples=100)
    counted = int(no.value.args[0].split("(")[1].split()[0])
    assert 100 < counted < full.shape[1] // 100


def test_more_tuples_than_a_word_counts() -> None:
    """C(1024, 64) tuples: the count refuses, a count up to a limit is that limit."""
    case = dict(keys=np.zeros(1024, np.int64), steps=[np.ones(1024, bool)] * 64,
                within=2**64 - 1)
    with pytest.raises(OverflowError, match="more than 2\\*\\*64 - 1 tuples"):
        sequences(**case, count_only=True)
    assert sequences(**case, count_only=True, limit=5) == 5


@pytest.fixture
def cep_case() -> tuple:
    rng = np.random.default_rng(5)
    keys = pa.array(np.sort(rng.integers(0, 3000, 2000)).astype(np.uint64))
    conditions = [pa.array(np.sort(rng.choice(2000, 600, replace=False)).astype(np.uint64))
                  for _ in range(3)]
    return vadar.CEP([30, 20]), keys, conditions


def test_cep_search_counts_limits_and_guards(cep_case: tuple) -> None:
    cep, keys, conditions = cep_case
    full = vadar_arrow.search(cep, keys, conditions)
    assert full.shape[1] > 1000
    assert vadar_arrow.search(cep, keys, conditions, count_only=True) == full.shape[1]
    for limit in (0, 1, 500, full.shape[1] + 1):
        np.testing.assert_array_equal(vadar_arrow.search(cep, keys, conditions, limit=limit),
                                      full[:, :limit])
    with pytest.raises(ValueError, match=r"more than 100 tuples \(\d+ counted before it stopped"):
        vadar_arrow.search(cep, keys, conditions, max_tuples=100)
    np.testing.assert_array_equal(
        vadar_arrow.search(cep, keys, conditions, max_tuples=full.shape[1]), full)


def batches(n: int, cuts: list[int]) -> list[slice]:
    edges = [0, *sorted(c % (n + 1) for c in cuts), n]
    return [slice(a, b) for a, b in zip(edges, edges[1:])]


@settings(max_examples=60, deadline=None)
@given(st.integers(0, 300), st.lists(st.integers(0, 300), max_size=6), st.integers(0, 3),
       st.one_of(st.none(), st.integers(0, 30)))
def test_stream_equals_one_shot(n: int, cuts: list[int], seed: int, total: int | None) -> None:
    rng = np.random.default_rng(seed)
    keys = np.sort(rng.integers(0, 200, n)).astype("datetime64[ms]")
    keys[rng.random(n) < 0.05] = np.datetime64("NaT")
    part = rng.integers(0, 3, n)
    masks = [rng.random(n) < 0.3 for _ in range(3)]
    within = [np.timedelta64(12, "ms"), dt.timedelta(milliseconds=9)]
    total_within = None if total is None else np.timedelta64(total, "ms")
    expected = sequences(keys, masks, within, partition=part, total_within=total_within)
    search = SequenceSearch(within, total_within=total_within)
    pieces = [search.push(keys[s], [m[s] for m in masks], part[s]) for s in batches(n, cuts)]
    pieces.append(search.close())
    np.testing.assert_array_equal(np.concatenate(pieces, axis=1), expected)


def test_stream_of_record_batches_equals_one_shot() -> None:
    rng = np.random.default_rng(8)
    n = 5000
    table = pa.table({"ts": pa.array(np.sort(rng.integers(0, 10**6, n)), pa.timestamp("us")),
                      "device": pa.array(rng.integers(0, 40, n)).dictionary_encode(),
                      **{s: pa.array(rng.random(n) < 0.2) for s in "abc"}})
    within = [dt.timedelta(milliseconds=20), dt.timedelta(milliseconds=10)]
    expected = sequences(table["ts"], [table[s] for s in "abc"], within,
                         partition=table["device"])
    assert expected.shape[1] > 100
    search = SequenceSearch(within, key="ts", steps=list("abc"), partition="device")
    reader = pa.RecordBatchReader.from_batches(table.schema, table.to_batches(max_chunksize=333))
    pieces = list(search.search(reader))
    assert len(pieces) == 17
    np.testing.assert_array_equal(np.concatenate(pieces, axis=1), expected)


DEVICES = ["device-0001", "", "a device name longer than twelve bytes", "device-0002", "d"]


def device_rows(n: int, seed: int) -> tuple[list, pa.Array]:
    """Device names with nulls, and the same partition as integers."""
    rng = np.random.default_rng(seed)
    ids = rng.integers(0, len(DEVICES), n).tolist()
    null = (rng.random(n) < 0.1).tolist()
    names = [None if gone else DEVICES[i] for i, gone in zip(ids, null)]
    return names, pa.array([None if gone else i for i, gone in zip(ids, null)], pa.int64())


def halves_encoded(names: list) -> pa.ChunkedArray:
    """Two chunks with dictionaries of their own: a device has another index in each."""
    h = len(names) // 2
    return pa.chunked_array([pa.array(names[:h]).dictionary_encode(),
                             pa.array(names[h:][::-1]).dictionary_encode()[::-1]])


STRING_FORMS = {
    "string": lambda v: pa.array(v, pa.string()),
    "large-string": lambda v: pa.array(v, pa.large_string()),
    "string-view": lambda v: pa.array(v, pa.string_view()),
    "sliced": lambda v: pa.array(["pad"] * 3 + v + ["pad"])[3:-1],
    "dictionary": lambda v: pa.array(v).dictionary_encode(),
    "chunked-dictionaries": halves_encoded,
    "polars": lambda v: pl.Series(v, dtype=pl.String),
    "polars-categorical": lambda v: pl.Series(v, dtype=pl.String).cast(pl.Categorical),
    "pandas-object": lambda v: pd.Series([np.nan if x is None else x for x in v], dtype=object),
    "pandas-category": lambda v: pd.Series(v, dtype=object).astype("category"),
    "numpy-object": lambda v: np.array(v, dtype=object),
    "numpy-strings": lambda v: np.array(v, dtype=np.dtypes.StringDType(na_object=None)),
    "numpy-strings-nan": lambda v: np.array([np.nan if x is None else x for x in v],
                                            dtype=np.dtypes.StringDType(na_object=np.nan)),
    "list": lambda v: v,
    # Strings beside other objects: each value is its own partition, as Python compares them.
    "mixed-objects": lambda v: np.array([DEVICES.index(x) if x in DEVICES[::2] else x for x in v],
                                        dtype=object),
}


@pytest.mark.parametrize("form", STRING_FORMS.values(), ids=STRING_FORMS.keys())
def test_string_partitions_give_the_tuples_of_integer_ones(form) -> None:
    n = 400
    names, numbers = device_rows(n, 3)
    rng = np.random.default_rng(4)
    keys = np.sort(rng.integers(0, 300, n))
    masks = [rng.random(n) < 0.4 for _ in range(3)]
    expected = sequences(keys, masks, [9, 6], partition=numbers)
    assert expected.shape[1] > 50
    np.testing.assert_array_equal(sequences(keys, masks, [9, 6], partition=form(names)), expected)
    # Streamed, every device turns up in several batches, each batch coded on its own.
    search = SequenceSearch([9, 6])
    pieces = [search.push(keys[s], [m[s] for m in masks], form(names[s]))
              for s in batches(n, [90, 200, 260])]
    pieces.append(search.close())
    np.testing.assert_array_equal(np.concatenate(pieces, axis=1), expected)


@pytest.mark.parametrize("device", [
    lambda v: pa.array(v, pa.string()),
    lambda v: pa.array(v, pa.large_string()).dictionary_encode(),
    lambda v: pa.array(v, pa.string_view()),
], ids=["string", "dictionary", "string-view"])
def test_stream_of_record_batches_reads_a_string_partition(device) -> None:
    n = 600
    names, numbers = device_rows(n, 5)
    rng = np.random.default_rng(6)
    table = pa.table({"ts": np.sort(rng.integers(0, 500, n)), "device": device(names),
                      **{s: pa.array(rng.random(n) < 0.3) for s in "ab"}})
    expected = sequences(table["ts"], [table["a"], table["b"]], [8], partition=numbers)
    assert expected.shape[1] > 50
    search = SequenceSearch([8], key="ts", steps=["a", "b"], partition="device")
    reader = pa.RecordBatchReader.from_batches(table.schema, table.to_batches(max_chunksize=110))
    np.testing.assert_array_equal(np.concatenate(list(search.search(reader)), axis=1), expected)


@pytest.mark.parametrize("first, second, together", [
    (pa.nulls(3), pa.array(["a", "b", "a"]), [None, None, None, "a", "b", "a"]),
    (pa.array(["a", "b", "a"]), pl.Series([None] * 3), ["a", "b", "a", None, None, None]),
    (np.array([None] * 3, object), np.array([4, 5, 4]), [None, None, None, 4, 5, 4]),
    (np.array([4, 5, 4]), pa.nulls(3), [4, 5, 4, None, None, None]),
], ids=["nulls-then-strings", "strings-then-nulls", "nones-then-integers",
        "integers-then-nulls"])
def test_stream_takes_a_batch_of_null_partitions_alone(first, second, together) -> None:
    """Partitions that are all null have no type of their own: the batch matches nothing and
    the stream's type comes from the batches that have one."""
    keys = np.array([1, 2, 3, 4, 5, 6])
    steps = [np.ones(6, bool)] * 2
    expected = sequences(keys, steps, [9], partition=np.array(together, object))
    assert expected.shape[1] == 1
    search = SequenceSearch([9])
    found = [search.push(keys[:3], [m[:3] for m in steps], first),
             search.push(keys[3:], [m[3:] for m in steps], second), search.close()]
    np.testing.assert_array_equal(np.concatenate(found, axis=1), expected)


@pytest.mark.parametrize("empty", [pa.array([]), pl.Series([]), pd.Series([], dtype="category"),
                                   pa.array([]).dictionary_encode(), pd.Series([]),
                                   np.array([], object), np.array([]), []],
                         ids=["arrow-null", "polars-null", "pandas-category",
                              "dictionary-of-nulls", "pandas-default", "numpy-objects",
                              "numpy-default", "empty-list"])
@pytest.mark.parametrize("then", [pa.array(["a", "b", "a"]), np.array([4, 5, 4])],
                         ids=["strings", "integers"])
def test_stream_takes_a_batch_of_no_rows_and_no_type(empty, then) -> None:
    """A batch without rows whose partition has no type of its own (the null type or objects,
    what an empty list becomes) is nulls alone, as with rows: the next batch gives the stream
    its type."""
    search = SequenceSearch([9])
    found = [search.push(np.array([], np.int64), [[], []], empty),
             search.push(np.array([1, 2, 3]), [np.ones(3, bool)] * 2, then), search.close()]
    assert np.concatenate(found, axis=1).tolist() == [[0], [2]]


# Keys with no type of their own: nulls alone, or no rows in the type each producer gives an
# empty column by default.
UNTYPED_KEYS = {"arrow-null": pa.nulls(3), "polars-null": pl.Series([None] * 3),
                "numpy-nones": np.array([None] * 3, object), "pandas-nones": pd.Series([None] * 3),
                "empty-list": [], "numpy-default": np.array([]), "pandas-default": pd.Series([])}


@pytest.mark.parametrize("untyped", UNTYPED_KEYS.values(), ids=UNTYPED_KEYS.keys())
@pytest.mark.parametrize("keys, within", [
    (np.array([1, 2, 3, 400, 900, 1300], "datetime64[ms]"), np.timedelta64(1, "s")),
    (np.array([1, 2, 3, 400, 900, 1300]), 1000),
], ids=["timestamps", "integers"])
def test_keys_of_no_type_match_nothing_and_leave_the_stream_open(untyped, keys, within) -> None:
    """Keys of no type of their own find nothing; in a stream the next batch gives the keys'
    type, and a batch of them after others counts its rows and keeps the stream's bounds."""
    rows = len(untyped)
    assert sequences(untyped, [np.ones(rows, bool)] * 2, within).shape == (2, 0)
    assert sequences(untyped, [np.ones(rows, bool)] * 2, within, count_only=True) == 0
    batches = [untyped, keys[:3], untyped, keys[3:], untyped]
    null_type = pa.array(keys).type
    together = pa.chunked_array([pa.nulls(rows, null_type) if b is untyped else pa.array(b)
                                 for b in batches])
    expected = sequences(together, [np.ones(len(together), bool)] * 2, within)
    assert expected.shape[1] == 12
    search = SequenceSearch(within)
    found = [search.push(b, [np.ones(len(b), bool)] * 2) for b in batches] + [search.close()]
    np.testing.assert_array_equal(np.concatenate(found, axis=1), expected)


@pytest.mark.parametrize("second, message", [
    ((np.array([3]), np.array([7])), "must not fall"),
    ((np.array([5]), np.array(["7"], object)), "integers in every batch or in none"),
    ((np.array([5]), None), "give it for every batch of a stream or for none"),
    ((np.array([5], "datetime64[ms]"), np.array([7])),
     "the stream's keys are integers, this batch's timestamps in 'ms'"),
    # The bits of uint64 2**64 - 1 are those of int64 -1: they would be one partition.
    ((np.array([5]), np.array([(1 << 64) - 1], np.uint64)),
     "partition: this batch's values lie outside the int64 range of the stream's partition"),
], ids=["falling-keys", "integers-then-strings", "partition-dropped", "integers-then-timestamps",
        "int64-then-uint64-partition"])
def test_stream_refuses_a_batch_unlike_the_stream(second, message) -> None:
    search = SequenceSearch([5])
    search.push(np.array([1, 4]), [np.array([True, True])] * 2, np.array([7, 7]))
    keys, partition = second
    with pytest.raises(ValueError, match=message):
        search.push(keys, [np.array([True])] * 2, partition)


@pytest.mark.parametrize("dtypes", [(np.int64, np.uint64), (np.uint64, np.int64),
                                    (np.uint8, np.int64, np.uint32)],
                         ids=["int64-then-uint64", "uint64-then-int64", "narrow-and-wide"])
def test_stream_keys_may_change_integer_type(dtypes) -> None:
    """Keys and partitions compared by value whatever each batch's integer type (the top bit of
    a uint64 is not the sign of an int64)."""
    keys = np.array([0, 3, 5, 5, 9, 12])
    device = np.array([0, 1, 0, 1, 0, 0])
    everything = [np.ones(6, bool)] * 2
    search = SequenceSearch([5])
    cuts = batches(6, [2, 4][:len(dtypes) - 1])
    pieces = [search.push(keys[s].astype(t), [m[s] for m in everything], device[s].astype(t))
              for s, t in zip(cuts, dtypes, strict=True)]
    pieces.append(search.close())
    np.testing.assert_array_equal(np.concatenate(pieces, axis=1),
                                  sequences(keys, everything, [5], partition=device))
    one_row = [np.ones(1, bool)] * 2
    search.push(np.array([-5]), one_row, np.array([0]))
    with pytest.raises(ValueError, match="keys: this batch's values lie outside the int64 range"):
        search.push(np.array([1 << 63], np.uint64), one_row, np.array([0]))


def test_a_refused_or_interrupted_batch_leaves_the_stream_as_it_was(monkeypatch) -> None:
    keys = np.arange(10)
    everything = [np.ones(10, bool)] * 3
    search = SequenceSearch(3)  # the number of steps comes from the first batch searched
    with pytest.raises(ValueError, match="must not fall"):
        search.push(keys[::-1], everything[:2])
    assert search.steps is None
    pieces = [search.push(keys[:4], [m[:4] for m in everything])]
    module = sys.modules[SequenceSearch.__module__]
    run = module._run
    monkeypatch.setattr(module, "_run", lambda *args: (_ for _ in ()).throw(KeyboardInterrupt))
    with pytest.raises(KeyboardInterrupt):
        search.push(keys[4:7], [m[4:7] for m in everything])
    monkeypatch.setattr(module, "_run", run)
    # steps as any iterable, as for sequences()
    pieces += [search.push(keys[4:], (m[4:] for m in everything)), search.close()]
    np.testing.assert_array_equal(np.concatenate(pieces, axis=1), sequences(keys, everything, 3))


def test_pushes_from_two_threads_take_turns(monkeypatch) -> None:
    """A push waits for one from another thread (both read the same rows kept, and the batch
    of the first to finish was lost)."""
    keys = np.arange(30)
    everything = [np.ones(30, bool)] * 2
    module = sys.modules[SequenceSearch.__module__]
    run = module._run

    def slow_run(*args):
        time.sleep(0.2)
        return run(*args)

    search = SequenceSearch([100])
    pieces = [search.push(keys[:10], [m[:10] for m in everything])]
    monkeypatch.setattr(module, "_run", slow_run)
    threads = [threading.Thread(target=lambda s=s: pieces.append(
        search.push(keys[s], [m[s] for m in everything]))) for s in (slice(10, 20), slice(20, 30))]
    for t in threads:
        t.start()
        time.sleep(0.05)
    for t in threads:
        t.join()
    pieces.append(search.close())
    np.testing.assert_array_equal(np.concatenate(pieces, axis=1), sequences(keys, everything, 100))


STREAM_TABLE = pa.table({"ts": [1, 2, 3, 4], "flag": [0, 1, 0, 1], "x": [0.5] * 4,
                         "name": ["a", "b", "a", "b"], "a": [True] * 4, "b": [True] * 4,
                         "coded": pa.array(["a", "b", "a", "b"]).dictionary_encode()})


@pytest.mark.parametrize("names, error, text", [
    (("ts", ["a", "flag"], None), TypeError, "column 'flag' must be Boolean, not int64"),
    (("x", ["a", "b"], None), TypeError, "column 'x' holds Arrow format 'g'"),
    (("ts", ["a", "name"], None), TypeError, "column 'name' holds Arrow format 'u'"),
    (("ts", ["a", "coded"], None), TypeError,
     "column 'coded' holds a dictionary of Arrow format 'u'"),
    (("ts", ["a", "b"], "x"), TypeError, "partition: the stream's column 'x'"),
    (("ts", ["a", "nope"], None), KeyError, "no column 'nope'"),
], ids=["integer-flags", "float-keys", "string-step", "dictionary-step", "float-partition",
        "missing"])
def test_stream_of_record_batches_refuses_columns_it_cannot_read(names, error, text) -> None:
    """A column that is there but of another type is named as such; integers are no flags
    (they would be read as row positions)."""
    key, steps, partition = names
    search = SequenceSearch([5], key=key, steps=steps, partition=partition)
    with pytest.raises(error, match=text):
        list(search.search(STREAM_TABLE))


def test_a_search_left_before_its_end_leaves_a_new_stream() -> None:
    search = SequenceSearch([5], key="ts", steps=["a", "b"])
    for _ in search.search(STREAM_TABLE.to_batches(max_chunksize=2)[0]):
        break
    found = np.concatenate(list(search.search(STREAM_TABLE)), axis=1)
    np.testing.assert_array_equal(found, sequences(STREAM_TABLE["ts"], [[True] * 4] * 2, [5]))


@pytest.mark.parametrize("keys, steps, within, expected", [
    # an empty step: no tuples, no error
    ([1, 2, 3], [[True] * 3, [False] * 3], [5], np.empty((2, 0))),
    # equal keys: the later row comes after; a row is never used twice
    ([7, 7, 7], [[True] * 3] * 2, [0], [[0, 0, 1], [1, 2, 2]]),
    # int64 keys at both ends of the range, bounds near 2**64
    ([-(1 << 63), (1 << 63) - 1], [[True, False], [False, True]], [U64_MAX], [[0], [1]]),
    ([-(1 << 63), (1 << 63) - 1], [[True, False], [False, True]], [U64_MAX - 1], np.empty((2, 0))),
    # no rows at all
    ([], [[], []], [3], np.empty((2, 0))),
], ids=["empty-step", "ties", "int64-limits", "int64-limits-out-of-bound", "no-rows"])
def test_edge_cases(keys: list, steps: list, within: list, expected: object) -> None:
    found = sequences(np.array(keys, np.int64), [np.array(s, bool) for s in steps], within)
    np.testing.assert_array_equal(found, np.asarray(expected, np.uint64))
    assert found.dtype == np.uint64


def test_uint64_keys_near_the_top_and_one_row_partitions() -> None:
    keys = np.array([U64_MAX - 3, U64_MAX - 1, U64_MAX, U64_MAX], np.uint64)
    everything = [np.ones(4, bool)] * 2
    np.testing.assert_array_equal(sequences(keys, everything, [2]),
                                  [[0, 1, 1, 2], [1, 2, 3, 3]])
    # Every row alone in its partition: no tuple of two steps, every row for one step.
    assert sequences(keys, everything, [2], partition=np.arange(4), count_only=True) == 0
    np.testing.assert_array_equal(sequences(keys, everything[:1], [], partition=np.arange(4)),
                                  [[0, 1, 2, 3]])


@pytest.mark.parametrize("top", [np.uint64(U64_MAX), np.int64(-1)], ids=["uint64", "int64"])
def test_partition_values_just_below_the_largest_count_as_built(top) -> None:
    # Blocks of 4,096 rows of one value each, met so that the count's sums by value widen
    # down, up to the largest value (or -1), then down again.
    values = [top - 1000, top - 1100, top, top - 1300, top - 1300, top]
    device = np.repeat(np.array(values, top.dtype), 4096)
    rows = len(device)
    event = np.random.default_rng(0).integers(0, 3, rows)
    steps = [event == e for e in range(3)]
    keys = np.arange(rows, dtype=np.int64)
    built = sequences(keys, steps, [3, 3], partition=device)
    assert built.shape[1] > 1000
    for threads in (1, 2):
        assert sequences(keys, steps, [3, 3], partition=device, count_only=True,
                         threads=threads) == built.shape[1]


def test_null_keys_and_partitions_match_nothing() -> None:
    keys = pa.array([1, None, 2, 3, 4], pa.int64())
    part = pa.array(["a", "a", None, "a", "a"])
    everything = [np.ones(5, bool)] * 2
    np.testing.assert_array_equal(sequences(keys, everything, [10], partition=part),
                                  [[0, 0, 3], [3, 4, 4]])
    nat = np.array([1, "NaT", 2], "datetime64[s]")
    assert sequences(nat, [np.ones(3, bool)], []).tolist() == [[0, 2]]


@pytest.mark.parametrize("threads", [1, 2, 4, 7])
def test_nat_keys_match_nothing_on_every_path(threads: int) -> None:
    # Enough rows for a count by slices; NaT in runs and alone, in whole blocks of rows and in
    # the last rows, steps set on most of them.
    rng = np.random.default_rng(threads)
    n = 200_003
    keys = np.sort(rng.integers(0, 10**9, n)).astype("datetime64[us]")
    nat = rng.random(n) < 0.01
    nat[1000:1100] = True
    nat[-5:] = True
    keys[nat] = np.datetime64("NaT")
    part = rng.integers(0, 50, n)
    masks = [rng.random(n) < 0.3 for _ in range(3)]
    masks[0][nat] = True
    within = [np.timedelta64(40_000, "us"), np.timedelta64(30_000, "us")]
    cleared = keys.copy()
    cleared[nat] = cleared[~nat][0]  # any key: those rows are in no step
    expected = sequences(cleared, [m & ~nat for m in masks], within, partition=part, threads=1)
    found = sequences(keys, masks, within, partition=part, threads=threads)
    np.testing.assert_array_equal(found, expected)
    assert sequences(keys, masks, within, partition=part, threads=threads,
                     count_only=True) == expected.shape[1]


@pytest.mark.parametrize("call, error, text", [
    (lambda: sequences(np.array([1.5]), [np.ones(1, bool)], []), TypeError, "integers or times"),
    (lambda: sequences(np.arange(3), [np.ones(3, bool)] * 2, [-1]), ValueError, "negative"),
    (lambda: sequences(np.arange(3), [np.ones(3, bool)] * 2, [dt.timedelta(1)]), TypeError,
     "timestamp keys only"),
    (lambda: sequences(np.arange(3), [np.array([0, 3])], []), ValueError, r"\[0, 3\)"),
    (lambda: sequences(np.arange(3), [np.ones(2, bool)], []), ValueError, "one entry per row"),
    (lambda: sequences(np.arange(3), [np.ones(3, bool)] * 3, [1]), ValueError, "need 2 bounds"),
    (lambda: sequences(np.arange(3), [np.ones(3, bool)], [], limit=1.5), TypeError,
     "^limit must be an integer, not float$"),
    (lambda: sequences(np.arange(3), [np.ones(3, bool)], [], max_tuples=-1), ValueError,
     "^max_tuples must be a non-negative integer, got -1$"),
    (lambda: sequences(np.arange(3), [np.ones(3, bool)], [], threads=True), TypeError,
     "^threads must be an integer, not bool$"),
    (lambda: sequences(np.arange(3), [np.True_], []), TypeError, "is one value, not a column"),
    (lambda: sequences(np.arange(6).reshape(2, 3), [np.ones(6, bool)], []), ValueError,
     r"^keys: a column is one-dimensional; this array has shape \(2, 3\)$"),
    (lambda: sequences(np.arange(6), [[[True] * 3] * 2], []), ValueError,
     r"^steps\[0\]: a column is one-dimensional; this array has shape \(2, 3\)$"),
    (lambda: sequences([dt.datetime(2024, 1, 1)], [[0]], []), TypeError,
     r"not object \(datetime values\)"),
    # 128-bit integers, even small ones, which the producer will not hand over as NumPy values
    (lambda: sequences(pl.Series([1, 2], dtype=pl.Int128), [[0], [1]], [5]), TypeError,
     "^keys: Int128 values are not read"),
    (lambda: sequences(np.arange(2), [[0], [1]], [5],
                       partition=pl.Series([1, 1], dtype=pl.UInt128)),
     TypeError, "^partition: UInt128 values are not read"),
], ids=["float-keys", "negative-bound", "duration-on-integers", "position-out-of-range",
        "short-mask", "bounds-count", "float-limit", "negative-guard", "boolean-threads",
        "scalar-mask", "two-dimensional-keys", "two-dimensional-mask", "python-datetimes",
        "int128-keys", "uint128-partition"])
def test_refusals(call, error: type, text: str) -> None:
    with pytest.raises(error, match=text):
        call()


INTERRUPTED_SEARCH = """
import sys, time
import numpy as np
import vadar_arrow

# Every row in all three steps, keys one apart and a total bound that binds: counting walks
# every tuple, about 2 * 10^5 per start, so the search runs for minutes.
rows = 2_000_000
keys = np.arange(rows, dtype=np.int64)
steps = [np.ones(rows, bool)] * 3
print("ready", flush=True)
start = time.perf_counter()
try:
    vadar_arrow.sequences(keys, steps, [1000, 1000], total_within=900, count_only=True)
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "interrupted"
print(outcome, round(time.perf_counter() - start, 2), flush=True)
"""

SEARCH_AT_THREADS = """
import hashlib
import numpy as np
import vadar_arrow

rng = np.random.default_rng(5)
rows = 300_000
keys = np.sort(rng.integers(0, 10**6, rows))
steps = [rng.random(rows) < 0.2 for _ in range(3)]
found = vadar_arrow.sequences(keys, steps, [2000, 1500], partition=rng.integers(0, 50, rows))
print(found.shape[1], hashlib.sha256(found.tobytes()).hexdigest())
"""


def run_child(script: str, threads: int) -> subprocess.Popen:
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    return subprocess.Popen([sys.executable, "-c", script], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


@pytest.mark.parametrize("threads", [1, 2])
def test_ctrl_c_stops_a_long_search(threads: int) -> None:
    stdout = interrupted_run(INTERRUPTED_SEARCH, threads, timeout=60)
    outcome, seconds = stdout.split()
    assert outcome == "interrupted"
    assert float(seconds) < 10  # the search itself runs for minutes


def test_same_tuples_at_one_and_two_threads_from_the_environment() -> None:
    outputs = []
    for threads in (1, 2):
        child = run_child(SEARCH_AT_THREADS, threads)
        stdout, stderr = child.communicate(timeout=120)
        assert child.returncode == 0, stderr
        outputs.append(stdout.split())
    assert outputs[0] == outputs[1]
    assert int(outputs[0][0]) > 1000
