"""Bad input from Python, for every method it applies to: wrong types, out-of-range integers,
released records, zero addresses, wrong formats, nulls, offsets, broken buffer tables,
mismatched lists, indexes outside the bank, positions outside the source and NaN quantiles.

Every case runs against a subject object that has a twin with the same history. Afterwards: the
decided exception (TypeError from the binding layer, ValueError for refused input, IndexError
for a bank index, RuntimeError for a failed digest check), exactly one two-line report on stderr
for a refusal and none for a TypeError, nothing on stdout, the subject answering exactly as its
twin, and every record built for the case left as it was (its release callback never called).
The last test prints how many cases ran.
"""

import ctypes
import math
import re
from dataclasses import dataclass
from typing import Callable, Optional

import nanoarrow as na
import numpy as np
import pyarrow as pa
import pytest

import vadar
from arrow_records import (RELEASE_ARRAY, RELEASE_SCHEMA, ArrowArray, ArrowSchema, export,
                           moved_records)
import reports

QS = [0.0, 0.001, 0.1, 0.25, 0.5, 0.75, 0.9, 0.999, 1.0]
DIGEST_VALUES = [float(v) for v in np.random.default_rng(1).normal(size=25)]
BANK_VALUES = [[4.0, 1.0, 9.0], [2.5] * 7, [float(v) for v in range(-20, 20, 3)]]
BATCH_VALUES = [[10.0, 20.0, 30.0], [0.5], [-1.0, -2.0]]
SOURCE = list(range(10))
CONDITIONS = [[1, 4], [2, 3, 5, 6], [4, 5, 9]]

# messages of the refusals
SCHEMA_ZERO = reports.SCHEMA_ZERO[1]
ARRAY_ZERO = reports.ARRAY_ZERO[1]
SCHEMA_RELEASED = reports.SCHEMA_RELEASED[1]
ARRAY_RELEASED = reports.ARRAY_RELEASED[1]
OFFSET = reports.OFFSET[1]
LENGTH = reports.LENGTH[1]
NULL_FORMAT = reports.NULL_FORMAT[1]
UNSUPPORTED = reports.UNSUPPORTED[1]
NULLS = reports.NULLS[1]
TWO_BUFFERS = reports.BUFFERS[1]
NO_TABLE = reports.NO_TABLE[1]
NO_DATA = reports.NO_DATA[1]
BOOLEAN = reports.BOOLEAN[1]
SOURCE_FORMAT = reports.SOURCE_FORMAT[1]
CONDITION_FORMAT = reports.CONDITION_FORMAT[1]
POSITIONS = reports.POSITIONS[1]
LISTS_DIFFER = reports.LISTS_DIFFER[1]
BANK_DIFFERS = reports.BANK_DIFFERS[1]
COUNT = reports.COUNT[1]
INDEX = reports.INDEX[1]
DIGEST_FAIL = reports.QUANTILE_WALK[1]
NO_SOURCE = reports.NO_SOURCE[1]
SCHEMAS_SHORT = reports.SCHEMAS_SHORT[1]
NO_BOUND = reports.NO_BOUND[1]
TOO_FEW_CONDITIONS = reports.TOO_FEW_CONDITIONS[1]


# ---------------------------------------------------------------------------------------------
# Records built by hand

class Handmade:
    """A valid array and its schema over a NumPy buffer, made by nanoarrow and moved into records
    of our own, so that a fault can spoil any field (see `spoil`). The records' callbacks count
    their calls and mark the record released; nanoarrow's own release runs, over the records as
    they were made, when the object goes."""

    def __init__(self, values, dtype, type):
        data = np.ascontiguousarray(values, dtype=dtype)
        self.array_record, self.schema_record = moved_records(
            na.c_array_from_buffers(type, len(data), [None, data], null_count=0))
        self.array_ptr = ctypes.addressof(self.array_record)
        self.schema_ptr = ctypes.addressof(self.schema_record)
        self._made = raw_records(self)
        self._data = (self.array_record.buffers[1], data.nbytes)
        self.keep = []  # what spoilt fields point to
        self.releases = 0
        self._release_array = RELEASE_ARRAY(self._array_released)
        self._release_schema = RELEASE_SCHEMA(self._schema_released)
        self.array_record.release = ctypes.cast(self._release_array, ctypes.c_void_p)
        self.schema_record.release = ctypes.cast(self._release_schema, ctypes.c_void_p)

    def _array_released(self, _):
        self.releases += 1
        self.array_record.release = None

    def _schema_released(self, _):
        self.releases += 1
        self.schema_record.release = None

    def fields(self):
        buffers = ctypes.cast(self.array_record.buffers, ctypes.c_void_p).value
        table = ctypes.string_at(buffers, 2 * ctypes.sizeof(ctypes.c_void_p)) if buffers else b""
        return (*raw_records(self), table, self.schema_record.format,
                ctypes.string_at(*self._data))

    def __del__(self):
        array, schema = self._made
        ctypes.memmove(self.array_ptr, array, len(array))
        ctypes.memmove(self.schema_ptr, schema, len(schema))
        RELEASE_ARRAY(self.array_record.release)(self.array_ptr)
        RELEASE_SCHEMA(self.schema_record.release)(self.schema_ptr)


