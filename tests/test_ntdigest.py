"""The digest bank: batches against standalone digests, release of the records read, freed
memory, the size checks, refusals inside a batch and the refusals of our own."""

import json
import math
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pyarrow as pa
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import vadar
from arrow_records import RELEASE_ARRAY, RELEASE_SCHEMA, export
import reports
from reports import (ARRAY_RELEASED, BANK_DIFFERS, BOOLEAN, COUNT, INDEX, LISTS_DIFFER, NULLS,
                     SCHEMA_RELEASED)

TESTS = Path(__file__).parent
QS = [i / 200 for i in range(201)] + [1e-9, 0.001, 0.0137, 0.5 + 1e-12, 0.999, 1 - 1e-9]



def report(check):
    return reports.report(*check)


@pytest.fixture(autouse=True)
def bank_writes_nothing_to_stdout(capfd):
    yield
    assert capfd.readouterr().out == ""


def expect_reports(capfd, *checks):
    out, err = capfd.readouterr()
    assert out == ""
    assert err == "".join(report(check) for check in checks)


def hexes(quantile):
    return [float.hex(quantile(q)) for q in QS]


def standalone(values, delta, buffer_size):
    """Quantiles of a TDigest fed the values one by one, in order."""
    digest = vadar.TDigest(delta, buffer_size)
    for value in values:
        digest.add(float(value))
    return hexes(digest.quantile)


def bank_quantiles(bank, index):
    return hexes(lambda q: bank.quantile(index, q))


def pointer_lists(exported):
    return [e.array_ptr for e in exported], [e.schema_ptr for e in exported]


def release_fields(exported):
    return bool(exported.array_record.release), bool(exported.schema_record.release)


def run_script(source, threads, timeout, *args):
    """Runs a script in a fresh interpreter with OMP_NUM_THREADS set; returns its JSON result.
    The whole of stdout must be that JSON: the bank itself writes nothing there."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), PYTHONPATH=str(TESTS))
    completed = subprocess.run([sys.executable, "-c", textwrap.dedent(source), *args],
                               env=env, capture_output=True, text=True, timeout=timeout)
    assert completed.returncode == 0, completed.stderr
    assert completed.stderr == ""
    return json.loads(completed.stdout)


# ---------------------------------------------------------------------------------------------
# A batch fills each digest as a standalone digest would

BATCH_SCRIPT = """
    import json, os, sys
    import numpy as np
    import vadar
    from arrow_records import export
    from threads import thread_count, threads_left

    data = np.load(sys.argv[1])
    delta, buffer_size, qs = json.loads(sys.argv[2])
    exported = [export(data[f"a{i}"]) for i in range(len(data.files))]
    bank = vadar.NTDigest(len(exported), delta, buffer_size)
    threads_before = thread_count()
    bank.batch_add_arrow([e.array_ptr for e in exported], [e.schema_ptr for e in exported])
    # the workers end with the call: a process forked afterwards has none to wait on
    workers = threads_left(threads_before)
    json.dump({
        "workers": workers,
        "live": [e.is_live() for e in exported],
        "quantiles": [[float.hex(bank.quantile(i, q)) for q in qs]
                      for i in range(len(exported))],
    }, sys.stdout)
