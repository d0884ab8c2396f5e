"""Soak: calls across every method of the module, valid and refused inputs mixed, in one process.

Every call is checked for its decided outcome (a result, or TypeError, ValueError, IndexError,
RuntimeError). The figures: resident memory growth per 1,000 calls after a warm-up (the slope
of a straight line through readings of /proc/self/statm taken every 1,000 calls), the same for
the bytes malloc has handed out and not had back (glibc's mallinfo2, which sees a native leak
that fills holes in the heap before it shows in resident memory), and the bytes pyarrow holds
once the loop's records are gone, against what it held before the loop. The
kernels write to stdout (add_arrow) and stderr (every refusal), so both descriptors point at
/dev/null while the loop runs.

    .venv/bin/python scripts/soak.py [calls]      (100000 calls by default)

Exits non-zero when a call ends otherwise than decided, when either memory figure grows by
more than GROWTH_LIMIT bytes per 1,000 calls, or when pyarrow memory is not back at its
baseline.
"""

import contextlib
import ctypes
import gc
import math
import os
import sys
from collections import Counter
from pathlib import Path

import numpy as np
import pyarrow as pa

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import vadar  # noqa: E402
from arrow_records import RELEASE_SCHEMA, export  # noqa: E402

# Bytes per 1,000 calls. After the warm-up the allocator still settles by a few hundred bytes
# per 1,000 calls; a leak of one small block per call is well above the limit.
GROWTH_LIMIT = 2048
PAGE = os.sysconf("SC_PAGE_SIZE")
BANK_SIZE = 4
SOURCE = np.arange(64, dtype=np.uint64)


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


_libc = ctypes.CDLL(None)
_libc.mallinfo2.restype = MallInfo2


def heap_bytes():
    """Bytes malloc has handed out, in the heap and in mapped blocks, over all arenas."""
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


@contextlib.contextmanager
def silenced():
    """Points fd 1 and fd 2 at /dev/null for the block."""
    sys.stdout.flush()
    sys.stderr.flush()
    saved = [os.dup(1), os.dup(2)]
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(null, 1)
        os.dup2(null, 2)
        yield
    finally:
        os.dup2(saved[0], 1)
        os.dup2(saved[1], 2)
        for fd in saved + [null]:
            os.close(fd)


class Soak:
    """The objects under load and a pool of inputs. Each operation makes exactly one call into
    the module and names the outcome it must have."""

    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        # numpy arrays and the Arrow type they are exported as: converting ones make pyarrow
        # allocate, so its memory accounting sees every record that is not given back
        kinds = [(np.float64, pa.float64()), (np.float64, pa.float32()),
                 (np.int32, pa.int32()), (np.int64, pa.int16()), (np.float16, pa.float16()),
                 (np.uint8, pa.uint8()), (np.int64, pa.uint64())]
        self.pool = []
        for i in range(48):
            dtype, arrow_type = kinds[i % len(kinds)]
            size = int(self.rng.integers(1, 300))
            values = self.rng.integers(0, 100, size=size).astype(dtype)
            self.pool.append((values, arrow_type))
        self.renew()

    def renew(self):
        self.digest = vadar.TDigest(int(self.rng.integers(0, 200)), int(self.rng.integers(0, 600)))
        self.digest.add(1.0)
        self.bank = vadar.NTDigest(BANK_SIZE, 100, int(self.rng.integers(0, 300)))
        self.cep = vadar.CEP([int(b) for b in self.rng.integers(0, 6, size=2)])

    def record(self):
        values, arrow_type = self.pool[int(self.rng.integers(len(self.pool)))]
        return export(pa.array(values, type=arrow_type))

    def conditions(self, top=64):
        return [export(np.sort(self.rng.integers(0, top, size=int(self.rng.integers(1, 12)),
                                                 dtype=np.uint64)))
                for _ in range(3)]

    def index(self):
        return int(self.rng.integers(BANK_SIZE))

    # --- valid calls ------------------------------------------------------------------------

    def add(self):
        self.digest.add(float(self.rng.normal()))

    def add_arrow(self):
        r = self.record()
        self.digest.add_arrow(*r.ptrs)

    def quantile(self):
        self.digest.quantile(float(self.rng.uniform()))

    def bank_add_arrow(self):
        r = self.record()
        self.bank.add_arrow(self.index(), *r.ptrs)

    def batch_add_arrow(self):
        records = [self.record() for _ in range(BANK_SIZE)]
        self.bank.batch_add_arrow([r.array_ptr for r in records],
                                  [r.schema_ptr for r in records])

    def bank_quantile(self):
        self.bank.quantile(self.index(), float(self.rng.uniform()))

    def do_arrow_batch(self):
        records = [export(SOURCE)] + self.conditions()
        self.cep.do_arrow_batch([r.array_ptr for r in records], [r.schema_ptr for r in records])

    def construct(self):
        self.renew()

    # --- refused calls ----------------------------------------------------------------------

    def add_arrow_nulls(self):
        r = export(pa.array([1.0, None, 2.0]))
        self.digest.add_arrow(*r.ptrs)

    def add_arrow_released(self):
        r = self.record()
        RELEASE_SCHEMA(r.schema_record.release)(r.schema_ptr)
        self.digest.add_arrow(*r.ptrs)

    def add_arrow_boolean(self):
        r = export(pa.array([True, False]))
        self.digest.add_arrow(*r.ptrs)

    def add_arrow_zero(self):
        self.digest.add_arrow(0, 0)

    def quantile_nan(self):
        self.digest.quantile(math.nan)

    def bank_index(self):
        r = self.record()
        self.bank.add_arrow(BANK_SIZE, *r.ptrs)

    def bank_offset(self):
        values, arrow_type = self.pool[0]
        r = export(pa.array(values, type=arrow_type).slice(1))
        self.bank.add_arrow(self.index(), *r.ptrs)

    def batch_one_bad(self):
        records = [self.record() for _ in range(BANK_SIZE)]
        records[self.index()] = export(pa.array([1.0, None]))
        self.bank.batch_add_arrow([r.array_ptr for r in records],
                                  [r.schema_ptr for r in records])

    def batch_sizes(self):
        records = [self.record() for _ in range(BANK_SIZE - 1)]
        self.bank.batch_add_arrow([r.array_ptr for r in records],
                                  [r.schema_ptr for r in records])

    def bank_quantile_index(self):
        self.bank.quantile(BANK_SIZE + self.index(), 0.5)

    def cep_positions(self):
        records = [export(SOURCE[:8])] + self.conditions(top=64)
        self.cep.do_arrow_batch([r.array_ptr for r in records], [r.schema_ptr for r in records])

    def cep_source_format(self):
        records = [export(SOURCE.astype(np.int64))] + self.conditions()
        self.cep.do_arrow_batch([r.array_ptr for r in records], [r.schema_ptr for r in records])

    def wrong_type(self):
        self.digest.add("1.0")

    def negative_address(self):
        self.bank.add_arrow(0, -1, 1)

    def negative_count(self):
        vadar.NTDigest(-1, 100, 10)


