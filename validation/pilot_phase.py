#!/usr/bin/python3
"""The sampling phase (the pilots and the final draws, from kavrel-fit --progress), the whole
run's wall seconds, the ESS share and the stages of two kavrel-fit builds on grid cells, run
alternately (before, then after, cell by cell), single-threaded, over rounds and seeds.

    validation/pilot_phase.py --before /work/wt-base/build/main-job/tools/kavrel-fit/kavrel-fit \\
        --after build/default/tools/kavrel-fit/kavrel-fit --only r8-J100-q1-h0,r8-J300-q2-h0 \\
        --rounds 2 --out validation/results/costly-pilots-alternating.csv

One row per run. The cells are those of grid.py (the same simulated datasets).
"""
import argparse
import csv
import json
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import grid  # noqa: E402


def run(fit, path, seed):
    t0 = time.perf_counter()
    out = subprocess.run([fit, "--json", "--progress", "--draws", "10000", "--seed", str(seed), "--max-seconds", "100", path],
                         capture_output=True, text=True, env=dict(os.environ, OPENBLAS_NUM_THREADS="1"), check=True)
    wall = time.perf_counter() - t0
    phase = re.findall(r"sampling done, ([0-9.]+) s", out.stderr)
    js = json.loads(out.stdout)
    return dict(wall=round(wall, 3), sampling=float(phase[-1]) if phase else "", ess=js["weights"]["ess"] / 10000,
                stages=js["sampler"].get("stages", 1), family=js["sampler"].get("proposal_family", ""))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--before", required=True)
    ap.add_argument("--after", required=True)
    ap.add_argument("--only", required=True, help="comma-separated grid cell names, e.g. r8-J100-q1-h0")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--seeds", default="1", help="comma-separated seeds")
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="kavrel-pilots-")
    paths = {}
    for c in grid.cells(None):
        if c["cell"] in args.only.split(","):
            paths[c["cell"]] = os.path.join(tmp, c["cell"] + ".csv")
            seed = 1000 * c["r"] + 10 * c["J"] + c["q"] + int(c["het"])
            grid.write_csv(paths[c["cell"]], grid.simulate(c["r"], c["J"], c["q"], c["het"], seed), c["r"], c["q"])
    keys = ["round", "cell", "seed", "build", "wall", "sampling", "ess", "stages", "family"]
    with open(args.out, "w", newline="") as f:
        w = csv.DictWriter(f, keys)
        w.writeheader()
        for k in range(args.rounds):
            for cell, path in paths.items():
                for seed in [int(s) for s in args.seeds.split(",")]:
                    for build, fit in (("before", args.before), ("after", args.after)):
                        row = dict(round=k, cell=cell, seed=seed, build=build, **run(fit, path, seed))
                        w.writerow(row)
                        f.flush()
                        print(",".join(f"{a}={b}" for a, b in row.items()), file=sys.stderr, flush=True)


if __name__ == "__main__":
    main()
