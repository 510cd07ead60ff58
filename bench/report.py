"""Turns the measured medians into the Markdown table, the throughput plot and the
bandwidth fractions, for every thread setting and pattern (results dropped, results
kept, one core busy)."""

from __future__ import annotations

ENGINES = ("zelvar", "numexpr", "numpy", "numba", "numba-parallel")
ENGINE_LABELS = {"zelvar": "zelvar", "numexpr": "numexpr", "numpy": "NumPy", "numba": "numba",
                 "numba-parallel": "numba parallel"}
ENGINE_COLOURS = {"zelvar": "tab:blue", "numexpr": "tab:orange", "numpy": "tab:green", "numba": "tab:red",
                  "numba-parallel": "tab:purple"}
NUMBA_ENGINES = ("numba", "numba-parallel")  # present only in runs where numba imported
PATTERN_TITLES = {"dropped": "results dropped", "kept": "results kept", "busy": "one core busy"}


def format_time(ns: float | None) -> str:
    if ns is None:
        return "n/a"
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def format_size(n: int) -> str:
    """10^6 and 5·10^7 for round sizes from 1000 on, else the number."""
    if n >= 1000:
        exponent = len(str(n)) - 1
        mantissa, rest = divmod(n, 10**exponent)
        if rest == 0:
            return f"10^{exponent}" if mantissa == 1 else f"{mantissa}·10^{exponent}"
    return str(n)


def format_ratio(ratio: float | None) -> str:
    if ratio is None:
        return "n/a"
    text = f"{ratio:.2f}"
    return f"**{text}**" if ratio > 1 else text  # bold: zelvar is the slower one


def plural(threads: int) -> str:
    return f"{threads} thread" + ("" if threads == 1 else "s")


def format_cores(value: float | None) -> str:
    return "unknown" if value is None else f"{value:.1f}"


def gbps(bandwidth: float) -> str:
    return f"{bandwidth / 1e9:.1f}"


def median(entry: dict, engine: str) -> float | None:
    stats = entry["times"].get(engine)
    return None if stats is None else stats["median_ns"]


UNSTABLE_SPREAD = 0.5  # quartile spread, relative to the median, that marks a time with †


def time_cell(entry: dict, engine: str) -> str:
    stats = entry["times"].get(engine)
    if stats is None:
        return "n/a"
    unstable = stats.get("p75_ns", 0) - stats.get("p25_ns", 0) > UNSTABLE_SPREAD * stats["median_ns"]
    return format_time(stats["median_ns"]) + (" †" if unstable else "")


def ratio(entry: dict, other: str) -> float | None:
    mine, theirs = median(entry, "zelvar"), median(entry, other)
    return None if mine is None or theirs is None else mine / theirs


def ratio_to_fastest(entry: dict) -> float | None:
    """zelvar's time over the faster of numexpr and NumPy."""
    others = [ns for ns in (median(entry, "numexpr"), median(entry, "numpy")) if ns is not None]
    mine = median(entry, "zelvar")
    return None if mine is None or not others else mine / min(others)


def ratio_to_numba(entry: dict) -> float | None:
    """zelvar's time over the faster of numba's two loops."""
    others = [ns for ns in (median(entry, name) for name in NUMBA_ENGINES) if ns is not None]
    mine = median(entry, "zelvar")
    return None if mine is None or not others else mine / min(others)


def engines(results: dict) -> tuple[str, ...]:
    """The engines of the table: numba's loops only when some run timed them."""
    timed = {name for config in results["configs"] for entry in config["cases"] for name in entry["times"]}
    return tuple(name for name in ENGINES if name not in NUMBA_ENGINES or name in timed)


def pattern(config: dict) -> str:
    return config.get("pattern", "dropped")  # runs from before the patterns only dropped results


def free_config(results: dict, config: dict) -> dict | None:
    """The results-dropped run at the same thread count: the machine with every core free."""
    return next((c for c in results["configs"]
                 if c["threads"] == config["threads"] and pattern(c) == "dropped"), None)