# operation, decided outcome, weight
OPERATIONS = [
    (Soak.add, None, 6), (Soak.add_arrow, None, 4), (Soak.quantile, None, 4),
    (Soak.bank_add_arrow, None, 4), (Soak.batch_add_arrow, None, 3),
    (Soak.bank_quantile, None, 4), (Soak.do_arrow_batch, None, 4), (Soak.construct, None, 1),
    (Soak.add_arrow_nulls, ValueError, 1), (Soak.add_arrow_released, ValueError, 1),
    (Soak.add_arrow_boolean, ValueError, 1), (Soak.add_arrow_zero, ValueError, 1),
    (Soak.quantile_nan, RuntimeError, 1), (Soak.bank_index, IndexError, 1),
    (Soak.bank_offset, ValueError, 1), (Soak.batch_one_bad, ValueError, 1),
    (Soak.batch_sizes, ValueError, 1), (Soak.bank_quantile_index, IndexError, 1),
    (Soak.cep_positions, ValueError, 1), (Soak.cep_source_format, ValueError, 1),
    (Soak.wrong_type, TypeError, 1), (Soak.negative_address, TypeError, 1),
    (Soak.negative_count, ValueError, 1),
]


def soak(calls=100_000, warmup=None, seed=2024):
    """Runs the calls and returns the figures."""
    warmup = calls // 5 if warmup is None else warmup
    weights = np.array([w for _, _, w in OPERATIONS], dtype=float)
    schedule = np.random.default_rng(seed).choice(len(OPERATIONS), size=calls,
                                                  p=weights / weights.sum())
    gc.collect()
    pyarrow_baseline = pa.total_allocated_bytes()
    state = Soak(seed)
    outcomes = Counter()
    unexpected = []
    readings = []  # (calls so far, resident bytes, heap bytes)
    with silenced():
        for done, choice in enumerate(schedule, start=1):
            operation, decided, _ = OPERATIONS[choice]
            try:
                operation(state)
                outcome = None
            except Exception as error:  # noqa: BLE001 - every outcome is compared below
                outcome = type(error)
            outcomes[operation.__name__] += 1
            if outcome is not decided and len(unexpected) < 20:
                unexpected.append((operation.__name__, decided, outcome))
            if done >= warmup and done % 1000 == 0:
                gc.collect()
                readings.append((done, resident_bytes(), heap_bytes()))
    del state
    gc.collect()
    pyarrow_after = pa.total_allocated_bytes()

    steps, resident, heap = (np.array(column, dtype=float) for column in zip(*readings))

    def per_1000_calls(sizes):
        return np.polyfit(steps, sizes, 1)[0] * 1000

    return {
        "calls": calls,
        "operations": dict(outcomes),
        "unexpected": unexpected,
        "growth_per_1000_calls": per_1000_calls(resident),
        "heap_growth_per_1000_calls": per_1000_calls(heap),
        "resident_first": resident[0],
        "resident_last": resident[-1],
        "pyarrow_baseline": pyarrow_baseline,
        "pyarrow_after": pyarrow_after,
    }


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    figures = soak(calls)
    print(f"soak: {figures['calls']} calls over {len(figures['operations'])} operations, "
          f"{len(figures['unexpected'])} unexpected outcomes")
    for name, decided, outcome in figures["unexpected"]:
        print(f"  {name}: expected {decided}, got {outcome}")
    print(f"soak: resident memory growth per 1,000 calls after warm-up: "
          f"{figures['growth_per_1000_calls']:.0f} bytes "
          f"({figures['resident_first'] / 2**20:.1f} MiB -> "
          f"{figures['resident_last'] / 2**20:.1f} MiB)")
    print(f"soak: malloc heap in use, growth per 1,000 calls after warm-up: "
          f"{figures['heap_growth_per_1000_calls']:.0f} bytes")
    print(f"soak: pyarrow allocated bytes: baseline {figures['pyarrow_baseline']}, "
          f"after {figures['pyarrow_after']}")
    ok = (not figures["unexpected"] and figures["growth_per_1000_calls"] <= GROWTH_LIMIT
          and figures["heap_growth_per_1000_calls"] <= GROWTH_LIMIT
          and figures["pyarrow_after"] == figures["pyarrow_baseline"])
    print("soak: " + ("passed" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