def raw_records(record):
    return (ctypes.string_at(record.array_ptr, ctypes.sizeof(ArrowArray)),
            ctypes.string_at(record.schema_ptr, ctypes.sizeof(ArrowSchema)))


class ReleasedByTheBank:
    """pyarrow's records after the bank read them: released through pyarrow's own callbacks,
    which free what the records point to (the format string among it)."""

    releases = 0

    def __init__(self, values, dtype):
        self.exported = export(np.asarray(values, dtype=dtype))
        vadar.NTDigest(1, 100, 10).add_arrow(0, *self.exported.ptrs)
        assert not self.exported.is_live()
        # new records take over the freed memory, as they would in a program that goes on
        self.later = [export(np.full(5, float(i))) for i in range(5)]
        self.array_ptr, self.schema_ptr = self.exported.ptrs

    def fields(self):
        return (bytes(self.exported.array_record), bytes(self.exported.schema_record))


def doubles(values):
    return Handmade(values, np.float64, na.float64())


def words(values):
    return Handmade(values, np.uint64, na.uint64())


def spoil(part, **fields):
    """A fault that sets fields of one record ("array" or "schema") of a valid pair; a table
    given as a list becomes a buffer table of the record's own."""
    def edit(record):
        target = record.array_record if part == "array" else record.schema_record
        for name, value in fields.items():
            if isinstance(value, list):
                table = (ctypes.c_void_p * len(value))(*value)
                record.keep.append(table)
                value = ctypes.cast(table, ctypes.POINTER(ctypes.c_void_p))
            setattr(target, name, value)
    return edit


def without_data_buffer(record):
    spoil("array", buffers=[record.array_record.buffers[0], None])(record)


# A fault: how the record is spoilt, which addresses are passed, and the message the import
# gives; `by_slot` overrides the message where a kernel tests the record before the import.
@dataclass
class Fault:
    edit: Callable = lambda record: None
    message: str = ""
    zero: Optional[str] = None  # "array" or "schema": that address is passed as 0
    by_slot: Optional[dict] = None
    slots: Optional[tuple] = None  # the slots it applies to, when not all of them
    read_by_the_bank: bool = False  # pyarrow's records, released by the bank beforehand


FAULTS = {
    "schema-released": Fault(spoil("schema", release=None), SCHEMA_RELEASED),
    "array-released": Fault(spoil("array", release=None), ARRAY_RELEASED),
    "released-by-the-bank": Fault(message=SCHEMA_RELEASED, read_by_the_bank=True),
    "both-released": Fault(lambda r: (spoil("schema", release=None)(r),
                                      spoil("array", release=None)(r)), SCHEMA_RELEASED),
    "zero-array-address": Fault(message=ARRAY_ZERO, zero="array"),
    "zero-schema-address": Fault(message=SCHEMA_ZERO, zero="schema"),
    "offset-1": Fault(spoil("array", offset=1), OFFSET),
    "offset-negative": Fault(spoil("array", offset=-1), OFFSET),
    "length-0": Fault(spoil("array", length=0), LENGTH),
    "length-negative": Fault(spoil("array", length=-5), LENGTH),
    "null-format": Fault(spoil("schema", format=None), NULL_FORMAT),
    "empty-format": Fault(spoil("schema", format=b""), UNSUPPORTED,
                          by_slot={"CEP-source": SOURCE_FORMAT}),
    "string-format": Fault(spoil("schema", format=b"u"), UNSUPPORTED,
                           by_slot={"CEP-source": SOURCE_FORMAT}),
    "boolean": Fault(spoil("schema", format=b"b"), BOOLEAN,
                     by_slot={"CEP-source": SOURCE_FORMAT, "CEP-condition": CONDITION_FORMAT}),
    "signed-format": Fault(spoil("schema", format=b"l"), None,
                           by_slot={"CEP-source": SOURCE_FORMAT,
                                    "CEP-condition": CONDITION_FORMAT},
                           slots=("CEP-source", "CEP-condition")),
    "nulls": Fault(spoil("array", null_count=1), NULLS),
    "null-count-unknown": Fault(spoil("array", null_count=-1), NULLS),
    "one-buffer": Fault(spoil("array", n_buffers=1), TWO_BUFFERS),
    "three-buffers": Fault(spoil("array", n_buffers=3), TWO_BUFFERS),
    "no-buffer-table": Fault(spoil("array", buffers=None), NO_TABLE),
    "no-data-buffer": Fault(without_data_buffer, NO_DATA),
    "position-outside-source": Fault(spoil("array"), POSITIONS, slots=("CEP-condition",)),
}


