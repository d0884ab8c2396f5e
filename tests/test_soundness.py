"""Inputs a real program hands the digest that the plain algorithm gets wrong: infinities, NaN,
values near the largest doubles, objects made without __init__, and Ctrl-C during a long call.
Each family is one table; every answer is checked against what the data says."""

import json
import math
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pyarrow as pa
import pytest

import vadar
import vadar_arrow
from arrow_records import export
from interrupting import interrupted_run

TESTS = Path(__file__).parent
INF = math.inf
NAN = math.nan
GRID = [i / 100 for i in range(101)]


def fed(values, delta=100, buffer_size=500, path="add"):
    digest = vadar.TDigest(delta, buffer_size)
    if path == "add":
        for value in values:
            digest.add(float(value))
    else:
        records = export(np.asarray(values, dtype=np.float64))
        digest.add_arrow(records.array_ptr, records.schema_ptr)
    return digest


def quantiles(digest, grid=GRID):
    return [digest.quantile(q) for q in grid]


def exact(values, q):
    ordered = np.sort(np.asarray(values, dtype=np.float64))
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


# ---------------------------------------------------------------------------------------------
# Infinities and NaN: they never enter the centroids

count = 10_000
FINITE = list(map(float, range(count)))
NON_FINITE_CASES = [
    # (id, values, finite values they must answer like, -inf count, +inf count)
    ("one infinity each, first", [INF, -INF] + FINITE, FINITE, 1, 1),
    ("infinities spread", [INF if i % 1000 == 7 else -INF if i % 1000 == 3 else v
                           for i, v in enumerate(FINITE)],
     [v for i, v in enumerate(FINITE) if i % 1000 not in (3, 7)], 10, 10),
    ("NaN after the values", FINITE[:1000] + [NAN] * 100, FINITE[:1000], 0, 0),
    ("NaN every tenth", [NAN if i % 10 == 0 else v for i, v in enumerate(FINITE)],
     [v for i, v in enumerate(FINITE) if i % 10], 0, 0),
    ("NaN and infinities mixed", [NAN, INF, 5.0, -INF, NAN, 1.0, 3.0, 2.0, 4.0],
     [5.0, 1.0, 3.0, 2.0, 4.0], 1, 1),
]


@pytest.mark.parametrize("path", ["add", "add_arrow"])
@pytest.mark.parametrize("values, finite, below, above",
                         [c[1:] for c in NON_FINITE_CASES], ids=[c[0] for c in NON_FINITE_CASES])
def test_infinities_take_the_end_ranks_and_nan_is_ignored(values, finite, below, above, path,
                                                          capfd):
    digest = fed(values, path=path)
    answers = quantiles(digest)
    assert answers == sorted(answers)  # monotone in q
    total = below + len(finite) + above
    for q, got in zip(GRID, answers):
        rank = q * total
        if rank < below:
            assert got == -INF, q
        elif rank > below + len(finite):
            assert got == INF, q
        else:
            assert min(finite) <= got <= max(finite), q
    assert answers[0] == (-INF if below else min(finite))
    assert answers[-1] == (INF if above else max(finite))
    # without infinities and NaN the digest is the digest of the finite values, to the bit
    if below == above == 0:
        assert answers == quantiles(fed(finite, path=path))
    capfd.readouterr()


def test_quantiles_between_the_infinities_are_close_to_exact():
    answers = dict(zip(GRID, quantiles(fed([INF, -INF] + FINITE))))
    for q in (0.01, 0.25, 0.5, 0.75, 0.99):
        assert abs(answers[q] - exact([-INF, INF] + FINITE, q)) <= 0.01 * count, q


@pytest.mark.parametrize("values, expected", [
    ([INF] * 5, [INF] * 3),
    ([-INF] * 5, [-INF] * 3),
    ([-INF, INF], [-INF, INF, INF]),
    ([NAN] * 5, [NAN] * 3),
    ([], [NAN] * 3),
], ids=["only +inf", "only -inf", "one of each", "only NaN", "nothing"])
def test_digests_without_finite_values(values, expected):
    got = quantiles(fed(values), [0.0, 0.5, 1.0])
    assert [repr(v) for v in got] == [repr(v) for v in expected]


# ---------------------------------------------------------------------------------------------
# Values near the largest doubles: sums and differences would overflow

LARGE = 1.7e308
OVERFLOW_CASES = [
    ("uniform over the whole range", np.random.default_rng(7).uniform(-1.0, 1.0, 200_000) * LARGE),
    ("two clusters at the ends", np.r_[np.full(5000, -LARGE), np.full(5000, LARGE)]),
    ("largest doubles alternating", np.tile([-sys.float_info.max, sys.float_info.max], 3000)),
]


