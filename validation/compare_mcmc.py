#!/usr/bin/python3
"""Importance-sampling summaries of kavrel-fit against the independent random-walk Metropolis
reference (mcmc_reference.py) on a fixed set of cells of the grid and real datasets.

    validation/compare_mcmc.py --fit build/default/tools/kavrel-fit/kavrel-fit \
        --out validation/results/mcmc-compare.csv [--seeds 8] [--iterations 200000] [--jobs 4] \
        [--chain-seeds 1,2,3] [--only r3-J30,ishak2007_all]

For each cell: kavrel-fit with --seeds seeds of 10,000 draws (the mean over seeds, its SE from
their spread) and one long chain (batch-means SE). Every entry of E(A), SD(A) and E(gamma) is
compared by z = (IS - MCMC) / sqrt(se_IS^2 + se_MCMC^2); a cell passes when every |z| <= 4.
With several --chain-seeds the chains are pooled (the mean of their estimates, SE
sqrt(sum se^2)/n) and chain_max_abs_z is the largest |z| between two of them. Cells whose name
ends in -m<P> are grid cells with P% of the outcomes removed at random (every group keeps at
least one); ishak2007_all, berkey1998_partial and kalaian1996_all are real datasets with
unreported outcomes.
This is the slow workflow documented in docs/validation.md (about 30 minutes on 3 cores;
--only runs a subset).
"""
import argparse
import json
import os
import subprocess
import tempfile
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import grid

HERE = os.path.dirname(os.path.abspath(__file__))
CELLS = [(1, 10, 1, 1.0), (1, 30, 2, 1000.0), (2, 30, 1, 30.0), (2, 100, 1, 1000.0),
         (2, 10, 2, 1.0), (3, 30, 1, 30.0), (3, 100, 2, 1000.0), (4, 30, 1, 30.0),
         (4, 100, 1, 1000.0), (5, 100, 1, 1000.0), (5, 300, 1, 30.0), (6, 100, 2, 30.0),
         (6, 300, 1, 1000.0),
         # where the mode lies on the boundary A = 0, and few groups for many outcomes: the
         # cells that the slope-matched candidate of the posterior proposal changes most
         (2, 10, 1, 0.0), (3, 5, 2, 0.0), (3, 30, 1, 0.0), (4, 10, 1, 0.0), (4, 30, 2, 0.0),
         (5, 10, 2, 0.0), (4, 5, 2, 30.0), (5, 5, 1, 1000.0), (6, 10, 1, 30.0), (6, 5, 2, 1.0),
         # boundary modes with many outcomes, where the default takes the mirrored kernel
         (5, 30, 1, 0.0), (6, 100, 1, 0.0), (8, 10, 1, 0.0),
         # no heterogeneity, and few groups with little, where the default takes the matrix Beta family
         (6, 10, 1, 0.0), (6, 5, 1, 1.0), (7, 5, 2, 1.0),
         # where every pilot's weights had a heavy tail and the matrix Beta refits see them tempered
         (8, 10, 2, 1.0), (8, 5, 1, 1000.0), (7, 5, 2, 1000.0)]
# grid cells with a share of the outcomes unreported: (r, J, q, het, share)
MISSING_CELLS = [(3, 30, 1, 30.0, 0.3), (3, 30, 2, 0.0, 0.3), (5, 30, 1, 1.0, 0.3), (4, 100, 1, 30.0, 0.5),
                 (3, 30, 1, 30.0, 0.5)]
REAL = ["berkey1998.csv", "kalaian1996_complete.csv", "dagostino1998_r4.csv", "craft2003_r6.csv",
        "ishak2007_all.csv", "berkey1998_partial.csv", "kalaian1996_all.csv"]
ENV = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")


def is_summary(fit, path, seeds, proposal):
    runs = []
    for s in range(1, seeds + 1):
        out = subprocess.run([fit, "--json", "--quiet", "--seed", str(s), "--proposal", proposal,
                              "--max-seconds", "120", path], capture_output=True, text=True, env=ENV)
        if out.returncode != 0:
            return None, out.stderr.strip()[-200:]
        js = json.loads(out.stdout)
        p = js["posterior"]
        runs.append(dict(A_mean=np.array(p["A_mean"], float), A_sd=np.array(p["A_sd"], float),
                         gamma_mean=np.array(p["gamma_mean"], float),
                         ess=js["weights"]["ess"] / js["settings"]["draws"]))
    res = {}
    for k in ("A_mean", "A_sd", "gamma_mean"):
        v = np.array([r[k] for r in runs])
        res[k] = (v.mean(axis=0), v.std(axis=0, ddof=1) / np.sqrt(len(runs)))
    res["ess"] = float(np.mean([r["ess"] for r in runs]))
    return res, ""


