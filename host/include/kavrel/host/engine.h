/* The analysis engine's C interface: read or build a dataset, set options by name, run the
 * complete analysis, and read its results by name. Python (ctypes) and R (.Call glue) use it;
 * it is exported by libkavrel_host.so next to the quantile-table function.
 *
 * Conventions
 * - Every array is column-major, as in kavrel.h.
 * - No exception or longjmp crosses this interface. Every function that can fail returns a
 *   kavrel_status and, when err is not NULL, fills *err (code, message, file line and field
 *   where the problem is tied to them). On success *err is cleared (code KAVREL_OK, empty
 *   message).
 * - Objects are opaque and owned by the caller, who frees each with its _free function (NULL
 *   is accepted). An object may be used from one thread at a time; distinct objects may be
 *   used on distinct threads, except that kavrel_fit_run draws from the library's process-wide
 *   generator and therefore holds a process-wide lock while it samples.
 * - Strings are NUL-terminated UTF-8. Pointers returned by accessors stay valid until the
 *   object they came from is freed.
 *
 * Version: KAVREL_ENGINE_API_VERSION is raised whenever a function is added or a contract
 * changes; kavrel_engine_api_version() returns the version of the loaded library, which a host
 * compares with the one it was written for. */
#ifndef KAVREL_HOST_ENGINE_H
#define KAVREL_HOST_ENGINE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KAVREL_ENGINE_API_VERSION 3

typedef enum kavrel_status {
    KAVREL_OK = 0,
    KAVREL_ERROR_INPUT = 1,       /* the data: a file, a line, a field, a value */
    KAVREL_ERROR_OPTION = 2,      /* an option name or value */
    KAVREL_ERROR_ANALYSIS = 3,    /* data and options that the analysis cannot use */
    KAVREL_ERROR_LIMIT = 4,       /* an attempt, time or memory budget was reached */
    KAVREL_ERROR_INTERRUPTED = 5, /* the progress callback asked to stop */
    KAVREL_ERROR_NOT_FOUND = 6,   /* no result of that name */
    KAVREL_ERROR_INTERNAL = 7,    /* anything else (out of memory included) */
    KAVREL_ERROR_NONFINITE = 8    /* a result holds NaN or an infinity where a number belongs */
} kavrel_status;

typedef struct kavrel_error {
    int code;           /* a kavrel_status */
    int line;           /* 1-based line of the input, 0 when not tied to a line */
    int field;          /* 1-based field of that line, 0 when not tied to a field */
    char message[2048]; /* what is wrong and where, truncated to fit */
} kavrel_error;

typedef struct kavrel_dataset kavrel_dataset;
typedef struct kavrel_options kavrel_options;
typedef struct kavrel_fit kavrel_fit;
typedef struct kavrel_batch kavrel_batch;

/* The version of this interface that the loaded library implements. */
int kavrel_engine_api_version(void);

/* ---- datasets ------------------------------------------------------------------------- */

/* Reads a dataset file (the long CSV layout of docs/kavrel-fit.md). options may be NULL; the
 * reading options it honours are "intercept" (default "true"). Errors name path, line and
 * field. */
kavrel_status kavrel_dataset_read_file(const char *path, const kavrel_options *options,
                                       kavrel_dataset **out, kavrel_error *err);

/* The same from text in memory (length bytes, need not be NUL-terminated); source names it in
 * messages. */
kavrel_status kavrel_dataset_read_text(const char *text, size_t length, const char *source,
                                       const kavrel_options *options, kavrel_dataset **out,
                                       kavrel_error *err);

/* A dataset from arrays: r outcomes, q covariates (the intercept, if wanted, is one of them:
 * a column of ones), J groups; y r x J, v r x r x J, x q x J (NULL when q = 0). Names may be
 * NULL (defaults) or hold r, q and J strings. A NaN in y marks an outcome that the group does
 * not report; that outcome's row and column of V_j are then not read. The arrays are copied
 * and checked as the CSV reader checks its values. */
kavrel_status kavrel_dataset_from_arrays(int r, int q, int J, const double *y, const double *v,
                                         const double *x, const char *const *outcome_names,
                                         const char *const *covariate_names,
                                         const char *const *group_names, kavrel_dataset **out,
                                         kavrel_error *err);

/* Dimensions (any pointer may be NULL). */
void kavrel_dataset_dims(const kavrel_dataset *data, int *r, int *q, int *J);

/* Arrays of the dataset: name "y" (r x J), "v" (r x r x J), "x" (q x J). *values points into
 * the dataset; dims receives up to 3 extents, *ndim their number. */
kavrel_status kavrel_dataset_array(const kavrel_dataset *data, const char *name,
                                   const double **values, int *ndim, int dims[3],
                                   kavrel_error *err);

/* Name i (0-based) of kind "outcome", "covariate" or "group"; NULL when out of range. */
const char *kavrel_dataset_name(const kavrel_dataset *data, const char *kind, int i);

void kavrel_dataset_free(kavrel_dataset *data);

/* ---- options --------------------------------------------------------------------------- */

/* Options are set by name, with the names and value syntax of kavrel-fit's long flags
 * (without the leading dashes): "draws" "10000", "seed" "1", "nu" "3", "prior-scale"
 * "0.1,0,0,0.1", ... An unknown name or a value that does not parse is KAVREL_ERROR_OPTION
 * with a message naming both. kavrel_options_names lists the names, one per call (0-based);
 * NULL past the end. */
