"""The machinery under benchmarks/run.py that no figure owns: finding the figures, running a
figure's worker in a process of its own, alternating systems and taking medians, accounting
for other processes' CPU time, peak memory, table and number formats, results.json, the
report (results.md and the plots) and the command line."""

from __future__ import annotations

import argparse
import datetime
import functools
import gc
import importlib
import importlib.metadata
import json
import os
import pkgutil
import platform
import re
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from types import ModuleType

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
ENTRY = Path(__file__).resolve().with_name("run.py")
GIB = 1 << 30
# whose versions the report names, before those of each figure's PACKAGES
PACKAGES = ("vadar", "numpy", "pyarrow")


def log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


# --------------------------------------------------------------------------------------------
# The figures
# --------------------------------------------------------------------------------------------

CONTRACT = ("ORDER", "TITLE", "CONFIG", "work", "section", "plot")


def figure_module(name: str) -> ModuleType:
    module = importlib.import_module(f"figures.{name}")
    missing = [attribute for attribute in CONTRACT if not hasattr(module, attribute)]
    if missing:
        raise TypeError(f"benchmarks/figures/{name}.py lacks {', '.join(missing)} "
                        f"(see benchmarks/figures/__init__.py)")
    return module


def figure_modules() -> dict[str, ModuleType]:
    """Every module of benchmarks/figures/ by name, in the order of their ORDER."""
    import figures as package

    names = [info.name for info in pkgutil.iter_modules(package.__path__)
             if not info.name.startswith("_")]
    modules = {name: figure_module(name) for name in names}
    return dict(sorted(modules.items(), key=lambda item: (item[1].ORDER, item[0])))


# --------------------------------------------------------------------------------------------
# Worker side: timing
# --------------------------------------------------------------------------------------------


def timed(fn):
    wall, cpu = time.perf_counter(), time.process_time()
    result = fn()
    return time.perf_counter() - wall, time.process_time() - cpu, result


def alternate(systems: dict, repeats: int) -> dict:
    """Runs every system once per repeat, rotating the order from repeat to repeat so that no
    system always runs first or right after the same neighbour. Returns name -> [(wall, cpu)]."""
    names = list(systems)
    runs = {name: [] for name in names}
    for repeat in range(repeats):
        for name in rotated(names, repeat):
            gc.collect()
            wall, cpu, _ = timed(systems[name])
            runs[name].append((wall, cpu))
    return runs


def rotated(names: list, repeat: int) -> list:
    shift = repeat % len(names)
    return names[shift:] + names[:shift]


def summarize(runs: dict) -> dict:
    out = {}
    for name, samples in runs.items():
        walls = [w for w, _ in samples]
        cpus = [c for _, c in samples]
        out[name] = {"seconds": float(np.median(walls)), "cpu_seconds": float(np.median(cpus)),
                     "samples": walls}
    return out


# --------------------------------------------------------------------------------------------
# Worker side: peak memory
# --------------------------------------------------------------------------------------------


def rss_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        return int(re.search(field + r":\s+(\d+)", status.read()).group(1))


def reset_peak_rss() -> bool:
    """Clears the kernel's high-water mark of the resident set (VmHWM) to the current size."""
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        return True
    except OSError:
        return False


