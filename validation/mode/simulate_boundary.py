#!/usr/bin/env python3
"""Simulated boundary cases for the posterior mode (a slow validation run, not a test).

    python3 validation/mode/simulate_boundary.py [--seeds 10] [--kavrel-fit PATH]

r = 2 and 3, J = 5, 8, 12, 20, true A with a correlation of +1 or -1, a zero variance, or
A = 0; sampling variances 0.02..0.06 with correlation 0.3. For every case: the accelerated
method's EM-map evaluations and convergence, and its log posterior minus that of 200,000
iterations of the classic driver (which must not be negative beyond rounding).
"""
import argparse, json, os, subprocess, tempfile
import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def true_a(kind, r):
    sd = np.array([0.2, 0.15, 0.25][:r])
    if kind == "rho+1":
        c = np.ones((r, r))
    elif kind == "rho-1":
        c = np.ones((r, r)); c[0, 1:] = c[1:, 0] = -1.0
    elif kind == "zero-variance":
        c = np.eye(r); sd = sd.copy(); sd[0] = 0.0
    else:
        return np.zeros((r, r))
    return np.outer(sd, sd) * c


def write_case(path, rng, r, J, a):
    lines = ["group,outcome,estimate," + ",".join(f"cov:y{i}" for i in range(r))]
    for j in range(J):
        s = np.sqrt(rng.uniform(0.02, 0.06, r))
        v = np.outer(s, s) * (0.3 + 0.7 * np.eye(r))
        y = rng.multivariate_normal(np.linspace(0.3, -0.2, r), v + a)
        for i in range(r):
            lines.append(f"g{j},y{i},{y[i]!r}," + ",".join(repr(x) for x in v[i]))
    open(path, "w").write("\n".join(lines) + "\n")


def mode(exe, path, *extra):
    out = subprocess.run([exe, path, "--json", "--quiet", "--draws", "1", *extra],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)["mode"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seeds", type=int, default=10)
    ap.add_argument("--kavrel-fit", default=os.path.join(ROOT, "build/default/tools/kavrel-fit/kavrel-fit"))
    args = ap.parse_args()
    worst_eval, worst_lik, worst_gap, failures, n = 0, 0, 0.0, [], 0
    with tempfile.TemporaryDirectory() as tmp:
        for r in (2, 3):
            for J in (5, 8, 12, 20):
                for kind in ("rho+1", "rho-1", "zero-variance", "none"):
                    for seed in range(args.seeds):
                        rng = np.random.default_rng([r, J, seed, len(kind)])
                        path = os.path.join(tmp, "case.csv")
                        write_case(path, rng, r, J, true_a(kind, r))
                        fast = mode(args.kavrel_fit, path)
                        slow = mode(args.kavrel_fit, path, "--mode-method", "em", "--maxit", "200000", "--tol", "0")
                        gap = fast["logpost"] - slow["logpost"]
                        n += 1
                        worst_eval = max(worst_eval, fast["iterations"])
                        worst_lik = max(worst_lik, fast.get("likelihood_evaluations", 0))
                        worst_gap = min(worst_gap, gap)
                        if not fast["converged"] or fast["iterations"] > 2000 or gap < -1e-8:
                            failures.append((r, J, kind, seed, fast["iterations"], fast["converged"], gap))
    print(f"{n} cases: most EM-map evaluations {worst_eval} (likelihood evaluations {worst_lik}), "
          f"lowest log posterior minus the "
          f"long classic run {worst_gap:.2e}, {len(failures)} failing")
    for f in failures:
        print("  r=%d J=%d %s seed %d: %d evaluations, converged %s, gap %.2e" % f)


if __name__ == "__main__":
    main()
