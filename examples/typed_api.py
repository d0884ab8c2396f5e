"""The whole API with its types: the ten methods of vadar's three classes called with the
addresses of Arrow records, then the same work through the companion module vadar_arrow.

The tests check this file with mypy against the shipped stubs (pyarrow ships no types of its
own, so its imports count as untyped there)."""

import ctypes
from typing import Any, assert_type

import numpy as np
import pyarrow as pa
from numpy.typing import NDArray

import vadar
import vadar_arrow

_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def addresses(capsules: tuple[Any, Any]) -> tuple[int, int]:
    """The ArrowArray and ArrowSchema addresses held by the capsules of __arrow_c_array__.
    The records live as long as the capsules: keep those for as long as a kernel reads."""
    schema, array = capsules
    return (int(_capsule_pointer(array, b"arrow_array")),
            int(_capsule_pointer(schema, b"arrow_schema")))


def by_address() -> NDArray[np.uint64]:
    values = pa.array(np.linspace(0.0, 100.0, 1001))

    digest = vadar.TDigest(100, 500)
    digest.add(50)
    exported = values.__arrow_c_array__()
    digest.add_arrow(*addresses(exported))  # the records stay live: `exported` releases them
    assert_type(digest.quantile(0.5), float)

    bank = vadar.NTDigest(2, 100, 500)
    one = values.__arrow_c_array__()
    bank.add_arrow(1, *addresses(one))  # the bank releases these records itself
    batch = [values.__arrow_c_array__() for _ in range(2)]
    bank.batch_add_arrow([addresses(c)[0] for c in batch], [addresses(c)[1] for c in batch])
    assert_type(bank.quantile(1, 0.5), float)

    cep = vadar.CEP([2, 3])
    arrays = [pa.array(v, type=pa.uint64())
              for v in (range(10), [1, 4], [2, 3, 5, 6], [4, 5, 9])]
    records = [a.__arrow_c_array__() for a in arrays]
    tuples = cep.do_arrow_batch([addresses(r)[0] for r in records],
                                [addresses(r)[1] for r in records])
    return assert_type(tuples, NDArray[np.uint64])


def with_the_companion() -> NDArray[np.uint64]:
    chunked = pa.chunked_array([np.linspace(0.0, 50.0, 501), np.linspace(50.1, 100.0, 500)])

    digest = vadar.TDigest(100, 500)
    vadar_arrow.add(digest, chunked)  # one add_arrow call per chunk

    bank = vadar.NTDigest(2, 100, 500)
    vadar_arrow.add_batch(bank, [chunked, pa.array(np.arange(1000.0))])

    steps = [pa.array(v, type=pa.uint64()) for v in ([1, 4], [2, 3, 5, 6], [4, 5, 9])]
    keys = pa.array(np.arange(10, dtype=np.uint64))
    return vadar_arrow.search(vadar.CEP(np.array([2, 3])), keys, steps)


if __name__ == "__main__":
    by_hand, companion = by_address(), with_the_companion()
    assert (by_hand == companion).all()
    print(companion)