def write_missing_csv(path, rows, r, q, share, seed):
    """grid.write_csv's layout, each outcome of each group left out with probability share
    (a group that would report none keeps one drawn at random); the covariances with an
    unreported outcome are written NA."""
    rng = np.random.default_rng(seed)
    names = [f"o{i + 1}" for i in range(r)]
    kept = []
    for _ in rows:
        keep = rng.uniform(size=r) >= share
        if not keep.any():
            keep[rng.integers(r)] = True
        kept.append(keep)
    if not np.array(kept).any(axis=0).all():
        raise ValueError(f"{path}: an outcome is reported by no group")
    with open(path, "w") as f:
        head = ["group", "outcome", "estimate"] + [f"cov:{n}" for n in names]
        if q == 2:
            head.append("x:z")
        f.write(",".join(head) + "\n")
        for (g, y, v, x), keep in zip(rows, kept):
            for i in np.flatnonzero(keep):
                cells = [g, names[i], repr(float(y[i]))] + [
                    repr(float(v[i, k])) if keep[k] else "NA" for k in range(r)]
                if q == 2:
                    cells.append(repr(x[1]))
                f.write(",".join(cells) + "\n")


KEYS = ("A_mean", "A_sd", "gamma_mean")


def mcmc(path, iterations, seed=1, keep=None, reuse=False):
    """One reference chain; its JSON is also written to keep when given, or read from keep
    instead of running the chain when reuse is set and the file exists."""
    if reuse and keep and os.path.exists(keep):
        with open(keep) as f:
            js = json.load(f)
        if js["iterations"] != iterations or js["seed"] != seed:
            raise ValueError(f"{keep}: a chain of {js['iterations']} iterations, seed {js['seed']}")
        return {k: (np.array(js[k]), np.array(js[k + "_se"])) for k in KEYS}
    out = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "mcmc_reference.py"), path,
                          "--iterations", str(iterations), "--seed", str(seed)],
                         capture_output=True, text=True, env=ENV, check=True)
    if keep:
        with open(keep, "w") as f:
            f.write(out.stdout)
    js = json.loads(out.stdout)
    return {k: (np.array(js[k]), np.array(js[k + "_se"])) for k in KEYS}


def pool_chains(chains):
    """The pooled estimate of several independent chains and the largest |z| between two."""
    n = len(chains)
    pooled = {k: (sum(c[k][0] for c in chains) / n,
                  np.sqrt(sum(c[k][1] ** 2 for c in chains)) / n) for k in KEYS}
    zmax = 0.0
    for a in range(n):
        for b in range(a + 1, n):
            for k in KEYS:
                z = np.abs(chains[a][k][0] - chains[b][k][0]) / np.hypot(chains[a][k][1], chains[b][k][1])
                zmax = max(zmax, float(np.nan_to_num(z, nan=np.inf).max()))
    return pooled, zmax


