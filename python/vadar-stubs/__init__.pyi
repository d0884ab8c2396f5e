# Types of the extension module `vadar`. Every parameter is positional-only: the module gives
# none of them a name that a keyword could match. Integer parameters take any object with
# `__index__` (not a float), floating-point ones any object with `__float__` or `__index__`, and
# address and bound lists any sequence of such integers (not str or bytes).
from collections.abc import Sequence
from typing import Any, SupportsFloat, SupportsIndex, TypeAlias

import numpy as np
from numpy.typing import NDArray

_Integers: TypeAlias = Sequence[SupportsIndex] | NDArray[np.integer[Any]]
_Real: TypeAlias = SupportsFloat | SupportsIndex

class TDigest:
    """A streaming t-digest quantile sketch (k1 scale function)."""

    def __init__(self, delta: SupportsIndex, buffer_size: SupportsIndex, /) -> None:
        """`delta` (raised to 10 when smaller) bounds the number of centroids; up to
        `buffer_size` values are buffered before they are merged into the digest."""

    def add(self, value: _Real, /) -> None:
        """Adds one value."""

    def add_arrow(self, array_address: SupportsIndex, schema_address: SupportsIndex, /) -> None:
        """Adds every element of an Arrow array of a primitive numeric type, given the addresses
        of its ArrowArray and ArrowSchema records, which stay live. Writes the reading time and
        the element count to standard output."""

    def quantile(self, q: _Real, /) -> float:
        """The value at quantile `q` in [0, 1]; NaN outside it or on an empty digest."""

    # Pickling, copy and deepcopy: the state is the byte form (docs/format.md).
    def __getstate__(self) -> bytes: ...
    def __setstate__(self, state: bytes, /) -> None: ...

class NTDigest:
    """A bank of `count` independent digests, addressed by position."""

    def __init__(self, count: SupportsIndex, delta: SupportsIndex, buffer_size: SupportsIndex,
                 /) -> None: ...
    def add_arrow(self, index: SupportsIndex, array_address: SupportsIndex,
                  schema_address: SupportsIndex, /) -> None:
        """Adds every element of one Arrow array to digest `index`, then releases the records."""

    def batch_add_arrow(self, array_addresses: _Integers, schema_addresses: _Integers,
                        /) -> None:
        """Adds array i to digest i for every position, on worker threads (as many as
        OMP_NUM_THREADS says, else the processors the process may use), then releases the
        records."""

    def quantile(self, index: SupportsIndex, q: _Real, /) -> float:
        """The value at quantile `q` of digest `index`."""

    def __getstate__(self) -> bytes: ...
    def __setstate__(self, state: bytes, /) -> None: ...

class CEP:
    """An event tuple search over a pattern of len(bounds) + 1 steps."""

    def __init__(self, bounds: _Integers, /) -> None:
        """Bound k limits how far step k + 1 may follow step k."""

    def do_arrow_batch(self, array_addresses: _Integers, schema_addresses: _Integers,
                       /) -> NDArray[np.uint64]:
        """Searches the unsigned 64-bit keys of the first array, with one array of row
        positions per step after it, and returns the tuples found as a (steps, tuples) array.
        The records stay live."""

    def __getstate__(self) -> list[int]: ...
    def __setstate__(self, state: _Integers, /) -> None: ...
