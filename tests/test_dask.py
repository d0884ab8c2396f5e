"""vadar_arrow.dask on a LocalCluster of two worker processes: the digests built per partition
on the workers and merged in a tree equal, bit for bit, the same partition digests merged in the
same tree in this process; and their quantiles are those of the digest."""

import numpy as np
import pandas as pd
import pytest

dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

import vadar  # noqa: E402
import vadar_arrow  # noqa: E402
from vadar_arrow import dask as vdask  # noqa: E402

pytestmark = pytest.mark.filterwarnings(
    "ignore:Creating scratch directories is taking a surprisingly long time:UserWarning")


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    with (distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                   dashboard_address=":0",
                                   local_directory=tmp_path_factory.mktemp("scratch")) as cluster,
          distributed.Client(cluster) as client):
        yield client


@pytest.fixture(scope="module")
def frame():
    rng = np.random.default_rng(4)
    rows = 120_000
    table = pd.DataFrame({"key": rng.integers(0, 5, rows),
                          "value": rng.lognormal(0.0, 1.0, rows)})
    table.loc[rng.random(rows) < 0.01, "value"] = np.nan
    # 11 partitions with split_every 3: a tree of three levels, the last group short
    return dd.from_pandas(table, npartitions=11)


@pytest.fixture
def broken():
    """A frame whose partitions fail if computed."""
    def failing(part):
        raise AssertionError("a partition was computed")

    frame = dd.from_pandas(pd.DataFrame({"key": [1, 2], "value": [1.0, 2.0]}), npartitions=1)
    return frame.map_partitions(failing, meta=frame._meta)


def partitions(collection):
    return [collection.partitions[i].compute() for i in range(collection.npartitions)]


# persisted, or computed from persisted partitions by a few tasks: digested where the workers
# hold the partitions, a task per worker thread
COLUMNS = {
    "graph": lambda frame: frame["value"],
    "persisted": lambda frame: frame["value"].persist(),
    "column of a persisted frame": lambda frame: frame.persist()["value"],
    "arithmetic on a persisted frame": lambda frame: frame.persist()["value"] * 2.0,
}


@pytest.mark.parametrize("kind", list(COLUMNS))
def test_column_digest_equals_the_same_tree_in_one_process(client, frame, kind):
    column = COLUMNS[kind](frame)
    got = vdask.digest(column, delta=50, buffer_size=300, split_every=3)
    expected = vdask.local_digest(partitions(COLUMNS[kind](frame)), delta=50, buffer_size=300,
                                  split_every=3)
    assert vadar_arrow.to_bytes(got) == vadar_arrow.to_bytes(expected)
    assert vadar_arrow.count(got) == frame["value"].count().compute()
    qs = np.array([0.0, 0.01, 0.5, 0.99, 1.0])
    answers = vdask.quantile(column, qs, delta=50, buffer_size=300, split_every=3)
    assert answers.tobytes() == vadar_arrow.quantile(expected, qs).tobytes()
    assert vdask.quantile(column.to_frame(), 0.5, delta=50, buffer_size=300,
                          split_every=3) == expected.quantile(0.5)


def test_only_collections_of_persisted_partitions_are_digested_where_held(client, frame):
    held = frame.persist()
    assert vdask._held_partitions(frame["value"]) is None  # still to compute
    other = (frame["value"] * 1.0).persist()
    assert vdask._held_partitions(held["value"] + other) is None  # two persisted partitions each
    futures, _ = vdask._held_partitions(held["value"].persist())
    assert len(futures) == frame.npartitions


def test_group_digests_equal_the_same_tree_in_one_process(client, frame):
    got = vdask.group_digests(frame, "key", "value", split_every=4)
    expected = vdask.local_group_digests(partitions(frame), "key", "value", split_every=4)
    assert sorted(got) == sorted(expected) == list(range(5))
    for key in expected:
        assert vadar_arrow.to_bytes(got[key]) == vadar_arrow.to_bytes(expected[key])
    table = vdask.group_quantile(frame, "key", "value", [0.1, 0.9], split_every=4)
    assert list(table.index) == list(range(5)) and list(table.columns) == [0.1, 0.9]
    assert table.loc[3, 0.9] == expected[3].quantile(0.9)