def ess_scan(fit, out, jobs):
    """The default proposal's Kish ESS share and Pareto k-hat (seeds 1 and 2, 10,000 draws) on
    r = 2..5, J = 30, 100, 300, h = 30, with 0, 30 and 50% of the outcomes removed as above."""
    tmp = tempfile.mkdtemp(prefix="kavrel-scan-")
    cells = [(r, J, share) for r in (2, 3, 4, 5) for J in (30, 100, 300) for share in (0.0, 0.3, 0.5)]

    def one(cell):
        r, J, share = cell
        seed = 1000 * r + 10 * J + 1 + 30
        path = os.path.join(tmp, f"r{r}-J{J}-m{round(100 * share)}.csv")
        rows = grid.simulate(r, J, 1, 30.0, seed)
        if share == 0:
            grid.write_csv(path, rows, r, 1)
        else:
            write_missing_csv(path, rows, r, 1, share, seed + 1)
        res = []
        for s in (1, 2):
            o = subprocess.run([fit, "--json", "--quiet", "--seed", str(s), path],
                               capture_output=True, text=True, env=ENV, check=True)
            js = json.loads(o.stdout)
            res.append(dict(cell=f"r{r}-J{J}-q1-h30", missing=share, seed=s,
                            ess_share=round(js["diagnostics"]["ess_fraction"], 4),
                            pareto_k=round(js["diagnostics"]["pareto_k"], 2),
                            family=js["sampler"]["proposal_family"]))
        print(res, flush=True)
        return res

    with ThreadPoolExecutor(jobs) as pool:
        rows = [row for res in pool.map(one, cells) for row in res]
    grid.write_rows(out, ["cell", "missing", "seed", "ess_share", "pareto_k", "family"], rows)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--fit", required=True)
    ap.add_argument("--proposal", default="posterior")
    ap.add_argument("--seeds", type=int, default=8)
    ap.add_argument("--iterations", type=int, default=200000)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--chain-seeds", default="1",
                    help="comma-separated seeds of the reference chains, pooled (default 1)")
    ap.add_argument("--chains-dir", default="",
                    help="write each chain's JSON there as <cell>-seed<S>.json")
    ap.add_argument("--reuse-chains", action="store_true",
                    help="take the chains stored in --chains-dir where they exist")
    ap.add_argument("--datasets", default=os.path.join(HERE, "datasets"))
    ap.add_argument("--only", default="",
                    help="comma-separated substrings: run the cells whose name contains one of them")
    ap.add_argument("--out", required=True)
    ap.add_argument("--ess-scan", action="store_true",
                    help="instead: the default proposal's ESS on grid cells with 0, 30, 50%% removed")
    a = ap.parse_args()
    if a.ess_scan:
        return ess_scan(a.fit, a.out, a.jobs)
    tmp = tempfile.mkdtemp(prefix="kavrel-mcmc-")
    todo = []
    for r, J, q, het in CELLS:
        name = f"r{r}-J{J}-q{q}-h{het:g}"
        path = os.path.join(tmp, name + ".csv")
        grid.write_csv(path, grid.simulate(r, J, q, het, 1000 * r + 10 * J + q + int(het)), r, q)
        todo.append((name, path))
    for r, J, q, het, share in MISSING_CELLS:
        name = f"r{r}-J{J}-q{q}-h{het:g}-m{round(100 * share)}"
        path = os.path.join(tmp, name + ".csv")
        seed = 1000 * r + 10 * J + q + int(het)
        write_missing_csv(path, grid.simulate(r, J, q, het, seed), r, q, share, seed + 1)
        todo.append((name, path))
    for f in REAL:
        if os.path.exists(os.path.join(a.datasets, f)):
            todo.append((f[:-4], os.path.join(a.datasets, f)))
    wanted = a.only.split(",")
    todo = [t for t in todo if any(w in t[0] for w in wanted)]

    chain_seeds = [int(c) for c in a.chain_seeds.split(",")]
    chain_pool = ThreadPoolExecutor(a.jobs)
    def keep(name, s):
        return os.path.join(a.chains_dir, f"{name}-seed{s}.json") if a.chains_dir else None

    chain_runs = {name: [chain_pool.submit(mcmc, path, a.iterations, s, keep(name, s), a.reuse_chains)
                         for s in chain_seeds] for name, path in todo}

    def one(item):
        name, path = item
        est, err = is_summary(a.fit, path, a.seeds, a.proposal)
        ref, chain_z = pool_chains([f.result() for f in chain_runs[name]])
        if est is None:
            return dict(cell=name, error=err)
        zmax, worst, zby = 0.0, "", {}
        for k in ("A_mean", "A_sd", "gamma_mean"):
            z = (est[k][0] - ref[k][0]) / np.sqrt(est[k][1] ** 2 + ref[k][1] ** 2)
            z = np.abs(np.nan_to_num(z, nan=np.inf))
            i = int(np.argmax(z))
            zby[k] = round(float(z.flat[i]), 2)
            if z.flat[i] > zmax:
                zmax, worst = float(z.flat[i]), f"{k}[{np.unravel_index(i, z.shape)}]"
        row = dict(cell=name, ess_share=round(est["ess"], 4), max_abs_z=round(zmax, 2), worst=worst,
                   z_A_mean=zby["A_mean"], z_A_sd=zby["A_sd"], z_gamma_mean=zby["gamma_mean"],
                   A11_is=est["A_mean"][0].ravel()[0], A11_mcmc=ref["A_mean"][0].ravel()[0],
                   passed=zmax <= 4.0, chains=len(chain_seeds), iterations=a.iterations,
                   chain_max_abs_z=round(chain_z, 2), error="")
        print(row, flush=True)
        return row

    with ThreadPoolExecutor(1) as pool:  # the importance runs are short: one at a time
        rows = list(pool.map(one, todo))
    chain_pool.shutdown()
    keys = ["cell", "ess_share", "max_abs_z", "worst", "z_A_mean", "z_A_sd", "z_gamma_mean", "A11_is",
            "A11_mcmc", "passed", "chains", "iterations", "chain_max_abs_z", "error"]
    grid.write_rows(a.out, keys, rows)


if __name__ == "__main__":
    main()