def busy_over_free(results: dict, config: dict, entry: dict) -> float | None:
    """zelvar's time with one core busy over its time with every core free, same size."""
    free = free_config(results, config)
    match = None if free is None else next(
        (e for e in free["cases"] if e["expr"] == entry["expr"] and e["n"] == entry["n"]), None)
    busy, idle = median(entry, "zelvar"), None if match is None else median(match, "zelvar")
    return None if busy is None or idle is None else busy / idle


def format_check(entry: dict) -> str:
    check = entry["check"]
    if check["status"] == "bitwise":
        text = "bitwise"
    elif check["status"] == "libm":
        text = (f"C library; NumPy off by ≤{check['numpy_max_ulp']} ulp "
                f"on {100 * check['fraction']:.1f}%")
    else:
        text = f"**MISMATCH** {check.get('detail', '')}"
    numexpr_check = entry.get("numexpr_check")
    if numexpr_check and numexpr_check["status"] == "MISMATCH":
        text += f"; **numexpr MISMATCH** {numexpr_check.get('detail', '')}"
    numba_check = entry.get("numba_check")
    if numba_check and numba_check["status"] == "MISMATCH":
        text += f"; **numba MISMATCH** {numba_check.get('detail', '')}"
    elif numba_check and numba_check["status"] == "untranslated":
        text += f"; numba: not translated ({numba_check.get('detail', '')})"
    elif numba_check and not numba_check.get("exact_errors", True):
        text += "; numba: no modulo-by-zero error"
    return text


def config_title(config: dict, cores: int) -> str:
    threads, title = config["threads"], PATTERN_TITLES[pattern(config)]
    if threads == 1:
        return f"One thread (every engine), {title}"
    return (f"{threads} threads, {title} (zelvar and numexpr on {threads} threads of {cores} cores; "
            "NumPy runs its ufuncs on one thread)")


def config_label(config: dict) -> str:
    return f"{plural(config['threads'])}, {PATTERN_TITLES[pattern(config)]}"


def fractions(results: dict) -> list[dict]:
    """For each run and each memory-bound expression measured at the probe size:
    bandwidth of each engine (input plus output bytes per element over the median
    time), its fraction of the streaming limit of the results-dropped run at the same
    thread count, and zelvar's time over numexpr's."""
    rows = []
    for config in results["configs"]:
        free = free_config(results, config)
        probe = None if free is None else free.get("probe")
        if not probe:
            continue
        for entry in config["cases"]:
            if entry["group"] != "memory" or entry["n"] != probe["n"]:
                continue
            row = {"threads": config["threads"], "pattern": pattern(config), "expr": entry["expr"],
                   "n": entry["n"], "bytes_per_element": entry["bytes_per_element"],
                   "limit": probe["limit_bandwidth"], "zelvar_over_numexpr": ratio(entry, "numexpr")}
            for engine in ENGINES:
                ns = median(entry, engine)
                if ns is not None:
                    bandwidth = entry["bytes_per_element"] * entry["n"] / (ns * 1e-9)
                    row[engine] = {"bandwidth": bandwidth, "fraction": bandwidth / probe["limit_bandwidth"]}
            rows.append(row)
    return rows


def format_gb(size: float) -> str:
    return f"{size / 1e9:.1f} GB"


def sizing_note(meta: dict) -> str | None:
    """Which sizes the memory available allowed, from the run's record."""
    sizing = meta.get("sizing")
    if not sizing or sizing["available_bytes"] is None:
        return None
    available = format_gb(sizing["available_bytes"])
    replaced = {int(n): m for n, m in sizing["chosen"].items() if m != int(n)}
    if not replaced:
        largest = max(int(n) for n in sizing["chosen"])
        return (f"- Memory: the largest size, {format_size(largest)}, needs at most "
                f"{format_gb(sizing['needed_bytes'][str(largest)])} of the {available} available.")
    parts = [f"{format_size(n)} (needs {format_gb(sizing['needed_bytes'][str(n)])}) "
             + (f"is replaced by {format_size(m)}" if m else "is left out") for n, m in replaced.items()]
    return (f"- Memory: {available} available, of which a run plans to use at most "
            f"{sizing['fit_fraction']:.0%}: " + "; ".join(parts) + ".")


