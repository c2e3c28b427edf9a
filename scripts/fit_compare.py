#!/usr/bin/env python3
"""Before/after wall times of two kavrel-fit programs on the same datasets, run alternately.

Each round runs both programs once on every dataset (the order of the two swapped every
round), single-threaded, with the given arguments; the table shows the medians over the rounds,
the ratio after/before and the speed-up. For whole-program changes on a shared machine, where
one run of each can land on different loads.

    scripts/fit_compare.py --before /tmp/base/tools/kavrel-fit/kavrel-fit \\
        --after build/default/tools/kavrel-fit/kavrel-fit --rounds 5 data/periodontal.csv other.csv
"""
import argparse
import os
import statistics
import subprocess
import time


def wall(binary, dataset, extra):
    t0 = time.perf_counter()
    subprocess.run([binary, "--json", "--quiet", *extra, dataset], check=True, stdout=subprocess.DEVNULL,
                   env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--before", required=True)
    ap.add_argument("--after", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--args", default="", help="further kavrel-fit arguments, space-separated")
    ap.add_argument("datasets", nargs="+")
    args = ap.parse_args()
    extra = args.args.split()
    times = {(d, which): [] for d in args.datasets for which in ("before", "after")}
    for rnd in range(args.rounds):
        order = ("before", "after") if rnd % 2 == 0 else ("after", "before")
        for d in args.datasets:
            for which in order:
                times[(d, which)].append(wall(getattr(args, which), d, extra))
    print("| dataset | before | after | after/before | speed-up |")
    print("|---|---:|---:|---:|---:|")
    for d in args.datasets:
        b = statistics.median(times[(d, "before")])
        a = statistics.median(times[(d, "after")])
        print(f"| {os.path.basename(d)} | {b:.3f} s | {a:.3f} s | {a / b:.2f} | {b / a:.2f}x |")


if __name__ == "__main__":
    main()
