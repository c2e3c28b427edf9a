/* The public header is plain C: this file must compile with a C compiler and link. */
#include <kavrel/kavrel.h>

int main(void) {
    const int n = 1;
    double a = 2.0, parity = 0.0;
    int piv = 0;
    ludcmp_(&a, &n, &n, &piv, &parity);
    return (piv == 1 && parity == 1.0 && a == 2.0) ? 0 : 1;
}
