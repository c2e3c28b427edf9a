# Reference Pareto shape estimates k-hat from R's loo for the fixed log-weight vectors of
# tests/host/summaries_test.cpp (ParetoShapeMatchesLoo). Each vector is a closed-form
# function of the index, so the test rebuilds it exactly; rerun this script to regenerate the
# stored values:  Rscript validation/summaries/loo_pareto_k.R
suppressPackageStartupMessages(library(loo))
u <- function(M) ((1:M) - 0.5) / M
golden <- function(M) ((1:M) * 0.6180339887498949) %% 1
cases <- list(
  pareto_0.3   = 0.3 * (-log(1 - u(1000))),
  pareto_0.8   = 0.8 * (-log(1 - u(4000))),
  pareto_1.2   = 1.2 * (-log(1 - u(500))),
  bounded_sine = sin(0.37 * (1:1000)),
  normal_like  = 1.5 * sqrt(-2 * log(u(2000))) * cos(2 * pi * golden(2000)),
  few_draws    = log(1:30)
)
cat(sprintf("loo %s\n", as.character(packageVersion("loo"))))
for (name in names(cases)) {
  fit <- suppressWarnings(psis(cases[[name]], r_eff = 1))
  cat(sprintf("%-13s M = %5d  tail = %4d  k = %.17g\n", name, length(cases[[name]]),
              attr(fit, "tail_len"), fit$diagnostics$pareto_k))
}