def warm_memory(nbytes: int) -> None:
    """Writes `nbytes` of new memory and frees it. The first touch of memory that this virtual
    machine has never given the process costs several times a later one (about 35 ms against
    10 ms for 70 MB), and comes and goes with the machine's other work; touched once, freed
    memory comes back cheap. Every system's call so starts alike."""
    import numpy as np

    block = np.empty(nbytes // 8, dtype=np.uint64)
    block.fill(1)
    del block


# --------------------------------------------------------------------------------------------
# Processes: each run of a figure's work in an interpreter of its own
# --------------------------------------------------------------------------------------------


def worker_main(name: str, params: str, result_path: str) -> None:
    """The worker's end of run_worker."""
    result = figure_module(name).work(json.loads(params))
    Path(result_path).write_text(json.dumps(result))


def run_worker(name: str, params: dict, env: dict | None = None,
               cap_bytes: int | None = None, cap_seconds: float | None = None) -> dict:
    """Runs figure `name`'s work(params) in a fresh interpreter and returns its result. With
    caps, the process is watched and killed past cap_bytes of resident memory or cap_seconds of
    wall time; the result then says which cap it hit."""
    import psutil

    with tempfile.TemporaryDirectory() as tmp:
        result_path = Path(tmp) / "result.json"
        command = [sys.executable, str(ENTRY), "--worker", name,
                   "--params", json.dumps(params), "--result", str(result_path)]
        # No figure times BLAS, and NumPy's OpenBLAS starts a thread per core at import that
        # spins for a while after (1.5 s of CPU time here): in a short worker, on the cores of
        # the timed call.
        child_env = dict(os.environ, **{"OPENBLAS_NUM_THREADS": "1", **(env or {})})
        start = time.perf_counter()
        proc = subprocess.Popen(command, env=child_env, cwd=ROOT)
        watched = psutil.Process(proc.pid)
        capped = None
        while proc.poll() is None:
            try:
                rss = watched.memory_info().rss
            except psutil.Error:
                rss = 0
            if cap_bytes is not None and rss > cap_bytes:
                capped = f"over {cap_bytes / GIB:.0f} GiB"
            elif cap_seconds is not None and time.perf_counter() - start > cap_seconds:
                capped = f"over {cap_seconds:.0f} s"
            if capped:
                proc.kill()
                proc.wait()
                return {"capped": capped}
            time.sleep(0.02)
        if proc.returncode != 0:
            raise RuntimeError(f"benchmark worker {name} {params} failed "
                               f"(exit code {proc.returncode})")
        return json.loads(result_path.read_text())


def capped_rounds(figure: str, systems: list[str], repeats: int, run, params_of, medians,
                  cap_bytes: int, cap_seconds: float, env: dict | None = None) -> dict:
    """Runs each system `repeats` times at one size, one process per run, in rotated order; a
    system that hits the memory or time cap is run no more and reported as capped. Returns
    system -> medians(its runs) or {"capped": why}, and "identical": whether every system's
    result hashes (its "sha256" list) agree."""
    runs: dict[str, list] = {system: [] for system in systems}
    capped: dict[str, str] = {}
    for repeat in range(repeats):
        for system in rotated(list(systems), repeat):
            if system in capped:
                continue
            result = run(params_of(system), env, cap_bytes, cap_seconds)
            if "capped" in result:
                capped[system] = result["capped"]
                log(f"  {figure}: {system} capped ({result['capped']})")
                continue
            runs[system].append(result)
    summary: dict = {system: ({"capped": capped[system]} if system in capped
                              else medians(runs[system]))
                     for system in systems}
    digests = {d for s in summary.values() for d in s.get("sha256", [])}
    summary["identical"] = len(digests) == 1
    return summary


def measure(name: str, module: ModuleType, params: dict) -> dict:
    log(f"== {name}")
    run = functools.partial(run_worker, name)
    if hasattr(module, "measure"):
        return module.measure(params, run)
    return run(params)


def cpu_accounts() -> tuple[float, float, float]:
    """Wall time, busy CPU seconds of the whole machine, and CPU seconds of this process and
    its finished children."""
    with open("/proc/stat") as stat:
        ticks = [int(v) for v in stat.readline().split()[1:]]
    idle = ticks[3] + ticks[4]  # idle and iowait
    busy = (sum(ticks[:8]) - idle) / os.sysconf("SC_CLK_TCK")
    own = sum(resource.getrusage(who).ru_utime + resource.getrusage(who).ru_stime
              for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN))
    return time.perf_counter(), busy, own


