#!/usr/bin/python3
"""Writes the simulated datasets of the MCMC comparison (bench/mcmc/README.md) as long-layout CSVs.

Each set is drawn from the model itself, y_j ~ N(X_j gamma, V_j + A), with a fixed seed, so the
files are reproducible: `python3 bench/mcmc/make_datasets.py [outdir]` (default bench/mcmc/data).
"""
import os
import sys

import numpy as np


def random_correlation(rng, r, spread):
    """A correlation matrix from a random factor model; spread scales the factor loadings."""
    f = rng.normal(size=(r, r)) * spread
    c = f @ f.T + np.eye(r)
    d = np.sqrt(np.diag(c))
    return c / np.outer(d, d)


def simulate(rng, J, r, q, A, var_range, gamma):
    """Groups with sampling variances uniform in var_range and random within-group correlations."""
    groups = []
    for j in range(J):
        sd = np.sqrt(rng.uniform(*var_range, size=r))
        V = random_correlation(rng, r, 0.5) * np.outer(sd, sd)
        x = np.concatenate(([1.0], rng.normal(size=q - 1)))
        mean = gamma.reshape(r, q) @ x  # X_j gamma with X_j = I_r (x) x_j'
        y = rng.multivariate_normal(mean, V + A)
        groups.append((y, V, x[1:]))
    return groups


def write_long(path, title, outcomes, covariates, groups):
    with open(path, "w") as f:
        f.write(f"# {title}\n# Simulated by bench/mcmc/make_datasets.py (fixed seed).\n")
        f.write(",".join(["group", "outcome", "estimate"] + [f"cov:{o}" for o in outcomes] +
                         [f"x:{c}" for c in covariates]) + "\n")
        for j, (y, V, x) in enumerate(groups, start=1):
            for k, o in enumerate(outcomes):
                row = [f"g{j}", o, repr(float(y[k]))] + [repr(float(v)) for v in V[k]]
                row += [repr(float(v)) for v in x]
                f.write(",".join(row) + "\n")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "data")
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(20261224)

    # r = 3, J = 50, q = 2: meta-regression with moderate heterogeneity.
    r = 3
    A = 0.05 * random_correlation(rng, r, 0.8)
    groups = simulate(rng, 50, r, 2, A, (0.02, 0.08), np.array([0.3, 0.1, -0.2, 0.05, 0.5, -0.1]))
    write_long(os.path.join(out, "meta_regression_r3_J50.csv"),
               "r = 3 outcomes, J = 50 groups, intercept and one covariate",
               ["o1", "o2", "o3"], ["z"], groups)

    # r = 5, J = 30, intercept only.
    r = 5
    A = 0.04 * random_correlation(rng, r, 0.6)
    groups = simulate(rng, 30, r, 1, A, (0.02, 0.08), np.array([0.2, -0.1, 0.4, 0.0, 0.3]))
    write_long(os.path.join(out, "five_outcomes_J30.csv"),
               "r = 5 outcomes, J = 30 groups, intercept only",
               [f"o{k}" for k in range(1, 6)], [], groups)

    # Bivariate with A about 150 times the sampling variances.
    r = 2
    v = 0.01
    A = 150 * v * np.array([[1.0, 0.5], [0.5, 1.0]])
    groups = simulate(rng, 15, r, 1, A, (0.5 * v, 1.5 * v), np.array([1.0, -0.5]))
    write_long(os.path.join(out, "high_heterogeneity_J15.csv"),
               "r = 2 outcomes, J = 15 groups, A about 150 times the sampling variances",
               ["o1", "o2"], [], groups)


if __name__ == "__main__":
    main()
