#!/usr/bin/env python3
"""Compare kavrel's posterior mode at nu = r + 1 with metafor's REML fits.

    python3 validation/mode/compare.py [--kavrel-fit PATH] [--methods squarem,em]
                                       [--maxit N] [--out validation/mode/results.csv]

Runs kavrel-fit --json on every dataset of validation/datasets/ that the metafor reference
(validation/mode/metafor_reference.csv, from metafor_reference.R) covers, and prints per
dataset and method: EM-map evaluations, whether it converged, the stationarity measure, the
log restricted likelihood on metafor's constant (kavrel's value + C) minus metafor's, and the
largest relative difference of tau^2 and absolute difference of the correlations.
"""
import argparse
import csv
import json
import math
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run(exe, path, method, maxit, tol):
    cmd = [exe, path, "--json", "--quiet", "--draws", "1", "--mode-method", method,
           "--maxit", str(maxit)]
    if tol is not None:
        cmd += ["--tol", str(tol)]
    t = time.perf_counter()
    out = subprocess.run(cmd, capture_output=True, text=True)
    elapsed = time.perf_counter() - t
    if out.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: {out.stderr.strip()}")
    return json.loads(out.stdout), elapsed


def tau_rho(a):
    r = len(a)
    tau2 = [a[i][i] for i in range(r)]
    rho = [a[k][i] / math.sqrt(a[i][i] * a[k][k]) if a[i][i] > 0 and a[k][k] > 0 else 0.0
           for i in range(r) for k in range(i + 1, r)]  # metafor's order: lower triangle by column
    return tau2, rho


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kavrel-fit", default=os.path.join(ROOT, "build/default/tools/kavrel-fit/kavrel-fit"))
    ap.add_argument("--methods", default="squarem,em")
    ap.add_argument("--maxit", type=int, default=5000)
    ap.add_argument("--tol", type=float, default=None)
    ap.add_argument("--reference", default=os.path.join(ROOT, "validation/mode/metafor_reference.csv"))
    ap.add_argument("--out", default=None)
    args = ap.parse_args()
    refs = {row["dataset"]: row for row in csv.DictReader(open(args.reference))
            if row["setting"] == "default"}
    rows = []
    for name in sorted(refs):
        ref = refs[name]
        path = os.path.join(ROOT, "validation/datasets", name + ".csv")
        tau2_ref = [float(x) for x in ref["tau2"].split(";")]
        rho_ref = [float(x) for x in ref["rho"].split(";")] if ref["rho"] not in ("", "NA") else []
        for method in args.methods.split(","):
            rep, seconds = run(args.kavrel_fit, path, method, args.maxit, args.tol)
            m = rep["mode"]
            tau2, rho = tau_rho(m["A"])
            ll = m["loglik"] + float(ref["constant"])
            dtau = max(abs(a - b) / abs(b) for a, b in zip(tau2, tau2_ref))
            drho = max((abs(a - b) for a, b in zip(rho, rho_ref)), default=0.0)
            boundary = any(abs(x) > 1 - 1e-3 for x in rho_ref) or min(tau2_ref) < 1e-8
            row = dict(dataset=name, method=method, evaluations=m["iterations"],
                       likelihood_evaluations=m.get("likelihood_evaluations", 0),
                       converged=m["converged"], stationarity=m["stationarity"],
                       loglik_minus_metafor=ll - float(ref["loglik_reml"]),
                       tau2_rel=dtau, rho_abs=drho, metafor_boundary=boundary,
                       kavrel_seconds=seconds, metafor_seconds=float(ref["seconds"]))
            rows.append(row)
            print(f"{name:30s} {method:8s} {m['iterations']:7d} {str(m['converged']):5s} "
                  f"stat {m['stationarity']:.2e}  dlogL {ll - float(ref['loglik_reml']):+.3e}  "
                  f"tau2 {dtau:.2e}  rho {drho:.2e}{'  (metafor on the boundary)' if boundary else ''}")
    if args.out:
        with open(args.out, "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=list(rows[0]))
            w.writeheader()
            w.writerows(rows)


if __name__ == "__main__":
    sys.exit(main())
