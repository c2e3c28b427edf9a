#!/usr/bin/python3
"""An independent reference for the posterior of the two-level model: a long adaptive
random-walk Metropolis chain written from the model alone (numpy, none of the library).

Target, on the scale of the prior scale M (R = M^(1/2), A~ = R^-1 A R^-1): the density of
W = (I + A~)^-1 on 0 < W <= I is L(A) |W|^((nu - r - 1)/2), L the restricted likelihood with
gamma integrated out. In A~ (Jacobian |I + A~|^-(r+1)) it is L(A) |I + A~|^(-(nu + r + 1)/2) on
A~ >= 0. The chain runs on A~ = T T', T lower triangular with log-diagonal, whose Jacobian is
2^r prod_i T_ii^(r - i + 2) with the log step (i = 1..r).

A group may report only some outcomes o (no row for the others in the long CSV): its
reported values are y_j,o ~ N(D_j,o gamma, V_j,oo + A_oo), so L is the restricted likelihood of
the reported values alone, and the prior scale M is the default one (entry (i, k) the mean of
V_j,ik over the groups that report both outcomes; its diagonal when that is not positive
definite). On complete data the chain is that of the complete-data code, bit for bit.

    mcmc_reference.py data.csv [--iterations N] [--seed S] [--nu X]  -> JSON on stdout
    mcmc_reference.py --self-check   (the likelihood against quadrature; about 30 s)

The JSON carries E(A), SD(A) (original scale), E(gamma) (the average of the GLS estimate at
each A, as the importance weights average it), and batch-means Monte Carlo SEs of each.
"""
import argparse
import csv
import json
import sys

import numpy as np


def read_long_csv(path):
    """y (J x r), V (J x r x r), X (J x q) in group order of first appearance. An outcome a group
    does not report (no row) is NaN in y, and its row and column of V_j are NaN."""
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
    y, V, X = np.full((J, r), np.nan), np.full((J, r, r), np.nan), np.zeros((J, q))
    for j, g in enumerate(order):
        reported = [i for i, o in enumerate(outcomes) if o in groups[g]]
        for i in reported:
            row = groups[g][outcomes[i]]
            y[j, i] = float(row[2])
            V[j, i, reported] = [float(row[cov_cols[k]]) for k in reported]
            X[j] = [1.0] + [float(row[c]) for c in x_cols]
    return y, (V + np.transpose(V, (0, 2, 1))) / 2, X


def prior_scale(V, reported):
    """The default prior scale M: entry (i, k) the mean of V_j,ik over the groups that report
    both outcomes (the plain mean when every group reports every outcome); its diagonal when
    that matrix is not positive definite."""
    if reported.all():
        return V.mean(axis=0)
    both = reported[:, :, None] & reported[:, None, :]
    M = np.where(both, V, 0.0).sum(axis=0) / both.sum(axis=0)
    if np.linalg.eigvalsh(M).min() <= 0.0:
        M = np.diag(np.diag(M))
    return M


