"""vadar_arrow: the kernels fed from pyarrow, Polars and nanoarrow producers, whole or chunk by
chunk; refusals that stay the kernels' own; every record released exactly once."""

import ctypes
import gc
import math
import re

import nanoarrow as na
import numpy as np
import polars as pl
import pyarrow as pa
import pytest

import vadar
import vadar_arrow
from arrow_records import RELEASE_ARRAY, RELEASE_SCHEMA, Exported
from reports import (CONDITION_FORMAT, NULLS, SOURCE_FORMAT, report)

QS = [i / 50 for i in range(51)] + [1e-6, 0.001, 0.999, 1 - 1e-6]

# Every producer gets the same content as a list of pyarrow chunks; the single-array ones
# receive it joined.
PRODUCERS = {
    "pyarrow-array": lambda chunks: pa.concat_arrays(chunks),
    "pyarrow-chunked": lambda chunks: pa.chunked_array(chunks),
    "polars-series": lambda chunks: pl.from_arrow(pa.concat_arrays(chunks)),
    "polars-chunked": lambda chunks: pl.concat([pl.from_arrow(c) for c in chunks], rechunk=False),
    "nanoarrow-array": lambda chunks: na.Array(pa.concat_arrays(chunks)),
    "nanoarrow-chunked": lambda chunks: na.Array(pa.chunked_array(chunks)),
}
CHUNKED = {"pyarrow-chunked", "polars-chunked", "nanoarrow-chunked"}
producers = pytest.mark.parametrize("producer", PRODUCERS.keys())


def make(producer, values, type=None, cuts=(), sliced=False):
    """`values` from `producer`, cut into chunks at `cuts` (a repeated cut makes an empty chunk,
    which Polars and nanoarrow drop). A sliced input is cut by the producer's own slicing from a
    longer one, so that it is exported with an offset."""
    values = list(values)
    type = type or pa.array(values).type
    if sliced:
        values, cuts = values[:1] + values, [c + 1 for c in cuts]
    edges = [0, *cuts, len(values)]
    chunks = [pa.array(values[a:b], type=type) for a, b in zip(edges, edges[1:])]
    if not sliced:
        return PRODUCERS[producer](chunks)
    if producer.startswith("nanoarrow"):  # it has no slicing of its own: it takes a slice
        obj = na.Array((pa.chunked_array(chunks) if producer in CHUNKED
                        else pa.concat_arrays(chunks))[1:])
    else:
        obj = PRODUCERS[producer](chunks)[1:]
    assert any(exported_offsets(obj))
    return obj


def exported_offsets(obj):
    arrays = pa.chunked_array(obj).chunks if hasattr(obj, "__arrow_c_stream__") else [pa.array(obj)]
    return [a.offset for a in arrays]


def hexes(quantile):
    return [float.hex(quantile(q)) for q in QS]


def standalone(values, delta=100, buffer_size=64):
    digest = vadar.TDigest(delta, buffer_size)
    for v in values:
        digest.add(float(v))
    return digest


VALUES = np.random.default_rng(8).normal(size=1000)
CUTS = (300, 300, 650)  # chunks of 300, 0, 350 and 350 values


# --- TDigest -------------------------------------------------------------------------------


sliced = pytest.mark.parametrize("sliced", [False, True], ids=["whole", "sliced"])


@producers
@sliced
@pytest.mark.parametrize("type", [pa.float64(), pa.int8()], ids=["double", "int8"])
def test_add_equals_adding_value_by_value(producer, sliced, type, capfd):
    values = (VALUES * 40 if type == pa.float64()
              else np.clip(VALUES * 40, -128, 127).astype(np.int8))
    digest = vadar.TDigest(100, 64)
    vadar_arrow.add(digest, make(producer, values, type, CUTS, sliced))
    assert hexes(digest.quantile) == hexes(standalone(values).quantile)
    assert capfd.readouterr().out == ""  # read natively, without add_arrow's timing lines


# --- NTDigest ------------------------------------------------------------------------------


@producers
@sliced
def test_add_batch_equals_standalone_digests(producer, sliced, capfd):
    contents = [VALUES[:10], VALUES * 3, VALUES[:401] + 5]
    bank = vadar.NTDigest(3, 50, 32)
    vadar_arrow.add_batch(bank, [make(producer, v, cuts=(4, 4, 7), sliced=sliced)
                                 for v in contents])
    for i, values in enumerate(contents):
        assert hexes(lambda q: bank.quantile(i, q)) == hexes(standalone(values, 50, 32).quantile)
    assert capfd.readouterr().out == ""


