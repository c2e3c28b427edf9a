#!/usr/bin/env python3
"""Run kavrel's benchmark binary once and print one Markdown report of the results.

    scripts/bench_table.py [--bench build/bench/bench/kavrel_bench] [--repetitions 5]
                           [--min-time SECONDS] [--filter REGEX] [--save raw.json]
    scripts/bench_table.py --json raw.json      (the table of a saved run)

Every benchmark is repeated and its median real time taken. Benchmarks named
<operation>/<implementation>/<size> are compared within one operation and size: the table
gives kavrel's median and the ratio kavrel time / peer time for every peer (below 1: kavrel
is faster). Series named scaling/<series>/<size> get the exponent b of time ~ size^b fitted by
least squares on log-log; analysis/<step>/<M> are the steps of the main analysis and
threaded_weights/<threads>/<M> and threaded_analysis/<threads>/<M> the speed-up of
weighting on several threads.
"""
import argparse
import json
import math
import os
import platform
import re
import subprocess
import sys
from collections import OrderedDict, defaultdict


def machine():
    model, cores = platform.processor() or "unknown", os.cpu_count()
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
        for line in out.splitlines():
            key, _, value = line.partition(":")
            if key.strip() == "Model name":
                model = value.strip()
            if key.strip() == "CPU(s)":
                cores = value.strip()
    except OSError:
        pass
    return model, cores


def run(bench, repetitions, flt, min_time):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    cmd = [bench, "--benchmark_format=json", f"--benchmark_repetitions={repetitions}",
           "--benchmark_report_aggregates_only=true"]
    if min_time:
        cmd.append(f"--benchmark_min_time={min_time}")
    if flt:
        cmd.append(f"--benchmark_filter={flt}")
    out = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True).stdout
    return json.loads(out)


def to_ns(value, unit):
    return value * {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[unit]


def medians(report):
    result = OrderedDict()
    for b in report["benchmarks"]:
        if b.get("aggregate_name", "median") != "median":
            continue
        name = b.get("run_name", b["name"])
        name = re.sub(r"/(real_time|manual_time)$", "", name)
        result[name] = (to_ns(b["real_time"], b["time_unit"]), b)
    return result


def fmt_time(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def fit_exponent(points):
    xs = [math.log(x) for x, _ in points]
    ys = [math.log(y) for _, y in points]
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    sxx = sum((x - mx) ** 2 for x in xs)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx if sxx > 0 else float("nan")


def size_key(size):
    return [int(t) if t.isdigit() else t for t in re.split(r"(\d+)", size)]


def report(results, out):
    model, cores = machine()
    reps = max((b.get("repetitions", 1) for b in results["benchmarks"]), default=1)
    out.write(f"Machine: {model}, {cores} CPUs. One run; every time is the median of {reps} "
              f"repetitions.\n\n")
    med = medians(results)

    compare = defaultdict(dict)
    scaling = defaultdict(list)
    analysis = []
    threaded = {"threaded_weights": defaultdict(dict), "threaded_analysis": defaultdict(dict)}
    for name, (ns, _) in med.items():
        parts = name.split("/")
        if parts[0] == "scaling":
            scaling[parts[1]].append((float(parts[2]), ns))
        elif parts[0] == "analysis":
            analysis.append((parts[1], parts[2] if len(parts) > 2 else "", ns))
        elif parts[0] in threaded:
            threaded[parts[0]][int(parts[2])][int(parts[1])] = ns
        elif len(parts) >= 2:
            op, impl, size = parts[0], parts[1], "/".join(parts[2:])
            if op == "normal_pair":  # two deviates per call
                op, impl, ns = "normal", impl + "_box_muller", ns / 2
            compare[(op, size)][impl] = ns

    peers = []
    for impls in compare.values():
        if not any(i.startswith("kavrel") for i in impls):
            continue  # e.g. reader/<layout>/<size>: no kavrel row to compare with
        for impl in impls:
            if not impl.startswith("kavrel") and impl not in peers:
                peers.append(impl)
    out.write("### kavrel against its peers (ratio = kavrel time / peer time; < 1: kavrel faster)\n\n")
    out.write("| operation | size | kavrel | " + " | ".join(peers) + " |\n")
    out.write("|---|---|---:|" + "---:|" * len(peers) + "\n")
    ops = list(OrderedDict.fromkeys(op for op, _ in compare))
    for op in ops:
        sizes = sorted((s for o, s in compare if o == op), key=size_key)
        for size in sizes:
            impls = compare[(op, size)]
            for kav in sorted(i for i in impls if i.startswith("kavrel")):
                t = impls[kav]
                cells = [f"{t / impls[p]:.2f}" if p in impls else "" for p in peers]
                label = op if kav == "kavrel" else f"{op} ({kav[7:]})"
                out.write(f"| {label} | {size} | {fmt_time(t)} | " + " | ".join(cells) + " |\n")
    out.write("\n")

    if scaling:
        out.write("### Scaling (exponent b of time ~ size^b, least squares on log-log)\n\n")
        out.write("| series | sizes | medians | b |\n|---|---|---|---:|\n")
        for series, pts in scaling.items():
            pts.sort()
            out.write(f"| {series} | {', '.join(f'{x:g}' for x, _ in pts)} | "
                      f"{', '.join(fmt_time(y) for _, y in pts)} | {fit_exponent(pts):.2f} |\n")
        out.write("\n")

    if analysis:
        out.write("### Main analysis (bundled dataset, r = 2, J = 5), by step\n\n")
        out.write("| step | M | median |\n|---|---:|---:|\n")
        for step, m, ns in analysis:
            out.write(f"| {step} | {m} | {fmt_time(ns)} |\n")
        out.write("\n")

    titles = {
        "threaded_weights": "Weighting on several threads (kavrel::host::weight_draws, both passes, "
                            "lfb0_ in chunks, r = 3, q = 2, J = 20; speed-up over one thread)",
        "threaded_analysis": "The main analysis with AnalysisOptions::threads (speed-up over one thread)",
    }
    for key, table in threaded.items():
        if not table:
            continue
        out.write(f"### {titles[key]}\n\n")
        counts = sorted({t for d in table.values() for t in d})
        out.write("| M | " + " | ".join(f"{t} threads" for t in counts) + " |\n")
        out.write("|---:|" + "---:|" * len(counts) + "\n")
        for m in sorted(table):
            base = table[m].get(1)
            cells = [f"{fmt_time(table[m][t])} ({base / table[m][t]:.2f}x)" if t in table[m] and base else ""
                     for t in counts]
            out.write(f"| {m} | " + " | ".join(cells) + " |\n")
        out.write("\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bench", default="build/bench/bench/kavrel_bench")
    ap.add_argument("--repetitions", type=int, default=5)
    ap.add_argument("--filter", default="")
    ap.add_argument("--min-time", default="", help="seconds per benchmark and repetition (e.g. 0.1)")
    ap.add_argument("--json", help="read a saved --benchmark_format=json output instead of running")
    ap.add_argument("--save", help="also save the raw JSON here")
    args = ap.parse_args()
    if args.json:
        with open(args.json) as f:
            results = json.load(f)
    else:
        results = run(args.bench, args.repetitions, args.filter, args.min_time)
        if args.save:
            with open(args.save, "w") as f:
                json.dump(results, f)
    report(results, sys.stdout)


if __name__ == "__main__":
    main()
