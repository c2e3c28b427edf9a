#!/usr/bin/python3
"""The sampler's validation grid: simulated datasets over r = 1..8 outcomes, J = 5..300 groups,
q = 1 and 2 covariates and heterogeneity from none to 1000 times the sampling variances, plus the
real datasets under validation/datasets/, each analysed by kavrel-fit with one proposal.

    validation/grid.py --fit build/default/tools/kavrel-fit/kavrel-fit --proposal posterior \
        --out validation/results/grid-posterior.csv [--jobs 4] [--draws 10000]

One row per cell: time (wall seconds of the whole run, single-threaded), acceptance, Kish ESS
as a share of the draws, stages, violations, or the error when the run stopped. docs/validation.md
holds the table of the stored results.
"""
import argparse
import csv
import json
import os
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

RS = range(1, 9)
JS = (5, 10, 30, 100, 300)
QS = (1, 2)
HETS = (0.0, 1.0, 30.0, 1000.0)  # A's diagonal as a multiple of the typical sampling variance


def simulate(r, J, q, het, seed):
    """y_j ~ N(X_j gamma, V_j + A); V_j with SDs in [0.5, 1.5] and correlations 0.3,
    A = het * (0.5 I + 0.5 11') (between-outcome correlation 0.5)."""
    rng = np.random.default_rng(seed)
    a = het * (0.5 * np.eye(r) + 0.5 * np.ones((r, r)))
    rows = []
    for j in range(J):
        sd = rng.uniform(0.5, 1.5, r)
        corr = 0.3 * np.ones((r, r)) + 0.7 * np.eye(r)
        v = np.outer(sd, sd) * corr
        x = [1.0] + ([float(rng.uniform(-1, 1))] if q == 2 else [])
        mean = np.full(r, 0.2) + (0.5 * x[1] if q == 2 else 0.0)
        y = rng.multivariate_normal(mean, v + a)
        rows.append((f"g{j + 1}", y, v, x))
    return rows


def write_csv(path, rows, r, q):
    names = [f"o{i + 1}" for i in range(r)]
    with open(path, "w") as f:
        head = ["group", "outcome", "estimate"] + [f"cov:{n}" for n in names]
        if q == 2:
            head.append("x:z")
        f.write(",".join(head) + "\n")
        for g, y, v, x in rows:
            for i in range(r):
                cells = [g, names[i], repr(float(y[i]))] + [repr(float(v[i, k])) for k in range(r)]
                if q == 2:
                    cells.append(repr(x[1]))
                f.write(",".join(cells) + "\n")


def run(fit, path, proposal, draws, budget):
    cmd = [fit, "--json", "--quiet", "--draws", str(draws), "--proposal", proposal,
           "--max-seconds", str(budget), path]
    t0 = time.perf_counter()
    out = subprocess.run(cmd, capture_output=True, text=True, env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
    seconds = time.perf_counter() - t0
    if out.returncode != 0:
        return dict(seconds=round(seconds, 3), error=out.stderr.strip().splitlines()[-1][:160])
    js = json.loads(out.stdout)
    s = js["sampler"]
    return dict(seconds=round(seconds, 3), acceptance=s["acceptance_rate"],
                ess_share=js["weights"]["ess"] / draws, stages=s.get("stages", 1),
                violations=s.get("violations", 0), proposal_df=js["settings"]["proposal_df"], error="")


def cells(datasets_dir):
    for r in RS:
        for J in JS:
            for q in QS:
                for het in HETS:
                    yield dict(cell=f"r{r}-J{J}-q{q}-h{het:g}", r=r, J=J, q=q, het=het)
    if datasets_dir and os.path.isdir(datasets_dir):
        for name in sorted(os.listdir(datasets_dir)):
            if name.endswith(".csv"):
                yield dict(cell=name[:-4], path=os.path.join(datasets_dir, name))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--fit", required=True)
    ap.add_argument("--proposal", default="posterior")
    ap.add_argument("--draws", type=int, default=10000)
    ap.add_argument("--budget", type=float, default=30.0, help="seconds before a run is stopped")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--datasets", default=os.path.join(os.path.dirname(__file__), "datasets"))
    ap.add_argument("--only", default="",
                    help="comma-separated substrings: run the cells whose name contains one of them")
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="kavrel-grid-")
    wanted = args.only.split(",")
    todo = [c for c in cells(args.datasets) if any(w in c["cell"] for w in wanted)]

    def one(c):
        path = c.get("path")
        if path is None:
            path = os.path.join(tmp, c["cell"] + ".csv")
            seed = 1000 * c["r"] + 10 * c["J"] + c["q"] + int(c["het"])
            write_csv(path, simulate(c["r"], c["J"], c["q"], c["het"], seed), c["r"], c["q"])
        res = run(args.fit, path, args.proposal, args.draws, args.budget)
        row = dict(cell=c["cell"], proposal=args.proposal, **res)
        print(",".join(f"{k}={v}" for k, v in row.items()), file=sys.stderr, flush=True)
        return row

    with ThreadPoolExecutor(args.jobs) as pool:
        rows = list(pool.map(one, todo))
    keys = ["cell", "proposal", "seconds", "acceptance", "ess_share", "stages", "violations",
            "proposal_df", "error"]
    write_rows(args.out, keys, rows)


def write_rows(path, keys, rows):
    """rows (dicts) as CSV with the columns keys, missing values empty."""
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w", newline="") as f:
        w = csv.DictWriter(f, keys)
        w.writeheader()
        for row in rows:
            w.writerow({k: row.get(k, "") for k in keys})


if __name__ == "__main__":
    main()
