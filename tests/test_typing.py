"""The shipped types: mypy accepts the examples against vadar's stubs and the companion's
annotations, rejects wrong calls, and finds both in the installed package."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy")

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = sorted((ROOT / "examples").glob("*.py"))

# pyarrow and nanoarrow ship no types: their imports are untyped, not errors.
CONFIG = """\
[mypy]
check_untyped_defs = True
warn_unused_ignores = True
[mypy-pyarrow.*,nanoarrow.*]
ignore_missing_imports = True
"""

HEADER = """\
import numpy as np
import polars as pl
import pyarrow as pa
from typing import Any, assert_type
from numpy.typing import NDArray
import vadar
import vadar_arrow
from vadar import CEP, NTDigest, TDigest
"""

# Right calls beyond the examples: the other integer and sequence kinds the module accepts,
# and the typed producer (Polars) matching the companion's protocols.
ACCEPTED = HEADER + """\
TDigest(np.uint32(100), True).add(np.float32(1.5))
assert_type(NTDigest(2, 100, 500).quantile(np.int64(1), 1), float)
assert_type(CEP((1, 2)).do_arrow_batch(range(3), np.arange(3)), NDArray[np.uint64])
vadar_arrow.add(TDigest(100, 500), pl.Series([1.0, 2.0]))
vadar_arrow.add_batch(NTDigest(1, 100, 500), (pl.Series([1.0]),))
keys = pl.Series([0, 1, 2], dtype=pl.UInt64)
assert_type(vadar_arrow.search(CEP([1]), keys, iter([keys, keys])), NDArray[np.uint64])
one_key, medians = vadar_arrow.group_quantiles(keys, np.ones(3), 0.5)
assert_type(one_key, NDArray[Any])
(first, second), bank = vadar_arrow.group_digests((keys, pl.Series(["a", "b", "c"])), np.ones(3))
assert_type(first, NDArray[Any])
"""

REJECTED = {
    "float-for-an-integer": ("TDigest(1.5, 2)", "arg-type"),
    "keyword-arguments": ("TDigest(delta=100, buffer_size=500)", "call-arg"),
    "keyword-argument-of-a-method": ("TDigest(100, 500).quantile(q=0.5)", "call-arg"),
    "missing-argument": ("TDigest(100)", "call-arg"),
    "extra-argument": ("CEP([1], [2])", "call-arg"),
    "string-for-a-float": ('TDigest(100, 500).add("1.0")', "arg-type"),
    "float-for-an-address": ("TDigest(100, 500).add_arrow(1.0, 2)", "arg-type"),
    "float-for-a-bank-index": ("NTDigest(2, 100, 500).quantile(0.5, 0)", "arg-type"),
    "integer-for-an-address-list": ("NTDigest(2, 100, 500).batch_add_arrow(1, 2)", "arg-type"),
    "string-for-bounds": ('CEP("12")', "arg-type"),
    "float-bounds": ("CEP([1.0])", "list-item"),
    "quantile-is-a-float": ("s: str = TDigest(100, 500).quantile(0.5)", "assignment"),
    "search-gives-an-array": ("l: list[int] = CEP([1]).do_arrow_batch([], [])", "assignment"),
    "no-other-methods": ("TDigest(100, 500).Merge", "attr-defined"),
    "no-other-classes": ("vadar.Digest", "attr-defined"),
    "list-for-an-arrow-array": ("vadar_arrow.add(TDigest(100, 500), [1.0, 2.0])", "arg-type"),
    "numpy-for-arrow-arrays": ("vadar_arrow.add_batch(NTDigest(1, 100, 500), np.zeros(3))",
                               "arg-type"),
    "string-for-keys": ('vadar_arrow.search(CEP([1]), "keys", [])', "call-overload"),
    "bank-for-a-digest": ("vadar_arrow.add(NTDigest(1, 100, 500), pl.Series([1.0]))", "arg-type"),
}

ERROR = re.compile(r"^(?P<path>.+?):(?P<line>\d+): error: .*\[(?P<code>[a-z-]+)\]$")


def mypy(cwd, files, cache_dir, mypypath=None):
    """Runs mypy on `files`; returns its errors as {(file name, line): [codes]} and its output."""
    (cwd / "mypy.ini").write_text(CONFIG)
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    if mypypath:
        env["MYPYPATH"] = os.pathsep.join(str(p) for p in mypypath)
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", "mypy.ini", "--cache-dir", str(cache_dir),
         "--no-color-output", *map(str, files)],
        cwd=cwd, env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode in (0, 1), result.stdout + result.stderr
    errors = {}
    for line in result.stdout.splitlines():
        if match := ERROR.match(line):
            key = (Path(match["path"]).name, int(match["line"]))
            errors.setdefault(key, []).append(match["code"])
    return errors, result.stdout


@pytest.fixture(scope="module")
def cache_dir(request, tmp_path_factory):
    cache = getattr(request.config, "cache", None)
    return cache.mkdir("mypy") if cache else tmp_path_factory.mktemp("mypy-cache")


@pytest.fixture(scope="module")
def checked_sources(tmp_path_factory, cache_dir):
    """One mypy run over the examples and the two snippets, against the stubs and the companion
    of this source tree (not the installed ones)."""
    work = tmp_path_factory.mktemp("typing")
    stubs = work / "stubs"
    stubs.mkdir()
    (stubs / "vadar").symlink_to(ROOT / "python" / "vadar-stubs")
    (work / "accepted.py").write_text(ACCEPTED)
    rejected = "".join(code + "\n" for code, _ in REJECTED.values())
    (work / "rejected.py").write_text(HEADER + rejected)
    return mypy(work, [*EXAMPLES, work / "accepted.py", work / "rejected.py"], cache_dir,
                mypypath=[stubs, ROOT / "python"])


def test_examples_and_right_calls_pass(checked_sources):
    errors, output = checked_sources
    assert EXAMPLES
    wrong = {key: codes for key, codes in errors.items() if key[0] != "rejected.py"}
    assert wrong == {}, output


@pytest.mark.parametrize("case", REJECTED.values(), ids=REJECTED.keys())
def test_wrong_call_is_rejected(case, checked_sources):
    errors, output = checked_sources
    code, expected = case
    line = HEADER.count("\n") + 1 + list(REJECTED.values()).index(case)
    assert expected in errors.get(("rejected.py", line), []), f"{code!r} passed mypy:\n{output}"


def test_installed_package_is_typed(tmp_path, cache_dir):
    """What a user's mypy finds in site-packages: the stub package of the module and the
    companion's own annotations."""
    (tmp_path / "usage.py").write_text(HEADER + """\
assert_type(TDigest(100, 500).quantile(0.5), float)
assert_type(vadar_arrow.search(CEP([1]), pl.Series([0], dtype=pl.UInt64), []), NDArray[np.uint64])
""")
    errors, output = mypy(tmp_path, [tmp_path / "usage.py"], cache_dir)
    assert errors == {}, output