@pytest.mark.parametrize("buffer_size", [50, 500])
@pytest.mark.parametrize("values", [c[1] for c in OVERFLOW_CASES],
                         ids=[c[0] for c in OVERFLOW_CASES])
def test_finite_input_gives_finite_monotone_answers(values, buffer_size, capfd):
    for path in ("add", "add_arrow"):
        answers = quantiles(fed(values, 100, buffer_size, path))
        assert all(math.isfinite(a) for a in answers), path
        assert answers == sorted(answers), path
        assert values.min() <= answers[0] and answers[-1] <= values.max(), path
        assert answers[0] == values.min() and answers[-1] == values.max(), path
    capfd.readouterr()


def test_uniform_over_the_whole_range_is_close_to_exact():
    values = OVERFLOW_CASES[0][1]
    answers = quantiles(fed(values))
    for q in (0.1, 0.5, 0.9):
        assert abs(answers[round(q * 100)] - exact(values, q)) < 0.01 * 2 * LARGE, q


# ---------------------------------------------------------------------------------------------
# Objects made without __init__, and a second __init__

UNINITIALISED_CALLS = [
    (vadar.TDigest, "add", (1.0,)),
    (vadar.TDigest, "add_arrow", (0, 0)),
    (vadar.TDigest, "quantile", (0.5,)),
    (vadar.NTDigest, "add_arrow", (0, 0, 0)),
    (vadar.NTDigest, "batch_add_arrow", ([], [])),
    (vadar.NTDigest, "quantile", (0, 0.5)),
    (vadar.CEP, "do_arrow_batch", ([], [])),
]


@pytest.mark.parametrize("cls, method, args", UNINITIALISED_CALLS,
                         ids=[f"{c.__name__}.{m}" for c, m, _ in UNINITIALISED_CALLS])
def test_methods_of_an_object_made_without_init_raise_type_error(cls, method, args):
    bare = cls.__new__(cls)
    message = f"vadar.{cls.__name__} object is not initialised: its __init__ was not called"
    with pytest.raises(TypeError, match=f"^{message}$"):
        getattr(bare, method)(*args)


KEYS = [0, 1, 2, 3, 4]
COMPANION_CALLS = [
    (vadar.TDigest, lambda bare: vadar_arrow.add(bare, np.array([1.0]))),
    (vadar.TDigest, lambda bare: vadar_arrow.add(bare, np.array([], float))),
    (vadar.NTDigest, lambda bare: vadar_arrow.add_batch(bare, [np.array([1.0])])),
    (vadar.NTDigest, lambda bare: vadar_arrow.add_batch(bare, [])),
    (vadar.CEP, lambda bare: vadar_arrow.search(bare, pa.array(KEYS, pa.uint64()),
                                                [pa.array([0], pa.uint64()),
                                                 pa.array([2], pa.uint64())], limit=1)),
    (vadar.CEP, lambda bare: vadar_arrow.search(bare, pa.array(KEYS, pa.uint64()),
                                                [pa.array([0], pa.uint64()),
                                                 pa.array([2], pa.uint64())], count_only=True)),
]


@pytest.mark.parametrize("cls, call", COMPANION_CALLS,
                         ids=["add", "add empty", "add_batch", "add_batch none", "search limit",
                              "search count"])
def test_companion_calls_refuse_an_object_made_without_init(cls, call):
    with pytest.raises(TypeError, match=f"^vadar.{cls.__name__} object is not initialised"):
        call(cls.__new__(cls))


@pytest.mark.parametrize("make, again", [
    (lambda: vadar.TDigest(100, 10), (50, 5)),
    (lambda: vadar.NTDigest(2, 100, 10), (3, 50, 5)),
    (lambda: vadar.CEP([1, 2]), ([3],)),
], ids=["TDigest", "NTDigest", "CEP"])
def test_a_second_init_is_refused_and_changes_nothing(make, again):
    live = make()
    name = type(live).__name__
    with pytest.raises(TypeError, match=f"^vadar.{name}.__init__ called on an object that is "
                                        "already initialised$"):
        live.__init__(*again)
    if isinstance(live, vadar.TDigest):
        live.add(2.0)
        assert live.quantile(0.5) == 2.0


def test_init_after_new_makes_a_working_object():
    digest = vadar.TDigest.__new__(vadar.TDigest)
    digest.__init__(100, 10)
    digest.add(3.0)
    assert digest.quantile(1.0) == 3.0


