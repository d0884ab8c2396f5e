"""Ctrl-C during a long call: a child process runs a script that prints "ready" just before the
call, gets SIGINT shortly after, and reports what happened on its last line of output."""

import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

TESTS = Path(__file__).parent


def interrupted_run(script: str, threads: int, timeout: float = 120) -> str:
    """Runs `script` at `threads` worker threads, sends SIGINT 0.3 s after it says it is ready,
    and returns its standard output once it exits (which it must, with code 0)."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), PYTHONPATH=str(TESTS))
    with subprocess.Popen([sys.executable, "-c", textwrap.dedent(script)], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as child:
        try:
            ready = child.stdout.readline() if child.stdout else ""
            if ready == "ready\n":
                time.sleep(0.3)
                child.send_signal(signal.SIGINT)
            stdout, stderr = child.communicate(timeout=timeout)
        finally:
            child.kill()
    assert ready == "ready\n", stderr
    assert child.returncode == 0, stderr
    return stdout