"""


@pytest.fixture(scope="module")
def batch_arrays(tmp_path_factory):
    """Seven arrays of mixed element types and lengths: the slices of 2 and 3 threads are
    uneven, and several arrays pass the buffer many times."""
    rng = np.random.default_rng(20240605)
    arrays = [
        rng.normal(size=3000),
        rng.integers(-50, 50, size=1500, dtype=np.int32),  # many equal values
        rng.normal(scale=1e6, size=777).astype(np.float32),
        rng.uniform(-100, 100, size=640).astype(np.float16),
        rng.integers(0, 2**64 - 1, size=900, dtype=np.uint64, endpoint=True),
        np.array([42.5]),
        rng.integers(-128, 127, size=2048, dtype=np.int8, endpoint=True),
    ]
    path = tmp_path_factory.mktemp("batch") / "arrays.npz"
    np.savez(path, **{f"a{i}": a for i, a in enumerate(arrays)})
    return path, arrays


@pytest.mark.parametrize("threads", [1, 2, 3], ids=["1-thread", "2-threads", "3-threads"])
def test_batch_equals_standalone_digests_bit_for_bit(batch_arrays, threads):
    path, arrays = batch_arrays
    delta, buffer_size = 25, 40
    result = run_script(BATCH_SCRIPT, threads, 120, str(path),
                        json.dumps([delta, buffer_size, QS]))
    assert result["workers"] == 0
    assert result["live"] == [False] * len(arrays)
    for i, values in enumerate(arrays):
        assert result["quantiles"][i] == standalone(values.tolist(), delta, buffer_size), i


finite = st.floats(allow_nan=False, allow_infinity=False, width=64)


@settings(max_examples=40, deadline=None)
@given(arrays=st.lists(st.lists(finite | st.sampled_from([0.0, -0.0, 1.0]), min_size=1,
                                max_size=60), max_size=6),
       delta=st.integers(0, 40), buffer_size=st.integers(0, 25))
def test_batch_equals_standalone_digests_property(arrays, delta, buffer_size):
    exported = [export(values, pa.float64()) for values in arrays]
    bank = vadar.NTDigest(len(arrays), delta, buffer_size)
    bank.batch_add_arrow(*pointer_lists(exported))
    for i, values in enumerate(arrays):
        assert bank_quantiles(bank, i) == standalone(values, delta, buffer_size)
        assert not exported[i].array_record.release and not exported[i].schema_record.release


def test_worked_example():
    bank = vadar.NTDigest(2, 100, 1000)
    exported = export([3.0, 1.0, 2.0], pa.float64())
    bank.add_arrow(1, *exported.ptrs)
    assert bank.quantile(1, 0.5) == 2.0
    assert math.isnan(bank.quantile(0, 0.5))
    assert release_fields(exported) == (False, False)


def test_smallest_delta_and_buffer():
    """NTDigest(3, 5, 0): delta raised to 10, a buffer of one value."""
    rng = np.random.default_rng(7)
    arrays = [rng.integers(0, 20, size=n).astype(np.float64) for n in (1, 50, 300)]
    exported = [export(a) for a in arrays]
    bank = vadar.NTDigest(3, 5, 0)
    bank.batch_add_arrow(*pointer_lists(exported))
    for i, values in enumerate(arrays):
        expected = standalone(values, 5, 0)
        assert bank_quantiles(bank, i) == expected
        assert standalone(values, 10, 1) == expected


# ---------------------------------------------------------------------------------------------
# Records read end released

def fill_by_add_arrow(exported):
    bank = vadar.NTDigest(1, 100, 10)
    bank.add_arrow(0, *exported.ptrs)


def fill_by_batch(exported):
    bank = vadar.NTDigest(1, 100, 10)
    bank.batch_add_arrow([exported.array_ptr], [exported.schema_ptr])


def read_by_digest(exported):
    vadar.TDigest(100, 10).add_arrow(*exported.ptrs)


READERS = {"bank-add_arrow": fill_by_add_arrow, "bank-batch": fill_by_batch,
           "digest-add_arrow": read_by_digest}


@pytest.mark.parametrize("second", READERS.values(), ids=READERS.keys())
@pytest.mark.parametrize("first", [fill_by_add_arrow, fill_by_batch],
                         ids=["bank-add_arrow", "bank-batch"])
def test_records_read_end_released(capfd, first, second):
    exported = export([1.0, 2.0, 3.0], pa.float64())
    first(exported)
    assert release_fields(exported) == (False, False)
    expect_reports(capfd)
    with pytest.raises(ValueError, match=f"^{re.escape(SCHEMA_RELEASED[1])}$"):
        second(exported)
    expect_reports(capfd, SCHEMA_RELEASED)


def allocating_exports():
    """Records of arrays that pyarrow allocated (every one is a conversion from NumPy); the
    records are the only owners left."""
    rng = np.random.default_rng(3)
    return [
        export(rng.integers(-1000, 1000, size=20000), pa.float64()),
        export(rng.normal(size=30000), pa.float32()),
        export(rng.integers(-100, 100, size=5000, dtype=np.int8), pa.int16()),
        export(rng.integers(0, 1000, size=12345, dtype=np.int64), pa.uint32()),
    ]


@pytest.mark.parametrize("through", ["batch_add_arrow", "add_arrow"])
def test_memory_of_records_read_is_freed(through):
    baseline = pa.total_allocated_bytes()
    exported = allocating_exports()
    assert pa.total_allocated_bytes() > baseline
    bank = vadar.NTDigest(len(exported), 100, 500)
    if through == "batch_add_arrow":
        bank.batch_add_arrow(*pointer_lists(exported))
    else:
        for i, e in enumerate(exported):
            bank.add_arrow(i, *e.ptrs)
    assert pa.total_allocated_bytes() == baseline
    assert [release_fields(e) for e in exported] == [(False, False)] * len(exported)


NUMPY_BUFFERS_SCRIPT = """
    import json, sys, weakref
    import numpy as np
    import pyarrow as pa
    import vadar
    from arrow_records import export

    rng = np.random.default_rng(11)
    sources = [rng.normal(size=200_000) for _ in range(8)]
    alive = [weakref.ref(s) for s in sources]
    # temporaries whose buffers wrap the NumPy memory: the records hold the last references
    exported = [export(pa.array(s)) for s in sources[:4]]
    exported += [export(pa.Array.from_buffers(pa.float64(), len(s), [None, pa.py_buffer(s)]))
                 for s in sources[4:]]
    del sources
    held = [ref() is not None for ref in alive]
    bank = vadar.NTDigest(len(exported), 100, 1000)
    bank.batch_add_arrow([e.array_ptr for e in exported], [e.schema_ptr for e in exported])
    json.dump({
        "held": held,
        "freed": [ref() is None for ref in alive],
        "live": [e.is_live() for e in exported],
        "medians": [bank.quantile(i, 0.5) for i in range(len(exported))],
    }, sys.stdout)
