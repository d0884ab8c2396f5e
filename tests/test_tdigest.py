"""The digest through its Python class: small digests with known answers, NaN and infinities, and
a bit-for-bit comparison with a small reference model of the algorithm written here in plain
Python.

The model shares no code with the module. Python floats are IEEE doubles, every arithmetic
step below is one rounded double operation (CPython never fuses a multiply and an add), and
math.asin/math.sin call the same C library as the module, so the two must agree to the bit.
"""

import math
import random
import struct
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import vadar
from reports import QUANTILE_WALK, report

NAN = float("nan")
INF = float("inf")
TWO_PI = 6.283185307179586
LARGEST = sys.float_info.max


class CheckFailed(Exception):
    """A consistency check of the quantile walk failed; the argument is the condition text."""


def _sort_key(value):
    # Ascending by <, -0.0 before +0.0, every NaN after all numbers.
    if math.isnan(value):
        return (1, 0.0, 0)
    return (0, value, 0 if math.copysign(1.0, value) < 0 else 1)


def shifted(start, end, share):
    # start + (end - start) * share without overflowing the difference
    half = end * 0.5 - start * 0.5
    half = half * share
    return (start + half) + half


def lerp(a, b, t):
    r = (b - a) * t
    if not math.isfinite(r) and math.isfinite(a) and math.isfinite(b):
        return shifted(a, b, t)
    return r + a


class ModelDigest:
    """Reference model of the digest: input buffer, merge pass under the k1 scale function,
    quantile by interpolation between centroid centres and the extremes."""

    def __init__(self, delta, buffer_size):
        self.delta = max(delta, 10)
        self.delta_norm = float(self.delta) / TWO_PI
        self.capacity = buffer_size
        self.buffer = []
        self.centroids = []  # [mean, weight] pairs, means non-decreasing
        self.total_weight = 0.0
        self.min = LARGEST
        self.max = -LARGEST
        self.negative_infinities = 0
        self.positive_infinities = 0

    def add(self, value):
        # NaN is ignored; infinities are counted and never merged
        if math.isnan(value):
            return
        if math.isinf(value):
            if value < 0:
                self.negative_infinities += 1
            else:
                self.positive_infinities += 1
            return
        if len(self.buffer) == self.capacity:
            self.merge_buffer()
        self.buffer.append(value)
        # a buffer made without room grows to hold one value and keeps that room
        self.capacity = max(self.capacity, len(self.buffer))

    def limit_from(self, weight_so_far, total):
        r = weight_so_far / total
        r = r + r
        r = r - 1.0
        r = math.asin(r)
        r = r * self.delta_norm
        r = r + 1.0
        r = r / self.delta_norm
        r = math.sin(r)
        r = 1.0 + r
        r = r * 0.5
        return r * total

    def merge_buffer(self):
        values = self.buffer
        if not values:
            return
        self.total_weight = self.total_weight + float(len(values))
        values.sort(key=_sort_key)
        if values[0] < self.min:
            self.min = values[0]
        if values[-1] > self.max:
            self.max = values[-1]

        total = self.total_weight
        built = []
        weight_so_far = 0.0
        weight_limit = -1.0

        def feed(mean, weight):
            nonlocal weight_so_far, weight_limit
            if weight_so_far + weight <= weight_limit:
                last = built[-1]
                last[1] = last[1] + weight
                step = ((mean - last[0]) * weight) / last[1]
                if math.isfinite(step):
                    last[0] = step + last[0]
                else:
                    last[0] = shifted(last[0], mean, weight / last[1])
            else:
                candidate = self.limit_from(weight_so_far, total)
                weight_limit = total if weight_limit >= candidate else candidate
                built.append([mean, weight])
            weight_so_far = weight_so_far + weight

        source = self.centroids
        i = j = 0
        while i < len(values) and j < len(source):
            if values[i] > source[j][0]:
                feed(*source[j])
                j += 1
            else:
                feed(values[i], 1.0)
                i += 1
        for value in values[i:]:
            feed(value, 1.0)
        for mean, weight in source[j:]:
            feed(mean, weight)

        self.centroids = built
        values.clear()

    def quantile(self, q):
        self.merge_buffer()
        if q < 0 or q > 1:
            return NAN
        td = self.centroids
        below, above = self.negative_infinities, self.positive_infinities
        if below == 0 and above == 0:
            return self.quantile_of_finite(q * self.total_weight) if td else NAN
        rank = q * (float(below) + self.total_weight + float(above))
        if rank < below or (not td and above == 0):
            return -INF
        if rank > below + self.total_weight or not td:
            return INF
        return self.quantile_of_finite(rank - below)

    def quantile_of_finite(self, x):
        td = self.centroids
        if x <= 1.0:
            return self.min
        if x >= self.total_weight - 1.0:
            return self.max

        weight_sum = 0.0
        for ci in range(len(td)):
            weight_sum += td[ci][1]
            if weight_sum >= x:
                break
        else:
            raise CheckFailed("ci< td.size()")

        mean, w = td[ci]
        half = w * 0.5
        d = (x + half) - weight_sum
        if w == 1.0 and abs(d) < 0.5:
            return mean
        if d > 0:
            if ci + 1 == len(td):
                if not weight_sum == self.total_weight:
                    raise CheckFailed("weight_sum == total_weight_")
                if not w > 2.0:
                    raise CheckFailed("c->weight > 2")
                return lerp(mean, self.max, d / half)
            next_mean, next_weight = td[ci + 1]
            return lerp(mean, next_mean, d / (0.5 * next_weight + half))
        if ci > 0:
            previous_mean, previous_weight = td[ci - 1]
            previous_half = previous_weight * 0.5
            t = (d + (half + previous_half)) / (0.5 * w + previous_half)
            return lerp(previous_mean, mean, t)
        if not w > 2.0:
            raise CheckFailed("c->weight > 2")
        return lerp(self.min, mean, x / (0.5 * w))


