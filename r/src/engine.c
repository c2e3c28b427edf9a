/* .Call glue of the analysis engine: see glue.h for the conventions. */
#include <R.h>
#include <R_ext/Utils.h>
#include <Rinternals.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include <kavrel/host/engine.h>

#include "glue.h"

/* ---- results and errors ----------------------------------------------------------------- */

static SEXP utf8(const char *s) { return mkCharCE(s != NULL ? s : "", CE_UTF8); }

/* Builds the list(code, line, field, message) that outcome puts in its error slot. The list is
   protected first, so each fresh scalar is reachable as soon as it is stored. */
static SEXP error_list(const kavrel_error *err, kavrel_status status) {
    const char *names[] = {"code", "line", "field", "message", ""};
    SEXP out = PROTECT(mkNamed(VECSXP, names));
    /* The code in err wins, and the returned status is the fallback when err still holds
       KAVREL_OK, so the R side gets a failure code either way. */
    SET_VECTOR_ELT(out, 0, ScalarInteger(err->code != KAVREL_OK ? err->code : (int) status));
    SET_VECTOR_ELT(out, 1, ScalarInteger(err->line));
    SET_VECTOR_ELT(out, 2, ScalarInteger(err->field));
    SEXP msg = PROTECT(allocVector(STRSXP, 1));
    SET_STRING_ELT(msg, 0, utf8(err->message));
    SET_VECTOR_ELT(out, 3, msg);
    UNPROTECT(2);
    return out;
}

/* list(value, error): value on success, else NULL and the error. */
static SEXP outcome(SEXP value, kavrel_status status, const kavrel_error *err) {
    /* mkNamed takes its length from the names up to the empty string, so the terminator must stay
       last. Elements start as NULL, which is why only one of the two slots is filled below. */
    const char *names[] = {"value", "error", ""};
    /* Callers may pass a value they no longer protect, as kv_batch_names does, so it has to be
       protected before mkNamed allocates. */
    PROTECT(value);
    SEXP out = PROTECT(mkNamed(VECSXP, names));
    if (status == KAVREL_OK) {
        SET_VECTOR_ELT(out, 0, value);
    } else {
        /* err is read only here, so callers may leave it uninitialised on success, but it must be
           filled whenever status is not KAVREL_OK. */
        SET_VECTOR_ELT(out, 1, error_list(err, status));
    }
    UNPROTECT(2);
    return out;
}

/* Fills err for failures found by the glue itself, with line and field zero. The message is cut to
   fit the buffer. It must not point into err, because the memset wipes err before the message is
   copied. */
static void set_error(kavrel_error *err, kavrel_status code, const char *message) {
    memset(err, 0, sizeof *err);
    err->code = code;
    snprintf(err->message, sizeof err->message, "%s", message);
}

/* ---- handles ---------------------------------------------------------------------------- */

static SEXP dataset_tag(void) { return install("kavrel_dataset"); }
/* install returns the same symbol for the same name each time, so handle can compare tags by
   address. Symbols are not garbage collected and need no protection. */
static SEXP fit_tag(void) { return install("kavrel_fit"); }
static SEXP options_tag(void) { return install("kavrel_options"); }

/* Clearing the address after the free makes a later look at the pointer find NULL, which handle
   refuses, instead of a dangling address. */
static void finalize_dataset(SEXP p) {
    kavrel_dataset_free((kavrel_dataset *) R_ExternalPtrAddr(p));
    R_ClearExternalPtr(p);
}
static void finalize_fit(SEXP p) {
    kavrel_fit_free((kavrel_fit *) R_ExternalPtrAddr(p));
    R_ClearExternalPtr(p);
}
/* Options handles stay local to one .Call and are not returned to R, so this finalizer is what
   releases the options, at some collection after the call has ended. */
static void finalize_options(SEXP p) {
    kavrel_options_free((kavrel_options *) R_ExternalPtrAddr(p));
    R_ClearExternalPtr(p);
}

