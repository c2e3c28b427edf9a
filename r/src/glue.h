/* The .Call glue between R and the analysis engine's C interface (kavrel/host/engine.h).
 *
 * Every engine handle lives in an external pointer with a finalizer from the moment it is
 * created, so an R error (which long-jumps) can never leak or double-free one, and no engine
 * call is ever left by a long jump: the engine returns status codes, which these functions
 * hand back to R as a list(value, error); the R side signals the classed condition.
 * error is NULL on success, else list(code, line, field, message). */
#ifndef KAVREL_R_GLUE_H
#define KAVREL_R_GLUE_H

#include <Rinternals.h>

/* integer(2): the interface version this package was compiled for and that of the library. */
SEXP kv_api_version(void);
/* character: the engine's option names. */
SEXP kv_option_names(void);
/* path: a string; intercept: TRUE/FALSE. value: a dataset pointer. */
SEXP kv_dataset_read_file(SEXP path, SEXP intercept);
/* text: a raw vector or a string; source: its name in messages. value: a dataset pointer. */
SEXP kv_dataset_read_text(SEXP text, SEXP source, SEXP intercept);
/* dims: integer (r, q, J); y: double r*J; v: double r*r*J; x: double q*J (any length when
 * q = 0); names: NULL or character vectors of r, q and J strings. value: a dataset pointer. */
SEXP kv_dataset_from_arrays(SEXP dims, SEXP y, SEXP v, SEXP x, SEXP outcome_names,
                            SEXP covariate_names, SEXP group_names);
/* A dataset pointer to list(y, v, x, outcomes, covariates, groups) (no error list). */
SEXP kv_dataset_contents(SEXP dataset);
/* dataset pointer; options: a named character vector (engine option names and values);
 * progress: FALSE (interrupts checked only), TRUE (a progress line on stderr) or an R
 * function(stage, fraction) returning "" to go on or a string, the reason to stop.
 * value: a fit pointer. */
SEXP kv_fit_run(SEXP dataset, SEXP options, SEXP progress, SEXP env);
/* A fit pointer to list(arrays, scalars, warnings, text, json) (no error list). */
SEXP kv_fit_contents(SEXP fit);

/* Seeds of a batch's datasets from the master seed and their names (integer vector). */
SEXP kv_batch_seed(SEXP master, SEXP names);
SEXP kv_resample_draws(SEXP weights, SEXP count, SEXP seed, SEXP systematic);
/* list(value = dataset names of a batch source, error). */
SEXP kv_batch_names(SEXP source);
/* list(value = dataset handle of dataset index (1-based) of a batch source, error). */
SEXP kv_batch_dataset(SEXP source, SEXP index, SEXP intercept);

/* NULL, or the message naming the fit's numbers that are not finite. */
SEXP kv_fit_check(SEXP fit);

#endif
