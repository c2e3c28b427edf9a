// The two-level model with the group means integrated out:
// y_j ~ N(X_j gamma, V_j + A), a flat prior on gamma and on A the density
// |M + A|^-(nu + r + 1)/2, which is |I + A~|^-(nu + r + 1)/2 for A~ = R^-1 A R^-1,
// R = M^(1/2), up to the constant Jacobian of A -> A~.
data {
  int<lower=1> J;
  int<lower=1> r;
  int<lower=1> p;                 // r times the number of covariates
  vector[r] y[J];
  matrix[r, r] V[J];
  matrix[r, p] X[J];
  cov_matrix[r] M;                // prior scale
  real nu;
}
parameters {
  vector[p] gamma;
  cov_matrix[r] A;                // the log Jacobian of its unconstrained form is added by Stan
}
model {
  for (j in 1:J) y[j] ~ multi_normal(X[j] * gamma, V[j] + A);
  target += -0.5 * (nu + r + 1) * log_determinant(M + A);
}