def test_add_batch_with_ragged_chunk_counts_keeps_each_digests_order():
    # 4, 1 and 2 chunks: one round in a batch, the rest one call at a time
    contents = [VALUES[:500], VALUES[500:], VALUES[::3]]
    objs = [make("pyarrow-chunked", contents[0], cuts=(100, 200, 300)),
            make("polars-series", contents[1]),
            make("nanoarrow-chunked", contents[2], cuts=(50,))]
    bank = vadar.NTDigest(3, 100, 64)
    vadar_arrow.add_batch(bank, objs)
    for i, values in enumerate(contents):
        assert hexes(lambda q: bank.quantile(i, q)) == hexes(standalone(values).quantile)


def test_add_batch_on_an_empty_bank_and_a_bank_of_another_size(capfd):
    vadar_arrow.add_batch(vadar.NTDigest(0, 100, 64), [])
    bank = vadar.NTDigest(2, 100, 64)
    with pytest.raises(ValueError, match="^the bank needs one column per digest$"):
        vadar_arrow.add_batch(bank, [pa.array([1.0])])
    assert capfd.readouterr().err == report("columns.size() == bank.size()",
                                            "the bank needs one column per digest")


# --- CEP -----------------------------------------------------------------------------------

SEARCHES = {
    "keys-are-positions": ([2, 3], list(range(10)), [[1, 4], [2, 3, 5, 6], [4, 5, 9]],
                           [[1, 1, 1, 1, 4, 4], [2, 2, 3, 3, 5, 6], [4, 5, 4, 5, 5, 9]]),
    "keys-differ": ([15], [10, 20, 20, 30, 45, 50], [[0, 3], [1, 2, 4, 5]], [[0, 0, 3], [1, 2, 4]]),
    "nothing-found": ([1], list(range(10)), [[0], [5]], [[], []]),
}


@producers
@sliced
@pytest.mark.parametrize("bounds, keys, conditions, rows", SEARCHES.values(), ids=SEARCHES.keys())
def test_search(producer, sliced, bounds, keys, conditions, rows):
    # chunked keys and conditions are joined into one array each; positions count from the
    # first element of a slice
    found = vadar_arrow.search(
        vadar.CEP(bounds),
        make(producer, keys, pa.uint64(), cuts=(1, 1, 4), sliced=sliced),
        [make(producer, c, pa.uint64(), cuts=(1,) if len(c) > 1 else (), sliced=sliced)
         for c in conditions])
    assert found.dtype == np.uint64 and found.shape == (len(rows), len(rows[0]))
    assert found.tolist() == rows


def test_search_result_does_not_refer_to_the_inputs():
    keys = pa.chunked_array([pa.array([0, 1, 2], pa.uint64()), pa.array([3, 4], pa.uint64())])
    found = vadar_arrow.search(vadar.CEP([1]), keys, [pa.array([0, 2], pa.uint64()),
                                                      pa.array([1, 3], pa.uint64())])
    del keys
    gc.collect()
    assert found.flags.owndata and found.tolist() == [[0, 2], [1, 3]]


# --- Refusals ------------------------------------------------------------------------------

NOT_UINT64, CONDITION_NOT_UINT64 = SOURCE_FORMAT, CONDITION_FORMAT


def column_refusal(type_name):
    return ("the column is numeric", f"cannot add a column of type {type_name} to a digest")


# input -> (the producers to try it with, the report); the digest and the bank see the same
# refusal
REFUSED_INPUTS = {
    "boolean": (PRODUCERS.keys(), lambda p: make(p, [True, False], pa.bool_()),
                column_refusal("boolean")),
    "string": (PRODUCERS.keys(), lambda p: make(p, ["a", "b"], pa.string()),
               column_refusal("string")),  # Polars exports its strings as views
    "sliced-boolean": (["pyarrow-array", "polars-series"],
                       lambda p: make(p, [True, False], pa.bool_(), sliced=True),
                       column_refusal("boolean")),
}
REFUSALS = [pytest.param(name, p, make_input,
                         column_refusal("string_view") if (name, p[:6]) == ("string", "polars")
                         else check, id=f"{name}-{p}")
            for name, (ps, make_input, check) in REFUSED_INPUTS.items() for p in ps]

