/* Subroutine forms of the library's five value-returning entry points, for hosts whose foreign
 * function interface calls only subroutines with every argument by address (R's .C). Each
 * adapter makes exactly one call of the entry point, so random streams stay those of the
 * library; kavrel_host_uniforms draws n uniforms in one call to keep interpreted loops out of
 * long streams. */
#include "kavrel/kavrel.h"

#define KAVREL_HOST_API __attribute__((visibility("default")))

KAVREL_HOST_API void kavrel_host_ran2(int *seed, double *u) { *u = ran2_(seed); }

KAVREL_HOST_API void kavrel_host_uniforms(const int *n, int *seed, double *u) {
    for (int i = 0; i < *n; ++i) u[i] = ran2_(seed);
}

KAVREL_HOST_API void kavrel_host_gasdev(int *seed, double *z) { *z = gasdev_(seed); }

KAVREL_HOST_API void kavrel_host_gamdev(const int *order, int *seed, double *g) {
    *g = gamdev_(order, seed);
}

KAVREL_HOST_API void kavrel_host_gammln(const double *a, double *lgam) { *lgam = gammln_(a); }

KAVREL_HOST_API void kavrel_host_gammp(const double *a, const double *x, double *p) {
    *p = gammp_(a, x);
}