def others_cores(before: tuple[float, float, float]) -> float:
    """How many cores other processes kept busy, on average, since `before`: a figure measured
    beside other work is noisy, and a parallel speed-up needs the cores free."""
    after = cpu_accounts()
    wall = after[0] - before[0]
    return max(0.0, ((after[1] - before[1]) - (after[2] - before[2])) / wall) if wall else 0.0


# --------------------------------------------------------------------------------------------
# Driver side: tables and formats
# --------------------------------------------------------------------------------------------


def table(header: list[str], rows: list[list[str]], align: str | None = None) -> str:
    align = align or "l" + "r" * (len(header) - 1)
    marks = ["---:" if a == "r" else "---" for a in align]
    lines = ["| " + " | ".join(header) + " |", "| " + " | ".join(marks) + " |"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def fmt_seconds(s: float) -> str:
    if s >= 1:
        return f"{s:.2f} s"
    if s >= 1e-3:
        return f"{s * 1e3:.1f} ms"
    return f"{s * 1e6:.0f} µs"


def fmt_bytes(b: float) -> str:
    if b >= GIB:
        return f"{b / GIB:.2f} GiB"
    return f"{b / (1 << 20):.0f} MiB"


# --------------------------------------------------------------------------------------------
# Driver side: environment and report
# --------------------------------------------------------------------------------------------


def environment(modules: dict[str, ModuleType]) -> dict:
    cpu = platform.processor()
    try:
        cpu = re.search(r"model name\s*:\s*(.*)", Path("/proc/cpuinfo").read_text()).group(1)
    except (OSError, AttributeError):
        pass
    versions = {}
    named = PACKAGES + tuple(p for m in modules.values() for p in getattr(m, "PACKAGES", ()))
    for package in dict.fromkeys(named):
        try:
            versions[package] = importlib.metadata.version(package)
        except importlib.metadata.PackageNotFoundError:
            versions[package] = "not installed"
    try:
        commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=ROOT,
                                capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        commit = "unknown"
    return {"cpu": cpu, "cores": os.cpu_count(), "python": platform.python_version(),
            "versions": versions, "commit": commit,
            "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M")}


def time_and_memory_bars(plt, sizes: dict, systems, figsize=(10, 4)):
    """Two panels of grouped bars, time and peak memory, one group per size and one bar per
    system (log scales); `sizes` maps a row count to each system's medians."""
    import numpy as np

    fig, axes = plt.subplots(1, 2, figsize=figsize)
    width = 0.8 / len(systems)
    for ax, (key, label, scale) in zip(axes, (("seconds", "seconds", 1.0),
                                              ("peak_bytes", "peak memory (MiB)", 1 / (1 << 20)))):
        for s, system in enumerate(systems):
            values = [sizes[n][system].get(key, np.nan) * scale for n in sizes]
            ax.bar(np.arange(len(sizes)) + s * width, values, width, label=system)
        ax.set_xticks(np.arange(len(sizes)) + 0.4 - width / 2,
                      [f"{int(n):,} rows" for n in sizes])
        ax.set_yscale("log")
        ax.set_ylabel(label + " (lower is better)")
        ax.grid(alpha=0.3, axis="y")
    axes[0].legend(fontsize="small")
    return fig, axes


def save_plot(fig, path: Path, plt) -> None:
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def report_part(name: str, module: ModuleType, entry: dict, out: Path, plt) -> tuple[str, str]:
    """The figure's part of results.md, with its plot written beside it, and its headline."""
    text, headline = module.section(entry["result"])
    save_plot(module.plot(entry["result"], plt), out / f"{name}.png", plt)
    env = entry["environment"]
    others = entry.get("others_cores", float("nan"))
    if others > 0.2:
        text += (f"\n\n**The machine was shared**: other processes kept {others:.2f} of its "
                 f"{env['cores']} cores busy on average while this figure was measured, so "
                 f"its times are noisy and a parallel speed-up cannot fully show. A *cores* "
                 f"column (CPU time over wall time) shows how much of the machine a run got.")
    print(f"\n## {module.TITLE}\n\n{text}\n")
    return (f"## {module.TITLE}\n\n{text}\n\n![{module.TITLE}]({name}.png)\n\n"
            f"<sub>Measured {env['date']} at commit {env['commit']} on {machine(env)} with "
            f"`{entry['command']}`; other processes used {others:.2f} cores "
            f"meanwhile.</sub>"), headline


