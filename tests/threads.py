"""The threads a call leaves behind, counted from inside the process."""

import os
import time


def thread_count() -> int:
    return len(os.listdir("/proc/self/task"))


def threads_left(before: int, settle: float = 2.0) -> int:
    """Threads beyond `before` still listed. A worker that was joined can stay listed for a
    moment after the join returned (the kernel wakes the joiner as the thread exits, before it
    is removed), so the count is read again until it is back to `before` or `settle` seconds
    have passed: a thread that outlives the call stays counted."""
    deadline = time.monotonic() + settle
    while thread_count() > before and time.monotonic() < deadline:
        time.sleep(0.01)
    return thread_count() - before