class Model:
    """Group j reports the outcomes o_j (at least one): y_j,o ~ N(D_j,o gamma, V_j,oo + A_oo),
    D_j,o the rows o_j of D_j = I_r kron x_j'. The groups are stacked by their pattern o_j so
    that each pattern is one batch of equal-sized matrices; with every outcome reported there
    is one pattern, and the arithmetic is that of the complete-data model."""

    def __init__(self, y, V, X, nu):
        self.y, self.V, self.X, self.nu = y, V, X, nu
        self.J, self.r = y.shape
        self.q = X.shape[1]
        self.reported = ~np.isnan(y)
        if (self.reported.sum(axis=1) == 0).any() or (self.reported.sum(axis=0) == 0).any():
            raise ValueError("every group must report an outcome and every outcome a group")
        M = prior_scale(V, self.reported)
        ev, Q = np.linalg.eigh(M)
        self.R = Q @ np.diag(np.sqrt(ev)) @ Q.T
        # Design of group j: D_j = I_r kron x_j' (r x rq), coefficients gamma ordered so that
        # gamma[i*q + c] belongs to outcome i and covariate c.
        self.D = np.einsum("ik,jc->jikc", np.eye(self.r), X).reshape(self.J, self.r, self.r * self.q)
        self.patterns = []  # (outcomes o, y_o, V_oo, D_o) per pattern, in order of first group
        for key in dict.fromkeys(map(tuple, self.reported)):
            rows = np.flatnonzero((self.reported == key).all(axis=1))
            o = np.flatnonzero(key)
            self.patterns.append((o, self.y[np.ix_(rows, o)], self.V[np.ix_(rows, o, o)],
                                  self.D[np.ix_(rows, o, np.arange(self.r * self.q))]))

    def loglik(self, A):
        """The restricted log likelihood of the reported values (constants dropped) and the
        GLS estimate of gamma at A."""
        logdet, H, rhs, parts = 0.0, None, None, []
        for o, y, V, D in self.patterns:
            S = V + A[np.ix_(o, o)]
            L = np.linalg.cholesky(S)
            logdet = logdet + 2.0 * np.log(np.diagonal(L, axis1=1, axis2=2)).sum()
            Si = np.linalg.inv(S)
            SiD = Si @ D
            Hp = np.einsum("jia,jib->ab", D, SiD)
            rp = np.einsum("jia,ji->a", SiD, y)
            H, rhs = (Hp, rp) if H is None else (H + Hp, rhs + rp)
            parts.append((y, D, Si))
        Hc = np.linalg.cholesky(H)
        gam = np.linalg.solve(H, rhs)
        qf = 0.0
        for y, D, Si in parts:
            e = y - np.einsum("jia,a->ji", D, gam)
            qf = qf + np.einsum("ji,jik,jk->", e, Si, e)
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


def pairwise_spread(model):
    """The covariance of the residuals of each outcome's least-squares fit on the covariates,
    entry (i, k) over the groups that report both (0 off the diagonal where fewer than two do,
    the mean V_j,ii on it where fewer than q + 1 report outcome i): only a start for the chain."""
    r, rep = model.r, model.reported
    resid = np.full(model.y.shape, np.nan)
    for i in range(r):
        m = rep[:, i]
        if m.sum() > model.q:
            beta = np.linalg.lstsq(model.X[m], model.y[m, i], rcond=None)[0]
            resid[m, i] = model.y[m, i] - model.X[m] @ beta
    C = np.zeros((r, r))
    for i in range(r):
        for k in range(r):
            m = rep[:, i] & rep[:, k] & ~np.isnan(resid[:, i]) & ~np.isnan(resid[:, k])
            if m.sum() >= 2:
                C[i, k] = (resid[m, i] * resid[m, k]).sum() / (m.sum() - 1)
            elif i == k:
                C[i, i] = np.nanmean(model.V[:, i, i])
    return C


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
    if model.reported.all():
        resid = model.y - model.y.mean(axis=0) if model.q == 1 else model.y - model.X @ np.linalg.lstsq(model.X, model.y, rcond=None)[0]
        S = Ri @ (np.cov(resid.T).reshape(r, r) - model.V.mean(axis=0)) @ Ri
    else:
        S = Ri @ (pairwise_spread(model) - prior_scale(model.V, model.reported)) @ Ri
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


def dense_loglik(y, V, X, A):
    """The complete-data restricted log likelihood (constants dropped), written on the stacked
    vector of all groups: -(1/2)(log|S| + log|D'S^-1 D| + e'S^-1 e), S block-diagonal."""
    J, r = y.shape
    D = np.vstack([np.kron(np.eye(r), X[j][None, :]) for j in range(J)])
    S = np.zeros((J * r, J * r))
    for j in range(J):
        S[j * r:(j + 1) * r, j * r:(j + 1) * r] = V[j] + A
    Y = y.ravel()
    Si = np.linalg.inv(S)
    H = D.T @ Si @ D
    e = Y - D @ np.linalg.solve(H, D.T @ Si @ Y)
    return -0.5 * (np.linalg.slogdet(S)[1] + np.linalg.slogdet(H)[1] + e @ Si @ e)


