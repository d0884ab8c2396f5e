"""Turns a `perf report --sort dso,sym` listing into a Markdown table, naming the functions of
the module for samples that perf could only give as addresses (the installed module is
stripped; the build tree's copy is not)."""

import bisect
import re
import subprocess
import sys
from pathlib import Path

listing, module, kernel = sys.argv[1:4]
symbols = []
for line in subprocess.run(["nm", "-C", "--defined-only", module], capture_output=True,
                           text=True, check=True).stdout.splitlines():
    parts = line.split(" ", 2)
    if len(parts) == 3 and parts[1] in "tTwW":
        symbols.append((int(parts[0], 16), parts[2]))
symbols.sort()
starts = [address for address, _ in symbols]

totals = {}
for line in Path(listing).read_text().splitlines():
    match = re.match(r"\s*([\d.]+)%\s+(\S+)\s+\[[.k]\]\s+(.+)$", line)
    if not match:
        continue
    share, dso, symbol = float(match[1]), match[2], match[3].strip()
    if dso.startswith("vadar") and symbol.startswith("0x"):
        index = bisect.bisect_right(starts, int(symbol, 16)) - 1
        symbol = symbols[index][1] if index >= 0 else symbol
    name = f"{dso}: {symbol[:90]}"
    totals[name] = totals.get(name, 0.0) + share

print(f"\n## {kernel}\n\n| share of samples | where |\n|---:|---|")
for name, share in sorted(totals.items(), key=lambda item: -item[1])[:12]:
    print(f"| {share:.1f}% | `{name}` |")
