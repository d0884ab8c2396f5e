"""The companion's native operations (built from src/companion)."""

from typing import Any, NoReturn

import numpy as np
from numpy.typing import NDArray

import vadar

def add_column(digest: vadar.TDigest, arrays: list[int], schemas: list[int]) -> None: ...
def add_columns(bank: vadar.NTDigest, arrays: list[list[int]],
                schemas: list[list[int]]) -> None: ...
def group_quantiles(key_arrays: list[int], key_schemas: list[int], value_arrays: list[int],
                    value_schemas: list[int], q: list[float], delta: int,
                    buffer_size: int) -> tuple[Any, NDArray[np.float64]]: ...
def group_digests(key_arrays: list[int], key_schemas: list[int], value_arrays: list[int],
                  value_schemas: list[int], delta: int,
                  buffer_size: int) -> tuple[Any, vadar.NTDigest]: ...
def refuse_column(type_name: str, keys: bool) -> NoReturn: ...
