// The two-level model with unreported outcomes for validation/stan/missing_outcomes.R: each group
// contributes the normal density of the outcomes it reports (obs), y_j,o ~ N(gamma x_j, V_j,oo +
// A_oo); flat prior on gamma, |I + A~|^(-(nu + r + 1)/2) on A~ = Rinv A Rinv'.
data {
  int<lower=1> J;
  int<lower=1> r;
  int<lower=1> q;
  matrix[J, r] y;
  matrix[r, r] V[J];
  int<lower=0, upper=1> obs[J, r];
  matrix[J, q] X;
  matrix[r, r] Rinv;
  real nu;
}
parameters {
  matrix[r, q] gamma;
  cov_matrix[r] A;
}
model {
  matrix[r, r] At;
  At = Rinv * A * Rinv';
  target += -0.5 * (nu + r + 1) * log_determinant(diag_matrix(rep_vector(1.0, r)) + At);
  for (j in 1:J) {
    int n;
    int k;
    vector[r] mu;
    int idx[sum(obs[j])];
    n = sum(obs[j]);
    k = 1;
    for (i in 1:r) if (obs[j, i] == 1) { idx[k] = i; k += 1; }
    mu = gamma * X[j]';
    target += multi_normal_lpdf(y[j, idx]' | mu[idx], V[j][idx, idx] + A[idx, idx]);
  }
}
