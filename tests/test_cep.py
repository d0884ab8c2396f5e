"""CEP: the event tuple search over Arrow arrays, from construction to the result array."""

import contextlib
import ctypes
import json
import re
from collections import deque
from itertools import accumulate
from pathlib import Path

import numpy as np
import pyarrow as pa
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import vadar
from arrow_records import export
from interrupting import interrupted_run
from reports import (ARRAY_RELEASED, ARRAY_ZERO, BUFFERS, CONDITION_FORMAT, LENGTH, NO_BOUND,
                     NO_SOURCE, NULL_FORMAT, NULLS, OFFSET, POSITIONS, SCHEMA_RELEASED,
                     SCHEMA_ZERO, SCHEMAS_SHORT, SOURCE_FORMAT, TOO_FEW_CONDITIONS, report)

TESTS = Path(__file__).parent
TOP_KEY = 2**64 - 1


# --- helpers -------------------------------------------------------------------------------


def export_all(source, *conditions, source_type=pa.uint64()):
    return [export(source, source_type)] + [export(c, pa.uint64()) for c in conditions]


def run(cep, records, schemas=None):
    arrays = [r.array_ptr for r in records]
    schemas = [r.schema_ptr for r in records] if schemas is None else schemas
    return cep.do_arrow_batch(arrays, schemas)


def search(bounds, source, *conditions):
    records = export_all(source, *conditions)
    return run(vadar.CEP(bounds), records)


def raw(record):
    return ctypes.string_at(ctypes.addressof(record), ctypes.sizeof(record))


@contextlib.contextmanager
def patched(record, **fields):
    """Changes fields of an exported record for the duration of the block, then puts every byte
    back, so the producer's release callback later sees the record it made."""
    saved = raw(record)
    for name, value in fields.items():
        setattr(record, name, value)
    try:
        yield
    finally:
        ctypes.memmove(ctypes.addressof(record), saved, len(saved))


def expect_report(capfd, call, condition, message):
    capfd.readouterr()
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        call()
    out, err = capfd.readouterr()
    assert err == report(condition, message)
    assert out == ""


def expect_untouched(records, snapshots):
    for record, (array_bytes, schema_bytes) in zip(records, snapshots):
        assert record.is_live()
        assert raw(record.array_record) == array_bytes
        assert raw(record.schema_record) == schema_bytes


def snapshot(records):
    return [(raw(r.array_record), raw(r.schema_record)) for r in records]


def expect_result(result, rows):
    """`rows` holds one list per step, so the step count is known even when nothing is found."""
    assert isinstance(result, np.ndarray)
    assert result.dtype == np.uint64
    assert result.shape == (len(rows), len(rows[0]))
    assert result.tolist() == rows


# --- an independent model of the search ----------------------------------------------------


def model_find_tuples(bounds, windows):
    """Breadth-first: every partial tuple of a step is expanded before the next step's."""
    last_step = len(windows) - 1
    start = windows[0][0]
    queue = deque([((start,), 0, start)])
    tuples = []
    while queue:
        partial, step, last = queue.popleft()
        gap = bounds[step]
        candidates = [c for c in windows[step + 1] if last <= c <= last + gap]
        for c in candidates:
            if step + 1 == last_step:
                tuples.append(partial + (c,))
            else:
                queue.append((partial + (c,), step + 1, c))
    return tuples


def model_sparse_find(bounds, source, conditions):
    """Sliding key windows over the condition lists; returns the tuples as rows, one per step."""
    steps = len(bounds) + 1
    cursors = [0] * steps
    found = []
    while cursors[0] < len(conditions[0]):
        if any(cursors[k] == len(conditions[k]) for k in range(1, steps)):
            break
        start = conditions[0][cursors[0]]
        windows = [[start]]
        lower = source[start]
        upper = min(source[start] + bounds[0], TOP_KEY)
        complete = True
        for k in range(1, steps):
            entries = conditions[k]
            while cursors[k] < len(entries) and source[entries[cursors[k]]] < lower:
                cursors[k] += 1
            if cursors[k] == len(entries):
                complete = False
                break
            end = cursors[k]
            while end < len(entries) and source[entries[end]] <= upper:
                end += 1
            window = entries[cursors[k]:end]
            lower = source[entries[cursors[k]]]
            if window and k < steps - 1:
                upper = min(source[window[-1]] + bounds[k], TOP_KEY)
            complete = complete and bool(window)
            windows.append(window)
        if complete:
            found.extend(model_find_tuples(bounds, windows))
        cursors[0] += 1
    return [list(column) for column in zip(*found)] if found else [[] for _ in range(steps)]