"""


def test_batch_of_numpy_backed_records_finishes_and_frees():
    result = run_script(NUMPY_BUFFERS_SCRIPT, 2, 60)
    assert result["held"] == [True] * 8
    assert result["freed"] == [True] * 8
    assert result["live"] == [False] * 8
    assert all(abs(m) < 0.05 for m in result["medians"])


# ---------------------------------------------------------------------------------------------
# The size checks

@pytest.fixture
def four_exports():
    return [export([float(i), 2.0 * i + 1.0], pa.float64()) for i in range(4)]


SIZE_CASES = {
    # bank, arrays, schemas, report
    "lists-differ": (4, 4, 3, LISTS_DIFFER),
    "both-differ": (4, 2, 3, LISTS_DIFFER),
    "schemas-longer": (3, 3, 4, LISTS_DIFFER),
    "bank-larger": (4, 3, 3, BANK_DIFFERS),
    "bank-smaller": (2, 3, 3, BANK_DIFFERS),
    "empty-bank-one-entry": (0, 1, 1, BANK_DIFFERS),
}


@pytest.mark.parametrize("bank_size, arrays, schemas, check", SIZE_CASES.values(),
                         ids=SIZE_CASES.keys())
def test_size_checks(capfd, four_exports, bank_size, arrays, schemas, check):
    array_ptrs, schema_ptrs = pointer_lists(four_exports)
    bank = vadar.NTDigest(bank_size, 100, 10)
    with pytest.raises(ValueError, match=f"^{check[1]}$"):
        bank.batch_add_arrow(array_ptrs[:arrays], schema_ptrs[:schemas])
    expect_reports(capfd, check)
    assert all(e.is_live() for e in four_exports)
    assert all(math.isnan(bank.quantile(i, 0.5)) for i in range(bank_size))
    assert four_exports[3].import_back().to_pylist() == [3.0, 7.0]


def test_empty_bank_takes_empty_lists(capfd):
    bank = vadar.NTDigest(0, 100, 10)
    assert bank.batch_add_arrow([], []) is None
    expect_reports(capfd)


# ---------------------------------------------------------------------------------------------
# Refusals inside a batch

def released_schema():
    exported = export([5.0, 6.0], pa.float64())
    RELEASE_SCHEMA(exported.schema_record.release)(exported.schema_ptr)
    return exported


def released_array():
    exported = export([5.0, 6.0], pa.float64())
    RELEASE_ARRAY(exported.array_record.release)(exported.array_ptr)
    return exported


REFUSED = {
    "schema-released": (released_schema, SCHEMA_RELEASED),
    "array-released": (released_array, ARRAY_RELEASED),
    "boolean": (lambda: export([True, False, True], pa.bool_()), BOOLEAN),
    "nulls": (lambda: export([1.0, None], pa.float64()), NULLS),
}


def good_arrays(count, rng):
    return [rng.normal(size=int(n)) for n in rng.integers(1, 400, size=count)]


@pytest.mark.parametrize("make_refused, check", REFUSED.values(), ids=REFUSED.keys())
def test_one_refused_position_in_a_batch(capfd, make_refused, check):
    arrays = good_arrays(5, np.random.default_rng(5))
    exported = [export(a) for a in arrays]
    refused = make_refused()
    fields = release_fields(refused)
    exported[3] = refused
    bank = vadar.NTDigest(5, 50, 20)
    with pytest.raises(ValueError, match=f"^{check[1]}$"):
        bank.batch_add_arrow(*pointer_lists(exported))
    expect_reports(capfd, check)
    assert release_fields(refused) == fields
    assert math.isnan(bank.quantile(3, 0.5))
    for i in (0, 1, 2, 4):
        assert release_fields(exported[i]) == (False, False)
        assert bank_quantiles(bank, i) == standalone(arrays[i], 50, 20)


def test_first_refused_position_gives_the_message(capfd):
    # with two threads the second refusal is in the other slice and is met first in time:
    # position 0 keeps the first thread busy
    rng = np.random.default_rng(9)
    arrays = [rng.normal(size=1_000_000)] + good_arrays(5, rng)
    exported = [export(a) for a in arrays]
    exported[1] = export([True], pa.bool_())
    exported[4] = export([1.0, None, 3.0], pa.float64())
    bank = vadar.NTDigest(6, 100, 500)
    with pytest.raises(ValueError, match=f"^{BOOLEAN[1]}$"):
        bank.batch_add_arrow(*pointer_lists(exported))
    out, err = capfd.readouterr()
    assert out == ""
    assert err in (report(BOOLEAN) + report(NULLS), report(NULLS) + report(BOOLEAN))
    assert exported[1].is_live() and exported[4].is_live()
    for i in (0, 2, 3, 5):
        assert release_fields(exported[i]) == (False, False)
        assert bank_quantiles(bank, i) == standalone(arrays[i], 100, 500)


# ---------------------------------------------------------------------------------------------
# Refusals of single calls

@pytest.mark.parametrize("bank_size, index", [(2, 2), (2, 2**32 - 1), (0, 0)],
                         ids=["at-size", "largest", "empty-bank"])
def test_index_outside_the_bank(capfd, bank_size, index):
    bank = vadar.NTDigest(bank_size, 100, 10)
    exported = export([1.0, 2.0], pa.float64())
    with pytest.raises(IndexError, match=f"^{INDEX[1]}$"):
        bank.add_arrow(index, *exported.ptrs)
    expect_reports(capfd, INDEX)
    assert exported.is_live()
    with pytest.raises(IndexError, match=f"^{INDEX[1]}$"):
        bank.quantile(index, 0.5)
    expect_reports(capfd, INDEX)
    assert all(math.isnan(bank.quantile(i, 0.5)) for i in range(bank_size))
    assert exported.import_back().to_pylist() == [1.0, 2.0]


def test_index_refused_before_the_records_are_tested(capfd):
    exported = released_schema()
    with pytest.raises(IndexError):
        vadar.NTDigest(1, 100, 10).add_arrow(1, *exported.ptrs)
    expect_reports(capfd, INDEX)


@pytest.mark.parametrize("count", [-1, -3, -2**31], ids=["-1", "-3", "smallest"])
def test_negative_count_refused(capfd, count):
    with pytest.raises(ValueError, match=f"^{COUNT[1]}$"):
        vadar.NTDigest(count, 100, 500)
    expect_reports(capfd, COUNT)


BINDING_REFUSALS = {
    "count-2**31": lambda: vadar.NTDigest(2**31, 100, 500),
    "count-below-int32": lambda: vadar.NTDigest(-2**31 - 1, 100, 500),
    "negative-index": lambda: vadar.NTDigest(1, 100, 10).add_arrow(-1, 1, 1),
    "index-2**32": lambda: vadar.NTDigest(1, 100, 10).quantile(2**32, 0.5),
    "negative-address": lambda: vadar.NTDigest(1, 100, 10).batch_add_arrow([-1], [1]),
}


@pytest.mark.parametrize("call", BINDING_REFUSALS.values(), ids=BINDING_REFUSALS.keys())
def test_binding_layer_refusals(capfd, call):
    with pytest.raises(TypeError):
        call()
    expect_reports(capfd)


def test_boolean_array_in_add_arrow(capfd):
    bank = vadar.NTDigest(2, 100, 10)
    numbers = export([4.0, 1.0, 9.0, 2.0], pa.float64())
    bank.add_arrow(0, *numbers.ptrs)
    before = bank_quantiles(bank, 0)
    exported = export([True, False], pa.bool_())
    with pytest.raises(ValueError, match=f"^{BOOLEAN[1]}$"):
        bank.add_arrow(0, *exported.ptrs)
    expect_reports(capfd, BOOLEAN)
    assert bank_quantiles(bank, 0) == before
    assert exported.import_back().to_pylist() == [True, False]