# Inputs the kernels refuse and the companion reads: nulls are skipped, empty inputs add
# nothing. input -> (the producers to try it with, the input, the values it holds)
READ_INPUTS = {
    "nulls": (PRODUCERS.keys(), lambda p: make(p, [1.0, None, 3.0]), [1.0, 3.0]),
    "nulls-in-a-later-chunk": (CHUNKED, lambda p: make(p, [1.0, 2.0, None], cuts=(2,)),
                               [1.0, 2.0]),
    "empty": (PRODUCERS.keys(), lambda p: make(p, [], pa.float64()), []),
    "only-empty-chunks": (["pyarrow-chunked"], lambda p: make(p, [], pa.float64(), cuts=(0,)),
                          []),
    "no-chunks": (["pyarrow-chunked"], lambda p: pa.chunked_array([], pa.float64()), []),
    "sliced-nulls": (PRODUCERS.keys(), lambda p: make(p, [1.0, None, 3.0], sliced=True),
                     [1.0, 3.0]),
}
READS = [pytest.param(p, make_input, values, id=f"{name}-{p}")
         for name, (ps, make_input, values) in READ_INPUTS.items() for p in ps]


@pytest.mark.parametrize("name, producer, make_input, check", REFUSALS)
def test_refused_by_the_digest(name, producer, make_input, check, capfd):
    digest = vadar.TDigest(100, 64)
    with pytest.raises(ValueError, match=f"^{check[1]}$"):
        vadar_arrow.add(digest, make_input(producer))
    out, err = capfd.readouterr()
    assert err == report(*check)
    assert out == "" and math.isnan(digest.quantile(0.5))


@pytest.mark.parametrize("name, producer, make_input, check", REFUSALS)
def test_refused_by_the_bank(name, producer, make_input, check, capfd):
    bank = vadar.NTDigest(2, 100, 64)
    with pytest.raises(ValueError, match=f"^{check[1]}$"):
        vadar_arrow.add_batch(bank, [pa.array([7.0]), make_input(producer)])
    assert capfd.readouterr().err == report(*check)
    assert math.isnan(bank.quantile(0, 0.5))  # nothing goes in before every column is read


@pytest.mark.parametrize("producer, make_input, values", READS)
def test_read_by_the_digest_and_the_bank(producer, make_input, values, capfd):
    digest, bank = vadar.TDigest(100, 64), vadar.NTDigest(2, 100, 64)
    vadar_arrow.add(digest, make_input(producer))
    vadar_arrow.add_batch(bank, [pa.array([7.0]), make_input(producer)])
    assert capfd.readouterr() == ("", "")
    for quantile in (digest.quantile, lambda q: bank.quantile(1, q)):
        assert hexes(quantile) == hexes(standalone(values).quantile)


SEARCH_REFUSALS = {
    "int64-keys": (lambda p: make(p, [0, 1, 2], pa.int64()), [0], NOT_UINT64),
    "int64-keys-in-chunks": (lambda p: make(p, [0, 1, 2], pa.int64(), cuts=(1,)), [0], NOT_UINT64),
    "int64-condition": (lambda p: make(p, [0, 1, 2], pa.uint64()), "int64", CONDITION_NOT_UINT64),
    "keys-with-nulls": (lambda p: make(p, [0, None, 2], pa.uint64(), cuts=(1,)), [0], NULLS),
}


@producers
@pytest.mark.parametrize("make_keys, first_condition, check", SEARCH_REFUSALS.values(),
                         ids=SEARCH_REFUSALS.keys())
def test_refused_by_the_search(producer, make_keys, first_condition, check, capfd):
    if first_condition == "int64":
        first_condition = make(producer, [0], pa.int64())
    else:
        first_condition = make(producer, first_condition, pa.uint64())
    with pytest.raises(ValueError, match=f"^{check[1]}$"):
        vadar_arrow.search(vadar.CEP([1]), make_keys(producer),
                           [first_condition, make(producer, [1], pa.uint64())])
    assert capfd.readouterr().err == report(*check)


@pytest.mark.parametrize("array", [np.array(1, np.int64), np.array(1, np.uint64),
                                   np.zeros((1, 2), np.int32)], ids=["0d-int64", "0d-uint64", "2d"])
@pytest.mark.parametrize("where", ["keys", "condition"])
def test_search_refuses_numpy_arrays_that_are_not_one_dimensional(array, where, capfd):
    keys, conditions = np.arange(3, dtype=np.uint64), [np.array([0], np.uint64)] * 2
    if where == "keys":
        keys = array
    else:
        conditions[1] = array
    with pytest.raises(ValueError, match=rf"^a column is one-dimensional; this array has shape "
                                         rf"{re.escape(str(array.shape))}$"):
        vadar_arrow.search(vadar.CEP([1]), keys, conditions)
    assert capfd.readouterr() == ("", "")


