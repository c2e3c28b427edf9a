/* Solve and invert a small system through the public C header.
 *
 *   A = [[4, 1, 2], [1, 5, 3], [2, 3, 6]],  b = (1, 2, 3)'
 *
 * Arrays are column-major and every argument is passed by address, as from any host. */
#include <kavrel/kavrel.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    const int n = 3;
    const double a_init[9] = {4, 1, 2, 1, 5, 3, 2, 3, 6}; /* column-major */
    double a[9], ainv[9], b[3] = {1, 2, 3}, logdet;
    int piv[3];
    const int one = 1;

    memcpy(a, a_init, sizeof a);
    solve_(a, b, &n, &n, &one, &one, piv);
    printf("solution of A x = b:\n");
    for (int i = 0; i < n; ++i) printf("  x(%d) = %.15g\n", i + 1, b[i]);
    printf("pivots: %d %d %d\n", piv[0], piv[1], piv[2]);

    memcpy(a, a_init, sizeof a);
    inverse_(a, &n, &n, ainv, piv, &logdet);
    printf("inverse of A:\n");
    for (int i = 0; i < n; ++i) {
        printf(" ");
        for (int j = 0; j < n; ++j) printf(" %12.8f", ainv[i + j * n]);
        printf("\n");
    }
    printf("ln|det A| = %.15g\n", logdet);
    return 0;
}