/* An empty external pointer with its finalizer, to receive a handle. */
static SEXP new_handle(SEXP tag, R_CFinalizer_t finalizer) {
    /* The pointer is made empty, before the engine object exists, because this allocation can
       itself long-jump. Callers then store the address with R_SetExternalPtrAddr, which does not
       allocate. */
    SEXP p = PROTECT(R_MakeExternalPtr(NULL, tag, R_NilValue));
    /* TRUE asks R to run the finalizer at a normal end of the session too, not only when the
       pointer is collected. */
    R_RegisterCFinalizerEx(p, finalizer, TRUE);
    UNPROTECT(1);
    return p;
}

/* Unwraps a handle given by R code. The type and tag are checked before the cast, so a fit passed
   where a dataset is expected raises an R error and is not read as the wrong struct. */
static void *handle(SEXP p, SEXP tag, const char *what) {
    if (TYPEOF(p) != EXTPTRSXP || R_ExternalPtrTag(p) != tag)
        error("not a kavrel %s handle", what);
    void *addr = R_ExternalPtrAddr(p);
    if (addr == NULL)
        error("the kavrel %s handle is no longer valid (objects restored from a saved session "
              "must be rebuilt)", what);
    return addr;
}

static const char *string_arg(SEXP s, const char *what) {
    if (!isString(s) || XLENGTH(s) != 1 || STRING_ELT(s, 0) == NA_STRING)
        error("%s must be a single string", what);
    /* The result is either the R string's own bytes or a translated copy in R's transient memory.
       Either way it is good only until the .Call returns, so it must not be kept or freed. */
    return translateCharUTF8(STRING_ELT(s, 0));
}

/* Reading options: only "intercept". */
static kavrel_status reading_options(SEXP intercept, SEXP holder, kavrel_error *err) {
    kavrel_options *opt = kavrel_options_new();
    if (opt == NULL) {
        set_error(err, KAVREL_ERROR_INTERNAL, "out of memory");
        return KAVREL_ERROR_INTERNAL;
    }
    /* The holder owns the options from here on, before they are set, so the caller has nothing to
       free if kavrel_options_set fails. */
    R_SetExternalPtrAddr(holder, opt);
    return kavrel_options_set(opt, "intercept", asLogical(intercept) ? "true" : "false", err);
}

/* ---- datasets --------------------------------------------------------------------------- */

SEXP kv_api_version(void) {
    SEXP out = allocVector(INTSXP, 2);
    /* The first element is a macro fixed at compile time and the second is asked of the loaded
       library, so the R side can compare them and notice a mismatch. */
    INTEGER(out)[0] = KAVREL_ENGINE_API_VERSION;
    INTEGER(out)[1] = kavrel_engine_api_version();
    return out;
}

SEXP kv_option_names(void) {
    /* The engine gives no count, so the names are walked to the terminating NULL first, because
       the R vector needs its length up front. */
    int n = 0;
    while (kavrel_options_names(n) != NULL) ++n;
    SEXP out = PROTECT(allocVector(STRSXP, n));
    for (int i = 0; i < n; ++i) SET_STRING_ELT(out, i, utf8(kavrel_options_names(i)));
    UNPROTECT(1);
    return out;
}

/* A dataset from a file (path not NULL) or from text in memory, with the reading options. */
static SEXP read_dataset(const char *path, const char *text, size_t length, const char *source,
                         SEXP intercept) {
    /* Both handles exist before the first engine call, so no R allocation falls between the engine
       creating an object and a handle owning it. */
    SEXP opt = PROTECT(new_handle(options_tag(), finalize_options));
    SEXP data = PROTECT(new_handle(dataset_tag(), finalize_dataset));
    kavrel_error err;
    kavrel_status st = reading_options(intercept, opt, &err);
    if (st == KAVREL_OK) {
        kavrel_dataset *out = NULL;
        const kavrel_options *o = R_ExternalPtrAddr(opt);
        /* A non-NULL path selects the file reader, which ignores text, length and source.
           Otherwise those three describe the text in memory. */
        st = path != NULL ? kavrel_dataset_read_file(path, o, &out, &err)
                          : kavrel_dataset_read_text(text, length, source, o, &out, &err);
        /* The address is stored whatever the status. On failure outcome leaves the data handle out
           of the result, and anything the engine did put in out is left to the finalizer. */
        R_SetExternalPtrAddr(data, out);
    }
    SEXP res = outcome(data, st, &err);
    UNPROTECT(2);
    return res;
}