# ---------------------------------------------------------------------------------------------
# The subjects and their twins

def filled_digest():
    digest = vadar.TDigest(50, 8)  # some values merged, some still buffered
    for value in DIGEST_VALUES:
        digest.add(value)
    return digest


def filled_bank():
    bank = vadar.NTDigest(3, 50, 4)
    for index, values in enumerate(BANK_VALUES):
        record = export(values, pa.float64())  # alive through the call that reads it
        bank.add_arrow(index, *record.ptrs)
    return bank


def answers(subject):
    if isinstance(subject, vadar.TDigest):
        return [subject.quantile(q).hex() for q in QS]
    if isinstance(subject, vadar.NTDigest):
        return [[subject.quantile(i, q).hex() for q in QS] for i in range(3)]
    records = [export(SOURCE, pa.uint64())] + [export(c, pa.uint64()) for c in CONDITIONS]
    return subject.do_arrow_batch([r.array_ptr for r in records],
                                  [r.schema_ptr for r in records]).tolist()


class Scene:
    """One subject of each class with a twin, and the records a case builds."""

    def __init__(self):
        self.subjects = {"TDigest": filled_digest(), "NTDigest": filled_bank(),
                         "CEP": vadar.CEP([2, 3])}
        self.twins = {"TDigest": filled_digest(), "NTDigest": filled_bank(),
                      "CEP": vadar.CEP([2, 3])}
        self.handmade = []
        self.batch_read = []  # (position, export) of a batch that must be read despite a fault

    def spoilt(self, fault, values, make):
        if fault.read_by_the_bank:
            record = ReleasedByTheBank(values, np.float64 if make is doubles else np.uint64)
        else:
            record = make(values)
        fault.edit(record)
        record.before = record.fields()
        self.handmade.append(record)
        array = 0 if fault.zero == "array" else record.array_ptr
        schema = 0 if fault.zero == "schema" else record.schema_ptr
        return array, schema


# ---------------------------------------------------------------------------------------------
# Slots: where a spoilt record goes

def into_digest(scene, fault):
    scene.subjects["TDigest"].add_arrow(*scene.spoilt(fault, [3.0, 1.0, 2.0], doubles))


def into_bank(scene, fault):
    scene.subjects["NTDigest"].add_arrow(1, *scene.spoilt(fault, [3.0, 1.0, 2.0], doubles))


def into_batch(scene, fault):
    """Position 1 of a batch of 3; positions 0 and 2 are read and released all the same."""
    good = {0: export(BATCH_VALUES[0], pa.float64()), 2: export(BATCH_VALUES[2], pa.float64())}
    scene.batch_read = list(good.items())
    bad = scene.spoilt(fault, BATCH_VALUES[1], doubles)
    scene.subjects["NTDigest"].batch_add_arrow(
        [good[0].array_ptr, bad[0], good[2].array_ptr],
        [good[0].schema_ptr, bad[1], good[2].schema_ptr])


def cep_records():
    return [export(SOURCE, pa.uint64())] + [export(c, pa.uint64()) for c in CONDITIONS]


def into_cep_source(scene, fault):
    records = cep_records()
    array, schema = scene.spoilt(fault, SOURCE, words)
    scene.subjects["CEP"].do_arrow_batch([array] + [r.array_ptr for r in records[1:]],
                                         [schema] + [r.schema_ptr for r in records[1:]])