kavrel_options *kavrel_options_new(void);
kavrel_status kavrel_options_set(kavrel_options *options, const char *name, const char *value,
                                 kavrel_error *err);
const char *kavrel_options_names(int i);
void kavrel_options_free(kavrel_options *options);

/* ---- the analysis ---------------------------------------------------------------------- */

/* Progress of the long steps: stage name ("sampling", "weighting", "summaries", and any stage
 * the analysis reports, such as "mode"), fraction done in [0, 1]. Called between chunks of work
 * (a sampling chunk is 2048 draws; the summaries report every hundredth of the groups; a
 * weighting or summaries step run on several threads reports before and after its threaded
 * parts). A non-zero return asks the analysis to stop at that point: kavrel_fit_run
 * then returns KAVREL_ERROR_INTERRUPTED and no fit; the next run is unaffected. The callback
 * must return (no longjmp through the engine). */
typedef int (*kavrel_progress_fn)(const char *stage, double fraction, void *user);

/* Runs every step of the analysis. options and progress may be NULL; the reading options
 * ("intercept") act only when a dataset is read. No fit is returned on failure (*out NULL). */
kavrel_status kavrel_fit_run(const kavrel_dataset *data, const kavrel_options *options,
                             kavrel_progress_fn progress, void *user, kavrel_fit **out,
                             kavrel_error *err);

/* A result array by name (kavrel_fit_array_name lists them, 0-based, NULL past the end), for
 * example "mode.bgvar", "posterior.gamma_mean", "posterior.theta_sd", "weights.logweight".
 * The values are on the original scale unless the name says "_std". */
kavrel_status kavrel_fit_array(const kavrel_fit *fit, const char *name, const double **values,
                               int *ndim, int dims[3], kavrel_error *err);
const char *kavrel_fit_array_name(const kavrel_fit *fit, int i);

/* A scalar result by name ("mode.loglik", "posterior.ess", "sample.ntry", ...); integer counts
 * are returned as doubles. kavrel_fit_scalar_name lists them. */
kavrel_status kavrel_fit_scalar(const kavrel_fit *fit, const char *name, double *value,
                                kavrel_error *err);
const char *kavrel_fit_scalar_name(const kavrel_fit *fit, int i);

/* Warnings of the analysis, 0-based; NULL past the end. */
const char *kavrel_fit_warning(const kavrel_fit *fit, int i);

/* The report as kavrel-fit prints it: format "text" or "json". *out is a NUL-terminated
 * string that the caller frees with kavrel_string_free; *length (may be NULL) its length. */
kavrel_status kavrel_fit_report(const kavrel_fit *fit, const char *format, char **out,
                                size_t *length, kavrel_error *err);
void kavrel_string_free(char *s);

/* Since version 3: KAVREL_OK when every number that the report shows is finite; otherwise
 * KAVREL_ERROR_NONFINITE with a message naming each such quantity and the likely cause (the
 * check after which kavrel-fit exits with status 3). The fit stays valid either way. */
kavrel_status kavrel_fit_check(const kavrel_fit *fit, kavrel_error *err);

void kavrel_fit_free(kavrel_fit *fit);

/* ---- batches (since version 2) ----------------------------------------------------------- */

/* The seed of a batch's dataset, from the master seed and the dataset's name (docs/batch.md):
 * 1 + (SplitMix64(uint64(master) XOR FNV-1a-64(name)) mod 2147483646). name must not be NULL
 * (returns 0 then). */
int kavrel_batch_seed(int master_seed, const char *name);

/* Resamples `count` equally weighted draws from the `m` weights w (normalised or not):
 * writes the 0-based indices of the chosen draws to out[0..count-1], in ascending order.
 * systematic != 0: systematic resampling with one uniform from a 64-bit Mersenne twister seeded
 * with `seed` (each draw taken floor or ceil of count * its normalised weight times);
 * systematic == 0: multinomial. Fails with KAVREL_ERROR_ANALYSIS when no weight is positive and
 * finite or a weight is negative or not a number, with KAVREL_ERROR_OPTION when count < 1. */
kavrel_status kavrel_resample_draws(const double *w, int m, int count, unsigned long long seed,
                                    int systematic, int *out, kavrel_error *err);

/* Lists the datasets of a batch source: a directory of *.csv files, a CSV whose first column
 * is "dataset", or a manifest of dataset files (docs/batch.md). Fails with KAVREL_ERROR_INPUT
 * when the source cannot be listed (missing, empty, duplicate names). */
kavrel_status kavrel_batch_list(const char *source, kavrel_batch **out, kavrel_error *err);

/* The number of datasets, and the name of dataset i (0-based; NULL when out of range). */
int kavrel_batch_size(const kavrel_batch *batch);
const char *kavrel_batch_name(const kavrel_batch *batch, int i);

/* Reads dataset i of the batch (its reading options, e.g. "intercept", from options, which may
 * be NULL); errors name the file, line and field as kavrel_dataset_read_file does. */
kavrel_status kavrel_batch_dataset(const kavrel_batch *batch, int i, const kavrel_options *options,
                                   kavrel_dataset **out, kavrel_error *err);

void kavrel_batch_free(kavrel_batch *batch);

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_HOST_ENGINE_H */