SEXP kv_dataset_read_file(SEXP path, SEXP intercept) {
    if (!isString(path) || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING)
        error("path must be a single string");
    /* A path is translated to the native encoding, which file functions expect, while other
       strings go to the engine as UTF-8. string_arg is therefore not used here. */
    return read_dataset(translateChar(STRING_ELT(path, 0)), NULL, 0, NULL, intercept);
}

SEXP kv_dataset_read_text(SEXP text, SEXP source, SEXP intercept) {
    const char *bytes;
    size_t length;
    /* A raw vector carries its own length, so its bytes may include zeros. An R string cannot
       contain a zero byte, so strlen finds its full length. */
    if (TYPEOF(text) == RAWSXP) {
        bytes = (const char *) RAW(text);
        length = (size_t) XLENGTH(text);
    } else if (isString(text) && XLENGTH(text) == 1 && STRING_ELT(text, 0) != NA_STRING) {
        bytes = CHAR(STRING_ELT(text, 0));
        length = strlen(bytes);
    } else {
        error("text must be a raw vector or a single string");
    }
    return read_dataset(NULL, bytes, length, string_arg(source, "source"), intercept);
}

/* NULL, or n UTF-8 strings copied into R-managed memory (freed with the R heap). */
static const char **names_arg(SEXP names, int n, const char *what) {
    /* NULL is passed on as NULL, which tells the engine that no names were given. It differs from
       an empty character vector, which is accepted only when n is 0. */
    if (isNull(names)) return NULL;
    if (!isString(names) || XLENGTH(names) != n) error("%s must hold %d strings", what, n);
    /* At least one slot is requested, so that n = 0 still gives a non-NULL array. The strings may
       be transient too, so the array serves only the current .Call. */
    const char **out = (const char **) R_alloc(n > 0 ? (size_t) n : 1, sizeof(char *));
    for (int i = 0; i < n; ++i) {
        if (STRING_ELT(names, i) == NA_STRING) error("%s must not contain NA", what);
        out[i] = translateCharUTF8(STRING_ELT(names, i));
    }
    return out;
}

/* Integer vectors are refused rather than converted, because the caller goes on to take REAL() of
   the same object. The length is printed as a double since R_xlen_t has no portable format. */
static void check_doubles(SEXP a, R_xlen_t n, const char *what) {
    if (TYPEOF(a) != REALSXP || XLENGTH(a) != n)
        error("%s must be a double vector of length %.0f", what, (double) n);
}

SEXP kv_dataset_from_arrays(SEXP dims, SEXP y, SEXP v, SEXP x, SEXP outcome_names,
                            SEXP covariate_names, SEXP group_names) {
    if (TYPEOF(dims) != INTSXP || XLENGTH(dims) != 3) error("dims must be integer (r, q, J)");
    const int r = INTEGER(dims)[0], q = INTEGER(dims)[1], J = INTEGER(dims)[2];
    if (r == NA_INTEGER || q == NA_INTEGER || J == NA_INTEGER || r < 0 || q < 0 || J < 0)
        error("the dimensions must be non-negative integers");
    /* The products are formed in double so that no int overflows before the comparison. */
    check_doubles(y, (R_xlen_t) ((double) r * J), "y");
    /* With r = 2, q = 1 and J = 10, y needs 20 values, v needs 2 * 2 * 10 = 40 and x needs 10. */
    check_doubles(v, (R_xlen_t) ((double) r * r * J), "v");
    /* Without covariates x is neither checked nor read, and the engine gets NULL in its place, so
       R code may pass a vector of any length. */
    if (q > 0) check_doubles(x, (R_xlen_t) ((double) q * J), "x");
    const char **on = names_arg(outcome_names, r, "outcome names");
    const char **cn = names_arg(covariate_names, q, "covariate names");
    const char **gn = names_arg(group_names, J, "group names");
    SEXP data = PROTECT(new_handle(dataset_tag(), finalize_dataset));
    kavrel_error err;
    kavrel_dataset *out = NULL;
    kavrel_status st = kavrel_dataset_from_arrays(r, q, J, REAL(y), REAL(v), q > 0 ? REAL(x) : NULL,
                                                  on, cn, gn, &out, &err);
    R_SetExternalPtrAddr(data, out);
    SEXP res = outcome(data, st, &err);
    UNPROTECT(1);
    return res;
}

