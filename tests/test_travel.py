"""Digests that leave their process and meet others: the byte form and pickling (the same bits
afterwards, whatever comes next), the refusal of bad bytes, merging as the native merge does,
and what a digest tells about itself (counts, extremes, centroids, quantiles and ranks)."""

import copy
import math
import pickle
import struct

import numpy as np
import pyarrow as pa
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import vadar
import vadar_arrow
from vadar_arrow import _native
from test_tdigest import ModelDigest

INF = math.inf
NAN = math.nan


def bits(values):
    return np.asarray(values, dtype=np.float64).tobytes()


def filled(values, delta=100, buffer_size=50):
    digest = vadar.TDigest(delta, buffer_size)
    for value in values:
        digest.add(value)
    return digest


def round_trips():
    return [
        ("pickle", lambda d: pickle.loads(pickle.dumps(d))),
        ("copy", copy.copy),
        ("deepcopy", copy.deepcopy),
        ("bytes", lambda d: vadar_arrow.from_bytes(vadar_arrow.to_bytes(d))),
        ("bytearray", lambda d: vadar_arrow.from_bytes(bytearray(vadar_arrow.to_bytes(d)))),
    ]


# ---------------------------------------------------------------------------------------------
# Round trips: the copy answers every later call as the original, bit for bit

values_ = st.one_of(st.floats(allow_nan=True, allow_infinity=True),
                    st.floats(-1e6, 1e6), st.integers(-5, 5).map(float))
operations = st.lists(
    st.one_of(
        st.tuples(st.just("add"), values_),
        st.tuples(st.just("add_arrow"), st.lists(values_, min_size=1, max_size=40)),
        st.tuples(st.just("quantile"), st.floats(0.0, 1.0)),
    ),
    max_size=30,
)


def apply(digest, steps, capture):
    answers = []
    for kind, argument in steps:
        if kind == "add":
            digest.add(argument)
        elif kind == "add_arrow":
            with vadar_arrow.native_stdout_silenced():
                vadar_arrow.add(digest, pa.array(argument, pa.float64()))
        else:
            answers.append(digest.quantile(argument))
    answers.append(digest.quantile(0.5))
    answers.extend(vadar_arrow.quantile(digest, [0.0, 0.01, 0.3, 0.99, 1.0]))
    return bits(answers), vadar_arrow.to_bytes(digest)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(before=operations, after=operations, delta=st.sampled_from([0, 10, 25, 100]),
       buffer_size=st.sampled_from([0, 1, 3, 16, 200]),
       way=st.sampled_from(round_trips()))
def test_copy_answers_as_the_original_under_any_later_calls(before, after, delta, buffer_size,
                                                            way):
    original = vadar.TDigest(delta, buffer_size)
    apply(original, before, None)
    buffered = vadar_arrow.to_bytes(original)
    twin = way[1](original)
    # taking the copy changed nothing, the unmerged buffer included
    assert vadar_arrow.to_bytes(original) == buffered == vadar_arrow.to_bytes(twin)
    assert repr(twin) == repr(original)
    assert apply(twin, after, None) == apply(original, after, None)


@pytest.mark.parametrize("way", round_trips()[:3], ids=lambda w: w[0])
def test_bank_copy_keeps_every_position(way):
    bank = vadar.NTDigest(3, 40, 7)
    vadar_arrow.add_batch(bank, [pa.array([1.0]), pa.array(np.linspace(0, 1, 11)),
                                 pa.array(np.random.default_rng(3).normal(size=100))])
    twin = way[1](bank)
    # position 1 still holds four buffered values
    assert vadar_arrow.to_bytes(twin) == vadar_arrow.to_bytes(bank)
    for i in range(3):
        assert vadar_arrow.to_bytes(vadar_arrow.bank_digest(twin, i)) == vadar_arrow.to_bytes(
            vadar_arrow.bank_digest(bank, i))
        assert twin.quantile(i, 0.3) == bank.quantile(i, 0.3)
    assert vadar_arrow.bank_from_bytes(vadar_arrow.to_bytes(bank)).quantile(2, 0.5) == \
        bank.quantile(2, 0.5)


