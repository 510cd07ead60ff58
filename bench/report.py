"""Turns the measured medians into the Markdown table, the throughput plot and the
bandwidth fractions."""

from __future__ import annotations

import math

ENGINES = ("zelvar", "numexpr", "numpy")
ENGINE_LABELS = {"zelvar": "zelvar", "numexpr": "numexpr", "numpy": "NumPy"}
ENGINE_COLOURS = {"zelvar": "tab:blue", "numexpr": "tab:orange", "numpy": "tab:green"}


def format_time(ns: float | None) -> str:
    if ns is None:
        return "n/a"
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def format_size(n: int) -> str:
    exponent = round(math.log10(n)) if n > 0 else 0
    if n >= 1000 and 10**exponent == n:
        return f"10^{exponent}"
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
    return text


def config_title(config: dict, cores: int) -> str:
    threads = config["threads"]
    if threads == 1:
        return "One thread (every engine)"
    return (f"{threads} threads (zelvar and numexpr on {threads} threads of {cores} cores; "
            "NumPy runs its ufuncs on one thread)")


def fractions(results: dict) -> list[dict]:
    """For each thread setting and each memory-bound expression measured at the probe
    size: bandwidth of each engine (input plus output bytes per element over the
    median time) and its fraction of the streaming limit."""
    rows = []
    for config in results["configs"]:
        probe = config.get("probe")
        if not probe:
            continue
        for entry in config["cases"]:
            if entry["group"] != "memory" or entry["n"] != probe["n"]:
                continue
            row = {"threads": config["threads"], "expr": entry["expr"], "n": entry["n"],
                   "bytes_per_element": entry["bytes_per_element"], "limit": probe["limit_bandwidth"]}
            for engine in ENGINES:
                ns = median(entry, engine)
                if ns is not None:
                    bandwidth = entry["bytes_per_element"] * entry["n"] / (ns * 1e-9)
                    row[engine] = {"bandwidth": bandwidth, "fraction": bandwidth / probe["limit_bandwidth"]}
            rows.append(row)
    return rows


