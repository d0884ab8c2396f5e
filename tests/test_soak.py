"""A short soak: scripts/soak.py with 30,000 calls, half of them warm-up. The full run
(`.venv/bin/python scripts/soak.py`, 100,000 calls) prints the figures."""

import json
import subprocess
import sys
from pathlib import Path

SCRIPT = Path(__file__).resolve().parent.parent / "scripts" / "soak.py"
# a short run settles less than the full one, whose limit is a quarter of this
GROWTH_LIMIT = 8 * 1024


# The run gets a process of its own: in the test session, memory that earlier tests left to the
# allocator settles during the run and hides or imitates a slope.
RUNNER = f"""
import importlib.util, json
spec = importlib.util.spec_from_file_location("soak", {str(SCRIPT)!r})
soak = importlib.util.module_from_spec(spec)
spec.loader.exec_module(soak)
figures = soak.soak(30_000, warmup=15_000, seed=7)
figures["expected_operations"] = sorted(op.__name__ for op, _, _ in soak.OPERATIONS)
print(json.dumps(figures, default=str))
"""


def test_short_soak():
    run = subprocess.run([sys.executable, "-c", RUNNER], capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""  # everything the kernels wrote went to /dev/null
    figures = json.loads(run.stdout.splitlines()[-1])
    assert run.stdout.count("\n") == 1
    assert figures["unexpected"] == []
    assert sorted(set(figures["operations"])) == figures["expected_operations"]
    assert figures["growth_per_1000_calls"] <= GROWTH_LIMIT
    assert figures["heap_growth_per_1000_calls"] <= GROWTH_LIMIT
    assert figures["pyarrow_after"] == figures["pyarrow_baseline"]
