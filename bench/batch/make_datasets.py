#!/usr/bin/env python3
"""Writes a simulation study's worth of small datasets as one CSV with a dataset column.

Each dataset has J groups with r outcomes drawn from the model itself,
y_j ~ N(gamma, V_j + A), with sampling variances between 0.5 and 2, within-group correlation
0.3, A with unit variances and correlation 0.5. Usage:

    make_datasets.py OUT.csv [--count 1000] [--groups 10] [--outcomes 2] [--seed 20261224]
"""

import argparse

import numpy as np


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out")
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--groups", type=int, default=10)
    ap.add_argument("--outcomes", type=int, default=2)
    ap.add_argument("--seed", type=int, default=20261224)
    a = ap.parse_args()
    rng = np.random.default_rng(a.seed)
    r = a.outcomes
    names = [f"y{k + 1}" for k in range(r)]
    bg = np.full((r, r), 0.5) + 0.5 * np.eye(r)
    with open(a.out, "w") as f:
        f.write("dataset,group,outcome,estimate," + ",".join(f"cov:{n}" for n in names) + "\n")
        for d in range(a.count):
            for j in range(a.groups):
                sd = np.sqrt(rng.uniform(0.5, 2.0, r))
                corr = np.full((r, r), 0.3) + 0.7 * np.eye(r)
                v = corr * np.outer(sd, sd)
                y = rng.multivariate_normal(np.zeros(r), v + bg)
                for k in range(r):
                    cov = ",".join(repr(float(v[k, c])) for c in range(r))
                    f.write(f"sim{d + 1:04d},g{j + 1},{names[k]},{float(y[k])!r},{cov}\n")


if __name__ == "__main__":
    main()