def markdown(results: dict) -> str:
    meta = results["meta"]
    cores = meta["cores"]
    lines = [
        "# zelvar against numexpr and NumPy",
        "",
        f"- Run: `{meta['command']}` ({meta['mode']}), {meta['date']}, zelvar commit {meta['commit']}.",
        f"- Machine: {meta['cpu']}, {cores} cores; Python {meta['python']}, NumPy {meta['numpy']}, "
        f"numexpr {meta['numexpr']}, zelvar {meta['zelvar']} (extension {meta.get('zelvar_build', '?')}).",
        "- Other processes on the machine, in cores kept busy on average during each thread "
        "setting (it competes with the engines' threads and shows up as noise): "
        + ", ".join(f"{plural(c['threads'])}: {format_cores(c['meta'].get('other_load_cores'))}"
                    for c in results["configs"]) + ".",
        f"- Inputs: float64, uniform in [0.01, 1), fixed seed; every engine gets the same arrays and "
        f"allocates its result. Times are medians over {meta['rounds']} interleaved rounds of "
        f"batches of at least {meta['target_ms']:g} ms (time per call = batch time / calls).",
        "- Ratios are zelvar's time over the other engine's: below 1 zelvar is faster, "
        "**bold** where zelvar is slower. † marks an unstable time: its quartiles lie more "
        f"than {UNSTABLE_SPREAD:.0%} of the median apart (the JSON has them).",
        "- Check: zelvar's result against NumPy's, bit for bit (a NaN matches any NaN). "
        "\"C library\": NumPy computes exp/pow with its own routines; where they differ from "
        "zelvar, zelvar's value is bit for bit the C library's.",
        "- numexpr computes `a**2.5` as `a*a*sqrt(a)` (its optimiser expands half-integer "
        "powers), so its pow row times another computation, equal within a few ulp. "
        "numexpr and NumPy write `&&` as `&` and evaluate both sides.",
        "",
    ]
    if isinstance(meta.get("zelvar_build"), list):
        lines += ["**Warning: zelvar was reinstalled during this run; the thread settings below "
                  "timed different builds.**", ""]
    for config in results["configs"]:
        lines += [f"## {config_title(config, cores)}", "",
                  "| expression | n | zelvar | numexpr | NumPy | zelvar/numexpr | zelvar/NumPy | check |",
                  "|---|--:|--:|--:|--:|--:|--:|---|"]
        for entry in config["cases"]:
            lines.append(
                f"| `{entry['expr']}` | {format_size(entry['n'])} | "
                + " | ".join(time_cell(entry, engine) for engine in ENGINES)
                + f" | {format_ratio(ratio(entry, 'numexpr'))} | {format_ratio(ratio(entry, 'numpy'))}"
                + f" | {format_check(entry)} |")
        lines.append("")

    probes = [c for c in results["configs"] if c.get("probe")]
    if probes:
        n = probes[0]["probe"]["n"]
        lines += [f"## Streaming bandwidth: triad `out = a + 3.0*b`, n = {format_size(n)}", "",
                  "Bytes counted: 3 × 8 per element (two reads, one write). With write-allocate "
                  "the bus carries 4 × 8; that column is the same time with 32 bytes per element. "
                  "`c-openmp` (a C loop on an OpenMP team), `numexpr-out` and `numpy-chunks` "
                  "(NumPy ufuncs over chunks in a pool of Python threads) write into a "
                  "preallocated, warm output; `numexpr-new` allocates its output in every call "
                  "like the suite's engines. The limit is the fastest preallocated variant.", "",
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
        lines.append("")

    rows = fractions(results)
    if rows:
        lines += ["## Bandwidth of the memory-bound expressions", "",
                  "Bytes per element: the inputs read plus the output written (8 bytes each), over "
                  "the median time per call; the fraction is of the streaming limit at the same "
                  "thread count (3 × 8 B counting).", "",
                  "| threads | expression | n | B/element | zelvar GB/s | zelvar fraction | "
                  "numexpr GB/s | numexpr fraction | NumPy GB/s | NumPy fraction |",
                  "|--:|---|--:|--:|--:|--:|--:|--:|--:|--:|"]
        for row in rows:
            cells = []
            for engine in ENGINES:
                if engine in row:
                    cells += [gbps(row[engine]["bandwidth"]), f"{row[engine]['fraction']:.2f}"]
                else:
                    cells += ["n/a", "n/a"]
            lines.append(f"| {row['threads']} | `{row['expr']}` | {format_size(row['n'])} | "
                         f"{row['bytes_per_element']} | " + " | ".join(cells) + " |")
        lines.append("")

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
            where = f"{plural(config['threads'])}, `{entry['expr']}`, n = {entry['n']}"
            if entry["check"]["status"] == "MISMATCH":
                problems.append(f"zelvar, {where}: {entry['check'].get('detail', '')}")
            numexpr_check = entry.get("numexpr_check")
            if numexpr_check and numexpr_check["status"] == "MISMATCH":
                problems.append(f"numexpr, {where}: {numexpr_check.get('detail', '')}")
        probe = config.get("probe")
        if probe:
            for name, variant in probe["variants"].items():
                if not variant["correct"]:
                    problems.append(f"triad {name}, {plural(config['threads'])}: result differs from NumPy")
    return problems


def plot(results: dict, path: str) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    configs = results["configs"]
    expressions = list(dict.fromkeys(e["expr"] for c in configs for e in c["cases"]))
    columns = min(4, len(expressions))
    rows = math.ceil(len(expressions) / columns)
    figure, axes = plt.subplots(rows, columns, figsize=(4.2 * columns, 3.4 * rows), squeeze=False)
    max_threads = max(c["threads"] for c in configs)
    styles = {c["threads"]: ("-" if c["threads"] == max_threads else "--") for c in configs}
    for index, expr in enumerate(expressions):
        ax = axes[index // columns][index % columns]
        for config in configs:
            entries = [e for e in config["cases"] if e["expr"] == expr]
            for engine in ENGINES:
                points = [(e["n"], e["n"] / (median(e, engine) * 1e-9))
                          for e in entries if median(e, engine) is not None]
                if points:
                    xs, ys = zip(*points)
                    ax.plot(xs, ys, styles[config["threads"]], marker="o", markersize=3,
                            color=ENGINE_COLOURS[engine])
            probe = config.get("probe")
            if probe and entries and config["threads"] == max_threads:
                limit = probe["limit_bandwidth"] / entries[0]["bytes_per_element"]
                ax.axhline(limit, color="grey", linestyle=":", linewidth=1)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_title(expr, fontsize=10, family="monospace")
        ax.grid(True, which="major", alpha=0.3)
        if index % columns == 0:
            ax.set_ylabel("elements / s")
        if index // columns == rows - 1 or index + columns >= len(expressions):
            ax.set_xlabel("elements")
    for index in range(len(expressions), rows * columns):
        axes[index // columns][index % columns].axis("off")

    from matplotlib.lines import Line2D
    handles = [Line2D([], [], color=ENGINE_COLOURS[e], label=ENGINE_LABELS[e]) for e in ENGINES]
    handles += [Line2D([], [], color="black", linestyle=styles[c["threads"]], label=f"{c['threads']} thread"
                       + ("s" if c["threads"] > 1 else "")) for c in configs]
    if any(c.get("probe") for c in configs):
        handles.append(Line2D([], [], color="grey", linestyle=":",
                              label=f"streaming limit, {max_threads} threads"))
    figure.legend(handles=handles, loc="lower right", fontsize=9, frameon=False,
                  bbox_to_anchor=(0.98, 0.04))
    figure.suptitle(f"Throughput against size ({results['meta']['cpu']}, {results['meta']['cores']} cores)",
                    fontsize=11)
    figure.tight_layout()
    figure.savefig(path, format="png", dpi=110)
    plt.close(figure)
