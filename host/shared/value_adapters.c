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

/* Decimal text to doubles with the C library's correctly rounded strtod, for hosts whose own
 * number parser is not correctly rounded (R's is not, for some 17-digit inputs), so that data
 * read from a file are the same doubles in every host. ok(i) = 1 when s(i) is a complete
 * number (leading and trailing blanks allowed), else 0 and x(i) = 0. */
#include <stdlib.h>

KAVREL_HOST_API void kavrel_host_strtod(const char **s, const int *n, double *x, int *ok) {
    for (int i = 0; i < *n; ++i) {
        char *end = NULL;
        const double v = strtod(s[i], &end);
        while (end != NULL && (*end == ' ' || *end == '\t' || *end == '\r')) ++end;
        ok[i] = end != s[i] && end != NULL && *end == '\0';
        x[i] = ok[i] ? v : 0.0;
    }
}