@pytest.mark.parametrize("persisted", [False, True], ids=["graph", "persisted"])
def test_refusals(client, frame, persisted):
    def held(collection):
        return collection.persist() if persisted else collection

    with pytest.raises(ValueError, match="split_every must be at least 2"):
        vdask.digest(held(frame["value"]), split_every=1)
    # a float one reached the merge tree's range() only after the partitions were digested
    with pytest.raises(TypeError, match="^split_every must be an integer, not float$"):
        vdask.digest(held(frame["value"]), split_every=2.5)
    with pytest.raises(ValueError, match="pick one column"):
        vdask.digest(held(frame))
    with pytest.raises(ValueError, match="cannot add a column of type bool to a digest"):
        vdask.digest(held(dd.from_pandas(pd.Series([True, False] * 5), npartitions=2)))


@pytest.mark.parametrize(
    "q, error, message",
    [([0.5, np.nan], ValueError, "^a quantile must not be NaN$"),
     (["0.5"], TypeError, "numbers are expected")],
    ids=["nan", "str"],
)
def test_bad_quantiles_are_refused_before_any_task_runs(broken, q, error, message):
    # the refusal comes first, and a NaN is refused even when no group would be found to ask
    with pytest.raises(error, match=message):
        vdask.quantile(broken["value"], q)
    with pytest.raises(error, match=message):
        vdask.group_quantile(broken, "key", "value", q)


@pytest.mark.parametrize(
    "sizes, error, message",
    [({"delta": -1}, ValueError, "^delta must be between 0 and 4294967295, not -1$"),
     ({"buffer_size": 2**32}, ValueError, "^buffer_size must be between 0 and 4294967295"),
     ({"delta": 50.0}, TypeError, "^delta must be an integer, not float$")],
    ids=["negative delta", "buffer too large", "float delta"],
)
def test_bad_digest_sizes_are_refused_before_any_task_runs(broken, sizes, error, message):
    # as vadar_arrow.group_quantiles refuses them, not by the digests' constructor in every
    # partition's task
    for call in (lambda: vdask.quantile(broken["value"], 0.5, **sizes),
                 lambda: vdask.group_quantile(broken, "key", "value", [0.5], **sizes),
                 lambda: vdask.local_digest([pd.Series([1.0])], **sizes),
                 lambda: vdask.local_group_digests([pd.DataFrame({"key": [1], "value": [1.0]})],
                                                   "key", "value", **sizes)):
        with pytest.raises(error, match=message):
            call()


KIND_ROWS = 3000
kind_rng = np.random.default_rng(9)
KIND_PICKS = kind_rng.integers(0, 4, KIND_ROWS)


@pytest.mark.parametrize("keys", [
    pd.Series(kind_rng.integers(-5, 300, KIND_ROWS)),
    pd.Series(np.array(["a", "bb", None, "c"], object)[KIND_PICKS]),
    pd.Series(pd.Categorical(np.array(["x", "y", "z", "x"])[KIND_PICKS])),
    pd.Series(np.datetime64("2026-01-01") + KIND_PICKS.astype("m8[D]")),
    pd.Series(pd.to_datetime(np.datetime64("2026-01-01") + KIND_PICKS.astype("m8[D]"))
              ).dt.tz_localize("UTC"),
    pd.Series(pd.array(np.where(KIND_PICKS == 0, None, KIND_PICKS), dtype="Int64")),
    pd.Series(KIND_PICKS / 2),  # grouped by pandas
    pd.Series(np.array([1, "a", 2, None], object)[KIND_PICKS]),  # mixed: by pandas
], ids=["int", "objects", "categorical", "datetime", "zoned", "Int64-with-NA", "float", "mixed"])
def test_partitions_are_grouped_as_pandas_groups_them(keys):
    """Each partition's groups, natively grouped where vadar_arrow groups the keys, have
    pandas' keys and a digest fed each group's values in row order."""
    values = kind_rng.lognormal(0.0, 1.0, KIND_ROWS)
    values[KIND_PICKS == 3] = np.nan  # a key with no value forms no group
    part = pd.DataFrame({"key": keys, "value": values})
    found = vdask.local_group_digests([part], "key", "value", delta=25, buffer_size=40)
    expected = {}
    for key, rows in part.groupby("key", sort=True, observed=True)["value"]:
        digest = vadar.TDigest(25, 40)
        for value in rows.dropna():
            digest.add(float(value))
        if vadar_arrow.count(digest) > 0:
            expected[key] = digest
    assert list(found) == list(expected)
    # the same kinds of keys, but for NumPy ints where pandas gives Int64 keys and vadar ints
    assert [type(k) for k in found] == [type(k) for k in expected] or keys.dtype == "Int64"
    for key, digest in expected.items():
        assert vadar_arrow.to_bytes(found[key]) == vadar_arrow.to_bytes(digest)