/* A copy of an engine array, with a dim attribute when it has two or more extents. */
static SEXP engine_array(const double *values, int ndim, const int dims[3]) {
    /* The product starts at 1, so ndim = 0 gives a vector of length one, and a zero extent gives
       an empty vector for which values is not touched. */
    double n = 1;
    for (int k = 0; k < ndim; ++k) n *= dims[k];
    SEXP a = PROTECT(allocVector(REALSXP, (R_xlen_t) n));
    /* The values are copied without reordering, so the dim attribute is right only if the engine
       stores its arrays in R's column-major order, first index fastest. */
    if (n > 0) memcpy(REAL(a), values, (size_t) n * sizeof(double));
    if (ndim >= 2) {
        SEXP d = PROTECT(allocVector(INTSXP, ndim));
        for (int k = 0; k < ndim; ++k) INTEGER(d)[k] = dims[k];
        setAttrib(a, R_DimSymbol, d);
        UNPROTECT(1);
    }
    UNPROTECT(1);
    return a;
}

/* Copies n names of one kind into an R character vector. utf8 turns a NULL name into an empty
   string, so the result keeps length n. */
static SEXP dataset_names(const kavrel_dataset *data, const char *kind, int n) {
    SEXP out = PROTECT(allocVector(STRSXP, n));
    for (int i = 0; i < n; ++i) SET_STRING_ELT(out, i, utf8(kavrel_dataset_name(data, kind, i)));
    UNPROTECT(1);
    return out;
}

SEXP kv_dataset_contents(SEXP dataset) {
    const kavrel_dataset *data = handle(dataset, dataset_tag(), "dataset");
    int r = 0, q = 0, J = 0;
    kavrel_dataset_dims(data, &r, &q, &J);
    const char *names[] = {"y", "v", "x", "outcomes", "covariates", "groups", ""};
    SEXP out = PROTECT(mkNamed(VECSXP, names));
    /* The first three entries of names do double duty: they label the R list and are also the
       array names asked of the engine. Renaming or reordering them changes both. */
    for (int k = 0; k < 3; ++k) {
        const double *values = NULL;
        int ndim = 0, dims[3] = {0, 0, 0};
        kavrel_error err;
        /* Raising an R error is fine here: the engine call has returned, the dataset still belongs
           to the caller's handle, and R resets the protection stack on the jump. */
        if (kavrel_dataset_array(data, names[k], &values, &ndim, dims, &err) != KAVREL_OK)
            error("%s", err.message);
        SET_VECTOR_ELT(out, k, engine_array(values, ndim, dims));
    }
    SET_VECTOR_ELT(out, 3, dataset_names(data, "outcome", r));
    SET_VECTOR_ELT(out, 4, dataset_names(data, "covariate", q));
    SET_VECTOR_ELT(out, 5, dataset_names(data, "group", J));
    UNPROTECT(1);
    return out;
}

/* ---- the analysis ----------------------------------------------------------------------- */

typedef struct progress_state {
    pthread_t thread;   /* R's thread: R is touched from no other */
    int show;           /* print a progress line on stderr */
    int shown;          /* a line was printed and needs its newline */
    char stage[64];     /* the stage of that line */
    SEXP fun;           /* an R function(stage, fraction) returning "" or why to stop */
    /* The environment in which progress evaluates the call to fun. */
    SEXP env;
    char reason[1024];  /* why the analysis was stopped, empty while it runs */
} progress_state;