def every_tuple_within_bounds(bounds, conditions):
    """With keys equal to positions and ascending lists, the search finds exactly these."""
    tuples = []

    def extend(prefix):
        if len(prefix) == len(conditions):
            tuples.append(prefix)
            return
        gap = bounds[len(prefix) - 1]
        for c in conditions[len(prefix)]:
            if prefix[-1] <= c <= prefix[-1] + gap:
                extend(prefix + [c])

    for start in conditions[0]:
        extend([start])
    return [list(column) for column in zip(*tuples)] if tuples else [[] for _ in conditions]


@st.composite
def searches(draw, keys):
    """Random searches. `keys`: "positions" (key of p is p), "nondecreasing" (keys ascend with
    the position, with ties), "any" (keys in any order, with ties); the condition lists are
    sorted by key, except under "any-unsorted", where they keep the order drawn."""
    steps = draw(st.integers(2, 4))
    bounds = draw(
        st.lists(
            st.one_of(st.integers(0, 6), st.just(2**32 - 1)),
            min_size=steps - 1,
            max_size=steps - 1,
        )
    )
    length = draw(st.integers(1, 20))
    # A base near the top of the key range makes the upper edge of a window stop at the
    # largest key.
    base = draw(st.sampled_from([0, 1000, TOP_KEY - 3 * 20]))
    if keys == "positions":
        source = list(range(length))
    elif keys == "nondecreasing":
        # Increments of 0 make ties.
        increments = draw(st.lists(st.integers(0, 3), min_size=length, max_size=length))
        source = [base + total for total in accumulate(increments)]
    else:
        offsets = st.integers(0, 3 * 20)
        source = [base + o for o in draw(st.lists(offsets, min_size=length, max_size=length))]
    positions = st.lists(st.integers(0, length - 1), min_size=1, max_size=8)
    conditions = [draw(positions) for _ in range(steps)]
    if keys != "any-unsorted":
        conditions = [sorted(c, key=lambda p: source[p]) for c in conditions]
    return bounds, source, conditions


# --- worked examples -----------------------------------------------------------------------

EXAMPLES = [
    pytest.param(
        [2, 3], range(10), [[1, 4], [2, 3, 5, 6], [4, 5, 9]],
        [[1, 1, 1, 1, 4, 4], [2, 2, 3, 3, 5, 6], [4, 5, 4, 5, 5, 9]],
        id="keys-equal-positions",
    ),
    pytest.param(
        [15], [10, 20, 20, 30, 45, 50], [[0, 3], [1, 2, 4, 5]],
        [[0, 0, 3], [1, 2, 4]],
        id="keys-differ-from-positions",
    ),
    pytest.param(
        [5], range(13), [[0, 3, 12], [2, 4]],
        [[0, 0, 3], [2, 4, 4]],
        id="exhausted-list-ends-search",
    ),
    pytest.param(
        [1, 1], range(9), [[0, 5], [6, 7], [7, 8]],
        [[5], [6], [7]],
        id="empty-window-skips-one-start",
    ),
    pytest.param(
        [0, 0], range(7), [[3, 5], [3, 4, 5], [3, 5, 6]],
        [[3, 5], [3, 5], [3, 5]],
        id="bounds-of-zero",
    ),
    pytest.param(
        [1, 1], range(10), [[0, 1], [5], [6]],
        [[], [], []],
        id="nothing-found",
    ),
]


@pytest.mark.parametrize("bounds, source, conditions, rows", EXAMPLES)
def test_worked_examples(bounds, source, conditions, rows):
    result = search(bounds, list(source), *conditions)
    expect_result(result, rows)
    assert rows == model_sparse_find(bounds, list(source), conditions)


