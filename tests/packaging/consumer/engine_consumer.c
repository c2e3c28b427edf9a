/* A C program on the installed engine (pkg-config kavrel-host): reads the CSV named by argv[1],
 * runs the analysis with 500 draws and prints the posterior mean of the first coefficient. */
#include <stdio.h>

#include <kavrel/host/engine.h>

int main(int argc, char **argv) {
    kavrel_error err;
    kavrel_dataset *data = NULL;
    kavrel_options *options = kavrel_options_new();
    kavrel_fit *fit = NULL;
    const double *gamma = NULL;
    if (argc != 2 || kavrel_engine_api_version() != KAVREL_ENGINE_API_VERSION) return 2;
    if (kavrel_options_set(options, "draws", "500", &err) != KAVREL_OK ||
        kavrel_dataset_read_file(argv[1], options, &data, &err) != KAVREL_OK ||
        kavrel_fit_run(data, options, NULL, NULL, &fit, &err) != KAVREL_OK ||
        kavrel_fit_array(fit, "posterior.gamma_mean", &gamma, NULL, NULL, &err) != KAVREL_OK) {
        fprintf(stderr, "engine_consumer: %s\n", err.message);
        return 1;
    }
    printf("posterior mean of the first coefficient: %.6g\n", gamma[0]);
    kavrel_fit_free(fit);
    kavrel_dataset_free(data);
    kavrel_options_free(options);
    return 0;
}