def test_search_copies_find_the_same_tuples():
    cep = vadar.CEP([2, 3])
    keys = pa.array(np.arange(10, dtype=np.uint64))
    conditions = [pa.array(p, pa.uint64()) for p in ([1, 4], [2, 3, 5, 6], [4, 5, 9])]
    for twin in (pickle.loads(pickle.dumps(cep)), copy.deepcopy(cep)):
        assert repr(twin) == "vadar.CEP([2, 3])"
        assert vadar_arrow.search(twin, keys, conditions).tolist() == \
            vadar_arrow.search(cep, keys, conditions).tolist()


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_every_pickle_protocol_keeps_all_three_classes(protocol):
    # protocols 0 and 1 went through copyreg's reduction, which aborted the process
    bank = vadar.NTDigest(2, 40, 3)
    vadar_arrow.add_batch(bank, [pa.array([1.0, 2.0]), pa.array([INF, 5.0, 6.0, 7.0])])
    for original in (filled([3.0, 1.0, INF, 2.0], buffer_size=3), bank,
                     _Subclassed(50, 2)):
        twin = pickle.loads(pickle.dumps(original, protocol))
        assert type(twin) is type(original)
        assert vadar_arrow.to_bytes(twin) == vadar_arrow.to_bytes(original)
    assert repr(pickle.loads(pickle.dumps(vadar.CEP([2, 3]), protocol))) == "vadar.CEP([2, 3])"
    with pytest.raises(TypeError, match="not initialised"):
        pickle.dumps(vadar.TDigest.__new__(vadar.TDigest), protocol)


def test_repr_shows_the_effective_sizes_and_the_count():
    digest = filled([1.0, NAN, INF, 2.0], delta=5, buffer_size=0)
    assert repr(digest) == "vadar.TDigest(delta=10, buffer_size=1, count=3)"
    assert (repr(vadar.NTDigest(2, 100, 500))
            == "vadar.NTDigest(count=2, delta=100, buffer_size=500)")
    assert repr(vadar.TDigest.__new__(vadar.TDigest)) == "<vadar.TDigest object, not initialised>"


def test_setstate_refuses_a_live_object_and_bad_state_leaves_none():
    digest = filled([1.0, 2.0])
    state = digest.__getstate__()
    with pytest.raises(TypeError, match="already initialised"):
        digest.__setstate__(vadar_arrow.to_bytes(filled([5.0])))
    assert digest.__getstate__() == state
    blank = vadar.TDigest.__new__(vadar.TDigest)
    with pytest.raises(ValueError, match="truncated"):
        blank.__setstate__(state[:-1])
    with pytest.raises(TypeError, match="not initialised"):
        blank.quantile(0.5)
    blank.__setstate__(state)
    assert blank.quantile(1.0) == 2.0


# ---------------------------------------------------------------------------------------------
# The byte form


def pinned_digest():
    """Four values buffered and merged, one more buffered, one -inf counted."""
    digest = vadar.TDigest(100, 4)
    for value in (3.0, 1.0, 2.0, 2.0, 8.0, -INF):
        digest.add(value)
    return digest


PINNED = bytes.fromhex(
    "56445444" "0300" "0300" "64000000" "04000000" "04000000" "01000000"
    "0000000000001040" "000000000000f03f" "0000000000000840"   # total, min, max
    "0100000000000000" "0000000000000000"                      # -inf, +inf
    "000000000000f03f" "0000000000000040" "0000000000000040"   # means
    "0000000000000840"
    "01000000" "01000000" "01000000" "01000000"                # weights
    "0000000000002040"                                         # buffered: 8.0
    "ace95fd5")                                                # checksum


def test_bytes_of_small_digests_are_pinned():
    # A change here changes the format: docs/format.md and the version go with it.
    assert vadar_arrow.to_bytes(pinned_digest()) == PINNED
    assert vadar_arrow.to_bytes(vadar.TDigest(0, 0)) == bytes.fromhex(
        "56445444" "0300" "0100" "0a000000" "01000000" "00000000" "00000000" "c970e747")


