/* The table builder's C interface, compiled as C: a C host can include the header and call
 * it by address. */
#include "kavrel/host/quantile_table.h"

void kavrel_test_fill_table_from_c(double df, double *qtab) { kavrel_host_qtab(&df, qtab); }
