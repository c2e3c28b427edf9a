#!/usr/bin/env python3
"""Throughput of many small analyses: serial, local worker processes, a Dask LocalCluster.

Generates (or reads) a simulation study of small datasets, then times

* kavrel.fit_many in this process (workers=0),
* kavrel.fit_many with N local worker processes,
* kavrel.fit_many on a dask.distributed LocalCluster of N single-threaded worker processes,
* kavrel-fit --batch --jobs N (the engine's own worker processes), when KAVREL_FIT is set,

and prints a markdown table of wall time, analyses per second and scaling efficiency
(throughput / (N x serial throughput)). Every run's results are checked bit for bit against
the serial run. Usage (from a build with the Python package on PYTHONPATH):

    /usr/bin/python3 bench/batch/batch_bench.py [--count 1000] [--draws 2000] [--workers 1,2,4,8]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import kavrel

HERE = os.path.dirname(os.path.abspath(__file__))


def same(a, b):
    for x, y in zip(a, b):
        if (x.name, x.seed, x.ok) != (y.name, y.seed, y.ok):
            return False
        if x.ok and any(not np.array_equal(v, y.result.arrays[k], equal_nan=True)
                        for k, v in x.result.arrays.items()):
            return False
    return True


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--draws", type=int, default=2000)
    ap.add_argument("--workers", default="1,2,4,8")
    ap.add_argument("--source", help="an existing dataset-column CSV (default: simulated)")
    a = ap.parse_args()
    workers = [int(w) for w in a.workers.split(",")]
    tmp = tempfile.mkdtemp(prefix="kavrel_batch_bench_")
    source = a.source or os.path.join(tmp, "study.csv")
    if not a.source:
        subprocess.run([sys.executable, os.path.join(HERE, "make_datasets.py"), source,
                        "--count", str(a.count)], check=True)

    rows = []
    t = time.perf_counter()
    serial = kavrel.fit_many(source, workers=0, draws=a.draws)
    base = time.perf_counter() - t
    rows.append(("serial, this process", 1, base, True))
    for n in workers:
        t = time.perf_counter()
        out = kavrel.fit_many(source, workers=n, draws=a.draws)
        rows.append(("local processes", n, time.perf_counter() - t, same(serial, out)))
    try:
        import distributed
        for n in workers:
            with distributed.LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                                          dashboard_address=None) as cluster, \
                    distributed.Client(cluster) as client:
                client.run(lambda: __import__("kavrel").batch_seed(1, "warm-up"))
                t = time.perf_counter()
                out = kavrel.fit_many(source, client=client, draws=a.draws)
                rows.append(("Dask LocalCluster", n, time.perf_counter() - t, same(serial, out)))
    except ImportError:
        print("dask.distributed not installed: the LocalCluster rows are skipped", file=sys.stderr)
    exe = os.environ.get("KAVREL_FIT")
    if exe:
        for n in workers:
            t = time.perf_counter()
            subprocess.run([exe, "--batch", source, "--jobs", str(n), "--draws", str(a.draws), "--quiet"],
                           check=False, stdout=subprocess.DEVNULL)
            rows.append(("kavrel-fit --batch --jobs", n, time.perf_counter() - t, None))

    count = len(serial)
    print(f"{count} analyses, {a.draws} draws each, {os.cpu_count()} CPUs\n")
    print("| runner | workers | wall (s) | analyses/s | efficiency | same bits |")
    print("|---|---:|---:|---:|---:|---|")
    for name, n, wall, ok in rows:
        eff = (base / wall) / n
        print(f"| {name} | {n} | {wall:.2f} | {count / wall:.1f} | {eff:.2f} | "
              f"{'—' if ok is None else ('yes' if ok else 'NO')} |")


if __name__ == "__main__":
    main()