/* Gives R_CheckUserInterrupt the signature R_ToplevelExec needs. On a pending interrupt it
   long-jumps, and R_ToplevelExec turns that jump into a FALSE result. */
static void check_interrupt(void *unused) {
    (void) unused;
    R_CheckUserInterrupt();
}

/* Called by the engine on the thread that runs the analysis. Returns non-zero to stop it:
 * on a user interrupt, or when the R function (a wrapper made by the R side, which catches
 * the user's conditions) returns a non-empty string, the reason. R_ToplevelExec and
 * R_tryEvalSilent keep every long jump of R inside this function. */
static int progress(const char *stage, double fraction, void *user) {
    progress_state *st = user;
    /* The R API may be used only from R's own thread, so a call from another thread returns "go
       on" before it touches R or the state. */
    if (!pthread_equal(pthread_self(), st->thread)) return 0;
    if (st->show) {
        /* one line per stage, rewritten in place as the fraction grows */
        if (st->shown && strcmp(st->stage, stage) != 0) REprintf("\n");
        snprintf(st->stage, sizeof st->stage, "%s", stage);
        /* The carriage return goes back to the start of the line and the fixed widths cover the
           previous text: a fraction of 0.5 prints as " 50%". No newline is written here, so
           kv_fit_run ends the last line. */
        REprintf("\rkavrel: %-12s %3.0f%%", stage, 100.0 * fraction);
        st->shown = 1;
    }
    if (st->fun != R_NilValue) {
        SEXP s = PROTECT(allocVector(STRSXP, 1));
        SET_STRING_ELT(s, 0, utf8(stage));
        /* s is protected because both ScalarReal and lang3 allocate. fun needs no protection,
           since it is an argument of the running .Call. */
        SEXP call = PROTECT(lang3(st->fun, s, ScalarReal(fraction)));
        int failed = 0;
        SEXP value = R_tryEvalSilent(call, st->env, &failed);
        /* An error or interrupt inside the function counts as "interrupted". A result that is not
           a single non-NA string counts as empty, so the analysis goes on. */
        const char *reason = failed ? "interrupted"
                             : (isString(value) && XLENGTH(value) == 1 && STRING_ELT(value, 0) != NA_STRING)
                                   ? CHAR(STRING_ELT(value, 0)) : "";
        /* The reason is copied into the state because the R string may be collected once this
           function returns, while kv_fit_run reads it after the engine has stopped. */
        if (reason[0] != '\0') snprintf(st->reason, sizeof st->reason, "%s", reason);
        UNPROTECT(2);
        if (st->reason[0] != '\0') return 1;
    }
    /* R_ToplevelExec returns TRUE when the check ran through, meaning no interrupt was pending.
       This check also runs when there is no R function, so every mode can be interrupted. */
    if (R_ToplevelExec(check_interrupt, NULL)) return 0;
    snprintf(st->reason, sizeof st->reason, "interrupted");
    return 1;
}

/* Set while the engine runs. A progress function is ordinary R code and could call kv_fit_run
   again from inside the analysis; this flag makes that nested call an R error. */
static int fit_running = 0;