MASKED = {
    "keys": (np.ma.masked_array(np.arange(3, dtype=np.uint64), mask=[0, 1, 0]), None, NULLS),
    "condition": (None, np.ma.masked_array(np.array([0, 2], np.int64), mask=[0, 1]), NULLS),
    # A negative key under the mask is refused, not read as 2**64 - 1.
    "negative-key-under-the-mask": (np.ma.masked_array(np.array([-1, 1, 2]), mask=[1, 0, 0]),
                                    None, NOT_UINT64),
}


@pytest.mark.parametrize("keys, condition, check", MASKED.values(), ids=MASKED.keys())
@pytest.mark.parametrize("options", [{}, {"count_only": True}, {"limit": 1}])
def test_search_refuses_masked_entries_as_nulls(keys, condition, check, options, capfd):
    keys = np.arange(3, dtype=np.uint64) if keys is None else keys
    condition = np.array([0, 2], np.uint64) if condition is None else condition
    with pytest.raises(ValueError, match=f"^{check[1]}$"):
        vadar_arrow.search(vadar.CEP([1]), keys, [np.array([0], np.uint64), condition],
                           **options)
    assert capfd.readouterr().err == report(*check)


def test_search_reads_a_masked_array_without_masked_entries():
    keys = np.ma.masked_array(np.arange(3, dtype=np.int64), mask=False)
    found = vadar_arrow.search(vadar.CEP([1]), keys, [keys[:1], keys[1:]])
    assert found.tolist() == [[0], [1]]


@pytest.mark.parametrize("obj, name", [(None, "NoneType"),
                                       (vadar.TDigest(100, 64), "vadar.TDigest")],
                         ids=["none", "digest"])
@pytest.mark.parametrize("options", [{}, {"count_only": True}, {"limit": 1}, {"max_tuples": 0}])
def test_search_refuses_what_is_not_a_cep_in_every_mode(obj, name, options, capfd):
    keys = np.arange(3, dtype=np.uint64)
    with pytest.raises(TypeError, match=f"^expected a vadar.CEP, got {name}$"):
        vadar_arrow.search(obj, keys, [keys, keys], **options)
    assert capfd.readouterr() == ("", "")


NOT_ARROW = {"list": [1.0, 2.0], "numpy": np.array([1.0, 2.0]), "none": None, "str": "1.0"}


@pytest.mark.parametrize("obj", NOT_ARROW.values(), ids=NOT_ARROW.keys())
def test_objects_without_arrow_export_are_a_type_error(obj, capfd):
    digest, bank = vadar.TDigest(100, 64), vadar.NTDigest(1, 100, 64)
    keys = pa.array([0, 1], pa.uint64())
    calls = [lambda: vadar_arrow.search(vadar.CEP([1]), obj, [keys, keys]),
             lambda: vadar_arrow.search(vadar.CEP([1]), keys, [keys, obj])]
    if not isinstance(obj, np.ndarray):  # add and add_batch read NumPy arrays
        calls += [lambda: vadar_arrow.add(digest, obj),
                  lambda: vadar_arrow.add_batch(bank, [obj])]
    # The search reads NumPy arrays of integers only.
    not_read = "is not an Arrow array|is not a column|integers are expected, not a NumPy array"
    for call in calls:
        with pytest.raises(TypeError, match=not_read):
            call()
    assert capfd.readouterr() == ("", "")
    assert math.isnan(digest.quantile(0.5)) and math.isnan(bank.quantile(0, 0.5))


# --- Release of the records ----------------------------------------------------------------

_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
CAPSULE_DESTRUCTOR = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
SCHEMA_NAME, ARRAY_NAME = b"arrow_schema", b"arrow_array"


class CountingProducer:
    """Exports a pyarrow array through two capsules, as producers do: a capsule releases its
    record when it is collected unless the record reads released. Counts the calls of every
    record's release callback, by record."""

    def __init__(self, array):
        self.array = array
        self.releases = []  # one entry per export: [schema releases, array releases]
        self._keep = []

    def __arrow_c_array__(self, requested_schema=None):
        exported = Exported(self.array)
        counts = [0, 0]
        self.releases.append(counts)
        capsules = []
        for slot, (record, kind, name) in enumerate([
                (exported.schema_record, RELEASE_SCHEMA, SCHEMA_NAME),
                (exported.array_record, RELEASE_ARRAY, ARRAY_NAME)]):
            original = kind(record.release)

            def counting(address, original=original, slot=slot):
                counts[slot] += 1
                original(address)

            def destroy(_capsule, record=record, kind=kind):
                if record.release:
                    kind(record.release)(ctypes.addressof(record))

            callbacks = (kind(counting), CAPSULE_DESTRUCTOR(destroy))
            self._keep += [exported, *callbacks]
            record.release = ctypes.cast(callbacks[0], ctypes.c_void_p).value
            capsules.append(_capsule_new(ctypes.addressof(record), name,
                                         ctypes.cast(callbacks[1], ctypes.c_void_p).value))
        return tuple(capsules)


