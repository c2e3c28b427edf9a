/* A minimal host: invert a 2 x 2 matrix through the installed library. */
#include <kavrel/kavrel.h>
#include <math.h>
#include <stdio.h>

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
    printf("consumer ok\n");
    return 0;
}
