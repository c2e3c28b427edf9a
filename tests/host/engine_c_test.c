/* Drivers of the engine's C interface written in C, as a C host uses it: they include only
 * engine.h, own and free every object, and report what they saw to engine_test.cpp. */
#include "kavrel/host/engine.h"

#include <string.h>

/* Reads path, sets the n options names[i] = values[i], runs the analysis. On success *fit
 * holds the result; otherwise *err says why and *fit is NULL. */
int kavrel_test_c_fit_file(const char *path, const char *const *names, const char *const *values,
                           int n, kavrel_fit **fit, kavrel_error *err) {
    kavrel_dataset *data = NULL;
    kavrel_options *options = kavrel_options_new();
    kavrel_status status = KAVREL_OK;
    *fit = NULL;
    for (int i = 0; i < n && status == KAVREL_OK; ++i)
        status = kavrel_options_set(options, names[i], values[i], err);
    if (status == KAVREL_OK) status = kavrel_dataset_read_file(path, options, &data, err);
    if (status == KAVREL_OK) status = kavrel_fit_run(data, options, NULL, NULL, fit, err);
    kavrel_dataset_free(data);
    kavrel_options_free(options);
    return status;
}

struct stop_rule {
    const char *stage; /* stop at the first report of this stage */
    int calls;         /* reports seen */
    int stopped;       /* 1 once the callback asked to stop */
};

static int stop_at_stage(const char *stage, double fraction, void *user) {
    struct stop_rule *rule = (struct stop_rule *)user;
    (void)fraction;
    ++rule->calls;
    if (strcmp(stage, rule->stage) == 0) {
        rule->stopped = 1;
        return 1;
    }
    return 0;
}

/* Runs the analysis of path with draws draws, asking to stop at the first progress report of
 * stage. Returns the status; *calls receives the number of progress reports. */
int kavrel_test_c_interrupt(const char *path, const char *draws, const char *stage, int *calls,
                            kavrel_error *err) {
    kavrel_dataset *data = NULL;
    kavrel_options *options = kavrel_options_new();
    kavrel_fit *fit = NULL;
    struct stop_rule rule = {stage, 0, 0};
    kavrel_status status = kavrel_options_set(options, "draws", draws, err);
    if (status == KAVREL_OK) status = kavrel_dataset_read_file(path, NULL, &data, err);
    if (status == KAVREL_OK) status = kavrel_fit_run(data, options, stop_at_stage, &rule, &fit, err);
    *calls = rule.calls;
    if (fit != NULL) status = 99; /* an interrupted run must not return a fit */
    kavrel_fit_free(fit);
    kavrel_dataset_free(data);
    kavrel_options_free(options);
    return status;
}

/* Calls every function with NULL where an object or pointer is expected and returns the
 * number of calls that did not answer as the header promises (an error status, NULL or 0),
 * or crashes. *first names the first such call. */
int kavrel_test_c_null_arguments(const char **first) {
    kavrel_error err;
    kavrel_dataset *data = (kavrel_dataset *)&err; /* must be overwritten with NULL */
    kavrel_fit *fit = (kavrel_fit *)&err;
    const double *values = NULL;
    double x = 0.0;
    int r = -1, q = -1, J = -1, ndim = 0, dims[3];
    char *text = (char *)&err;
    int bad = 0;
    *first = NULL;
#define EXPECT(cond, what)                 \
    do {                                   \
        if (!(cond)) {                     \
            ++bad;                         \
            if (*first == NULL) *first = what; \
        }                                  \
    } while (0)
    EXPECT(kavrel_dataset_read_file(NULL, NULL, &data, &err) == KAVREL_ERROR_INPUT && data == NULL,
           "read_file(path NULL)");
    EXPECT(kavrel_dataset_read_file("x.csv", NULL, NULL, &err) == KAVREL_ERROR_INPUT, "read_file(out NULL)");
    EXPECT(kavrel_dataset_read_text(NULL, 3, NULL, NULL, &data, &err) == KAVREL_ERROR_INPUT, "read_text(text NULL)");
    EXPECT(kavrel_dataset_from_arrays(1, 1, 3, NULL, NULL, NULL, NULL, NULL, NULL, &data, &err) ==
               KAVREL_ERROR_INPUT && data == NULL, "from_arrays(y NULL)");
    kavrel_dataset_dims(NULL, &r, &q, &J);
    EXPECT(r == 0 && q == 0 && J == 0, "dataset_dims(NULL)");
    EXPECT(kavrel_dataset_array(NULL, "y", &values, &ndim, dims, &err) == KAVREL_ERROR_INPUT, "dataset_array(NULL)");
    EXPECT(kavrel_dataset_name(NULL, "group", 0) == NULL, "dataset_name(NULL)");
    EXPECT(kavrel_options_set(NULL, "draws", "10", &err) == KAVREL_ERROR_INPUT, "options_set(options NULL)");
    {
        kavrel_options *o = kavrel_options_new();
        EXPECT(kavrel_options_set(o, NULL, "10", &err) == KAVREL_ERROR_OPTION, "options_set(name NULL)");
        EXPECT(kavrel_options_set(o, "draws", NULL, &err) == KAVREL_ERROR_OPTION, "options_set(draws, NULL)");
        EXPECT(kavrel_options_set(o, "no-intercept", NULL, NULL) == KAVREL_OK, "options_set(flag, NULL)");
        kavrel_options_free(o);
    }
    EXPECT(kavrel_fit_run(NULL, NULL, NULL, NULL, &fit, &err) == KAVREL_ERROR_INPUT && fit == NULL, "fit_run(data NULL)");
    EXPECT(kavrel_fit_array(NULL, "mode.bgvar", &values, &ndim, dims, &err) == KAVREL_ERROR_INPUT, "fit_array(NULL)");
    EXPECT(kavrel_fit_array_name(NULL, 0) == NULL, "fit_array_name(NULL)");
    EXPECT(kavrel_fit_scalar(NULL, "nu", &x, &err) == KAVREL_ERROR_INPUT, "fit_scalar(NULL)");
    EXPECT(kavrel_fit_scalar_name(NULL, 0) == NULL, "fit_scalar_name(NULL)");
    EXPECT(kavrel_fit_warning(NULL, 0) == NULL, "fit_warning(NULL)");
    EXPECT(kavrel_fit_report(NULL, "text", &text, NULL, &err) == KAVREL_ERROR_INPUT && text == NULL, "fit_report(NULL)");
    /* The error record itself may be NULL. */
    EXPECT(kavrel_dataset_read_file(NULL, NULL, &data, NULL) == KAVREL_ERROR_INPUT, "read_file(err NULL)");
    kavrel_dataset_free(NULL);
    kavrel_options_free(NULL);
    kavrel_fit_free(NULL);
    kavrel_string_free(NULL);
#undef EXPECT
    return bad;
}