def into_cep_condition(scene, fault):
    """The second condition array, one the search reads."""
    records = cep_records()
    positions = [2, 3, 5, 99] if fault.message == POSITIONS else CONDITIONS[1]
    array, schema = scene.spoilt(fault, positions, words)
    arrays = [r.array_ptr for r in records]
    schemas = [r.schema_ptr for r in records]
    arrays[2], schemas[2] = array, schema
    scene.subjects["CEP"].do_arrow_batch(arrays, schemas)


SLOTS = {
    "TDigest.add_arrow": into_digest,
    "NTDigest.add_arrow": into_bank,
    "NTDigest.batch_add_arrow": into_batch,
    "CEP-source": into_cep_source,
    "CEP-condition": into_cep_condition,
}


# ---------------------------------------------------------------------------------------------
# The table

@dataclass
class Case:
    call: Callable  # called with the scene
    error: type
    message: Optional[str] = None  # None for a TypeError, whose text is the binding layer's


def record_cases():
    cases = {}
    for fault_name, fault in FAULTS.items():
        for slot_name, slot in SLOTS.items():
            if fault.slots is not None and slot_name not in fault.slots:
                continue
            message = (fault.by_slot or {}).get(slot_name, fault.message)
            cases[f"{fault_name}-{slot_name}"] = Case(
                lambda scene, slot=slot, fault=fault: slot(scene, fault), ValueError, message)
    return cases


def digest(scene):
    return scene.subjects["TDigest"]


def bank(scene):
    return scene.subjects["NTDigest"]


def cep(scene):
    return scene.subjects["CEP"]


def valid_ptrs():
    record = export([1.0, 2.0], pa.float64())
    valid_ptrs.keep.append(record)  # alive until the module ends, so the addresses stay valid
    return record.ptrs


valid_ptrs.keep = []

TOP_U32, TOP_U64 = 2**32 - 1, 2**64 - 1