@pytest.mark.parametrize("version, checksum", [(1, "734e75f6"), (2, "344fe89f")])
def test_older_versions_are_still_read(version, checksum):
    old = PINNED[:4] + bytes([version]) + PINNED[5:-4] + bytes.fromhex(checksum)
    assert old == fix_checksum(old, version=version)
    digest = vadar_arrow.from_bytes(old)
    assert vadar_arrow.to_bytes(digest) == PINNED
    bank = b"VDTB" + struct.pack("<HHI", version, 0, 2) + old + old
    assert vadar_arrow.to_bytes(vadar_arrow.bank_from_bytes(bank)) == vadar_arrow.to_bytes(
        vadar_arrow.bank_from_bytes(b"VDTB" + struct.pack("<HHI", 3, 0, 2) + PINNED + PINNED))
    with pytest.raises(ValueError, match="corrupted"):
        vadar_arrow.from_bytes(fix_checksum(old, version=3))


def test_weights_beyond_32_bits_are_stored_as_doubles():
    digest = filled(range(100), delta=10)
    assert struct.unpack_from("<H", vadar_arrow.to_bytes(digest), 6)[0] & 1
    for _ in range(30):
        vadar_arrow.merge_into(digest, [digest])
    data = vadar_arrow.to_bytes(digest)
    assert vadar_arrow.centroids(digest)[1].max() > 2**32
    assert not struct.unpack_from("<H", data, 6)[0] & 1
    assert vadar_arrow.to_bytes(vadar_arrow.from_bytes(data)) == data
    assert vadar_arrow.count(digest) == 100 * 2**30


def test_counts_past_64_bits_stop_at_the_largest_count():
    digest = filled([-INF, 1.0, 2.0, 3.0, INF], delta=10)
    for _ in range(70):  # 5 * 2^70 values
        vadar_arrow.merge_into(digest, [digest])
    assert vadar_arrow.count(digest) == 2**64 - 1
    # the infinities are still there, and still answer the ends
    assert vadar_arrow.quantile(digest, [0.0, 0.5, 1.0]).tolist() == [-INF, 2.0, INF]
    assert vadar_arrow.count(vadar_arrow.from_bytes(vadar_arrow.to_bytes(digest))) == 2**64 - 1


