#!/usr/bin/python3
"""An independent reference for the posterior of the two-level model: a long adaptive
random-walk Metropolis chain written from the model alone (numpy, none of the library).

Target, on the scale of the prior scale M (R = M^(1/2), A~ = R^-1 A R^-1): the density of
W = (I + A~)^-1 on 0 < W <= I is L(A) |W|^((nu - r - 1)/2), L the restricted likelihood with
gamma integrated out. In A~ (Jacobian |I + A~|^-(r+1)) it is L(A) |I + A~|^(-(nu + r + 1)/2) on
A~ >= 0. The chain runs on A~ = T T', T lower triangular with log-diagonal, whose Jacobian is
2^r prod_i T_ii^(r - i + 2) with the log step (i = 1..r).

    mcmc_reference.py data.csv [--iterations N] [--seed S] [--nu X]  -> JSON on stdout

The JSON carries E(A), SD(A) (original scale), E(gamma) (the average of the GLS estimate at
each A, as the importance weights average it), and batch-means Monte Carlo SEs of each.
"""
import argparse
import csv
import json
import sys

import numpy as np


def read_long_csv(path):
    with open(path) as f:
        rows = list(csv.reader(line for line in f if not line.startswith("#")))
    head = rows[0]
    cov_cols = [i for i, h in enumerate(head) if h.startswith("cov:")]
    x_cols = [i for i, h in enumerate(head) if h.startswith("x:")]
    outcomes = [head[i][4:] for i in cov_cols]
    r = len(outcomes)
    groups, order = {}, []
    for row in rows[1:]:
        if not row or not row[0]:
            continue
        g = row[0]
        if g not in groups:
            groups[g] = {}
            order.append(g)
        groups[g][row[1]] = row
    J, q = len(order), 1 + len(x_cols)
    y, V, X = np.zeros((J, r)), np.zeros((J, r, r)), np.zeros((J, q))
    for j, g in enumerate(order):
        for i, o in enumerate(outcomes):
            row = groups[g][o]
            y[j, i] = float(row[2])
            V[j, i] = [float(row[c]) for c in cov_cols]
            X[j] = [1.0] + [float(row[c]) for c in x_cols]
    return y, (V + np.transpose(V, (0, 2, 1))) / 2, X


class Model:
    def __init__(self, y, V, X, nu):
        self.y, self.V, self.X, self.nu = y, V, X, nu
        self.J, self.r = y.shape
        self.q = X.shape[1]
        M = V.mean(axis=0)
        ev, Q = np.linalg.eigh(M)
        self.R = Q @ np.diag(np.sqrt(ev)) @ Q.T
        # Design of group j: D_j = I_r kron x_j' (r x rq), coefficients gamma ordered so that
        # gamma[i*q + c] belongs to outcome i and covariate c.
        self.D = np.einsum("ik,jc->jikc", np.eye(self.r), X).reshape(self.J, self.r, self.r * self.q)

    def loglik(self, A):
        S = self.V + A
        L = np.linalg.cholesky(S)
        logdet = 2.0 * np.log(np.diagonal(L, axis1=1, axis2=2)).sum()
        Si = np.linalg.inv(S)
        SiD = Si @ self.D
        H = np.einsum("jia,jib->ab", self.D, SiD)
        rhs = np.einsum("jia,ji->a", SiD, self.y)
        Hc = np.linalg.cholesky(H)
        gam = np.linalg.solve(H, rhs)
        e = self.y - np.einsum("jia,a->ji", self.D, gam)
        qf = np.einsum("ji,jik,jk->", e, Si, e)
        return -0.5 * (logdet + 2.0 * np.log(np.diag(Hc)).sum() + qf), gam

    def unpack(self, theta):
        r = self.r
        T = np.zeros((r, r))
        T[np.tril_indices(r)] = theta
        d = np.diag_indices(r)
        T[d] = np.exp(T[d])
        return T

    def logtarget(self, theta):
        r = self.r
        T = self.unpack(theta)
        At = T @ T.T
        A = self.R @ At @ self.R
        try:
            ll, gam = self.loglik(A)
        except np.linalg.LinAlgError:
            return -np.inf, None, None
        _, ld = np.linalg.slogdet(np.eye(r) + At)
        diag = theta[np.cumsum(np.arange(1, r + 1)) - 1] if False else np.log(np.diag(T))
        jac = sum((r - i + 1) * diag[i] for i in range(r))  # (r - i + 2) with 1-based i
        return ll - 0.5 * (self.nu + r + 1) * ld + jac, A, gam


