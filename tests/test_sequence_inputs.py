"""What the CEP search through the companion takes as input."""

from __future__ import annotations

import numpy as np
import pyarrow as pa
import pytest

import vadar
import vadar_arrow
from reports import CONDITION_FORMAT, SOURCE_FORMAT, report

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