@pytest.mark.parametrize(
    "conditions, found",
    [([[1, 4], [2, 3, 5, 6], [4, 5, 9]], 6), ([[9], [2], [4]], 0)],
    ids=["tuples", "none"],
)
def test_result_is_an_owning_row_major_uint64_array(conditions, found):
    records = export_all(list(range(10)), *conditions)
    result = run(vadar.CEP([2, 3]), records)

    assert type(result) is np.ndarray
    assert result.dtype == np.uint64
    assert result.shape == (3, found)
    assert result.flags.c_contiguous
    assert result.flags.owndata
    assert result.base is None
    if found:
        assert result.strides == (8 * found, 8)
        # The result holds copies: writing to it leaves the caller's arrays as they were.
        result[:] = 0
        assert records[1].import_back().to_pylist() == conditions[0]


# --- differential test against the model ---------------------------------------------------


@settings(max_examples=300, deadline=None)
@given(searches("positions"))
def test_matches_model_when_keys_equal_positions(case):
    bounds, source, conditions = case
    expected = model_sparse_find(bounds, source, conditions)
    assert expected == every_tuple_within_bounds(bounds, conditions)
    expect_result(search(bounds, source, *conditions), expected)


@pytest.mark.parametrize("keys", ["nondecreasing", "any", "any-unsorted"])
@settings(max_examples=300, deadline=None)
@given(data=st.data())
def test_matches_model(keys, data):
    bounds, source, conditions = data.draw(searches(keys))
    expected = model_sparse_find(bounds, source, conditions)
    expect_result(search(bounds, source, *conditions), expected)


def three_step_tuples(bounds, lists):
    """Every (p0, p1, p2) with p1 in [p0, p0 + bound 0] and p2 in [p1, p1 + bound 1], in
    lexicographic order of the list indexes, for ascending lists and keys equal to positions."""
    (b0, b1), (l0, l1, l2) = bounds, lists
    lo1, hi1 = np.searchsorted(l1, l0, "left"), np.searchsorted(l1, l0 + b0, "right")
    first = np.repeat(np.arange(len(l0)), hi1 - lo1)
    second = np.concatenate([np.arange(a, b) for a, b in zip(lo1, hi1)] or [[]]).astype(np.int64)
    lo2 = np.searchsorted(l2, l1[second], "left")
    hi2 = np.searchsorted(l2, l1[second] + b1, "right")
    pairs = np.repeat(np.arange(len(second)), hi2 - lo2)
    third = np.concatenate([np.arange(a, b) for a, b in zip(lo2, hi2)] or [[]]).astype(np.int64)
    return np.stack([l0[first[pairs]], l1[second[pairs]], l2[third]]).astype(np.uint64)


@pytest.mark.parametrize(
    "bounds, density, repeats",
    [((16, 16), 0.1, 1), ((3, 40), 0.05, 3), ((0, 2), 0.3, 2)],
    ids=["sparse", "repeated-positions", "tight"],
)
def test_large_search_matches_model(bounds, density, repeats):
    """Hundreds of thousands of tuples with runs of every length, repeated positions among
    them: the result is assembled from several internal blocks."""
    rows = 1_100_000
    rng = np.random.default_rng(sum(bounds) + repeats)
    lists = [np.sort(np.repeat(np.flatnonzero(rng.random(rows) < density), repeats))
             .astype(np.uint64)
             for _ in range(3)]
    expected = three_step_tuples(bounds, lists)
    assert expected.shape[1] > 300_000
    result = search(list(bounds), np.arange(rows, dtype=np.uint64), *lists)
    assert result.shape == expected.shape
    assert np.array_equal(result, expected)


# --- the caller's records ------------------------------------------------------------------


def test_records_stay_the_callers_and_can_be_reused():
    conditions = [[1, 4], [2, 3, 5, 6], [4, 5, 9]]
    records = export_all(list(range(10)), *conditions)
    before = snapshot(records)
    cep = vadar.CEP([2, 3])

    first = run(cep, records)
    expect_untouched(records, before)
    second = run(cep, records)
    expect_untouched(records, before)

    assert second.tolist() == first.tolist()
    assert [r.import_back().to_pylist() for r in records] == [list(range(10))] + conditions