def touch_note(meta: dict) -> str:
    touch = meta["memory_touch"]
    if touch is None:
        return "- Memory was not touched before timing (`--no-touch-memory`): fresh pages may pay for first-touch backing."
    return (f"- Before timing, the harness wrote once to {format_gb(touch['touched_bytes'])} of the memory "
            f"available ({touch['seconds']:.0f} s) and freed it, so that fresh arrays do not pay for a "
            "virtual machine's first-touch backing.")


def header(results: dict) -> list[str]:
    meta = results["meta"]
    cores = meta["cores"]
    budget, least = meta.get("budget_s"), meta.get("min_rounds", meta["rounds"])
    rounds = (f"medians over {meta['rounds']} interleaved rounds" if budget is None or least >= meta["rounds"] else
              f"medians over up to {meta['rounds']} interleaved rounds (fewer, but at least {least}, where "
              f"a measurement's rounds would take more than {budget:g} s; the JSON has each count)")
    lines = [
        "# zelvar against numexpr and NumPy",
        "",
        f"- Run: `{meta['command']}` ({meta['mode']}), {meta['date']}, zelvar commit {meta['commit']}.",
        f"- Machine: {meta['cpu']}, {cores} cores; Python {meta['python']}, NumPy {meta['numpy']}, "
        f"numexpr {meta['numexpr']}, zelvar {meta['zelvar']} (extension {meta.get('zelvar_build', '?')}).",
        "- Other processes on the machine, in cores kept busy on average during each run "
        "(they compete with the engines' threads and show up as noise; the busy pattern's own "
        "spinner is not counted): "
        + ", ".join(f"{config_label(c)}: {format_cores(c['meta'].get('other_load_cores'))}"
                    for c in results["configs"]) + ".",
        f"- Inputs: float64, uniform in [0.01, 1), fixed seed; every engine gets the same arrays and "
        f"allocates its result. Times are {rounds} of batches of at least {meta['target_ms']:g} ms "
        "(time per call = batch time / calls).",
        "- Patterns: *results dropped*: each result is released as soon as its call returns, so "
        "allocation and release are timed. *Results kept*: a batch keeps all its results alive "
        "until its last call returns and releases them after its timer stops (at most "
        f"{meta.get('kept_batch_bytes', 0) / 2**20:.0f} MiB of results per batch, and at least one). *One core busy*: a spinning process runs beside the benchmark for the "
        "whole run, results dropped; busy/free is zelvar's time over its time in the results-"
        "dropped run at the same thread count.",
    ]
    numba = meta.get("numba")
    if numba:
        lines.append(f"- numba {numba['version']}: a loop generated from each expression (bench/numba_loops.py), "
                     "serial `@njit(fastmath=False)` and parallel `@njit(parallel=True, fastmath=False)` over "
                     f"`prange` (threading layer {numba.get('threading_layer') or 'unknown'}); compiled before "
                     "timing, checked bit for bit against zelvar's result. zelvar/numba is zelvar's time over the "
                     "faster of the two loops.")
    lines += [note for note in (sizing_note(meta),) if note]
    if "memory_touch" in meta:
        lines.append(touch_note(meta))
    lines += [
        "- Ratios are zelvar's time over the other engine's (fastest: the faster of numexpr and "
        "NumPy): below 1 zelvar is faster, **bold** where zelvar is slower. † marks an unstable "
        f"time: its quartiles lie more than {UNSTABLE_SPREAD:.0%} of the median apart (the JSON has them).",
        "- Check: zelvar's result against NumPy's, bit for bit (a NaN matches any NaN). "
        "\"C library\": NumPy computes exp/pow with its own routines; where they differ from "
        "zelvar, zelvar's value is bit for bit the C library's.",
        "- numexpr computes `a**2.5` as `a*a*sqrt(a)` (its optimiser expands half-integer "
        "powers), so its pow row times another computation, equal within a few ulp. "
        "numexpr and NumPy write `&&` as `&` and evaluate both sides.",
        "",
    ]
    if isinstance(meta.get("zelvar_build"), list):
        lines += ["**Warning: zelvar was reinstalled during this run; the runs below "
                  "timed different builds.**", ""]
    return lines


