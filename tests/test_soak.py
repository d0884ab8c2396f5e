"""A short soak: scripts/soak.py with 30,000 calls, half of them warm-up. The full run
(`.venv/bin/python scripts/soak.py`, 100,000 calls) prints the figures."""

import importlib.util
from pathlib import Path

SCRIPT = Path(__file__).resolve().parent.parent / "scripts" / "soak.py"
# a short run settles less than the full one, whose limit is a quarter of this
GROWTH_LIMIT = 8 * 1024


def load_soak():
    spec = importlib.util.spec_from_file_location("soak", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_short_soak(capfd):
    soak = load_soak()
    figures = soak.soak(30_000, warmup=15_000, seed=7)
    assert capfd.readouterr() == ("", "")  # everything the kernels wrote went to /dev/null
    assert figures["unexpected"] == []
    assert set(figures["operations"]) == {op.__name__ for op, _, _ in soak.OPERATIONS}
    assert figures["growth_per_1000_calls"] <= GROWTH_LIMIT
    assert figures["heap_growth_per_1000_calls"] <= GROWTH_LIMIT
    assert figures["pyarrow_after"] == figures["pyarrow_baseline"]