# --- malformed calls, refused before any search work ---------------------------------------


@pytest.mark.parametrize(
    "condition_type, position",
    [
        (pa.int64(), 1),
        (pa.uint32(), 1),
        (pa.bool_(), 1),
        (pa.float64(), 2),
        (pa.int64(), 3),
    ],
    ids=["int64-first", "uint32-first", "bool-first", "float64-last", "int64-extra"],
)
def test_condition_arrays_must_be_uint64(capfd, condition_type, position):
    records = export_all(list(range(10)), [0, 3], [2, 4], [1])
    values = [True] if condition_type == pa.bool_() else [1]
    records[position] = export(values, condition_type)
    before = snapshot(records)
    expect_report(capfd, lambda: run(vadar.CEP([5]), records),
                  *CONDITION_FORMAT)
    expect_untouched(records, before)


@pytest.mark.parametrize(
    "conditions",
    [[[0, 10], [2, 4]], [[0, 3], [2, 10]], [[0, 3], [2, 2**64 - 1]]],
    ids=["start-list", "last-list", "largest-position"],
)
def test_condition_positions_must_lie_inside_the_source(capfd, conditions):
    records = export_all(list(range(10)), *conditions)
    expect_report(capfd, lambda: run(vadar.CEP([5]), records),
                  *POSITIONS)


def test_last_source_position_is_accepted():
    assert search([5], list(range(10)), [0, 9], [9]).tolist() == [[9], [9]]


@pytest.mark.parametrize(
    "bounds, arrays, schemas, condition, message",
    [
        ([5], 0, 0, *NO_SOURCE),
        ([5], 3, 2, *SCHEMAS_SHORT),
        ([5], 1, 1, *TOO_FEW_CONDITIONS),
        ([2, 3], 3, 3, *TOO_FEW_CONDITIONS),
        ([], 1, 1, *NO_BOUND),
        ([], 2, 2, *NO_BOUND),
    ],
    ids=["no-address", "schema-missing", "no-condition", "condition-missing",
         "empty-pattern-source-only", "empty-pattern"],
)
def test_address_counts(capfd, bounds, arrays, schemas, condition, message):
    records = export_all(list(range(10)), [0, 3], [2, 4], [4, 5])
    cep = vadar.CEP(bounds)

    def call():
        cep.do_arrow_batch([r.array_ptr for r in records[:arrays]],
                           [r.schema_ptr for r in records[:schemas]])

    expect_report(capfd, call, condition, message)


def test_surplus_schema_addresses_are_ignored():
    records = export_all(list(range(10)), [0, 3], [2, 4], [4, 5])
    result = run(vadar.CEP([5]), records[:3], [r.schema_ptr for r in records])
    assert result.tolist() == [[0, 0, 3], [2, 4, 4]]


TOP_SOURCE = [TOP_KEY - 2, TOP_KEY - 1, TOP_KEY]


@pytest.mark.parametrize(
    "bounds, conditions, rows",
    [
        ([5], [[0, 1, 2], [0, 1, 2]], [[0, 0, 0, 1, 1, 2], [0, 1, 2, 1, 2, 2]]),
        ([0, 5], [[0], [0], [0, 1, 2]], [[0, 0, 0], [0, 0, 0], [0, 1, 2]]),
        ([2**32 - 1], [[2], [2]], [[2], [2]]),
    ],
    ids=["first-upper-edge", "later-upper-edge", "largest-bound-at-largest-key"],
)
def test_upper_edge_stops_at_the_largest_key(bounds, conditions, rows):
    expect_result(search(bounds, TOP_SOURCE, *conditions), rows)


