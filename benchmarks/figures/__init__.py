"""The figures of benchmarks/run.py, one module each; the harness finds every module here whose
name does not start with an underscore, and the module's name is the figure's name (`--only
NAME`, NAME.png, the key in results.json). To add a figure, add one module that defines:

    ORDER           a number: where the figure stands among the others, in the run and in
                    results.md (the present ones are 10, 20, ...)
    TITLE           its heading in results.md
    CONFIG          {"full": params, "quick": params}: sizes and repeats; the quick run keeps
                    every code path but shrinks the data
    work(params)    runs in a fresh process of its own and returns a JSON-able result
    section(result) -> (text, headline): its Markdown under TITLE, and its line among the
                    report's headlines
    plot(result, plt) -> its matplotlib figure, drawn with matplotlib.pyplot `plt`; the
                    harness lays it out and writes NAME.png

and may define

    PACKAGES        the peer libraries it runs, whose versions the report names (vadar,
                    numpy and pyarrow are always named)
    measure(params, run)
                    how the driver gets the result, where run(params, env=None,
                    cap_bytes=None, cap_seconds=None) runs `work` in a fresh process (the
                    search runs one process per system, size and repeat; bank and scaling set
                    OMP_NUM_THREADS); without it the result is run(params)

Its docstring's first line is its entry in `run.py --help`. Import vadar, pyarrow and the
peers inside the functions that use them, not at the top: every process, the driver and each
worker, imports every figure module, and a worker should load only what it measures. section
and plot run in the driver on the result stored in results.json, which may come from an
earlier run (`--only` refreshes one figure and keeps the others): keep the result's keys
stable. Shared inputs and the sketches of vadar and its peers are in benchmarks/shared.py;
timing, medians, peak memory and table helpers in benchmarks/harness.py.
"""