def times_table(results: dict, config: dict) -> list[str]:
    busy = pattern(config) == "busy"
    lines = [f"## {config_title(config, results['meta']['cores'])}", ""]
    if busy and config["meta"].get("spinner_cores") is not None:
        lines += [f"The spinner took {config['meta']['spinner_cores']:.2f} cores on average.", ""]
    shown = engines(results)
    numba = "numba" in shown
    lines += ["| expression | n | " + " | ".join(ENGINE_LABELS[name] for name in shown)
              + " | zelvar/fastest | zelvar/numexpr | " + ("zelvar/numba | " if numba else "")
              + ("busy/free | " if busy else "") + "check |",
              "|---|--:|" + "--:|" * (len(shown) + 2 + numba + busy) + "---|"]
    for entry in config["cases"]:
        cells = [f"`{entry['expr']}`", format_size(entry["n"])]
        cells += [time_cell(entry, engine) for engine in shown]
        cells += [format_ratio(ratio_to_fastest(entry)), format_ratio(ratio(entry, "numexpr"))]
        if numba:
            cells.append(format_ratio(ratio_to_numba(entry)))
        if busy:
            cells.append(format_ratio(busy_over_free(results, config, entry)))
        cells.append(format_check(entry))
        lines.append("| " + " | ".join(cells) + " |")
    return lines + [""]


def probe_table(probes: list[dict]) -> list[str]:
    n = probes[0]["probe"]["n"]
    lines = [f"## Streaming bandwidth: triad `out = a + 3.0*b`, n = {format_size(n)}", "",
             "Bytes counted: 3 × 8 per element (two reads, one write). With write-allocate "
             "the bus carries 4 × 8; that column is the same time with 32 bytes per element. "
             "`c-openmp` (a C loop on an OpenMP team), `numexpr-out` and `numpy-chunks` "
             "(NumPy ufuncs over chunks in a pool of Python threads) write into a "
             "preallocated, warm output; `numexpr-new` allocates its output in every call "
             "like the suite's engines. The limit is the fastest preallocated variant. "
             "The probe runs with results dropped, every core free.", "",
             "| threads | variant | time | GB/s (3×8 B) | GB/s (4×8 B) | result |",
             "|--:|---|--:|--:|--:|---|"]
    for config in probes:
        probe = config["probe"]
        for name, variant in probe["variants"].items():
            mark = " (limit)" if name == probe["limit_variant"] else ""
            lines.append(f"| {config['threads']} | `{name}`{mark} | {format_time(variant['median_ns'])} | "
                         f"{gbps(variant['bandwidth'])} | {gbps(variant['bandwidth'] * 4 / 3)} | "
                         f"{'equal to NumPy' if variant['correct'] else '**WRONG**'} |")
        for name, reason in probe.get("skipped", {}).items():
            lines.append(f"| {config['threads']} | `{name}` | skipped | | | {reason} |")
    return lines + [""]


def fractions_table(rows: list[dict], shown: tuple[str, ...] = ENGINES[:3]) -> list[str]:
    lines = ["## Bandwidth of the memory-bound expressions at the probe size", "",
             "Bytes per element: the inputs read plus the output written (8 bytes each), over "
             "the median time per call; the fraction is of the streaming limit at the same "
             "thread count (3 × 8 B counting), measured with every core free.", "",
             "| threads | pattern | expression | n | B/element | "
             + "".join(f"{ENGINE_LABELS[e]} GB/s | {ENGINE_LABELS[e]} fraction | " for e in shown) + "zelvar/numexpr |",
             "|--:|---|---|--:|--:|" + "--:|--:|" * len(shown) + "--:|"]
    for row in rows:
        cells = []
        for engine in shown:
            if engine in row:
                cells += [gbps(row[engine]["bandwidth"]), f"{row[engine]['fraction']:.2f}"]
            else:
                cells += ["n/a", "n/a"]
        cells.append(format_ratio(row.get("zelvar_over_numexpr")))
        lines.append(f"| {row['threads']} | {PATTERN_TITLES[row.get('pattern', 'dropped')]} | `{row['expr']}` | "
                     f"{format_size(row['n'])} | {row['bytes_per_element']} | " + " | ".join(cells) + " |")
    return lines + [""]


