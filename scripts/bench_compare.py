#!/usr/bin/env python3
"""Before/after timings of two builds of kavrel_bench, run alternately in one session.

On a shared machine a single run of each build can land on different loads; running the two
binaries in turn, round after round (the order swapped every round), and taking each
benchmark's median over the rounds gives comparable numbers. Prints a Markdown table with the
medians, the ratio after/before and the speed-up.

    scripts/bench_compare.py --before /tmp/base/build/bench/bench/kavrel_bench \\
        --after build/bench/bench/kavrel_bench --filter 'wishart' --rounds 7
"""
import argparse
import json
import statistics
import subprocess
import sys

from bench_table import fmt_time as fmt, to_ns  # the same units and rounding as the tables


def run(binary, pattern, min_time):
    out = subprocess.run(
        [binary, f"--benchmark_filter={pattern}", f"--benchmark_min_time={min_time}",
         "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration":
            continue
        # Per item where the benchmark counts items (a batch of draws), else per iteration.
        per_second = b.get("items_per_second")
        times[b["name"]] = 1e9 / per_second if per_second else to_ns(b["real_time"], b["time_unit"])
    return times


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--before", required=True)
    ap.add_argument("--after", required=True)
    ap.add_argument("--filter", default=".")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--min-time", default="0.2")
    args = ap.parse_args()

    samples = {"before": {}, "after": {}}
    for i in range(args.rounds):
        order = ("before", "after") if i % 2 == 0 else ("after", "before")
        for which in order:
            for name, t in run(getattr(args, which), args.filter, args.min_time).items():
                samples[which].setdefault(name, []).append(t)
        print(f"round {i + 1}/{args.rounds} done", file=sys.stderr)

    print(f"Medians of {args.rounds} alternating rounds (time per item for batches of draws).\n")
    print("| benchmark | before | after | after/before | speed-up |")
    print("|---|---:|---:|---:|---:|")
    for name in sorted(samples["after"]):
        if name not in samples["before"]:
            continue
        b = statistics.median(samples["before"][name])
        a = statistics.median(samples["after"][name])
        print(f"| {name} | {fmt(b)} | {fmt(a)} | {a / b:.2f} | {b / a:.2f}x |")


if __name__ == "__main__":
    main()