@pytest.mark.parametrize(
    "zeroed, condition, message",
    [
        ((0, "schema"), *SCHEMA_ZERO),
        ((0, "array"), *ARRAY_ZERO),
        ((1, "schema"), *SCHEMA_ZERO),
        ((2, "array"), *ARRAY_ZERO),
    ],
    ids=["source-schema", "source-array", "condition-schema", "condition-array"],
)
def test_zero_addresses_are_refused(capfd, zeroed, condition, message):
    records = export_all(list(range(10)), [0, 3], [2, 4])
    arrays = [r.array_ptr for r in records]
    schemas = [r.schema_ptr for r in records]
    index, which = zeroed
    (schemas if which == "schema" else arrays)[index] = 0
    before = snapshot(records)
    expect_report(capfd, lambda: vadar.CEP([5]).do_arrow_batch(arrays, schemas),
                  condition, message)
    expect_untouched(records, before)


# --- refusals of the source format and of the import ---------------------------------------

FORMAT_MESSAGE = SOURCE_FORMAT


@pytest.mark.parametrize(
    "source_type, format, released, report",
    [
        (pa.int64(), "keep", None, FORMAT_MESSAGE),
        (pa.int64(), "keep", "array_record", FORMAT_MESSAGE),
        # a released schema's format may be freed already, so it is refused before it is read
        (pa.int64(), "keep", "schema_record",
         SCHEMA_RELEASED),
        (pa.uint64(), b"g", None, FORMAT_MESSAGE),
        (pa.uint64(), b"", None, FORMAT_MESSAGE),
        (pa.uint64(), None, None, NULL_FORMAT),
        (pa.uint64(), None, "array_record", NULL_FORMAT),
    ],
    ids=["int64", "int64-array-released", "int64-schema-released", "double", "empty",
         "null", "null-array-released"],
)
def test_source_format_is_tested_before_the_import(capfd, source_type, format, released,
                                                   report):
    records = export_all(list(range(10)), [0, 3], [2, 4], source_type=source_type)
    source = records[0]
    with contextlib.ExitStack() as stack:
        if format != "keep":
            stack.enter_context(patched(source.schema_record, format=format))
        if released:
            stack.enter_context(patched(getattr(source, released), release=None))
        expect_report(capfd, lambda: run(vadar.CEP([5]), records), *report)
    assert all(r.is_live() for r in records)


IMPORT_REPORTS = {
    "schema-released": SCHEMA_RELEASED,
    "array-released": ARRAY_RELEASED,
    "offset": OFFSET,
    "length": LENGTH,
    "format": NULL_FORMAT,
    "nulls": NULLS,
    "buffers": BUFFERS,
}

FAULTS = {
    "schema-released": ("schema_record", {"release": None}),
    "array-released": ("array_record", {"release": None}),
    "offset": ("array_record", {"offset": 1}),
    "length": ("array_record", {"length": 0}),
    "format": ("schema_record", {"format": None}),
    "nulls": ("array_record", {"null_count": -1}),
    "buffers": ("array_record", {"n_buffers": 3}),
}


@pytest.mark.parametrize(
    "faults, reported",
    [
        ([(0, "offset"), (1, "array-released")], "offset"),
        ([(1, "offset"), (2, "array-released")], "offset"),
        ([(2, "array-released")], "array-released"),
        ([(1, "array-released"), (1, "schema-released")], "schema-released"),
        ([(1, "nulls"), (2, "buffers")], "nulls"),
        ([(1, "format"), (1, "nulls")], "format"),
        ([(2, "length"), (2, "offset")], "offset"),
        ([(2, "length")], "length"),
        ([(2, "buffers")], "buffers"),
    ],
    ids=["source-first", "first-condition-first", "second-condition-released",
         "schema-before-array", "nulls-before-next-array", "format-before-nulls",
         "offset-before-length", "length", "buffers"],
)
def test_import_refusals_in_index_order(capfd, faults, reported):
    records = export_all(list(range(10)), [0, 3], [2, 4])
    with contextlib.ExitStack() as stack:
        for index, fault in faults:
            record, fields = FAULTS[fault]
            stack.enter_context(patched(getattr(records[index], record), **fields))
        expect_report(capfd, lambda: run(vadar.CEP([5]), records), *IMPORT_REPORTS[reported])
    assert all(r.is_live() for r in records)