def markdown(results: dict) -> str:
    lines = header(results)
    for config in results["configs"]:
        lines += times_table(results, config)
    probes = [c for c in results["configs"] if c.get("probe")]
    if probes:
        lines += probe_table(probes)
    rows = fractions(results)
    if rows:
        lines += fractions_table(rows, engines(results))
    problems = mismatches(results)
    lines += ["## Checks", ""]
    if problems:
        lines += [f"- {problem}" for problem in problems]
    else:
        lines.append("Every zelvar result equals NumPy's bit for bit, or the C library's where "
                     "NumPy's own exp/pow differ; every numexpr result is within a few ulp of NumPy's.")
    lines.append("")
    return "\n".join(lines)


def mismatches(results: dict) -> list[str]:
    problems = []
    for config in results["configs"]:
        for entry in config["cases"]:
            where = f"{config_label(config)}, `{entry['expr']}`, n = {entry['n']}"
            if entry["check"]["status"] == "MISMATCH":
                problems.append(f"zelvar, {where}: {entry['check'].get('detail', '')}")
            numexpr_check = entry.get("numexpr_check")
            if numexpr_check and numexpr_check["status"] == "MISMATCH":
                problems.append(f"numexpr, {where}: {numexpr_check.get('detail', '')}")
            numba_check = entry.get("numba_check")
            if numba_check and numba_check["status"] == "MISMATCH":
                problems.append(f"numba, {where}: {numba_check.get('detail', '')}")
        probe = config.get("probe")
        if probe:
            for name, variant in probe["variants"].items():
                if not variant["correct"]:
                    problems.append(f"triad {name}, {plural(config['threads'])}: result differs from NumPy")
    return problems


def plot(results: dict, path: str) -> None:
    """Elements per second against size: one row of panels per expression, one column
    per run (thread setting and pattern), the y axis shared along a row."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D

    configs = results["configs"]
    expressions = list(dict.fromkeys(e["expr"] for c in configs for e in c["cases"]))
    figure, axes = plt.subplots(len(expressions), len(configs), figsize=(3.6 * len(configs), 2.5 * len(expressions)),
                                squeeze=False, sharex=True, sharey="row")
    for column, config in enumerate(configs):
        free = free_config(results, config)
        probe = None if free is None else free.get("probe")
        for row, expr in enumerate(expressions):
            ax = axes[row][column]
            entries = [e for e in config["cases"] if e["expr"] == expr]
            for engine in engines(results):
                points = [(e["n"], e["n"] / (median(e, engine) * 1e-9))
                          for e in entries if median(e, engine) is not None]
                if points:
                    xs, ys = zip(*points)
                    ax.plot(xs, ys, "-", marker="o", markersize=3, color=ENGINE_COLOURS[engine])
            if probe and entries:
                ax.axhline(probe["limit_bandwidth"] / entries[0]["bytes_per_element"],
                           color="grey", linestyle=":", linewidth=1)
            ax.set_xscale("log")
            ax.set_yscale("log")
            ax.grid(True, which="major", alpha=0.3)
            if row == 0:
                ax.set_title(config_label(config), fontsize=9)
            if column == 0:
                ax.set_ylabel(f"{expr}\nelements / s", fontsize=8, family="monospace")
            if row == len(expressions) - 1:
                ax.set_xlabel("elements")

    handles = [Line2D([], [], color=ENGINE_COLOURS[e], label=ENGINE_LABELS[e]) for e in engines(results)]
    if any(c.get("probe") for c in configs):
        handles.append(Line2D([], [], color="grey", linestyle=":", label="streaming limit (same threads)"))
    axes[0][0].legend(handles=handles, loc="upper left", fontsize=7, frameon=False)
    figure.suptitle(f"Throughput against size ({results['meta']['cpu']}, {results['meta']['cores']} cores)",
                    fontsize=11)
    figure.tight_layout(rect=(0, 0, 1, 1 - 0.4 / figure.get_figheight()))  # 0.4 in for the title
    figure.savefig(path, format="png", dpi=100)
    plt.close(figure)
