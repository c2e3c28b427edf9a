/* Registration of the package's native routines: the .Call glue of the analysis engine
 * (engine.c) and, for .C, the library's subroutine entry points together with the host
 * library's subroutine adapters of its value-returning ones (ran2_, gasdev_, gamdev_, gammln_,
 * gammp_). R reaches only what is registered here (R_useDynamicSymbols(FALSE)). */
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>
#include <stdlib.h>

#include <kavrel/host/quantile_table.h>
#include <kavrel/kavrel.h>

#include "glue.h"

/* Exported by libkavrel_host.so: one call of the entry point each, so the streams are the
 * library's. */
void kavrel_host_ran2(int *seed, double *u);
/* These adapters return void and take pointers because .C hands over pointers to R vectors and
   ignores a return value. Results come back through the last argument, and the updated seed
   through its own. */
void kavrel_host_uniforms(const int *n, int *seed, double *u);
void kavrel_host_gasdev(int *seed, double *z);
void kavrel_host_gamdev(const int *order, int *seed, double *g);
void kavrel_host_gammln(const double *a, double *lgam);
void kavrel_host_gammp(const double *a, const double *x, double *p);

/* The number in each row is the argument count, which R checks on a .C call:
   kavrel_host_gasdev(seed, z) has 2. The cast to DL_FUNC hides the prototype from the compiler, so
   a changed signature needs its count changed by hand. R reads the table up to the NULL row, which
   must stay last. */
static const R_CMethodDef c_methods[] = {
    {"ludcmp_", (DL_FUNC) &ludcmp_, 5},
    {"lubksb_", (DL_FUNC) &lubksb_, 5},
    {"solve_", (DL_FUNC) &solve_, 7},
    {"inverse_", (DL_FUNC) &inverse_, 6},
    {"jacobid_", (DL_FUNC) &jacobid_, 6},
    {"rtmat_", (DL_FUNC) &rtmat_, 5},
    {"mmult_", (DL_FUNC) &mmult_, 9},
    {"mammult_", (DL_FUNC) &mammult_, 8},
    {"aaprod_", (DL_FUNC) &aaprod_, 7},
    {"amprod_", (DL_FUNC) &amprod_, 7},
    {"maprod_", (DL_FUNC) &maprod_, 7},
    {"mmmsum_", (DL_FUNC) &mmmsum_, 10},
    {"load_", (DL_FUNC) &load_, 5},
    {"rnorm_", (DL_FUNC) &rnorm_, 3},
    {"rnormal_", (DL_FUNC) &rnormal_, 5},
    {"rchisq_", (DL_FUNC) &rchisq_, 3},
    {"gser_", (DL_FUNC) &gser_, 4},
    {"gcf_", (DL_FUNC) &gcf_, 4},
    {"pchisq_", (DL_FUNC) &pchisq_, 3},
    {"qchisq_", (DL_FUNC) &qchisq_, 4},
    {"bisect_", (DL_FUNC) &bisect_, 7},
    {"rcchisq_", (DL_FUNC) &rcchisq_, 5},
    {"calclik_", (DL_FUNC) &calclik_, 26},
    {"estep_", (DL_FUNC) &estep_, 21},
    {"mstep_", (DL_FUNC) &mstep_, 9},
    {"postmode_", (DL_FUNC) &postmode_, 32},
    {"augment_", (DL_FUNC) &augment_, 12},
    {"checkcon_", (DL_FUNC) &checkcon_, 12},
    {"rscwish_", (DL_FUNC) &rscwish_, 19},
    {"standardize_", (DL_FUNC) &standardize_, 9},
    {"lfb0_", (DL_FUNC) &lfb0_, 43},
    {"kavrel_host_ran2", (DL_FUNC) &kavrel_host_ran2, 2},
    {"kavrel_host_uniforms", (DL_FUNC) &kavrel_host_uniforms, 3},
    {"kavrel_host_gasdev", (DL_FUNC) &kavrel_host_gasdev, 2},
    {"kavrel_host_gamdev", (DL_FUNC) &kavrel_host_gamdev, 3},
    {"kavrel_host_gammln", (DL_FUNC) &kavrel_host_gammln, 2},
    {"kavrel_host_gammp", (DL_FUNC) &kavrel_host_gammp, 3},
    {"kavrel_host_qtab", (DL_FUNC) &kavrel_host_qtab, 2},
    {NULL, NULL, 0}
};

/* The same layout for .Call, where every argument is a SEXP: kv_dataset_from_arrays takes 7 and
   kv_api_version none. A new glue function needs its prototype in glue.h and a row here, or R
   cannot call it. */
static const R_CallMethodDef call_methods[] = {
    {"kv_api_version", (DL_FUNC) &kv_api_version, 0},
    {"kv_option_names", (DL_FUNC) &kv_option_names, 0},
    {"kv_dataset_read_file", (DL_FUNC) &kv_dataset_read_file, 2},
    {"kv_dataset_read_text", (DL_FUNC) &kv_dataset_read_text, 3},
    {"kv_dataset_from_arrays", (DL_FUNC) &kv_dataset_from_arrays, 7},
    {"kv_dataset_contents", (DL_FUNC) &kv_dataset_contents, 1},
    {"kv_fit_run", (DL_FUNC) &kv_fit_run, 4},
    {"kv_fit_contents", (DL_FUNC) &kv_fit_contents, 1},
    {"kv_fit_check", (DL_FUNC) &kv_fit_check, 1},
    {"kv_batch_seed", (DL_FUNC) &kv_batch_seed, 2},
    {"kv_resample_draws", (DL_FUNC) &kv_resample_draws, 4},
    {"kv_batch_names", (DL_FUNC) &kv_batch_names, 1},
    {"kv_batch_dataset", (DL_FUNC) &kv_batch_dataset, 3},
    {NULL, NULL, 0}
};

/* R calls this when it loads the shared library and finds it by name, R_init_ followed by the
   library's name, so the two must be renamed together. */
void R_init_kavrel(DllInfo *dll) {
    /* The two NULLs stand for the .Fortran and .External tables, which the package does not use. */
    R_registerRoutines(dll, c_methods, call_methods, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
    /* Calls must now go through native symbol objects, so a routine named by a character string is
       refused even if it is registered. */
    R_forceSymbols(dll, TRUE);
}
