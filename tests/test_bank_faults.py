"""A refused record inside the bank's parallel batch, at the first, a middle and the last
position, with one and with two worker threads (a fresh interpreter each, OMP_NUM_THREADS set).
The process lives on; the batch ends with one ValueError carrying the refusal's message and one
report on stderr; every other position is read into its digest, exactly as a standalone digest
would hold it, and released; the refused records stay the caller's; the memory of every record
is back with pyarrow once the caller lets go of them."""

import json
import math
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import vadar
import reports

TESTS = Path(__file__).parent
DELTA, BUFFER_SIZE = 40, 25
QS = [0.0, 0.001, 0.1, 0.25, 0.5, 0.75, 0.9, 0.999, 1.0]
SIZE = 6
# position 3 starts the second thread's slice when there are two threads
POSITIONS = {"first": 0, "middle": 3, "last": SIZE - 1}
FAULTS = {
    "nulls": reports.NULLS[1],
    "schema-released": reports.SCHEMA_RELEASED[1],
    "boolean": reports.BOOLEAN[1],
    "offset": reports.OFFSET[1],
    "zero-array-address": reports.ARRAY_ZERO[1],
    "no-data-buffer": reports.NO_DATA[1],
}

SCRIPT = """
    import gc, json, os, sys, tempfile
    import numpy as np
    import pyarrow as pa
    import vadar
    from arrow_records import RELEASE_SCHEMA, export
    from threads import thread_count, threads_left

    data = np.load(sys.argv[1])
    arrays = [data[f"a{i}"] for i in range(len(data.files))]
    positions, faults, delta, buffer_size, qs = json.loads(sys.argv[2])

    def spoilt(fault):
        # (records to keep alive, array address, schema address, undo before release)
        if fault == "nulls":
            r = export([1.0, None, 3.0], pa.float64())
            return r, r.array_ptr, r.schema_ptr, lambda: None
        if fault == "schema-released":
            r = export([1.0, 2.0], pa.float64())
            RELEASE_SCHEMA(r.schema_record.release)(r.schema_ptr)
            return r, r.array_ptr, r.schema_ptr, lambda: None
        if fault == "boolean":
            r = export([True, False, True], pa.bool_())
            return r, r.array_ptr, r.schema_ptr, lambda: None
        if fault == "offset":
            r = export(pa.array([1.0, 2.0, 3.0]).slice(1))
            return r, r.array_ptr, r.schema_ptr, lambda: None
        if fault == "zero-array-address":
            r = export([1.0, 2.0], pa.float64())
            return r, 0, r.schema_ptr, lambda: None
        r = export([1.0, 2.0], pa.float64())
        data_buffer = r.array_record.buffers[1]
        r.array_record.buffers[1] = None
        def undo():
            r.array_record.buffers[1] = data_buffer
        return r, r.array_ptr, r.schema_ptr, undo

    def batch(bank, array_ptrs, schema_ptrs):
        # stderr goes to a file for the call, so the report of this batch alone is read back
        with tempfile.TemporaryFile() as err:
            saved = os.dup(2)
            os.dup2(err.fileno(), 2)
            try:
                bank.batch_add_arrow(array_ptrs, schema_ptrs)
                error = None
            except Exception as e:
                error = [type(e).__name__, str(e)]
            finally:
                os.dup2(saved, 2)
                os.close(saved)
            err.seek(0)
            return error, err.read().decode()

    baseline = pa.total_allocated_bytes()
    results = []
    for fault in faults:
        for position in positions:
            records = [export(a) for a in arrays]
            bad, bad_array, bad_schema, undo = spoilt(fault)
            before = (bytes(bad.array_record), bytes(bad.schema_record))
            array_ptrs = [r.array_ptr for r in records]
            schema_ptrs = [r.schema_ptr for r in records]
            array_ptrs[position], schema_ptrs[position] = bad_array, bad_schema
            bank = vadar.NTDigest(len(arrays), delta, buffer_size)
            tasks = thread_count()
            error, report = batch(bank, array_ptrs, schema_ptrs)
            results.append({
                "fault": fault, "position": position, "error": error, "report": report,
                "workers": threads_left(tasks),
                "others_released": [not r.is_live() for i, r in enumerate(records)
                                    if i != position],
                "refused_untouched": (bytes(bad.array_record), bytes(bad.schema_record))
                                     == before,
                "quantiles": [[bank.quantile(i, q).hex() for q in qs]
                              for i in range(len(arrays))],
            })
            undo()
            del records, bad, undo
            gc.collect()
            results[-1]["memory_back"] = pa.total_allocated_bytes() == baseline
    json.dump(results, sys.stdout)
"""


def standalone(values):
    digest = vadar.TDigest(DELTA, BUFFER_SIZE)
    for value in values:
        digest.add(float(value))
    return [digest.quantile(q).hex() for q in QS]


@pytest.fixture(scope="module")
def arrays(tmp_path_factory):
    rng = np.random.default_rng(77)
    values = [rng.normal(size=400), rng.integers(-9, 9, size=90).astype(np.int32),
              rng.uniform(size=1).astype(np.float32), rng.normal(scale=1e3, size=1500),
              rng.integers(0, 255, size=60, dtype=np.uint8), rng.normal(size=250)]
    assert len(values) == SIZE
    path = tmp_path_factory.mktemp("faults") / "arrays.npz"
    np.savez(path, **{f"a{i}": a for i, a in enumerate(values)})
    return path, values


@pytest.mark.parametrize("threads", [1, 2], ids=["1-thread", "2-threads"])
def test_fault_inside_the_batch(arrays, threads):
    path, values = arrays
    arguments = json.dumps([list(POSITIONS.values()), list(FAULTS), DELTA, BUFFER_SIZE, QS])
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), PYTHONPATH=str(TESTS))
    completed = subprocess.run([sys.executable, "-c", textwrap.dedent(SCRIPT), str(path),
                                arguments], env=env, capture_output=True, text=True, timeout=60)
    assert completed.returncode == 0, completed.stderr  # the process lived through every fault
    assert completed.stderr == ""
    results = json.loads(completed.stdout)
    assert len(results) == len(FAULTS) * len(POSITIONS)

    expected = [standalone(v) for v in values]
    for result in results:
        case = f"{result['fault']} at {result['position']}"
        message = FAULTS[result["fault"]]
        assert result["error"] == ["ValueError", message], case
        assert re.fullmatch(reports.report_pattern(message), result["report"]), case
        # no worker thread outlives the call: a process forked afterwards has none to wait on
        assert result["workers"] == 0, case
        assert all(result["others_released"]), case
        assert result["refused_untouched"], case
        assert result["memory_back"], case
        for i, quantiles in enumerate(result["quantiles"]):
            if i == result["position"]:
                assert all(math.isnan(float.fromhex(q)) for q in quantiles), case
            else:
                assert quantiles == expected[i], f"{case}: digest {i}"