def batch_se(x, nbatch=50):
    n = len(x) // nbatch * nbatch
    b = x[:n].reshape(nbatch, -1, *x.shape[1:]).mean(axis=1)
    return b.std(axis=0, ddof=1) / np.sqrt(nbatch)


def run(model, iterations, seed, burn_frac=0.3):
    rng = np.random.default_rng(seed)
    r = model.r
    k = r * (r + 1) // 2
    # Start at a moment estimate, the spread of the y_j less the mean V_j (on the prior scale,
    # eigenvalues floored at 0.05), so that the burn-in need not travel far.
    Ri = np.linalg.inv(model.R)
    resid = model.y - model.y.mean(axis=0) if model.q == 1 else model.y - model.X @ np.linalg.lstsq(model.X, model.y, rcond=None)[0]
    S = Ri @ (np.cov(resid.T).reshape(r, r) - model.V.mean(axis=0)) @ Ri
    ev, Q = np.linalg.eigh((S + S.T) / 2)
    T0 = np.linalg.cholesky(Q @ np.diag(np.maximum(ev, 0.05)) @ Q.T)
    T0[np.diag_indices(r)] = np.log(np.diag(T0))
    theta = T0[np.tril_indices(r)]
    lp, A, gam = model.logtarget(theta)
    cov = np.eye(k) * 0.1 / k
    scale = 2.38 ** 2 / k
    burn = int(burn_frac * iterations)
    keepA, keepG, hist = [], [], []
    accepted = 0
    for it in range(iterations):
        prop = theta + rng.multivariate_normal(np.zeros(k), scale * cov)
        lp2, A2, g2 = model.logtarget(prop)
        if np.log(rng.uniform()) < lp2 - lp:
            theta, lp, A, gam = prop, lp2, A2, g2
            if it >= burn:
                accepted += 1
        if it < burn:
            hist.append(theta.copy())
            if it >= 500 and it % 200 == 0:  # adapt during burn-in only
                cov = np.cov(np.array(hist[len(hist) // 2:]).T) + 1e-8 * np.eye(k)
        else:
            keepA.append(A)
            keepG.append(gam)
    A = np.array(keepA)
    G = np.array(keepG)
    return dict(A_mean=A.mean(axis=0).tolist(), A_sd=A.std(axis=0).tolist(),
                A_mean_se=batch_se(A).tolist(),
                A_sd_se=batch_se((A - A.mean(axis=0)) ** 2).tolist(),
                gamma_mean=G.mean(axis=0).tolist(), gamma_mean_se=batch_se(G).tolist(),
                acceptance=accepted / max(1, iterations - burn), iterations=iterations, seed=seed)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("csv")
    ap.add_argument("--iterations", type=int, default=200000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--nu", type=float, default=None)
    a = ap.parse_args()
    y, V, X = read_long_csv(a.csv)
    nu = a.nu if a.nu is not None else y.shape[1] + 1.0
    out = run(Model(y, V, X, nu), a.iterations, a.seed)
    # The SD's SE: delta method from the SE of the variance.
    sd = np.array(out["A_sd"])
    out["A_sd_se"] = (np.array(out["A_sd_se"]) / (2 * np.maximum(sd, 1e-300))).tolist()
    json.dump(out, sys.stdout)
    print()


if __name__ == "__main__":
    main()
