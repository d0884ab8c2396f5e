"""Writes the seed corpus of the two harnesses (fuzz/corpus/records, fuzz/corpus/search).

Each seed is written field by field in the order the harness reads its input (fuzz_input.h
reads front to back), so a seed starts the fuzzer on a case that reaches deep: accepted records
of several element types, a batch with a released record in it, the search's worked examples,
keys at the top of the 64-bit range. Run it after changing the input layout of a harness:

    python3 fuzz/seeds.py
"""

import struct
from pathlib import Path

CORPUS = Path(__file__).parent / "corpus"

# record format selectors (the index into the harness's table of formats)
FORMATS = {"c": 0, "C": 1, "s": 2, "S": 3, "i": 4, "I": 5, "l": 6, "L": 7, "e": 8, "f": 9,
           "g": 10, "b": 11}
RELEASED_SCHEMA = 0x02


def u16(value):
    return struct.pack("<H", value)


def u32(value):
    return struct.pack("<I", value)


def record(fmt, data, flags=0, null_selector=0, forced=False):
    """One pair of records: flags, format, length, null count, offset, buffer count, data,
    child count. `data` is the data buffer's bytes; its element count is the length."""
    width = {"c": 1, "C": 1, "s": 2, "S": 2, "e": 2, "i": 4, "I": 4, "f": 4}.get(fmt, 8)
    length = len(data) // width
    selector = 0 if forced else FORMATS[fmt]  # below 192 the CEP records take "L" as given
    return (bytes([flags, selector]) + u16(length - 1) + bytes([null_selector, 0, 0]) + data
            + bytes([0]))


def doubles(*values):
    return struct.pack(f"<{len(values)}d", *values)


def words(*values):
    return struct.pack(f"<{len(values)}Q", *values)


RECORDS = {
    # import, every element read, TDigest(50, 3) after two earlier values
    "digest-doubles": bytes([0]) + record("g", doubles(3.0, 1.0, 2.0, -0.0, 1e300))
    + bytes([50, 3, 2]),
    # NaN and both infinities between numbers at the ends of the double range, buffer of 3
    "digest-nonfinite": bytes([0]) + record("g", doubles(float("inf"), 1.7e308, float("nan"),
                                                         -1.7e308, float("-inf"), 2.0, 1e308))
    + bytes([30, 3, 1]),
    "digest-halves": bytes([0]) + record("e", struct.pack("<5H", 0x3C00, 0xC000, 0x0001,
                                                          0x7C00, 0x7E00)) + bytes([10, 0, 0]),
    "digest-nulls": bytes([0]) + record("f", struct.pack("<2f", 1.5, 2.5), null_selector=225)
    + bytes([20, 4, 1]),
    # a bank of 3, one int8 array into digest 1
    "bank-int8": bytes([1, 2, 1]) + record("c", bytes([0xFF, 0x80, 0x7F, 1, 2, 3, 4, 5, 6])),
    # a batch of 3: float32, a released schema, uint16
    "batch-released": bytes([2, 2, 0]) + record("f", struct.pack("<3f", 0.1, 0.2, 0.3))
    + record("g", doubles(4.0, 5.0), flags=RELEASED_SCHEMA)
    + record("S", struct.pack("<4H", 1, 65535, 7, 8)),
    # CEP([2, 3]) over keys 0..9 with condition arrays [1, 4], [2, 3, 5, 6], [4, 5, 9]
    "cep-example": bytes([3, 2, 2, 3, 3, 0]) + record("L", words(*range(10)), forced=True)
    + record("L", words(1, 4), forced=True) + record("L", words(2, 3, 5, 6), forced=True)
    + record("L", words(4, 5, 9), forced=True),
}


def search(bounds, kind, keys_tail, lists, length, mode=0):
    """bounds: selector bytes; kind: 0 positions, 1 rising from a base, 2 arbitrary;
    keys_tail: the bytes after the kind; lists: position lists, written sorted."""
    out = bytes([mode, len(bounds) - 1]) + bytes(bounds) + bytes([length - 1, kind]) + keys_tail
    out += bytes([0])  # no extra list
    for positions in lists:
        out += bytes([len(positions) - 1]) + bytes(positions) + bytes([0])
    return out


SEARCH = {
    "positions-example": search([2, 3], 0, b"", [[1, 4], [2, 3, 5, 6], [4, 5, 9]], 10),
    "exhausted-list": search([5], 0, b"", [[0, 3, 12], [2, 4]], 13),
    # keys 10, 20, 20, 30, 45, 50 with bound 15: rising from 10 by leaps
    "keys-differ": search([15], 1, bytes([10]) + bytes([248]) + u32(10) + bytes([0])
                          + bytes([248]) + u32(10) + bytes([248]) + u32(15) + bytes([248])
                          + u32(5) + bytes([0]), [[0, 3], [1, 2, 4, 5]], 6),
    # keys just below 2^64 - 1 and the largest bound: the upper edge saturates
    "top-of-range": search([201, 1], 1, bytes([130]) + bytes([1, 0, 1, 1, 0, 1, 0, 0]),
                           [[0, 1, 2], [1, 3, 4], [4, 5, 7]], 8),
    # findTuples alone: bounds 1, 4, 1 over windows [0], [1, 0, 1], [5, 2], [6, 3]
    "tuples": bytes([3, 2, 1, 4, 1, 0, 0, 0, 3, 1, 0, 1, 2, 5, 2, 2, 6, 3]),
}


def main():
    for folder, seeds in (("records", RECORDS), ("search", SEARCH)):
        target = CORPUS / folder
        target.mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (target / name).write_bytes(data)


if __name__ == "__main__":
    main()