SEXP kv_fit_run(SEXP dataset, SEXP options, SEXP progress_arg, SEXP env) {
    const kavrel_dataset *data = handle(dataset, dataset_tag(), "dataset");
    if (!isString(options)) error("options must be a named character vector");
    SEXP option_names = getAttrib(options, R_NamesSymbol);
    const R_xlen_t nopt = XLENGTH(options);
    /* An empty options vector needs no names, so character(0) runs with the engine's defaults. */
    if (nopt > 0 && (!isString(option_names) || XLENGTH(option_names) != nopt))
        error("options must be a named character vector");
    if (fit_running) error("a kavrel analysis is already running in this R session");

    SEXP opt = PROTECT(new_handle(options_tag(), finalize_options));
    SEXP fit = PROTECT(new_handle(fit_tag(), finalize_fit));
    kavrel_error err;
    kavrel_status st = KAVREL_OK;
    kavrel_options *o = kavrel_options_new();
    if (o == NULL) {
        set_error(&err, KAVREL_ERROR_INTERNAL, "out of memory");
        st = KAVREL_ERROR_INTERNAL;
    }
    /* Stored before the loop, because the NA check and the string translation there can long-jump,
       and the options must have an owner by then. */
    R_SetExternalPtrAddr(opt, o);
    /* The loop ends at the first option the engine refuses, whose error goes back to R and the
       analysis is not started. It does not run at all if the options could not be created. */
    for (R_xlen_t i = 0; st == KAVREL_OK && i < nopt; ++i) {
        if (STRING_ELT(options, i) == NA_STRING) error("option values must not be NA");
        st = kavrel_options_set(o, translateCharUTF8(STRING_ELT(option_names, i)),
                                translateCharUTF8(STRING_ELT(options, i)), &err);
    }
    if (st == KAVREL_OK) {
        progress_state ps;
        /* Zeroing leaves reason and stage empty and shown at 0, which the tests in progress and
           the ones after the run rely on. */
        memset(&ps, 0, sizeof ps);
        ps.thread = pthread_self();
        /* A function sets fun, TRUE sets show, and anything else sets neither, leaving only the
           interrupt check. */
        ps.fun = isFunction(progress_arg) ? progress_arg : R_NilValue;
        ps.show = isLogical(progress_arg) && XLENGTH(progress_arg) == 1 && LOGICAL(progress_arg)[0] == TRUE;
        ps.env = env;
        kavrel_fit *out = NULL;
        fit_running = 1;
        st = kavrel_fit_run(data, o, progress, &ps, &out, &err);
        /* Cleared as soon as the engine returns, before the status is looked at, so a failed or
           interrupted run does not block the next one. */
        fit_running = 0;
        R_SetExternalPtrAddr(fit, out);
        if (ps.shown) REprintf("\n");
        /* The reason recorded by progress replaces the engine's own message: "too slow" becomes
           "the analysis was stopped: too slow", while "interrupted" gets the plain wording. Other
           errors keep the engine's text. */
        if (st == KAVREL_ERROR_INTERRUPTED && ps.reason[0] != '\0') {
            /* A separate buffer is needed because set_error clears err before copying the message
               into it. It has the size of err.message, so a long reason is cut here. */
            char buf[sizeof err.message];
            if (strcmp(ps.reason, "interrupted") == 0)
                snprintf(buf, sizeof buf, "the analysis was interrupted");
            else
                snprintf(buf, sizeof buf, "the analysis was stopped: %s", ps.reason);
            set_error(&err, KAVREL_ERROR_INTERRUPTED, buf);
        }
    }
    SEXP res = outcome(fit, st, &err);
    UNPROTECT(2);
    return res;
}

/* Returns the fit's report in the given format as one UTF-8 string. The result is unprotected, so
   the caller must store or protect it before allocating again. */
static SEXP report(const kavrel_fit *fit, const char *format) {
    char *text = NULL;
    size_t length = 0;
    kavrel_error err;
    if (kavrel_fit_report(fit, format, &text, &length, &err) != KAVREL_OK) {
        kavrel_string_free(text);
        error("%s", err.message);
    }
    /* mkCharLenCE copies the text; it cannot fail for want of memory without long-jumping,
     * so the string is freed first from a copy made in R's transient memory. */
    char *copy = R_alloc(length + 1, 1);
    memcpy(copy, text, length);
    copy[length] = '\0';
    kavrel_string_free(text);
    SEXP out = PROTECT(allocVector(STRSXP, 1));
    SET_STRING_ELT(out, 0, mkCharLenCE(copy, (int) length, CE_UTF8));
    UNPROTECT(1);
    return out;
}