def machine(env: dict) -> str:
    return f"{env['cpu']}, {env['cores']} cores"


def write_report(out: Path, results: dict, modules: dict[str, ModuleType]) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    parts, summary = [], []
    for name, module in modules.items():
        if name in results:
            part, headline = report_part(name, module, results[name], out, plt)
            parts.append(part)
            summary.append(headline)
    # The figures are measured at different times, perhaps on different machines: each one
    # names its own under it, and the newest measurement gives the versions.
    newest = max((entry["environment"] for entry in results.values()),
                 key=lambda env: env["date"])
    machines = sorted({machine(entry["environment"]) for entry in results.values()})
    versions = ", ".join(f"{k} {v}" for k, v in newest["versions"].items())
    document = (
        "# Benchmarks\n\n"
        "`make bench` (that is `.venv/bin/python benchmarks/run.py`) runs the whole suite; the "
        "command and the machine that measured each figure are under it. "
        f"{'Machine' if len(machines) == 1 else 'Machines'}: {'; '.join(machines)}; "
        f"Python {newest['python']}; {versions} (at the newest figure).\n\n"
        "Headlines:\n\n" + "\n".join(f"- {line}" for line in summary) + "\n\n"
        + "\n\n".join(parts) + "\n")
    (out / "results.md").write_text(document)
    print("\n".join(["Headlines:"] + [f"  {line}" for line in summary]))
    print(f"\nwritten: {out / 'results.md'} and {', '.join(f + '.png' for f in results)}")


# --------------------------------------------------------------------------------------------
# Command line
# --------------------------------------------------------------------------------------------


def figure_list(modules: dict[str, ModuleType]) -> str:
    width = max(len(name) for name in modules) + 2
    return "Figures:\n" + "\n".join(f"  {name:<{width}}{summary_line(module)}"
                                    for name, module in modules.items())


def summary_line(module: ModuleType) -> str:
    return next(iter((module.__doc__ or "").strip().splitlines()), "")


def main(description: str) -> None:
    modules = figure_modules()
    parser = argparse.ArgumentParser(description=description, epilog=figure_list(modules),
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true",
                        help="small sizes and few repeats, a smoke run (writes to "
                             "build/bench-quick unless --out is given)")
    parser.add_argument("--only", action="append", choices=list(modules),
                        help="run this figure only (may be repeated)")
    parser.add_argument("--out", type=Path, help="directory for results.md, results.json and "
                                                 "the plots (default docs/bench)")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--params", help=argparse.SUPPRESS)
    parser.add_argument("--result", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker_main(args.worker, args.params, args.result)
        return

    out = args.out or (ROOT / "build" / "bench-quick" if args.quick else ROOT / "docs" / "bench")
    out.mkdir(parents=True, exist_ok=True)
    store = out / "results.json"
    results = json.loads(store.read_text()) if store.exists() else {}
    size = "quick" if args.quick else "full"
    command = "benchmarks/run.py" + (" --quick" if args.quick else "") + "".join(
        f" --only {f}" for f in args.only or [])
    env = environment(modules)
    start = time.perf_counter()
    for name in args.only or modules:
        begun = time.perf_counter()
        before = cpu_accounts()
        result = measure(name, modules[name], modules[name].CONFIG[size])
        results[name] = {"result": result, "environment": env, "command": command,
                         "quick": args.quick, "others_cores": others_cores(before)}
        log(f"   {name} took {time.perf_counter() - begun:.0f} s")
        store.write_text(json.dumps(results, indent=1))
    log(f"== measured in {time.perf_counter() - start:.0f} s")
    write_report(out, results, modules)
