"""Turns a `perf report --sort dso,sym` listing into a Markdown table, naming the functions of
the modules for samples that perf could only give as addresses (the installed modules are
stripped; the build tree's copies are not)."""

import bisect
import re
import subprocess
import sys
from pathlib import Path

listing, kernel, *modules = sys.argv[1:]


def symbols_of(module: str) -> tuple[list[int], list[str]]:
    """The module's functions: their start addresses, ascending, and their names."""
    found = []
    for line in subprocess.run(["nm", "-C", "--defined-only", module], capture_output=True,
                               text=True, check=True).stdout.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] in "tTwW":
            found.append((int(parts[0], 16), parts[2]))
    found.sort()
    return [address for address, _ in found], [name for _, name in found]


# perf names a module by its file name: the installed copies are those of the build tree.
tables = {Path(module).name: symbols_of(module) for module in modules}

totals = {}
for line in Path(listing).read_text().splitlines():
    match = re.match(r"\s*([\d.]+)%\s+(\S+)\s+\[[.k]\]\s+(.+)$", line)
    if not match:
        continue
    share, dso, symbol = float(match[1]), match[2], match[3].strip()
    if dso in tables and symbol.startswith("0x"):
        starts, names = tables[dso]
        index = bisect.bisect_right(starts, int(symbol, 16)) - 1
        symbol = names[index] if index >= 0 else symbol
    name = f"{dso}: {symbol[:90]}"
    totals[name] = totals.get(name, 0.0) + share

print(f"\n## {kernel}\n\n| share of samples | where |\n|---:|---|")
for name, share in sorted(totals.items(), key=lambda item: -item[1])[:12]:
    print(f"| {share:.1f}% | `{name}` |")
