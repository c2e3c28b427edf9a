# The wrappers of the library's entry points: the random streams (the values the C++ and
# Python tests check as well), the quantile table against R's own qchisq, the estimation
# steps against closed forms and each other, and the argument checks.

test_that("uniform and normal streams after re-seeding", {
  u <- kavrel_ran2(-1)
  expect_identical(u$u, 0.28538092181901786)
  expect_identical(u$seed, 1454538876L)
  expect_identical(kavrel_uniforms(2, u$seed)$u, c(0.2533582094403421, 0.09346853845191327))
  expect_equal(kavrel_rnorm(-1)$z, c(-0.033412429, 1.5832702), tolerance = 5e-8)
  kavrel_clear_saved_normal()
  g1 <- kavrel_gasdev(-1); g2 <- kavrel_gasdev(g1$seed)
  expect_equal(c(g1$z, g2$z), c(-0.98337758, -0.85570085), tolerance = 5e-8)
  expect_identical(g2$seed, g1$seed)  # the second deviate of a pair draws nothing
  kavrel_clear_saved_normal()
  expect_equal(kavrel_gamdev(6, -1)$g, 8.8114891, tolerance = 5e-8)
  expect_equal(kavrel_rchisq(2, -1)$chi, 2.5078608, tolerance = 5e-8)
})

test_that("restricted Wishart draws with seed -1", {
  kavrel_clear_saved_normal()
  cap <- kavrel_pchisq(1, 6)
  expect_identical(cap, 0.014387677796003704)
  s <- kavrel_rscwish(3, 2, 6, c(1, 1), c(cap, cap), -1)
  expect_identical(as.vector(s$draws[, , 1]),
                   c(0.4713686249131422, 0.2741145797019293, 0.2741145797019293, 0.7214798780690437))
  expect_identical(as.vector(s$draws[, , 3]),
                   c(0.5043531560049931, -0.13939339310433926, -0.13939339310433926, 0.8392239402845709))
  expect_identical(s$ntry, 5L)
  expect_identical(s$nreject, c(0L, 2L))
  expect_identical(s$seed, 1940567779L)
})

test_that("chi-square quantiles and probabilities agree with R's", {
  qt <- kavrel_qtab(3)
  expect_lt(max(abs(qt[1:999] / qchisq((1:999) / 1000, 3) - 1)), 1e-12)
  expect_identical(kavrel_qchisq(0.5, 3, qt), 2.3659745341960448)
  x <- c(0.1, 1, 4, 12)
  expect_equal(vapply(x, kavrel_pchisq, 0, df = 5), pchisq(x, 5), tolerance = 1e-6)
  cap5 <- kavrel_pchisq(1, 5); qt5 <- kavrel_qtab(5); seed <- -3; chi <- numeric(100)
  for (i in 1:100) { t5 <- kavrel_rcchisq(5, cap5, seed, qt5); seed <- t5$seed; chi[i] <- t5$chi }
  expect_true(all(chi <= 1 + 3e-7))
})

test_that("the likelihood of one outcome has its closed form", {
  y1 <- matrix(c(0.3, -0.2, 1.1, 0.5, 0.0, 0.8), 1)
  v1 <- array(c(0.2, 0.5, 0.3, 0.4, 0.25, 0.6), c(1, 1, 6))
  x1 <- matrix(c(1, 2, 0.5, 1.5, 1, -1), 1)
  lik <- kavrel_calclik(matrix(0.7), y1, x1, v1, matrix(1), 1L)
  sg <- as.vector(v1) + 0.7; h <- sum(x1^2 / sg); gh <- sum(x1 * y1 / sg) / h
  want <- -0.5 * (sum(log(sg)) + log(h) + sum(y1 * (y1 - x1 * gh) / sg))
  expect_equal(lik$loglik, want, tolerance = 1e-12)
  expect_equal(lik$gamhat, gh, tolerance = 1e-12)
  expect_error(kavrel_calclik(matrix(0.7), y1, x1, v1, matrix(1), 2L), "R_piv", class = "kavrel_input_error")
})

