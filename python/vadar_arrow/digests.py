"""Digests that travel and meet: their bytes, merging, what they hold, many quantiles at once and
the inverse, the rank of values.

The byte form is docs/format.md: ``to_bytes`` writes it, ``from_bytes`` and
``bank_from_bytes`` read it back, and pickling, ``copy`` and ``deepcopy`` of the vadar objects
go through it. A digest read back answers every later ``add``, ``add_arrow`` and ``quantile``
bit for bit as the one that was written, its unmerged buffer included.

Which calls merge a digest's buffer into its centroids first, as ``quantile`` does (the values
it stands for stay; only the later merge passes can differ from a digest that was not asked):
``merge``, ``merge_into`` and ``merge_into_bank`` (of every digest they read or write),
``mean``, ``centroids``, ``quantile`` and ``cdf``. ``to_bytes``, ``count`` and ``min_max`` leave
the digest as it is.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import overload

import numpy as np
from numpy.typing import ArrayLike, NDArray

import vadar

from . import _native

__all__ = ["to_bytes", "from_bytes", "bank_from_bytes", "merge", "merge_into", "bank_digest",
           "merge_into_bank", "count", "min_max", "mean", "centroids", "quantile", "cdf"]


def _numbers(values: ArrayLike, what: str) -> NDArray[np.float64]:
    """`values` (a number or an array-like of them) as float64, None read as NaN; strings,
    bytes, Booleans and other objects are refused (TypeError), where NumPy would parse or cast
    them."""
    array = np.asarray(values)
    if array.dtype.kind == "O" and all(_is_number(v) or v is None for v in array.flat):
        return array.astype(np.float64)
    if array.dtype.kind not in "iuf":
        raise TypeError(f"{what}: numbers are expected, not {array.dtype} values")
    return array.astype(np.float64, copy=False)


def _is_number(value: object) -> bool:
    return isinstance(value, (int, float, np.integer, np.floating)) and \
        not isinstance(value, (bool, np.bool_))


# The native functions themselves, with no Python frame around them: the round trip of a
# small digest costs little more than such a frame would. Their docstrings are in
# src/companion/register_digests.cpp.
to_bytes = _native.to_bytes
from_bytes = _native.from_bytes


def bank_from_bytes(data: bytes | bytearray | memoryview) -> vadar.NTDigest:
    """The bank that ``to_bytes`` wrote into `data`; refuses bad bytes as ``from_bytes`` does."""
    return _native.bank_from_bytes(data)


def merge(digests: Iterable[vadar.TDigest]) -> vadar.TDigest:
    """A new digest holding the values of all `digests`, merged in one pass in their order:
    bit for bit what the native merge of digests[1:] into digests[0] gives, with the delta and
    buffer size of the first. Raises ValueError for no digests or digests of different delta."""
    return _native.merge(digests)


def merge_into(target: vadar.TDigest, digests: Iterable[vadar.TDigest]) -> None:
    """Merges `digests` into `target` in place (the native merge). Raises ValueError, leaving
    `target` as it was, when a delta differs from the target's."""
    _native.merge_into(target, digests)


def bank_digest(bank: vadar.NTDigest, index: int) -> vadar.TDigest:
    """A copy of digest `index` of the bank, buffer included. The index is an integer (a float
    is a TypeError); a negative one or one past the end raises IndexError."""
    return _native.bank_digest(bank, index)


def merge_into_bank(bank: vadar.NTDigest, index: int, digests: Iterable[vadar.TDigest]) -> None:
    """Merges `digests` into digest `index` of the bank, as ``merge_into`` does."""
    _native.merge_into_bank(bank, index, digests)


def count(digest: vadar.TDigest) -> int:
    """How many values the digest stands for: finite ones and infinities, not NaN."""
    return _native.count(digest)


def min_max(digest: vadar.TDigest) -> tuple[float, float]:
    """The smallest and the largest value, the same bits as ``quantile(0)`` and
    ``quantile(1)``: an infinity when there is one, NaN for an empty digest."""
    return _native.min_max(digest)


def mean(digest: vadar.TDigest) -> float:
    """The mean of the values (of the centroids); NaN when empty or with both infinities,
    an infinity with one kind of them."""
    return _native.mean(digest)


def centroids(digest: vadar.TDigest) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """The centroids as two new float64 arrays, means (non-decreasing) and weights."""
    return _native.centroids(digest)


@overload
def quantile(digest: vadar.TDigest, q: float) -> float: ...
@overload
def quantile(digest: vadar.TDigest, q: ArrayLike) -> NDArray[np.float64]: ...
def quantile(digest: vadar.TDigest, q: ArrayLike) -> float | NDArray[np.float64]:
    """The values at quantiles `q`, as ``numpy.quantile`` takes them: a float for a scalar, an
    array of q's shape otherwise; each element the same bits as ``digest.quantile``. A NaN
    among them raises ``ValueError`` ("a quantile must not be NaN"), nothing else answered."""
    return _elementwise(_native.quantiles, digest, q)


@overload
def cdf(digest: vadar.TDigest, x: float) -> float: ...
@overload
def cdf(digest: vadar.TDigest, x: ArrayLike) -> NDArray[np.float64]: ...
def cdf(digest: vadar.TDigest, x: ArrayLike) -> float | NDArray[np.float64]:
    """The rank in [0, 1] of each value of `x`, the inverse of ``quantile``: it rises with x,
    and cdf(quantile(q)) is q up to the weight of one centroid. Where the quantile function is
    flat at x (a value held by a rank range), the middle of that range; an infinity takes the
    middle of the infinities' ranks; NaN for NaN and on an empty digest."""
    return _elementwise(_native.ranks, digest, x)


def _elementwise(kernel, digest: vadar.TDigest, values: ArrayLike) -> float | NDArray[np.float64]:
    array = _numbers(values, "q" if kernel is _native.quantiles else "x")
    out = kernel(digest, array.ravel())
    return float(out[0]) if array.ndim == 0 else out.reshape(array.shape)
