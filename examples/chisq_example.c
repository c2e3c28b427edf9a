/* Chi-square quantiles and truncated chi-square draws from C.
 *
 * The quantile search of the library brackets in a table of 1000 quantiles that the caller
 * provides; kavrel_host_qtab (host-support library kavrel::host) fills it for any df. */
#include <kavrel/host/quantile_table.h>
#include <kavrel/kavrel.h>
#include <stdio.h>

int main(void) {
    const double df = 3.0;
    double qtab[KAVREL_QTAB_SIZE];
    kavrel_host_qtab(&df, qtab);

    const double probs[] = {0.0005, 0.5, 0.95, 0.99999};
    for (int i = 0; i < 4; ++i) {
        double quant;
        qchisq_(&probs[i], &df, qtab, &quant);
        printf("chi-square(%g) quantile at %-8g = %.10g\n", df, probs[i], quant);
    }

    /* Draws truncated at x = 2: the cap is the distribution function there. */
    const double limit = 2.0;
    double pcap;
    pchisq_(&limit, &df, &pcap);
    int seed = -7; /* a negative seed re-seeds the generator */
    printf("draws from chi-square(%g) restricted to [0, %g] (cap %.6f):", df, limit, pcap);
    for (int i = 0; i < 5; ++i) {
        double chi;
        rcchisq_(&chi, &df, &pcap, qtab, &seed);
        printf(" %.6f", chi);
    }
    printf("\n");
    return 0;
}