test_that("an E-step then an M-step is one EM iteration", {
  withr::local_seed(3)
  y2 <- matrix(rnorm(16), 2); x2 <- rbind(1, rnorm(8))
  v2 <- array(0, c(2, 2, 8))
  for (j in 1:8) { b <- matrix(rnorm(4), 2) * 0.5; v2[, , j] <- b %*% t(b) + 0.2 * diag(2) }
  a0 <- matrix(c(0.6, 0.1, 0.1, 0.4), 2)
  one <- kavrel_postmode(a0, y2, x2, v2, diag(2), 3, tol = 0, maxit = 1)
  lik <- kavrel_calclik(a0, y2, x2, v2, diag(2), 1:2)
  s <- kavrel_estep(a0, lik, x2, v2, diag(2), 1:2)
  expect_identical(s, one$esum)
  expect_identical(kavrel_mstep(s, 3, 8), one$A)
  expect_identical(kavrel_mstep(s, 3.5, 8), s / 8)  # trunc(nu) = r + 1: the flat M-step
})

test_that("one row of the sampler and its constraint check", {
  qt6 <- kavrel_qtab(6)
  row1 <- kavrel_augment(matrix(0, 3, 3), 1, 6, 1, -4, qt6)
  row2 <- kavrel_augment(row1$wfac, 2, 6, 1, row1$seed, qt6)
  expect_equal(row2$wfac[2, 1]^2 + row2$wfac[2, 2]^2, row2$rowsq, tolerance = 1e-12)
  expect_identical(row2$wfac[1, 2], 0)
  cc <- kavrel_checkcon(row2$wfac, 1, 100, numeric(3), row2$wfac[1, 1]^2, matrix(0, 3, 3))
  expect_true(cc$ok)
  expect_identical(cc$wbinv[1, 1], 1 / (100 - row2$wfac[1, 1]^2))
  expect_error(kavrel_augment(matrix(0, 3, 3), 4, 6, 1, -1, qt6), "krow", class = "kavrel_input_error")
})

test_that("the wrappers refuse arguments the routines cannot take", {
  cases <- list(
    list(call = quote(kavrel_ran2(0)), message = "seed must be nonzero"),
    list(call = quote(kavrel_qchisq(1.5, 3)), message = "prob must lie in"),
    list(call = quote(kavrel_inverse(matrix(1, 2, 3))), message = "a must be a square matrix"),
    list(call = quote(kavrel_qtab(-1)), message = "df must be positive"),
    list(call = quote(kavrel_uniforms(-1, 3)), message = "n must lie in"),
    list(call = quote(kavrel_rscwish(2, 2, 6, c(1, 1), c(0, 1), -1)), message = "pbound"))
  expect_error_cases(cases, "kavrel_input_error")
})

test_that("the LU factors and inverse are the library's", {
  a <- matrix(c(4, 1, 2, 1, 5, 3, 2, 3, 6), 3)
  inv <- kavrel_inverse(a)
  expect_equal(inv$inv, solve(a), tolerance = 1e-14)
  expect_equal(inv$logdet, log(det(a)), tolerance = 1e-14)
  lu <- kavrel_ludcmp(a)
  expect_equal(prod(diag(lu$lu)) * lu$parity, det(a), tolerance = 1e-14)
})