# ---------------------------------------------------------------------------------------------
# Ctrl-C during a long call

INTERRUPTED_ADD = """
    import json, sys, time
    import numpy as np
    import vadar
    from arrow_records import export

    digest = vadar.TDigest(100, 500)
    for v in np.random.default_rng(3).normal(size=100_000):
        digest.add(float(v))
    state = [digest.quantile(q).hex() for q in (0.0, 0.01, 0.5, 0.99, 1.0)]
    records = export(np.ones(400_000_000, dtype=np.int8))  # several seconds of reading
    print("ready", flush=True)
    started = time.monotonic()
    try:
        digest.add_arrow(records.array_ptr, records.schema_ptr)
        outcome = "completed"
    except KeyboardInterrupt:
        outcome = "interrupted"
    after = [digest.quantile(q).hex() for q in (0.0, 0.01, 0.5, 0.99, 1.0)]
    print(json.dumps({"outcome": outcome, "unchanged": after == state}), flush=True)
"""


@pytest.mark.parametrize("threads", [1, 2])
def test_ctrl_c_stops_a_long_add_arrow_and_leaves_the_digest_as_it_was(threads):
    stdout = interrupted_run(INTERRUPTED_ADD, threads, timeout=60)
    # the call wrote no timing lines: it stopped inside, not after reading everything
    assert "add_arrow took" not in stdout
    assert json.loads(stdout.splitlines()[-1]) == {"outcome": "interrupted", "unchanged": True}


def _bank_count(bank, index=0):
    return vadar_arrow.count(vadar_arrow.bank_digest(bank, index))


# One thread adds large columns (without the interpreter lock) while another adds, reads and
# copies the same object: the calls take turns, so every value is counted once and nothing is
# corrupted.
SHARED_OBJECTS = [
    pytest.param(lambda: vadar.TDigest(100, 500),
                 lambda d, column: vadar_arrow.add(d, column),
                 lambda d: (d.add(1.0), d.quantile(0.5), vadar_arrow.to_bytes(d),
                            vadar_arrow.quantile(d, [0.5, 0.9]), vadar_arrow.count(d),
                            vadar_arrow.add(d, np.array([1.0, 2.0]))),
                 3, vadar_arrow.count, id="digest"),
    pytest.param(lambda: vadar.NTDigest(2, 100, 500),
                 lambda b, column: vadar_arrow.add_batch(b, [column, column]),
                 lambda b: (b.quantile(0, 0.5), vadar_arrow.bank_digest(b, 1),
                            vadar_arrow.add_batch(b, [np.ones(1), np.ones(1)])),
                 1, _bank_count, id="bank"),
]


@pytest.mark.parametrize("make, feed, poke, poked_values, counted", SHARED_OBJECTS)
def test_threads_sharing_an_object_take_turns(make, feed, poke, poked_values, counted):
    shared = make()
    column = np.random.default_rng(3).normal(size=200_000)
    rounds, pokes = 20, 2_000
    failures = []

    def run(work):
        try:
            work()
        except BaseException as error:  # noqa: BLE001 - reported by the test below
            failures.append(error)

    feeder = threading.Thread(target=run, args=(lambda: [feed(shared, column)
                                                         for _ in range(rounds)],))
    poker = threading.Thread(target=run, args=(lambda: [poke(shared) for _ in range(pokes)],))
    feeder.start()
    poker.start()
    feeder.join()
    poker.join()
    assert failures == []
    assert counted(shared) == rounds * column.size + pokes * poked_values


FORKED_MID_CALL = """
import os, threading, time
import numpy as np
import vadar, vadar_arrow
digest = vadar.TDigest(100, 500)
feeder = threading.Thread(target=vadar_arrow.add,
                          args=(digest, np.random.default_rng(0).normal(size=20_000_000)))
feeder.start()
time.sleep(0.05)  # the feeder is in the middle of its call
child = os.fork()
if child == 0:
    # the feeder does not exist here: its call never ends
    vadar_arrow.count(digest)
    vadar_arrow.add(digest, np.ones(3))
    os._exit(0)
feeder.join()
print(os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]), vadar_arrow.count(digest))
"""


def test_a_child_forked_while_another_thread_used_a_digest_does_not_wait_for_it():
    done = subprocess.run([sys.executable, "-c", FORKED_MID_CALL], capture_output=True,
                          text=True, timeout=120)
    assert done.stdout.split() == ["0", "20000000"], done.stderr