def bits(value):
    return struct.pack("<d", value)


def same_double(a, b):
    """Equal to the bit, except that any NaN equals any NaN (the sort leaves their order open)."""
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return bits(a) == bits(b)


def answer(digest, q):
    try:
        return ("value", digest.quantile(q))
    except (RuntimeError, CheckFailed):
        return ("check failed",)


def same_answer(a, b):
    if a[0] != b[0]:
        return False
    return a[0] == "check failed" or same_double(a[1], b[1])


def filled(values, delta=100, buffer_size=1000):
    digest = vadar.TDigest(delta, buffer_size)
    for value in values:
        digest.add(value)
    return digest


QUANTILE_GRID = [
    0.0, 1e-9, 0.001, 0.01, 0.1, 0.25, 0.3, 0.5, 0.66, 0.67, 0.75, 0.9, 0.99, 0.999, 1.0
]


# ---------------------------------------------------------------------------------------------
# Small digests with known answers

BUFFER_SIZES = [0, 1, 2, 3, 4, 5, 1000]


@pytest.mark.parametrize("buffer_size", BUFFER_SIZES, ids=lambda b: f"buffer{b}")
@pytest.mark.parametrize(
    "values, expected",
    [
        (
            [1.0, 2.0, 3.0, 4.0],
            {0.0: 1.0, 0.25: 1.0, 0.3: 2.0, 0.5: 2.5, 0.6: 3.0, 0.75: 4.0, 1.0: 4.0},
        ),
        ([3.0, 1.0, 2.0], {0.3: 1.0, 0.5: 2.0, 0.66: 2.0, 0.67: 3.0}),
    ],
    ids=["1-2-3-4", "3-1-2"],
)
def test_small_digest_answers(values, expected, buffer_size):
    digest = filled(values, 100, buffer_size)
    assert {q: digest.quantile(q) for q in expected} == expected


@pytest.mark.parametrize("q", [0.0, 1e-12, 0.25, 0.5, 0.99, 1.0])
def test_single_value_answers_itself(q):
    digest = filled([1.5], 100, 1000)
    assert digest.quantile(q) == 1.5


@pytest.mark.parametrize("buffer_size", [0, 7, 1000], ids=lambda b: f"buffer{b}")
def test_all_equal_values_answer_that_value(buffer_size):
    digest = filled([-7.25] * 3000, 20, buffer_size)
    assert {digest.quantile(q) for q in QUANTILE_GRID + [0.5 + 1e-9, 1 - 1e-9]} == {-7.25}