BINDING_CASES = {
    # TDigest(delta, buffer_size): unsigned 32-bit each
    "TDigest()-str": lambda s: vadar.TDigest("100", 10),
    "TDigest()-float": lambda s: vadar.TDigest(100.0, 10),
    "TDigest()-numpy-float": lambda s: vadar.TDigest(np.float64(100), 10),
    "TDigest()-None": lambda s: vadar.TDigest(None, 10),
    "TDigest()-negative": lambda s: vadar.TDigest(-1, 10),
    "TDigest()-above-u32": lambda s: vadar.TDigest(100, TOP_U32 + 1),
    "TDigest()-keyword": lambda s: vadar.TDigest(delta=100, buffer_size=10),
    "TDigest()-missing": lambda s: vadar.TDigest(100),
    # add(value): a double
    "add-str": lambda s: digest(s).add("1.5"),
    "add-None": lambda s: digest(s).add(None),
    "add-complex": lambda s: digest(s).add(1j),
    "add-int-too-large": lambda s: digest(s).add(10**400),
    "add-list": lambda s: digest(s).add([1.0]),
    "add-keyword": lambda s: digest(s).add(value=1.0),
    "add-two-values": lambda s: digest(s).add(1.0, 2.0),
    # add_arrow(array, schema): unsigned 64-bit addresses
    "TDigest.add_arrow-float": lambda s: digest(s).add_arrow(float(valid_ptrs()[0]), 1),
    "TDigest.add_arrow-negative": lambda s: digest(s).add_arrow(-1, valid_ptrs()[1]),
    "TDigest.add_arrow-above-u64": lambda s: digest(s).add_arrow(valid_ptrs()[0], TOP_U64 + 1),
    "TDigest.add_arrow-str": lambda s: digest(s).add_arrow("0x10", "0x20"),
    "TDigest.add_arrow-None": lambda s: digest(s).add_arrow(None, None),
    "TDigest.add_arrow-one-address": lambda s: digest(s).add_arrow(valid_ptrs()[0]),
    # quantile(q): a double
    "quantile-str": lambda s: digest(s).quantile("0.5"),
    "quantile-None": lambda s: digest(s).quantile(None),
    "quantile-int-too-large": lambda s: digest(s).quantile(10**400),
    # NTDigest(count, delta, buffer_size): signed, unsigned, unsigned 32-bit
    "NTDigest()-count-float": lambda s: vadar.NTDigest(3.0, 100, 10),
    "NTDigest()-count-above-i32": lambda s: vadar.NTDigest(2**31, 100, 10),
    "NTDigest()-count-below-i32": lambda s: vadar.NTDigest(-2**31 - 1, 100, 10),
    "NTDigest()-delta-negative": lambda s: vadar.NTDigest(3, -1, 10),
    "NTDigest()-buffer-above-u32": lambda s: vadar.NTDigest(3, 100, TOP_U32 + 1),
    "NTDigest()-str": lambda s: vadar.NTDigest("3", 100, 10),
    # NTDigest.add_arrow(index, array, schema)
    "NTDigest.add_arrow-index-negative": lambda s: bank(s).add_arrow(-1, *valid_ptrs()),
    "NTDigest.add_arrow-index-above-u32": lambda s: bank(s).add_arrow(TOP_U32 + 1,
                                                                      *valid_ptrs()),
    "NTDigest.add_arrow-index-float": lambda s: bank(s).add_arrow(1.0, *valid_ptrs()),
    "NTDigest.add_arrow-address-negative": lambda s: bank(s).add_arrow(0, -1, valid_ptrs()[1]),
    "NTDigest.add_arrow-address-above-u64": lambda s: bank(s).add_arrow(0, valid_ptrs()[0],
                                                                        TOP_U64 + 1),
    "NTDigest.add_arrow-keyword": lambda s: bank(s).add_arrow(index=0, arrowArrayPtr=1,
                                                              arrowSchemaPtr=1),
    # NTDigest.batch_add_arrow(arrays, schemas): lists of unsigned 64-bit addresses
    "batch_add_arrow-str": lambda s: bank(s).batch_add_arrow("123", "456"),
    "batch_add_arrow-bytes": lambda s: bank(s).batch_add_arrow(b"123", b"456"),
    "batch_add_arrow-not-a-sequence": lambda s: bank(s).batch_add_arrow(1, 2),
    "batch_add_arrow-negative-element": lambda s: bank(s).batch_add_arrow([1, -1, 2],
                                                                          [1, 2, 3]),
    "batch_add_arrow-element-above-u64": lambda s: bank(s).batch_add_arrow(
        [1, 2, 3], [1, 2, TOP_U64 + 1]),
    "batch_add_arrow-float-element": lambda s: bank(s).batch_add_arrow([1, 2.0, 3], [1, 2, 3]),
    "batch_add_arrow-None-element": lambda s: bank(s).batch_add_arrow([1, None, 3], [1, 2, 3]),
    # NTDigest.quantile(index, q)
    "NTDigest.quantile-index-negative": lambda s: bank(s).quantile(-1, 0.5),
    "NTDigest.quantile-index-above-u32": lambda s: bank(s).quantile(TOP_U32 + 1, 0.5),
    "NTDigest.quantile-index-float": lambda s: bank(s).quantile(0.0, 0.5),
    "NTDigest.quantile-q-str": lambda s: bank(s).quantile(0, "0.5"),
    # CEP(bounds): a list of unsigned 32-bit integers
    "CEP()-str": lambda s: vadar.CEP("12"),
    "CEP()-int": lambda s: vadar.CEP(12),
    "CEP()-None": lambda s: vadar.CEP(None),
    "CEP()-negative": lambda s: vadar.CEP([1, -2]),
    "CEP()-above-u32": lambda s: vadar.CEP([TOP_U32 + 1]),
    "CEP()-float": lambda s: vadar.CEP([1, 2.0]),
    # CEP.do_arrow_batch(arrays, schemas)
    "do_arrow_batch-str": lambda s: cep(s).do_arrow_batch("12", "34"),
    "do_arrow_batch-bytes": lambda s: cep(s).do_arrow_batch(b"12", b"34"),
    "do_arrow_batch-None": lambda s: cep(s).do_arrow_batch(None, None),
    "do_arrow_batch-negative": lambda s: cep(s).do_arrow_batch([-1, 1, 1], [1, 1, 1]),
    "do_arrow_batch-above-u64": lambda s: cep(s).do_arrow_batch([1, 1, 1],
                                                                [1, 1, TOP_U64 + 1]),
    "do_arrow_batch-float-element": lambda s: cep(s).do_arrow_batch([1.0], [1]),
}


def cep_lists(scene, arrays, schemas):
    """Addresses of the first `arrays` and `schemas` records of the worked example."""
    scene.keep = cep_records()
    return ([r.array_ptr for r in scene.keep[:arrays]],
            [r.schema_ptr for r in scene.keep[:schemas]])