def fix_checksum(data, version=3):
    """The bytes with their checksum recomputed, so that a changed field reaches its check."""
    mask = 2**64 - 1
    prime = 0x100000001B3
    body = data[:-4]
    if version == 3:
        padded = body + bytes(-len(body) % 8)
        lanes = [0, 0, 0, 0]
        for k, (word,) in enumerate(struct.iter_unpack("<Q", padded)):
            x = word ^ ((0x9E3779B97F4A7C15 * (k + 1)) & mask)
            lanes[k % 4] = (lanes[k % 4] + (x & 0xFFFFFFFF) * (x >> 32) + x) & mask
        h = len(body)
        for lane, turn in zip(lanes, (0, 16, 32, 48)):
            h += ((lane << turn) | (lane >> (64 - turn))) & mask if turn else lane
        return body + struct.pack("<I", checksum_of(mixed(h & mask)))
    words = [w for (w,) in struct.iter_unpack("<Q", body[:len(body) // 8 * 8])]
    if version == 1:
        h = 0xCBF29CE484222325
        for word in words:
            h = ((h ^ word) * prime) & mask
    else:
        lanes = [0xCBF29CE484222325 + lane for lane in range(4)]
        for i, word in enumerate(words):
            lanes[i % 4] = ((lanes[i % 4] ^ word) * prime) & mask
        h = lanes[0]
        for lane in lanes[1:]:
            h = ((h ^ lane) * prime) & mask
    for byte in body[len(words) * 8:]:
        h = ((h ^ byte) * prime) & mask
    if version != 1:
        h = mixed(h)
    return body + struct.pack("<I", checksum_of(h))


def mixed(h):
    mask = 2**64 - 1
    h ^= h >> 33
    h = (h * 0xFF51AFD7ED558CCD) & mask
    h ^= h >> 33
    h = (h * 0xC4CEB9FE1A85EC53) & mask
    return h ^ (h >> 33)


def checksum_of(h):
    return (h ^ (h >> 32)) & 0xFFFFFFFF


def with_field(fmt, offset, value):
    def change(data):
        data = bytearray(data)
        struct.pack_into(fmt, data, offset, value)
        return fix_checksum(bytes(data))
    return change


# Offsets in the pinned digest's bytes: header 24, total weight, min and max at 24, 32 and 40,
# the infinities at 48, means at 64, weights at 96, the buffered value at 112, checksum at 120.
REFUSED = [
    ("empty", lambda d: b"", "truncated: a vadar digest needs 8 bytes, 0 remain"),
    ("header cut", lambda d: d[:20], "truncated: a vadar digest needs 28 bytes, 20 remain"),
    ("body cut", lambda d: d[:-1], "truncated: a vadar digest needs 124 bytes, 123 remain"),
    ("trailing byte", lambda d: d + b"\0", r"1 bytes follow the end of the digest \(124 bytes\)"),
    ("foreign", lambda d: b"PK\x03\x04" + d[4:], "not a vadar digest: the bytes start with "
                                                  "0x504b0304, not 'VDTD'"),
    ("pickle", lambda d: pickle.dumps(1.5), "not a vadar digest"),
    ("a bank", lambda d: vadar_arrow.to_bytes(vadar.NTDigest(1, 100, 4)),
     "these are the bytes of a vadar digest bank, not of a vadar digest"),
    ("future version", with_field("<H", 4, 7), r"format version 7 is newer than this vadar "
                                               r"reads \(3\)"),
    ("version 0", with_field("<H", 4, 0), "format version 0 does not exist"),
    ("unknown flag", with_field("<H", 6, 0x13), "unknown flags 0x0010 in a version 3 digest"),
    ("flipped bit", lambda d: d[:70] + bytes([d[70] ^ 4]) + d[71:],
     r"corrupted: checksum 0x[0-9a-f]{8} does not match the content \(0x[0-9a-f]{8}\)"),
    ("delta 9", with_field("<I", 8, 9), "delta 9 is below 10, the smallest a digest uses"),
    ("limit 0", with_field("<I", 12, 0), "buffer limit 0: a digest buffers at least one value"),
    ("buffer over limit", lambda d: with_field("<I", 20, 5)(d[:-4] + b"\0" * 32 + d[-4:]),
     "5 buffered values exceed the buffer limit 4"),
    ("weight 0", with_field("<I", 96, 0), "centroid 0: weight 0 is not a whole number of at "
                                          "least 1"),
    ("weight 0 later", with_field("<I", 104, 0), "centroid 2: weight 0 is not a whole number"),
    ("NaN mean", with_field("<d", 72, NAN), "centroid 1: mean nan is not finite"),
    ("last mean falls", with_field("<d", 88, 1.5), "centroid 3: mean 1.5 is below the mean "
                                                   "before it"),
    ("means fall", with_field("<d", 72, 0.5), "centroid 1: mean 0.5 is below the mean before it"),
    ("mean past max", with_field("<d", 88, 9.0), r"centroid 3: mean 9 lies outside \[min 1, "
                                                 r"max 3\]"),
    ("min above max", with_field("<d", 32, 4.0), "min 4 and max 3 are not finite with "
                                                 "min <= max"),
    ("total weight", with_field("<d", 24, 5.0), "the weights add up to 4, not to the total "
                                                "weight 5"),
    ("fractional total", with_field("<d", 24, 4.5), "total weight 4.5 is not a whole number"),
    ("largest total", with_field("<d", 24, 1.7e308), "the weights add up to 4, not to the "
                                                     "total weight 1.69+e[+]308"),
    ("infinite buffered", with_field("<d", 112, INF), "buffered value 0 is inf: buffered "
                                                      "values are finite"),
]


@pytest.mark.parametrize("change, message", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_bad_bytes_are_refused_with_what_is_wrong(change, message, capfd):
    bad = change(vadar_arrow.to_bytes(pinned_digest()))
    with pytest.raises(ValueError, match=message):
        vadar_arrow.from_bytes(bad)
    # unpickling reads the same bytes, and leaves no half-built object
    blank = vadar.TDigest.__new__(vadar.TDigest)
    with pytest.raises(ValueError, match=message):
        blank.__setstate__(bad)
    assert repr(blank) == "<vadar.TDigest object, not initialised>"
    assert capfd.readouterr().err.count("Error message: ") == 2


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda b: b[:-1], "truncated: digest 1 of the bank needs 64 bytes, 63 remain"),
        (lambda b: b[:32], "truncated: a bank of 2 digests needs 68 bytes, 32 remain"),
        (lambda b: b[:4] + b"\x04" + b[5:], "format version 4 is newer"),
        (lambda b: b[:8] + struct.pack("<I", 2**31) + b[12:], "2147483648 digests: a bank "
                                                              "holds at most 2147483647"),
        (lambda b: vadar_arrow.to_bytes(vadar.TDigest(10, 1)), "these are the bytes of a "
                                                              "vadar digest, not of a vadar "
                                                              "digest bank"),
    ],
    ids=["cut", "count too large for the bytes", "future version", "count", "a digest"],
)
def test_bad_bank_bytes_are_refused(change, message):
    bank = vadar.NTDigest(2, 100, 4)
    vadar_arrow.add_batch(bank, [pa.array([1.0, 2.0]), pa.array([3.0])])
    bank.quantile(1, 0.5)  # digest 0 keeps its two values buffered, digest 1 has a centroid
    with pytest.raises(ValueError, match=message):
        vadar_arrow.bank_from_bytes(change(vadar_arrow.to_bytes(bank)))


def test_bank_digests_must_agree():
    first = vadar_arrow.to_bytes(vadar.TDigest(100, 4))
    other = vadar_arrow.to_bytes(vadar.TDigest(50, 4))
    data = b"VDTB" + struct.pack("<HHI", 1, 0, 2) + first + other
    with pytest.raises(ValueError, match="digest 1 of the bank has delta 50 and buffer limit 4, "
                                         "digest 0 has 100 and 4"):
        vadar_arrow.bank_from_bytes(data)


# ---------------------------------------------------------------------------------------------
# Merging


def model_merge(parts):
    """The merge of `parts` (digests whose centroid means are all distinct) in the reference
    model: every centroid in order of mean, one pass under the total weight."""
    model = ModelDigest(100, 1)
    pairs = []
    for part in parts:
        means, weights = vadar_arrow.centroids(part)
        pairs.extend(zip(means.tolist(), weights.tolist()))
        model.total_weight += float(weights.sum())
    pairs.sort()
    built = []
    state = {"so_far": 0.0, "limit": -1.0}
    for mean, weight in pairs:
        if state["so_far"] + weight <= state["limit"]:
            last = built[-1]
            last[1] = last[1] + weight
            last[0] = ((mean - last[0]) * weight) / last[1] + last[0]
        else:
            candidate = model.limit_from(state["so_far"], model.total_weight)
            state["limit"] = model.total_weight if state["limit"] >= candidate else candidate
            built.append([mean, weight])
        state["so_far"] = state["so_far"] + weight
    return built


def test_merge_is_one_pass_over_all_centroids_in_order_of_mean():
    rng = np.random.default_rng(5)
    parts = [filled(rng.normal(i, 1 + i, size=n), buffer_size=64)
             for i, n in enumerate([1, 300, 2000, 57, 900])]
    merged = vadar_arrow.merge(parts)
    means, weights = vadar_arrow.centroids(merged)
    expected = model_merge(parts)
    assert bits(means) == bits([m for m, _ in expected])
    assert bits(weights) == bits([w for _, w in expected])
    assert vadar_arrow.count(merged) == sum(map(vadar_arrow.count, parts))


def test_merge_equals_merging_into_the_first_and_leaves_the_first_alone():
    rng = np.random.default_rng(8)
    # equal means across digests: the merge's fixed order of ties decides
    parts = [filled(rng.integers(0, 20, size=n).astype(float).tolist() + [INF] * (n % 3),
                    buffer_size=30) for n in (40, 400, 7, 1000, 1)]
    first = vadar_arrow.to_bytes(parts[0])
    merged = vadar_arrow.merge(parts)
    target = vadar_arrow.from_bytes(first)
    vadar_arrow.merge_into(target, parts[1:])
    assert vadar_arrow.to_bytes(merged) == vadar_arrow.to_bytes(target)
    total = sum(n + n % 3 for n in (40, 400, 7, 1000, 1))
    assert repr(merged) == f"vadar.TDigest(delta=100, buffer_size=30, count={total})"
    # the sources' buffers were merged, as a quantile call merges them; the values stay
    assert vadar_arrow.count(parts[0]) == 41
    assert vadar_arrow.merge(iter([parts[2]])).quantile(0.5) == parts[2].quantile(0.5)


def test_merging_a_digest_into_itself_doubles_it():
    digest = filled([1.0, 2.0, 3.0, INF])
    twice = vadar_arrow.merge([digest, digest])
    vadar_arrow.merge_into(digest, [digest])
    assert vadar_arrow.to_bytes(digest) == vadar_arrow.to_bytes(twice)
    assert vadar_arrow.count(digest) == 8


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: vadar_arrow.merge([]), ValueError, "at least one digest"),
        (lambda: vadar_arrow.merge([vadar.TDigest(100, 1), vadar.TDigest(50, 1)]), ValueError,
         "digests of different delta cannot be merged: 100 and 50"),
        (lambda: vadar_arrow.merge([vadar.TDigest(100, 1), vadar.NTDigest(1, 100, 1)]), TypeError,
         "expected a vadar.TDigest, got vadar.NTDigest"),
        (lambda: vadar_arrow.merge([vadar.TDigest.__new__(vadar.TDigest)]), TypeError,
         "not initialised"),
        (lambda: vadar_arrow.bank_digest(vadar.NTDigest(2, 100, 1), 2), IndexError,
         "out of range"),
        (lambda: vadar_arrow.bank_digest(vadar.NTDigest(2, 100, 1), -1), IndexError,
         "out of range"),
        (lambda: vadar_arrow.merge_into_bank(vadar.NTDigest(2, 100, 1), 2**40, []), IndexError,
         "out of range"),
        # int() would truncate it to position 1
        (lambda: vadar_arrow.bank_digest(vadar.NTDigest(2, 100, 1), np.float32(1.7)), TypeError,
         "^a bank index must be an integer, not numpy.float32$"),
        (lambda: vadar_arrow.merge_into_bank(vadar.NTDigest(2, 100, 1), 1.0, []), TypeError,
         "^a bank index must be an integer, not float$"),
    ],
    ids=["none", "different delta", "a bank", "uninitialised", "bank index", "negative index",
         "huge index", "float32 index", "float index"],
)
def test_merge_refusals(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_refused_merge_into_leaves_the_target():
    target = filled([1.0, 2.0])
    before = vadar_arrow.to_bytes(target)
    with pytest.raises(ValueError, match="different delta"):
        vadar_arrow.merge_into(target, [filled([3.0]), filled([4.0], delta=20)])
    assert vadar_arrow.to_bytes(target) == before


def test_bank_position_merges_like_a_digest():
    bank = vadar.NTDigest(3, 100, 16)
    vadar_arrow.add_batch(bank, [pa.array([float(i)] * (i + 1)) for i in range(3)])
    sources = [filled([5.0, 6.0], buffer_size=16), filled([-1.0], buffer_size=16)]
    alone = vadar_arrow.bank_digest(bank, 1)
    vadar_arrow.merge_into(alone, sources)
    vadar_arrow.merge_into_bank(bank, 1, sources)
    assert vadar_arrow.to_bytes(vadar_arrow.bank_digest(bank, np.int64(1))) == \
        vadar_arrow.to_bytes(alone)
    assert bank.quantile(1, 0.0) == -1.0 and bank.quantile(0, 1.0) == 0.0
    with pytest.raises(IndexError):
        vadar_arrow.merge_into_bank(bank, 3, sources)


# ---------------------------------------------------------------------------------------------
# What a digest tells


@pytest.mark.parametrize(
    "values, count, low, high, mean",
    [
        ([], 0, NAN, NAN, NAN),
        ([NAN], 0, NAN, NAN, NAN),
        ([2.0, 4.0, NAN], 2, 2.0, 4.0, 3.0),
        ([2.0, -INF], 2, -INF, 2.0, -INF),
        ([INF, INF], 2, INF, INF, INF),
        ([-INF], 1, -INF, -INF, -INF),
        ([1.0, -INF, INF], 3, -INF, INF, NAN),
        # the buffer's merge sorts -0.0 first: the ends do not follow the order of arrival
        ([0.0, -0.0], 2, -0.0, 0.0, 0.0),
        ([-0.0, 0.0, -0.0], 3, -0.0, 0.0, 0.0),
        ([0.0] * 10 + [-0.0], 11, 0.0, 0.0, 0.0),
    ],
    ids=["empty", "NaN only", "finite", "with -inf", "+inf only", "-inf only", "both",
         "zeros", "zeros from -0.0", "-0.0 after a merge"],
)
def test_count_extremes_and_mean(values, count, low, high, mean):
    digest = filled(values, buffer_size=10)
    assert vadar_arrow.count(digest) == count
    # min_max reads the buffer without merging it, and agrees with the quantile ends
    assert bits(vadar_arrow.min_max(digest)) == bits([low, high])
    assert bits(vadar_arrow.min_max(digest)) == bits([digest.quantile(0.0), digest.quantile(1.0)])
    assert bits([vadar_arrow.mean(digest)]) == bits([mean])


def test_quantile_over_arrays_gives_the_bits_of_one_call_each():
    digest = filled(np.random.default_rng(1).lognormal(size=5000), buffer_size=500)
    qs = np.array([[0.0, 0.001, 0.5], [0.999, 1.0, 1.5]])
    got = vadar_arrow.quantile(digest, qs)
    assert got.shape == (2, 3) and got.dtype == np.float64
    assert bits(got) == bits([[digest.quantile(q) for q in row] for row in qs])
    assert vadar_arrow.quantile(digest, 0.25) == digest.quantile(0.25)
    assert type(vadar_arrow.quantile(digest, 0.25)) is float
    assert bits(vadar_arrow.quantile(digest, [0.1, 0.9])) == bits(
        [digest.quantile(0.1), digest.quantile(0.9)])


def misaligned(values):
    """The same doubles in a view that starts one byte into its buffer."""
    raw = np.asarray(values, dtype=np.float64).tobytes()
    view = np.frombuffer(b"\0" + raw, dtype=np.float64, offset=1)
    assert view.ctypes.data % 8 != 0
    return view


def test_arrays_at_any_byte_offset_give_the_same_bits():
    values = np.random.default_rng(4).normal(size=3000)
    digest = filled(values, buffer_size=100)
    qs = [0.0, 0.1, 0.5, 0.99, 1.0]
    assert (bits(vadar_arrow.quantile(digest, misaligned(qs)))
            == bits(vadar_arrow.quantile(digest, qs)))
    assert bits(vadar_arrow.cdf(digest, misaligned(qs))) == bits(vadar_arrow.cdf(digest, qs))
    again = vadar.TDigest(100, 100)
    _native.add_values(again, misaligned(values))
    assert vadar_arrow.to_bytes(again) == vadar_arrow.to_bytes(filled(values, buffer_size=100))


@settings(max_examples=120, deadline=None)
@given(values=st.lists(st.one_of(st.floats(-1e9, 1e9), st.integers(-3, 3).map(float),
                                 st.sampled_from([INF, -INF])), min_size=1, max_size=400),
       delta=st.sampled_from([10, 50, 100]),
       qs=st.lists(st.floats(0.0, 1.0), min_size=1, max_size=20))
def test_cdf_inverts_quantile_and_rises(values, delta, qs):
    digest = filled(values, delta=delta, buffer_size=37)
    n = vadar_arrow.count(digest)
    _, weights = vadar_arrow.centroids(digest)
    heaviest = max(weights.max(initial=0.0), 1.0)
    answers = vadar_arrow.quantile(digest, qs)
    ranks = vadar_arrow.cdf(digest, answers)
    infinities = sum(math.isinf(v) for v in values)
    ties = np.array([values.count(a) for a in answers.tolist()])
    # a rank is off by at most the weight of one centroid, or the span of the ranks at which
    # the quantile function stays at its answer (a repeated value, the infinities)
    assert np.all(np.abs(ranks - np.asarray(qs)) <= (heaviest + ties + infinities) / n + 1e-9)
    probe = np.sort(np.concatenate([answers, np.asarray(values), [-INF, INF, 0.0]]))
    curve = vadar_arrow.cdf(digest, probe)
    assert np.all(np.diff(curve) >= 0) and curve.min() >= 0.0 and curve.max() <= 1.0


@pytest.mark.parametrize("q", [NAN, [0.5, NAN], None], ids=["nan", "nan among", "none"])
def test_a_nan_quantile_is_refused(q):
    with pytest.raises(ValueError, match="^a quantile must not be NaN$"):
        vadar_arrow.quantile(filled([1.0, 2.0]), q)


@pytest.mark.parametrize("call", [vadar_arrow.quantile, vadar_arrow.cdf])
@pytest.mark.parametrize("points", ["0.5", [b"0"], [True, False], [0.5, "x"]],
                         ids=["str", "bytes", "bool", "objects"])
def test_points_that_are_not_numbers_are_refused(call, points):
    # NumPy would parse the string, cast the bytes and Booleans: a TypeError instead
    with pytest.raises(TypeError, match="numbers are expected"):
        call(filled([1.0, 2.0]), points)


def test_cdf_of_small_digests():
    digest = filled([1.0, 2.0, 3.0, 4.0])
    # each singleton holds one unit of rank: the middle of its unit
    assert vadar_arrow.cdf(digest, [0.0, 1.0, 2.0, 2.5, 4.0, 9.0]).tolist() == \
        [0.0, 0.125, 0.375, 0.5, 0.875, 1.0]
    assert math.isnan(vadar_arrow.cdf(vadar.TDigest(10, 1), 1.0))
    assert math.isnan(vadar_arrow.cdf(digest, NAN))
    with_inf = filled([-INF, 1.0, INF, INF])
    assert vadar_arrow.cdf(with_inf, [-INF, 1.0, INF]).tolist() == [0.125, 0.375, 0.75]


@settings(max_examples=150, deadline=None)
@given(values=st.lists(st.sampled_from([0.0, -0.0, 5e-324, -5e-324, 2.2e-308, 1.0, -1.0,
                                        1.79e308, -1.79e308, INF, -INF]),
                       min_size=1, max_size=60),
       delta=st.sampled_from([10, 25]), buffer_size=st.sampled_from([1, 4, 37]))
def test_cdf_of_the_smallest_and_largest_numbers_rises_within_0_and_1(values, delta,
                                                                      buffer_size):
    # differences of the largest numbers overflow, halves of the smallest vanish
    digest = filled(values, delta=delta, buffer_size=buffer_size)
    probe = np.sort(np.array(values + [0.0, 5e-324, 1.0, -1.0, 1e300, -1e300]))
    curve = vadar_arrow.cdf(digest, probe)
    assert not np.isnan(curve).any()
    assert np.all(np.diff(curve) >= 0) and curve.min() >= 0.0 and curve.max() <= 1.0


class _Subclassed(vadar.TDigest):
    pass


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: vadar_arrow.to_bytes(vadar.TDigest.__new__(vadar.TDigest)), TypeError,
         "^vadar.TDigest object is not initialised"),
        (lambda: vadar_arrow.to_bytes(vadar.NTDigest.__new__(vadar.NTDigest)), TypeError,
         "^vadar.NTDigest object is not initialised"),
        (lambda: vadar_arrow.to_bytes(_Subclassed.__new__(_Subclassed)), TypeError,
         "not initialised"),
        (lambda: vadar_arrow.to_bytes(3), TypeError,
         "expected a vadar.TDigest or a vadar.NTDigest, got int"),
        (lambda: vadar_arrow.from_bytes("VDTD"), TypeError, "bytes-like object is required"),
    ],
    ids=["uninitialised digest", "uninitialised bank", "uninitialised subclass", "int", "str"],
)
def test_bytes_refusals(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_a_subclass_writes_the_bytes_of_its_digest_and_read_digests_are_whole_objects():
    derived = _Subclassed(100, 4)
    plain = vadar.TDigest(100, 4)
    for value in (3.0, 1.0, 2.0, 5.0, 4.0, 0.5):
        derived.add(value)
        plain.add(value)
    data = vadar_arrow.to_bytes(derived)
    assert data == vadar_arrow.to_bytes(plain)
    for read in (vadar_arrow.from_bytes(data), vadar_arrow.from_bytes(memoryview(data))):
        assert type(read) is vadar.TDigest
        assert vadar_arrow.to_bytes(pickle.loads(pickle.dumps(read))) == data
        assert vadar_arrow.to_bytes(copy.deepcopy(read)) == data
        read.add(7.0)
        assert read.quantile(1.0) == 7.0