def test_delta_below_ten_gives_the_digest_of_ten():
    # delta 10 and 11 differ on this input, so equality with 10 is not a coincidence
    rng = random.Random(5)
    values = [rng.gauss(0.0, 1.0) for _ in range(2000)]
    grid = [i / 200 for i in range(201)]

    def answers(delta):
        digest = filled(values, delta, 64)
        return [bits(digest.quantile(q)) for q in grid]

    assert answers(10) != answers(11)
    for delta in range(10):
        assert answers(delta) == answers(10), delta


def test_buffer_size_zero_merges_before_every_later_add():
    # buffer_size 0 behaves as a buffer of one value: same digest as buffer_size 1
    rng = random.Random(9)
    values = [rng.uniform(-1.0, 1.0) for _ in range(500)]
    with_zero = filled(values, 10, 0)
    with_one = filled(values, 10, 1)
    with_large = filled(values, 10, 1000)
    grid = [i / 100 for i in range(101)]
    answers = {name: [bits(d.quantile(q)) for q in grid] for name, d in
               [("zero", with_zero), ("one", with_one), ("large", with_large)]}
    assert answers["zero"] == answers["one"]
    # and merging one value at a time really is a different digest from one big merge
    assert answers["zero"] != answers["large"]


@pytest.mark.parametrize(
    "values",
    [[], [2.0], [1.0, 2.0, 3.0, 4.0]],
    ids=["empty", "one value", "four values"],
)
@pytest.mark.parametrize(
    "q", [-0.0001, 1.0001, -INF, INF, -1.0, 2.0], ids=lambda q: f"q={q}"
)
def test_quantile_outside_unit_interval_is_nan(values, q):
    assert math.isnan(filled(values).quantile(q))


@pytest.mark.parametrize("q", [0.0, 0.5, 1.0, NAN], ids=lambda q: f"q={q}")
def test_empty_digest_answers_nan(q, capfd):
    assert math.isnan(vadar.TDigest(100, 10).quantile(q))
    assert capfd.readouterr() == ("", "")


def test_quantile_is_a_python_float():
    assert type(filled([1.0, 2.0]).quantile(0.5)) is float


# ---------------------------------------------------------------------------------------------
# NaN


@pytest.mark.parametrize("buffer_size", [0, 3, 1000], ids=lambda b: f"buffer{b}")
def test_nan_quantile_on_a_digest_fails_the_walk_check(buffer_size, capfd):
    digest = filled([1.0, 2.0, 3.0, 4.0, 5.0], 100, buffer_size)
    before = [digest.quantile(q) for q in QUANTILE_GRID]
    capfd.readouterr()

    with pytest.raises(RuntimeError, match=f"^{QUANTILE_WALK[1]}$"):
        digest.quantile(NAN)

    assert capfd.readouterr() == ("", report(*QUANTILE_WALK))
    # the failed query changed nothing
    assert [digest.quantile(q) for q in QUANTILE_GRID] == before


def _descending_with_nan_every(step, count):
    return [NAN if i % step == 0 else float(count - i) for i in range(count)]


NAN_INPUTS = [
    ("only NaN", [NAN] * 5),
    ("NaN first", [NAN] + [float(i) for i in range(40)]),
    ("NaN last", [float(i) for i in range(40)] + [NAN]),
    ("one NaN between", [3.0, 1.0, NAN, 2.0]),
    ("negative NaN", [-NAN, 5.0, -NAN, 4.0, 3.0]),
    ("NaN every third, descending", _descending_with_nan_every(3, 3000)),
    ("mostly NaN", [NAN if i % 17 else float(i) for i in range(2000)]),
    ("NaN and infinities", [INF, NAN, -INF, 0.0, NAN, INF] * 50),
]


@pytest.mark.parametrize("buffer_size", [0, 4, 64, 5000], ids=lambda b: f"buffer{b}")
@pytest.mark.parametrize("values", [v for _, v in NAN_INPUTS], ids=[i for i, _ in NAN_INPUTS])
def test_digest_fed_nan_still_answers(values, buffer_size):
    digest = filled(values, 25, buffer_size)
    model = ModelDigest(25, buffer_size)
    for value in values:
        model.add(value)
    for q in QUANTILE_GRID:
        got = digest.quantile(q)
        assert type(got) is float
        assert same_double(got, model.quantile(q)), q


