#!/usr/bin/python3
"""Matrix Beta proposals on the validation grid's cells: for each cell, the dataset of
validation/grid.py (same simulation and seed) is written and matrix_beta_measure run on it.

    validation/matrix_beta/run.py --measure build/test/tests/host/matrix_beta_measure \
        --out validation/results/matrix-beta.csv [--jobs 3] [--only r5-J5,...]

Cells: r = 5..8 with J = 5, 10, 30 (q = 1, 2; h = 0, 1, 30, 1000) and r = 5..8 with
J = 100, 300 and h = 0. One CSV row per cell and rule (matrix_beta_measure's columns).
"""
import argparse
import os
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from grid import simulate, write_csv  # noqa: E402


def cells():
    for r in range(5, 9):
        for J in (5, 10, 30):
            for q in (1, 2):
                for het in (0.0, 1.0, 30.0, 1000.0):
                    yield r, J, q, het
    for r in range(5, 9):
        for J in (100, 300):
            for q in (1, 2):
                yield r, J, q, 0.0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--measure", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--draws", type=int, default=10000)
    ap.add_argument("--only", default="")
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="kavrel-mbeta-")
    wanted = args.only.split(",")

    todo = []
    for r, J, q, het in cells():
        name = f"r{r}-J{J}-q{q}-h{het:g}"
        if any(w in name for w in wanted):
            todo.append((name, r, J, q, het))

    def one(c):
        name, r, J, q, het = c
        path = os.path.join(tmp, name + ".csv")
        seed = 1000 * r + 10 * J + q + int(het)  # as validation/grid.py
        write_csv(path, simulate(r, J, q, het, seed), r, q)
        out = subprocess.run([args.measure, path, "--cell", name, "--draws", str(args.draws)],
                             capture_output=True, text=True,
                             env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
        if out.returncode != 0:
            print(f"{name}: failed: {out.stderr.strip()[-300:]}", file=sys.stderr, flush=True)
            return ""
        print(out.stdout, end="", file=sys.stderr, flush=True)
        return out.stdout

    with ThreadPoolExecutor(args.jobs) as pool:
        rows = list(pool.map(one, todo))
    head = subprocess.run([args.measure, "--header"], capture_output=True, text=True).stdout
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w") as f:
        f.write(head)
        for r in rows:
            f.write(r)


if __name__ == "__main__":
    main()