SEXP kv_fit_contents(SEXP fitp) {
    const kavrel_fit *fit = handle(fitp, fit_tag(), "fit");
    const char *names[] = {"arrays", "scalars", "warnings", "text", "json", ""};
    SEXP out = PROTECT(mkNamed(VECSXP, names));

    /* Arrays, scalars and warnings are each counted up to the engine's NULL first, then fetched in
       a second pass into vectors of that length. */
    int na = 0;
    while (kavrel_fit_array_name(fit, na) != NULL) ++na;
    SEXP arrays = PROTECT(allocVector(VECSXP, na));
    SEXP anames = PROTECT(allocVector(STRSXP, na));
    for (int i = 0; i < na; ++i) {
        const char *name = kavrel_fit_array_name(fit, i);
        const double *values = NULL;
        int ndim = 0, dims[3] = {0, 0, 0};
        kavrel_error err;
        if (kavrel_fit_array(fit, name, &values, &ndim, dims, &err) != KAVREL_OK)
            error("%s", err.message);
        SET_STRING_ELT(anames, i, utf8(name));
        /* engine_array copies the values, so the returned list does not depend on the fit handle
           staying alive. */
        SET_VECTOR_ELT(arrays, i, engine_array(values, ndim, dims));
    }
    setAttrib(arrays, R_NamesSymbol, anames);
    SET_VECTOR_ELT(out, 0, arrays);

    int ns = 0;
    while (kavrel_fit_scalar_name(fit, ns) != NULL) ++ns;
    /* Scalars share one named double vector, whereas arrays need a list because their shapes
       differ. */
    SEXP scalars = PROTECT(allocVector(REALSXP, ns));
    SEXP snames = PROTECT(allocVector(STRSXP, ns));
    for (int i = 0; i < ns; ++i) {
        const char *name = kavrel_fit_scalar_name(fit, i);
        kavrel_error err;
        double value = NA_REAL;
        if (kavrel_fit_scalar(fit, name, &value, &err) != KAVREL_OK) error("%s", err.message);
        SET_STRING_ELT(snames, i, utf8(name));
        REAL(scalars)[i] = value;
    }
    setAttrib(scalars, R_NamesSymbol, snames);
    SET_VECTOR_ELT(out, 1, scalars);

    int nw = 0;
    while (kavrel_fit_warning(fit, nw) != NULL) ++nw;
    SEXP warnings = PROTECT(allocVector(STRSXP, nw));
    for (int i = 0; i < nw; ++i) SET_STRING_ELT(warnings, i, utf8(kavrel_fit_warning(fit, i)));
    SET_VECTOR_ELT(out, 2, warnings);

    SET_VECTOR_ELT(out, 3, report(fit, "text"));
    SET_VECTOR_ELT(out, 4, report(fit, "json"));
    /* Six objects are protected: out, arrays, anames, scalars, snames and warnings. The count must
       change with any new PROTECT above. */
    UNPROTECT(6);
    return out;
}

/* ---- batches ---------------------------------------------------------------------------- */

SEXP kv_batch_seed(SEXP master, SEXP names) {
    if (!isString(names)) error("names must be a character vector");
    /* asInteger gives NA_INTEGER for a value it cannot convert, so the test below also catches
       unusable input. */
    const int seed = asInteger(master);
    if (seed == NA_INTEGER) error("the master seed must be an integer");
    const R_xlen_t n = XLENGTH(names);
    SEXP out = PROTECT(allocVector(INTSXP, n));
    for (R_xlen_t i = 0; i < n; ++i) {
        if (STRING_ELT(names, i) == NA_STRING) error("dataset names must not be NA");
        /* The engine is given the master seed and the name but not the position i. */
        INTEGER(out)[i] = kavrel_batch_seed(seed, translateCharUTF8(STRING_ELT(names, i)));
    }
    UNPROTECT(1);
    return out;
}

static SEXP batch_tag(void) { return install("kavrel_batch"); }
static void finalize_batch(SEXP p) {
    kavrel_batch_free((kavrel_batch *) R_ExternalPtrAddr(p));
    R_ClearExternalPtr(p);
}