def feed_digest(objs):
    vadar_arrow.add(vadar.TDigest(100, 64), objs[0])


def feed_bank(objs):
    vadar_arrow.add_batch(vadar.NTDigest(len(objs), 100, 64), objs)


def feed_search(objs):
    vadar_arrow.search(vadar.CEP([1] * (len(objs) - 2)), objs[0], objs[1:])


FEEDS = {"digest": (feed_digest, 1), "bank": (feed_bank, 3), "search": (feed_search, 3)}


@pytest.mark.parametrize("feed, count", FEEDS.values(), ids=FEEDS.keys())
@pytest.mark.parametrize("case", ["read", "refused", "sliced"])
def test_each_record_is_released_exactly_once(feed, count, case, capfd):
    arrays = [pa.array(np.arange(5, dtype=np.uint64)) for _ in range(count)]
    if case == "refused":
        arrays[-1] = pa.array([True, None])
    if case == "sliced":  # read through a record of our own, beside the producer's
        arrays = [pa.array([9, 0, 1, 2, 3], pa.uint64())[1:] for _ in range(count)]
    producers = [CountingProducer(a) for a in arrays]
    if case == "refused":
        with pytest.raises(ValueError):
            feed(producers)
    else:
        feed(producers)
    # every record was exported once and released once: by the bank or by its capsule
    assert [p.releases for p in producers] == [[[1, 1]]] * count


PYARROW_INPUTS = {
    "array": lambda: pa.array(range(2000), pa.uint64()),
    "chunked": lambda: pa.chunked_array([pa.array(range(1000), pa.uint64()),
                                         pa.array(range(1000, 2000), pa.uint64())]),
    "nulls": lambda: pa.array([1, None] * 1000, pa.uint64()),
    "sliced": lambda: pa.chunked_array([pa.array(range(3000), pa.uint64())[1000:],
                                        pa.array(range(3000), pa.uint64())[2000:]]),
}


@pytest.mark.parametrize("make_input", PYARROW_INPUTS.values(), ids=PYARROW_INPUTS.keys())
@pytest.mark.parametrize("feed, count", FEEDS.values(), ids=FEEDS.keys())
def test_memory_returns_to_the_pool(feed, count, make_input, capfd):
    gc.collect()
    baseline = pa.total_allocated_bytes()
    objs = [make_input() for _ in range(count)]
    assert pa.total_allocated_bytes() > baseline
    if make_input is PYARROW_INPUTS["nulls"] and feed is feed_search:
        with pytest.raises(ValueError):
            feed(objs)
    else:
        feed(objs)
    del objs
    gc.collect()
    assert pa.total_allocated_bytes() == baseline


@pytest.mark.parametrize("producer", ["polars-chunked", "nanoarrow-chunked"])
def test_bank_releases_stream_chunks_of_other_producers(producer):
    # the bank releases through the producer's own callbacks; a second release would crash
    objs = [make(producer, np.arange(30, dtype=np.float64) * i, cuts=(10, 20)) for i in range(3)]
    bank = vadar.NTDigest(3, 100, 64)
    for _ in range(2):
        vadar_arrow.add_batch(bank, objs)
    del objs
    gc.collect()
    assert bank.quantile(2, 1.0) == 58.0


def test_failing_stream_raises_the_producers_message(capfd):
    schema = pa.schema([("x", pa.float64())])

    def batches():
        raise OSError("disk gone")
        yield

    reader = pa.RecordBatchReader.from_batches(schema, batches())
    digest = vadar.TDigest(100, 64)
    with pytest.raises(RuntimeError,
                       match="^the Arrow stream failed to give its next array: .*disk gone"):
        vadar_arrow.add(digest, reader)
    assert capfd.readouterr() == ("", "") and math.isnan(digest.quantile(0.5))


def test_native_stdout_silenced_discards_add_arrow_lines_only_inside(capfd):
    digest = vadar.TDigest(100, 10)

    def add_arrow(array):  # the raw kernel, which writes its two lines
        records = Exported(array)
        digest.add_arrow(ctypes.addressof(records.array_record),
                         ctypes.addressof(records.schema_record))

    with vadar_arrow.native_stdout_silenced():
        add_arrow(pa.array([1.0, 2.0, 3.0]))
    assert capfd.readouterr().out == ""
    add_arrow(pa.array([4.0]))
    assert capfd.readouterr().out.endswith("1 values\n")
    assert digest.quantile(0.5) == 2.5