@pytest.mark.parametrize("by", [["service", "shard"], ("service", "half")],
                         ids=["grouped-natively", "a-float-key-grouped-by-pandas"])
def test_several_key_columns_group_by_each_combination(client, by):
    rng = np.random.default_rng(6)
    rows = 20_000
    table = pd.DataFrame({"service": np.array(["api", "db", None], object)[
                              rng.integers(0, 3, rows)],
                          "shard": rng.integers(0, 3, rows),
                          "half": rng.integers(0, 2, rows) / 2,
                          "value": rng.normal(size=rows)})
    expected = {}  # one partition: each group's digest as a standalone one
    for key, values in table.groupby(list(by), sort=True)["value"]:
        digest = vadar.TDigest(25, 40)
        for value in values:
            digest.add(float(value))
        expected[key] = vadar_arrow.to_bytes(digest)
    found = vdask.local_group_digests([table], by, "value", delta=25, buffer_size=40)
    assert {key: vadar_arrow.to_bytes(d) for key, d in found.items()} == expected
    assert list(found) == list(expected)  # tuples of pandas' keys, in order
    frame = dd.from_pandas(table, npartitions=3)
    quantiles = vdask.group_quantile(frame, by, "value", [0.5], split_every=2)
    assert list(quantiles.index.names) == list(by)
    assert list(quantiles.index) == sorted(expected)


def test_a_key_whose_values_are_all_missing_forms_no_group():
    table = pd.DataFrame({"key": [1, 1, 2, 2, 3, 3],
                          "value": pd.Series([None, np.nan, 1.0, None, 2.0, 3.0],
                                             dtype="Float64")})
    parts = [table.iloc[:3], table.iloc[3:]]
    found = vdask.local_group_digests(parts, "key", "value")
    keys, _ = vadar_arrow.group_digests(table["key"], table["value"])
    assert sorted(found) == keys.tolist() == [2, 3]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: vdask.local_digest([]), "the collection has no partitions"),
        (lambda: vdask.local_group_digests([], "key", "value"), "the collection has no partitions"),
        # a group of one part never shrinks the list: it looped for ever
        (lambda: vdask.local_digest([pd.Series([1.0])] * 3, split_every=1),
         "split_every must be at least 2, not 1"),
        (lambda: vdask.local_group_digests([pd.DataFrame({"key": [1], "value": [1.0]})] * 2,
                                           "key", "value", split_every=0),
         "split_every must be at least 2, not 0"),
    ],
    ids=["no partitions", "no group partitions", "split_every 1", "group split_every 0"],
)
def test_local_trees_refuse_as_the_cluster_does(call, message):
    with pytest.raises(ValueError, match=message):
        call()


class _Part:
    def __init__(self, key):
        self.key = key


@pytest.mark.parametrize(
    "held, threads, expected",
    [
        # each worker keeps what it holds: moving a partition costs about what it saves
        ({**{i: ["a"] for i in range(22)}, **{i: ["b"] for i in range(22, 40)}},
         {"a": 1, "b": 1},
         {"a": list(range(22)), "b": list(range(22, 40))}),
        # a part held by nobody, or by a worker that left, goes to the fewest parts per
        # thread; one held by two workers to the first that is there
        ({0: ["a"], 1: ["a"], 2: ["gone"], 3: [], 4: ["b"], 5: ["gone", "b", "a"]},
         {"a": 1, "b": 2, "c": 1},
         {"a": [0, 1], "b": [3, 4, 5], "c": [2]}),
    ],
    ids=["placement 22/18", "parts held by nobody"],
)
def test_each_worker_takes_the_parts_it_holds(held, threads, expected):
    parts = [_Part(("p", i)) for i in range(len(held))]
    holders = {("p", i): workers for i, workers in held.items()}
    assert vdask._by_holder(holders, parts, threads) == expected