@pytest.mark.parametrize("extra", [[7], [0, 3, 9], [1000]], ids=["short", "long", "beyond-source"])
def test_surplus_condition_array_does_not_change_the_result(extra):
    assert search([5], list(range(10)), [0, 3], [2, 4], extra).tolist() == [[0, 0, 3], [2, 4, 4]]


def test_surplus_condition_array_is_imported(capfd):
    records = export_all(list(range(10)), [0, 3], [2, 4], [7])
    with patched(records[3].array_record, release=None):
        expect_report(capfd, lambda: run(vadar.CEP([5]), records),
                      *IMPORT_REPORTS["array-released"])


# --- argument conversion -------------------------------------------------------------------

END_TO_END = ([[1, 4], [2, 3, 5, 6], [4, 5, 9]],
              [[1, 1, 1, 1, 4, 4], [2, 2, 3, 3, 5, 6], [4, 5, 4, 5, 5, 9]])


@pytest.mark.parametrize(
    "bounds", [[2, 3], (2, 3), range(2, 4), np.array([2, 3], dtype=np.uint32)],
    ids=["list", "tuple", "range", "numpy"],
)
def test_bounds_from_any_integer_sequence(bounds):
    conditions, rows = END_TO_END
    records = export_all(list(range(10)), *conditions)
    assert run(vadar.CEP(bounds), records).tolist() == rows


def test_largest_bound_is_accepted():
    # The bound widens to 64 bits: every later position of the second list follows the start.
    result = search([4294967295], list(range(10)), [0, 8], [0, 5, 9])
    assert result.tolist() == [[0, 0, 0, 8], [0, 5, 9, 9]]


@pytest.mark.parametrize(
    "bounds", [[4294967296], [-1], [1.0], "12", [1, None]],
    ids=["above-32-bits", "negative", "float", "string", "none"],
)
def test_bounds_refused_by_conversion(capfd, bounds):
    with pytest.raises(TypeError):
        vadar.CEP(bounds)
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize(
    "arrays, schemas",
    [([-1], [0]), ([2**64], [0]), ("12", [0]), ([0], [1.0])],
    ids=["negative", "above-64-bits", "string", "float"],
)
def test_addresses_refused_by_conversion(capfd, arrays, schemas):
    with pytest.raises(TypeError):
        vadar.CEP([5]).do_arrow_batch(arrays, schemas)
    assert capfd.readouterr().err == ""


# --- Ctrl-C during a long search -----------------------------------------------------------

# Every start scans the whole second list, which is not sorted, so each scan reads every entry:
# a search of several seconds. Only the last entries follow the starts, so each start finds 400
# tuples, and the result, allocated once the search is done, takes 256 MB: the peak resident
# size shows it if the search ran to its end.
INTERRUPTED_SEARCH = """
    import json, resource
    import numpy as np
    import vadar
    from arrow_records import export

    behind, starts, after = 40_000, 40_000, 400
    rows = behind + starts + after
    conditions = [
        np.arange(behind, behind + starts, dtype=np.uint64),
        np.concatenate([np.arange(behind, dtype=np.uint64)[::-1],
                        np.arange(behind + starts, rows, dtype=np.uint64)]),
    ]
    records = [export(np.zeros(rows, dtype=np.uint64))] + [export(c) for c in conditions]
    cep = vadar.CEP([2**32 - 1])

    def peak_bytes():
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

    before = peak_bytes()
    print("ready", flush=True)
    try:
        cep.do_arrow_batch([r.array_ptr for r in records], [r.schema_ptr for r in records])
        outcome = "completed"
    except KeyboardInterrupt:
        outcome = "interrupted"
    result_bytes = 2 * 8 * starts * after
    allocated = peak_bytes() - before >= result_bytes // 2
    print(json.dumps({"outcome": outcome, "result_allocated": allocated}), flush=True)
"""


@pytest.mark.parametrize("threads", [1, 2])
def test_ctrl_c_stops_a_long_search_before_its_result_exists(threads):
    stdout = interrupted_run(INTERRUPTED_SEARCH, threads)
    # A search that ran to its end would have allocated its result, even if the signal was
    # raised only after the call returned.
    assert json.loads(stdout.splitlines()[-1]) == {"outcome": "interrupted",
                                                   "result_allocated": False}