test_that("the linear algebra routines agree with R's", {
  withr::local_seed(11)
  a <- crossprod(matrix(rnorm(16), 4)) + diag(4)
  b <- matrix(rnorm(8), 4)
  s <- kavrel_solve(a, b)
  expect_equal(s$x, solve(a, b), tolerance = 1e-12)
  lu <- kavrel_ludcmp(a)
  expect_equal(kavrel_lubksb(lu$lu, lu$piv, b[, 1]), s$x[, 1], tolerance = 1e-14)
  e <- kavrel_jacobi(a)
  expect_equal(sort(e$values), sort(eigen(a)$values), tolerance = 1e-12)
  expect_equal(a %*% e$vectors, e$vectors %*% diag(e$values), tolerance = 1e-12)
  root <- kavrel_sqrtm(a)$root
  expect_equal(root %*% root, a, tolerance = 1e-12)
  m <- matrix(rnorm(6), 2)
  expect_equal(kavrel_mmult(m, b[1:3, ]), m %*% b[1:3, ], tolerance = 1e-14)
  A <- array(rnorm(2 * 3 * 4), c(2, 3, 4)); B <- array(rnorm(3 * 2 * 4), c(3, 2, 4))
  each <- function(f) simplify2array(lapply(1:4, f))
  expect_equal(kavrel_aaprod(A, B), each(function(k) A[, , k] %*% B[, , k]), tolerance = 1e-14)
  expect_equal(kavrel_amprod(A, B[, , 1]), each(function(k) A[, , k] %*% B[, , 1]), tolerance = 1e-14)
  expect_equal(kavrel_maprod(A[, , 1], B), each(function(k) A[, , 1] %*% B[, , k]), tolerance = 1e-14)
  Cs <- array(rnorm(2 * 2 * 4), c(2, 2, 4))
  expect_equal(kavrel_mmmsum(A, B, Cs, start = diag(2)),
               diag(2) + Reduce(`+`, lapply(1:4, function(k) A[, , k] %*% B[, , k] %*% Cs[, , k])), tolerance = 1e-13)
  sq <- array(rnorm(4 * 4 * 3), c(4, 4, 3))
  bb <- b %*% t(b)
  expect_equal(kavrel_mammult(a, sq, bb), simplify2array(lapply(1:3, function(k) a %*% sq[, , k] %*% bb)),
               tolerance = 1e-13)
  L <- a; L[upper.tri(L)] <- 99  # the strict upper triangle is never read
  loaded <- kavrel_load(sq, L, 2)
  Ll <- a * lower.tri(a, diag = TRUE)
  expect_equal(loaded[, , 2], Ll %*% t(Ll), tolerance = 1e-14)
  expect_identical(loaded[, , c(1, 3)], sq[, , c(1, 3)])
  expect_error(kavrel_mmult(m, b), "A has 3 columns but B has 4 rows", class = "kavrel_input_error")
})

test_that("the gamma functions agree with R's; bisection halves the bracket", {
  expect_equal(kavrel_gammln(4.5), lgamma(4.5), tolerance = 1e-10)
  expect_equal(kavrel_gammp(3, 2), pgamma(2, 3), tolerance = 3e-7)
  expect_equal(kavrel_gser(3, 2)$p, pgamma(2, 3), tolerance = 3e-7)
  expect_equal(kavrel_gcf(2, 5)$q, pgamma(5, 2, lower.tail = FALSE), tolerance = 3e-7)
  step <- kavrel_bisect(0.5, 3, 1, 4, pchisq(1, 3), pchisq(4, 3))
  expect_identical(step$mid, 2.5)
  expect_identical(c(step$lo, step$hi), c(1, 2.5))  # F(2.5) >= 0.5: the upper end moves down
  expect_equal(step$phi, pchisq(2.5, 3), tolerance = 1e-6)
  expect_identical(step$plo, pchisq(1, 3))
  expect_error(kavrel_gammln(0), class = "kavrel_input_error")
})

test_that("scaled normal deviates are the polar stream, scaled", {
  kavrel_clear_saved_normal()
  z <- kavrel_rnormal(rep(0, 5), rep(1, 5), -7)$x
  kavrel_clear_saved_normal()
  x <- kavrel_rnormal(1:5, c(2, 2, 0.5, 0.5, 3), -7)$x
  expect_identical(x, z * c(2, 2, 0.5, 0.5, 3) + 1:5)
})
