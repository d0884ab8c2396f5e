"""The README's Python examples run as written and print what the README shows."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).resolve().parent.parent / "README.md"
BLOCKS = re.findall(r"^```python\n(.*?)^```", README.read_text(), flags=re.S | re.M)

# What the search of the README's CEP example must give: bounds 2 and 3, keys 0 to 9, steps
# [1, 4], [2, 3, 5, 6] and [4, 5, 9].
CEP_MATRIX = ["[[1 1 1 1 4 4]", " [2 2 3 3 5 6]", " [4 5 4 5 5 9]]"]


def shown_outputs(block):
    """The outputs the README shows: the comment lines right under a print call, one list of
    lines per print."""
    shown, current = [], None
    for line in block.splitlines():
        if line.startswith("print("):
            current = []
            shown.append(current)
        elif current is not None and line.startswith("# "):
            current.append(line[2:])
        else:
            current = None
    return [lines for lines in shown if lines]


@pytest.fixture(scope="module")
def printed(tmp_path_factory):
    """Runs each block once, in a fresh interpreter; returns its standard output lines."""
    cache = {}

    def run(index):
        if index not in cache:
            result = subprocess.run([sys.executable, "-u", "-c", BLOCKS[index]],
                                    cwd=tmp_path_factory.mktemp("readme"),
                                    capture_output=True, text=True, timeout=120)
            assert result.returncode == 0, result.stderr
            assert result.stderr == ""
            cache[index] = result.stdout.splitlines()
        return cache[index]

    return run


def contains_run(lines, run_of_lines):
    n = len(run_of_lines)
    return any(lines[i:i + n] == run_of_lines for i in range(len(lines) - n + 1))


@pytest.mark.parametrize("index", range(len(BLOCKS)),
                         ids=[f"block-{i}" for i in range(len(BLOCKS))])
def test_block_runs_and_prints_what_is_shown(index, printed):
    out = printed(index)
    for lines in shown_outputs(BLOCKS[index]):
        assert contains_run(out, lines), f"the README shows {lines}, the run printed {out}"


def test_cep_example_shows_the_tuples_of_its_search():
    blocks = [b for b in BLOCKS if "vadar.CEP(" in b]
    assert blocks, "the README has no CEP example"
    for block in blocks:
        assert CEP_MATRIX in shown_outputs(block)


def test_add_arrow_lines_are_as_described_and_vadar_arrow_prints_none(printed):
    # The README describes them as "add_arrow took 0.0123 s" and "1000000 values"; its first
    # example adds a million values through vadar_arrow, which reads them without add_arrow.
    text = README.read_text()
    assert "`add_arrow took 0.0123 s`" in text and "`1000000 values`" in text
    out = printed(0)
    assert not [line for line in out if re.fullmatch(r"add_arrow took [0-9.e+-]+ s", line)]


def layout_entries():
    text = README.read_text()
    section = text.split("## Source layout", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"^\| `([^`]+)` \|", section, flags=re.M)


def test_source_layout_table_matches_the_tree():
    root = README.parent
    entries = layout_entries()
    for entry in entries:
        found = (root / entry).exists() or list(root.glob(entry + ".*"))
        assert found, f"the layout names {entry}, which is not in the tree"
    listed = {entry for entry in entries}
    units = {f"src/{path.stem}" for path in (root / "src").glob("*.cpp")}
    headers_alone = {f"src/{path.name}" for path in (root / "src").glob("*.h")
                     if not (root / "src" / (path.stem + ".cpp")).exists()}
    assert units | headers_alone <= listed, "units missing from the layout table"