/* The dataset names of a batch source (a directory, a dataset-column CSV or a manifest). */
SEXP kv_batch_names(SEXP source) {
    /* This holder is not returned to R. It keeps the batch owned during the call, and the names
       are copied out, so the batch can be freed once the holder is collected. */
    SEXP holder = PROTECT(new_handle(batch_tag(), finalize_batch));
    kavrel_error err;
    kavrel_batch *batch = NULL;
    kavrel_status st = kavrel_batch_list(string_arg(source, "source"), &batch, &err);
    R_SetExternalPtrAddr(holder, batch);
    SEXP names = R_NilValue;
    if (st == KAVREL_OK) {
        const int n = kavrel_batch_size(batch);
        names = PROTECT(allocVector(STRSXP, n));
        for (int i = 0; i < n; ++i) SET_STRING_ELT(names, i, utf8(kavrel_batch_name(batch, i)));
        /* Dropped here so that the final UNPROTECT(1) balances whether or not the listing worked.
           outcome protects names again before it allocates. */
        UNPROTECT(1);
    }
    SEXP res = outcome(names, st, &err);
    UNPROTECT(1);
    return res;
}

/* Dataset i (1-based) of a batch source, read with the reading options. */
SEXP kv_batch_dataset(SEXP source, SEXP index, SEXP intercept) {
    SEXP holder = PROTECT(new_handle(batch_tag(), finalize_batch));
    SEXP opt = PROTECT(new_handle(options_tag(), finalize_options));
    SEXP data = PROTECT(new_handle(dataset_tag(), finalize_dataset));
    kavrel_error err;
    kavrel_batch *batch = NULL;
    /* The source is listed anew on each call, so an index taken from kv_batch_names is meaningful
       only while the source stays the same. */
    kavrel_status st = kavrel_batch_list(string_arg(source, "source"), &batch, &err);
    R_SetExternalPtrAddr(holder, batch);
    /* Each step runs only if the one before succeeded, so err describes the first failure. */
    if (st == KAVREL_OK) st = reading_options(intercept, opt, &err);
    if (st == KAVREL_OK) {
        kavrel_dataset *out = NULL;
        st = kavrel_batch_dataset(batch, asInteger(index) - 1, R_ExternalPtrAddr(opt), &out, &err);
        R_SetExternalPtrAddr(data, out);
    }
    SEXP res = outcome(data, st, &err);
    UNPROTECT(3);
    return res;
}

/* ---- resampling of weighted draws ------------------------------------------------------- */

/* 1-based indices of `count` equally weighted draws from the weights (the engine's rule). */
SEXP kv_resample_draws(SEXP weights, SEXP count, SEXP seed, SEXP systematic) {
    if (!isReal(weights)) error("weights must be a double vector");
    const int n = asInteger(count);
    if (n == NA_INTEGER || n < 1) error("count must be a positive integer");
    /* The seed is read as a double, so it may exceed R's integer range. The cast below drops a
       fraction, so 3.7 is used as 3. */
    const double s = asReal(seed);
    if (ISNAN(s) || s < 0) error("seed must be a non-negative number");
    SEXP idx = PROTECT(allocVector(INTSXP, n));
    kavrel_error err;
    kavrel_status st = kavrel_resample_draws(REAL(weights), (int)XLENGTH(weights), n,
                                             (unsigned long long)s, asLogical(systematic) == TRUE,
                                             INTEGER(idx), &err);
    /* The engine writes zero-based indices straight into idx, and they are shifted for R: 0, 2, 2
       becomes 1, 3, 3. On failure outcome leaves idx out of the result. */
    if (st == KAVREL_OK)
        for (int i = 0; i < n; ++i) INTEGER(idx)[i] += 1;
    SEXP res = outcome(idx, st, &err);
    UNPROTECT(1);
    return res;
}

/* NULL when every number of the fit's report is finite, else the engine's message naming the
 * quantities that are not (where kavrel-fit exits with status 3). */
SEXP kv_fit_check(SEXP fitp) {
    const kavrel_fit *fit = handle(fitp, fit_tag(), "fit");
    kavrel_error err;
    /* Any status other than KAVREL_OK yields the engine's message as a string, not an R error, so
       the caller decides what to do with it. */
    if (kavrel_fit_check(fit, &err) == KAVREL_OK) return R_NilValue;
    return ScalarString(utf8(err.message));
}
