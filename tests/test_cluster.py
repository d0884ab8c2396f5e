"""The Dask recipe of examples/cluster.py on a LocalCluster of two worker processes: the
per-device quantiles and tuples computed partition by partition on the workers equal those of
one process over the whole table, bit for bit."""

import sys
from pathlib import Path

import numpy as np
import pytest

# The workers import the recipe by name, from the same path (spawned processes inherit it).
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
import cluster  # noqa: E402

ROWS = 200_000
DEVICES = 7

# The cluster warns when creating its scratch directories takes over a second, which happens on
# a loaded machine; it says nothing about the results.
pytestmark = pytest.mark.filterwarnings(
    "ignore:Creating scratch directories is taking a surprisingly long time:UserWarning")


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    with cluster.local_client(workers=2, scratch=tmp_path_factory.mktemp("scratch")) as client:
        assert len(client.scheduler_info()["workers"]) == 2
        yield client


@pytest.fixture(scope="module")
def table():
    return cluster.sensor_readings(ROWS, DEVICES, seed=11)


@pytest.fixture(scope="module")
def single_process(table):
    return cluster.group_quantiles(table), cluster.event_tuples(table)


@pytest.fixture(
    scope="module",
    # one partition holds every device; three split them 3/2/2; more partitions than devices
    # leave some files without rows
    params=[1, 3, DEVICES + 2],
    ids=["one-partition", "three-partitions", "empty-partitions"],
)
def partitions(request, table, tmp_path_factory):
    return cluster.write_partitions(table, tmp_path_factory.mktemp("readings"), request.param)


def assert_same_bits(got, expected, device):
    assert got.dtype == expected.dtype and got.shape == expected.shape, device
    assert got.tobytes() == expected.tobytes(), (device, got, expected)


def test_group_quantiles_equal_single_process(client, partitions, single_process):
    expected, _ = single_process
    got = cluster.gather_by_device(client, cluster.partition_quantiles, partitions)
    assert list(got) == list(expected) == list(range(DEVICES))
    for device in expected:
        assert_same_bits(got[device], expected[device], device)
        assert not np.isnan(got[device]).any()


def test_event_search_equal_single_process(client, partitions, single_process):
    _, expected = single_process
    # Otherwise the comparison below would be between empty arrays only.
    assert sum(tuples.shape[1] for tuples in expected.values()) > 0
    got = cluster.gather_by_device(client, cluster.partition_events, partitions)
    assert list(got) == list(expected) == list(range(DEVICES))
    for device in expected:
        assert got[device].dtype == np.uint64
        assert_same_bits(got[device], expected[device], device)