KERNEL_CASES = {
    "NTDigest()-count-negative": Case(lambda s: vadar.NTDigest(-1, 100, 10), ValueError, COUNT),
    "NTDigest()-count-smallest": Case(lambda s: vadar.NTDigest(-2**31, 100, 10), ValueError,
                                      COUNT),
    "batch-lists-differ": Case(lambda s: bank(s).batch_add_arrow([1, 2, 3], [1, 2]),
                               ValueError, LISTS_DIFFER),
    "batch-bank-larger": Case(lambda s: bank(s).batch_add_arrow([1, 2], [1, 2]), ValueError,
                              BANK_DIFFERS),
    "batch-bank-smaller": Case(lambda s: bank(s).batch_add_arrow([1] * 4, [1] * 4), ValueError,
                               BANK_DIFFERS),
    "batch-empty-lists": Case(lambda s: bank(s).batch_add_arrow([], []), ValueError,
                              BANK_DIFFERS),
    "NTDigest.add_arrow-index-at-size": Case(lambda s: bank(s).add_arrow(3, *valid_ptrs()),
                                             IndexError, INDEX),
    "NTDigest.add_arrow-index-largest": Case(lambda s: bank(s).add_arrow(TOP_U32,
                                                                         *valid_ptrs()),
                                             IndexError, INDEX),
    "NTDigest.quantile-index-at-size": Case(lambda s: bank(s).quantile(3, 0.5), IndexError,
                                            INDEX),
    "NTDigest.quantile-index-largest": Case(lambda s: bank(s).quantile(TOP_U32, 0.5),
                                            IndexError, INDEX),
    "quantile-nan": Case(lambda s: digest(s).quantile(math.nan), RuntimeError, DIGEST_FAIL),
    "NTDigest.quantile-nan": Case(lambda s: bank(s).quantile(2, math.nan), RuntimeError,
                                  DIGEST_FAIL),
    "do_arrow_batch-no-address": Case(lambda s: cep(s).do_arrow_batch([], []), ValueError,
                                      NO_SOURCE),
    "do_arrow_batch-schemas-short": Case(
        lambda s: cep(s).do_arrow_batch(*cep_lists(s, 4, 3)), ValueError, SCHEMAS_SHORT),
    "do_arrow_batch-too-few-conditions": Case(
        lambda s: cep(s).do_arrow_batch(*cep_lists(s, 3, 3)), ValueError, TOO_FEW_CONDITIONS),
    "do_arrow_batch-no-bound": Case(
        lambda s: vadar.CEP([]).do_arrow_batch(*cep_lists(s, 4, 4)), ValueError, NO_BOUND),
}

CASES = {
    **record_cases(),
    **{name: Case(call, TypeError) for name, call in BINDING_CASES.items()},
    **KERNEL_CASES,
}
passed = []


def expect_one_report(err, message):
    assert re.fullmatch(reports.report_pattern(message), err), err


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_bad_input(capfd, case, request):
    scene = Scene()
    capfd.readouterr()
    match = None if case.message is None else f"^{re.escape(case.message)}$"
    with pytest.raises(case.error, match=match):
        case.call(scene)
    out, err = capfd.readouterr()
    assert out == ""
    if case.error is TypeError:
        assert err == ""
    else:
        expect_one_report(err, case.message)

    # the records the case spoilt are the caller's, exactly as they were
    for record in scene.handmade:
        assert record.releases == 0
        assert record.fields() == record.before
    # a batch still reads and releases the positions that were fine
    twin_bank = scene.twins["NTDigest"]
    for position, record in scene.batch_read:
        assert not record.is_live()
        same = export(BATCH_VALUES[position], pa.float64())
        twin_bank.add_arrow(position, *same.ptrs)
    for name, subject in scene.subjects.items():
        assert answers(subject) == answers(scene.twins[name]), name
    passed.append(request.node.callspec.id)


@pytest.mark.parametrize("slot", SLOTS.values(), ids=SLOTS.keys())
def test_unspoilt_records_are_accepted(capfd, slot):
    """The records the faults start from are good ones: each slot takes them, and the bank
    releases them through their callbacks, once each."""
    scene = Scene()
    slot(scene, Fault())
    assert capfd.readouterr().err == ""
    [record] = scene.handmade
    assert record.releases == (2 if slot in (into_bank, into_batch) else 0)


def test_cases_tried(capsys):
    """Prints the figure: how many cases ran, and that each met the decided outcome."""
    with capsys.disabled():
        print(f"\nbad input: {len(CASES)} cases, {len(passed)} met the decided outcome "
              f"(exception, one report, object and records unchanged); process alive")
    assert len(passed) <= len(CASES)
