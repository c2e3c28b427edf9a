/* A minimal host: invert a 2 x 2 matrix through the installed library and, unless built
 * without the host-support library (KAVREL_NO_HOST), fill a chi-square quantile table. */
#include <kavrel/kavrel.h>
#include <math.h>
#include <stdio.h>
#ifndef KAVREL_NO_HOST
#include <kavrel/host/quantile_table.h>
#endif

int main(void) {
    const int n = 2;
    double a[4] = {2, 0, 0, 4}, ainv[4];
    int piv[2];
    double logdet;
    inverse_(a, &n, &n, ainv, piv, &logdet);
    if (ainv[0] != 0.5 || ainv[3] != 0.25 || fabs(logdet - log(8.0)) > 1e-15) {
        fprintf(stderr, "wrong inverse\n");
        return 1;
    }
#ifndef KAVREL_NO_HOST
    const double df = 2.0;
    double qtab[KAVREL_QTAB_SIZE];
    kavrel_host_qtab(&df, qtab);
    /* Chi-square(2) is exponential with mean 2: the median is 2 ln 2. */
    if (fabs(qtab[499] - 2.0 * log(2.0)) > 1e-14) {
        fprintf(stderr, "wrong quantile table\n");
        return 1;
    }
#endif
    printf("consumer ok\n");
    return 0;
}
