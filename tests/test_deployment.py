"""The kernels in the programs they are deployed in: a process forked after a parallel call
(process pools, forking cluster workers) and Ctrl-C during a long call."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

TESTS = Path(__file__).parent

FORK_AFTER_BANK = """
    import json, multiprocessing as mp
    import numpy as np, pyarrow as pa
    import vadar, vadar_arrow

    def fill():
        bank = vadar.NTDigest(4, 100, 50)
        vadar_arrow.add_batch(bank, [pa.array(np.arange(5000.0) * (k + 1)) for k in range(4)])
        return [bank.quantile(k, 0.5) for k in range(4)]

    def child(queue):
        queue.put(fill())

    if __name__ == "__main__":
        parent = fill()
        context = mp.get_context("fork")
        queue = context.Queue()
        process = context.Process(target=child, args=(queue,))
        process.start()
        answer = queue.get(timeout=30)
        process.join(30)
        print(json.dumps({"parent": parent, "child": answer, "code": process.exitcode}))
"""


@pytest.mark.parametrize("threads", [1, 2])
def test_a_process_forked_after_a_bank_batch_runs_its_own(threads, tmp_path):
    script = tmp_path / "fork_after_bank.py"
    script.write_text(textwrap.dedent(FORK_AFTER_BANK))
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), PYTHONPATH=str(TESTS))
    completed = subprocess.run([sys.executable, str(script)], env=env, capture_output=True,
                               text=True, timeout=60)
    assert completed.returncode == 0, completed.stderr
    result = json.loads(completed.stdout)
    assert result["code"] == 0
    assert result["child"] == result["parent"]
