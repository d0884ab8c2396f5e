"""vadar on a day of sensor data: quantiles of every reading, per-device quantiles from a bank
filled in parallel, and a three-step event search over the readings.

The data is generated (seeded) to look like a fleet of temperature sensors: each device has its
own baseline and noise, with rare spikes.
"""

import os
import time

import numpy as np
import pyarrow as pa

import vadar
import vadar_arrow

ROWS = 4_000_000
DEVICES = 8
QS = [0.001, 0.01, 0.1, 0.5, 0.9, 0.99, 0.999]


def sensor_readings(rows, devices, seed=7):
    rng = np.random.default_rng(seed)
    device = rng.integers(0, devices, size=rows).astype(np.uint32)
    baseline = 18.0 + 4.0 * np.arange(devices)
    noise = 0.5 + 0.25 * np.arange(devices)
    reading = baseline[device] + rng.standard_normal(rows) * noise[device]
    spikes = rng.random(rows) < 0.002
    reading[spikes] += rng.lognormal(2.0, 0.5, spikes.sum())
    timestamp = np.cumsum(rng.exponential(0.02, rows))
    return device, timestamp, reading


def rank_error(sorted_values, value, q):
    rank = np.searchsorted(sorted_values, value, side="left") / len(sorted_values)
    return abs(rank - q)


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return result, time.perf_counter() - start


def digest_of_all(reading):
    print(f"== One digest of all {len(reading):,} readings (delta 100, buffer 500)")
    digest = vadar.TDigest(100, 500)
    array = pa.array(reading)
    # add_arrow reports its own reading time and count on standard output:
    _, seconds = timed(lambda: vadar_arrow.add(digest, array))
    exact = np.sort(reading)
    print(f"   read in {seconds:.3f} s ({len(reading) / seconds / 1e6:.1f} M values/s)")
    print(f"   {'q':>6} {'digest':>12} {'exact':>12} {'rank error':>11}")
    for q in QS:
        value = digest.quantile(q)
        print(f"   {q:>6} {value:>12.5f} {np.quantile(reading, q):>12.5f} "
              f"{rank_error(exact, value, q):>11.2e}")


def bank_per_device(device, reading):
    print(f"\n== Per-device quantiles: a bank of {DEVICES} digests "
          f"({os.environ.get('OMP_NUM_THREADS', 'all')} worker threads)")
    per_device = [reading[device == d] for d in range(DEVICES)]

    def batch():
        bank = vadar.NTDigest(DEVICES, 100, 500)
        vadar_arrow.add_batch(bank, [pa.array(values) for values in per_device])
        return bank

    def serial():
        digests = [vadar.TDigest(100, 500) for _ in range(DEVICES)]
        with vadar_arrow.native_stdout_silenced():
            for digest, values in zip(digests, per_device):
                vadar_arrow.add(digest, pa.array(values))
        return digests

    batch_times, serial_times = [], []
    for _ in range(3):
        bank, t = timed(batch)
        batch_times.append(t)
        _, t = timed(serial)
        serial_times.append(t)
    batch_time, serial_time = np.median(batch_times), np.median(serial_times)
    print(f"   batch {batch_time:.3f} s, one by one {serial_time:.3f} s: "
          f"speed-up {serial_time / batch_time:.2f}x (median of 3)")
    print(f"   {'device':>6} {'rows':>8} {'p50':>9} {'exact':>9} {'p99':>9} {'exact':>9}")
    for d, values in enumerate(per_device):
        print(f"   {d:>6} {len(values):>8,} {bank.quantile(d, 0.5):>9.3f} "
              f"{np.quantile(values, 0.5):>9.3f} {bank.quantile(d, 0.99):>9.3f} "
              f"{np.quantile(values, 0.99):>9.3f}")


def event_search(device, reading):
    rows = len(reading)
    print(f"\n== Event search over all {rows:,} rows: a spike, a dip, a spike")
    baseline = 18.0 + 4.0 * np.arange(DEVICES)
    noise = 0.5 + 0.25 * np.arange(DEVICES)
    z = (reading - baseline[device]) / noise[device]
    # Keys equal to row positions (rows arrive in time order), so each step must come within
    # 16 rows of the previous one.
    keys = pa.array(np.arange(rows, dtype=np.uint64))
    spikes = np.flatnonzero(z > 2.5).astype(np.uint64)
    dips = np.flatnonzero(z < -2.5).astype(np.uint64)
    cep = vadar.CEP([16, 16])
    tuples, seconds = timed(
        lambda: vadar_arrow.search(cep, keys, [pa.array(spikes), pa.array(dips), pa.array(spikes)]))
    print(f"   {len(spikes):,} spikes, {len(dips):,} dips: {tuples.shape[1]:,} tuples "
          f"found in {seconds:.3f} s")
    print("   first tuples (row: device, z-score):")
    for t in range(min(5, tuples.shape[1])):
        print("   " + "  ->  ".join(
            f"{int(r):>7}: d{device[r]} {z[r]:+.2f}" for r in tuples[:, t]))


def main():
    device, _, reading = sensor_readings(ROWS, DEVICES)
    digest_of_all(reading)
    bank_per_device(device, reading)
    event_search(device, reading)


if __name__ == "__main__":
    main()