def self_check():
    """Checks the missing-outcome likelihood against evaluations that do not share its
    arithmetic: (1) the complete-data likelihood with the unreported components integrated out
    by quadrature, (2) on r = 2, J = 3, the marginal normal density of the reported values with
    gamma integrated out by quadrature, (3) on complete data, the stacked formula."""
    from scipy import integrate, stats

    rng = np.random.default_rng(7)

    def example(r, J, q):
        X = np.column_stack([np.ones(J)] + [rng.uniform(-1, 1, J) for _ in range(q - 1)])
        V = np.array([(lambda s: np.outer(s, s) * (0.3 + 0.7 * np.eye(r)))(rng.uniform(0.5, 1.5, r))
                      for _ in range(J)])
        y = rng.normal(size=(J, r)) * 1.5
        return y, V, X

    def random_A(r):
        B = rng.normal(size=(r, r))
        return B @ B.T * 0.5

    worst = 0.0
    # (1) and (2): r = 2, J = 3, q = 1, group 3 misses outcome 2; (1) again on r = 3, J = 5,
    # q = 2, group 2 misses outcome 1 and group 5 misses outcome 3 (a double integral).
    for r, J, q, holes in ((2, 3, 1, [(2, 1)]), (3, 5, 2, [(1, 0), (4, 2)])):
        y, V, X = example(r, J, q)
        yo, Vo = y.copy(), V.copy()
        for j, i in holes:
            yo[j, i] = np.nan
            Vo[j, i, :] = Vo[j, :, i] = np.nan
        model = Model(yo, Vo, X, r + 1.0)
        for _ in range(3):
            A = random_A(r)
            got = model.loglik(A)[0]

            def full(*t):
                yy = y.copy()
                for (j, i), v in zip(holes, t):
                    yy[j, i] = v
                return np.exp(dense_loglik(yy, V, X, A) - got)

            # the integrand is a normal density in the unreported values, whose scale here is
            # of order 1: +-60 holds all its mass
            lim = [(-60.0, 60.0)] * len(holes)
            val = integrate.nquad(full, lim, opts={"epsabs": 1e-13, "epsrel": 1e-11, "limit": 200})[0]
            brute = got + np.log(val) - 0.5 * len(holes) * np.log(2 * np.pi)
            worst = max(worst, abs(brute - got))
            print(f"r={r} J={J} q={q} holes={holes}: loglik {got:.12f}, integrated full data "
                  f"{brute:.12f}, difference {brute - got:.2e}")
            if r == 2:
                Yo = np.concatenate([yo[j][~np.isnan(yo[j])] for j in range(J)])
                rows = [(j, i) for j in range(J) for i in range(r) if not np.isnan(yo[j, i])]
                S = np.zeros((len(rows), len(rows)))
                for a, (j, i) in enumerate(rows):
                    for b, (k, l) in enumerate(rows):
                        if j == k:
                            S[a, b] = V[j, i, l] + A[i, l]
                dens = stats.multivariate_normal(np.zeros(len(rows)), S)
                centre = model.loglik(A)[1]
                f2 = lambda g1, g2: np.exp(dens.logpdf(Yo - np.array([[g1, g2][i] for _, i in rows])) - got)
                val2 = integrate.dblquad(f2, centre[0] - 40, centre[0] + 40, centre[1] - 40, centre[1] + 40,
                                         epsabs=1e-13, epsrel=1e-11)[0]
                # the integral is (2 pi)^(-(n - p)/2) exp(loglik), n reported values, p = 2
                marg = got + np.log(val2) + 0.5 * (len(rows) - 2) * np.log(2 * np.pi)
                worst = max(worst, abs(marg - got))
                print(f"  marginal normal, gamma integrated out: {marg:.12f}, difference {marg - got:.2e}")
    # (3) complete data
    for r, J, q in ((2, 5, 1), (4, 12, 2)):
        y, V, X = example(r, J, q)
        model = Model(y, V, X, r + 1.0)
        A = random_A(r)
        d = model.loglik(A)[0] - dense_loglik(y, V, X, A)
        worst = max(worst, abs(d))
        print(f"complete data r={r} J={J} q={q}: loglik against the stacked formula {d:.2e}")
    print(f"largest difference {worst:.2e}")
    return worst < 1e-7


def main():
    if sys.argv[1:] == ["--self-check"]:
        sys.exit(0 if self_check() else 1)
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