def test_nan_goes_after_every_number():
    # the smallest value is still found when NaN come first in the buffer
    digest = filled([NAN, NAN, 8.0, 6.0, 7.0], 100, 1000)
    assert digest.quantile(0.0) == 6.0


# ---------------------------------------------------------------------------------------------
# Differential comparison with the model


@st.composite
def value_lists(draw):
    """Value streams: ties, moderate and wide ranges, special values, arranged as drawn,
    sorted, reversed or in alternating sorted runs. Long streams come from a seeded generator,
    short ones straight from hypothesis so that they shrink well."""
    kind = draw(st.sampled_from(["ties", "moderate", "wide", "seeded", "seeded"]))
    if kind == "seeded":
        rng = random.Random(draw(st.integers(0, 2**32 - 1)))
        count = draw(st.one_of(st.integers(1, 3000), st.integers(500, 3000)))
        shape = draw(st.sampled_from(["gauss", "exponential", "ties", "lognormal"]))
        generate = {
            "gauss": lambda: rng.gauss(0.0, 1.0),
            "exponential": lambda: rng.expovariate(1e-3),
            "ties": lambda: float(rng.randint(-3, 3)),
            "lognormal": lambda: rng.choice([-1.0, 1.0]) * rng.lognormvariate(0.0, 30.0),
        }[shape]
        values = [generate() for _ in range(count)]
        if draw(st.booleans()):
            for _ in range(1 + count // 100):
                values[rng.randrange(count)] = rng.choice([NAN, INF, -INF, 0.0, -0.0])
    else:
        element = {
            "ties": st.integers(-4, 4).map(float),
            "moderate": st.floats(-1e6, 1e6),
            "wide": st.floats(allow_nan=False),
        }[kind]
        if draw(st.booleans()):
            element = st.one_of(element, st.sampled_from([NAN, INF, -INF, 0.0, -0.0]))
        size = draw(st.one_of(st.integers(1, 10), st.integers(10, 300)))
        values = draw(st.lists(element, min_size=size, max_size=size))

    arrangement = draw(st.sampled_from(["as drawn", "sorted", "reversed", "runs"]))
    if arrangement == "sorted":
        values.sort(key=_sort_key)
    elif arrangement == "reversed":
        values.sort(key=_sort_key, reverse=True)
    elif arrangement == "runs":
        run = draw(st.integers(2, 50))
        chunks = [sorted(values[k : k + run], key=_sort_key) for k in range(0, len(values), run)]
        values = [v for n, chunk in enumerate(chunks) for v in (chunk if n % 2 else chunk[::-1])]
    return values


deltas = st.one_of(st.sampled_from([0, 1, 9, 10, 11, 25, 100, 500]), st.integers(0, 200))
buffer_sizes = st.one_of(st.sampled_from([0, 1, 2, 3, 16, 100, 1000]), st.integers(0, 64))
queries = st.one_of(
    st.sampled_from(QUANTILE_GRID + [NAN, -0.5, 1.5]),
    st.floats(0.0, 1.0),
)


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    values=value_lists(),
    delta=deltas,
    buffer_size=buffer_sizes,
    interim=st.lists(st.tuples(st.integers(0, 3000), queries), max_size=5),
    final=st.lists(queries, max_size=5),
)
def test_quantiles_match_the_model_bit_for_bit(values, delta, buffer_size, interim, final):
    # a query merges the buffer, so queries in the middle of the stream change later merges
    query_at = {}
    for position, q in interim:
        query_at.setdefault(position % len(values), []).append(q)

    digest = vadar.TDigest(delta, buffer_size)
    model = ModelDigest(delta, buffer_size)
    for position, value in enumerate(values):
        digest.add(value)
        model.add(value)
        for q in query_at.get(position, []):
            assert same_answer(answer(digest, q), answer(model, q)), (position, q)

    for q in QUANTILE_GRID + final:
        assert same_answer(answer(digest, q), answer(model, q)), q
