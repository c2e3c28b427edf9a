// The engine's C interface (kavrel/host/engine.h) over the C++ host layer: handles that own
// the C++ objects, every exception turned into a status and a message, and the results of an
// analysis by name through the tables below.
#include "kavrel/host/engine.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "kavrel/host/analysis.hpp"
#include "kavrel/host/batch.hpp"
#include "kavrel/host/dataset_csv.hpp"
#include "kavrel/host/options.hpp"
#include "kavrel/host/report.hpp"
#include "kavrel/host/summaries.hpp"
#include "kavrel/kavrel.h"

using namespace kavrel::host;

// The handle owns a full copy of the data. Pointers given out by kavrel_dataset_array and
// kavrel_dataset_name lead into it and end with kavrel_dataset_free.
struct kavrel_dataset {
    Dataset data;
    std::string source;  // for the report's first line
};

struct kavrel_batch {
    std::vector<BatchDataset> datasets;
};

// Callers may pass NULL in place of this handle where options are read; default-constructed
// options are then used.
struct kavrel_options {
    EngineOptions options;
};

namespace {

// One entry of a fit's name table. values does not own its numbers: they live in the fit's result
// or in its count_storage. Extents past ndim stay 0.
struct NamedArray {
    std::string name;
    const double* values = nullptr;
    int ndim = 0;
    int dims[3] = {0, 0, 0};
};

}  // namespace

struct kavrel_fit {
    // The fit keeps its own copy of the dataset, so the report and the check still work after the
    // caller has freed the dataset handle.
    Dataset data;
    AnalysisResult result;
    ReportContext context;
    // Filled once by index_results, after result has its final contents. Entries point into result
    // and count_storage, so neither may be changed or reassigned afterwards.
    std::vector<NamedArray> arrays;
    std::vector<std::pair<std::string, double>> scalars;
    // Results are handed out as doubles, so each vector of counts needs a converted copy that
    // lives as long as the fit.
    std::vector<std::vector<double>> count_storage;  // integer arrays converted to doubles
};

namespace {

// ---- results by name ----------------------------------------------------------------------
// One row per result. A shape lists the extents by symbol: r outcomes, q covariates, J groups,
// p = r q coefficients, M draws; "n" is the vector's own length.

using ArrayGetter = std::span<const double> (*)(const AnalysisResult&);
using CountGetter = const std::vector<long long>& (*)(const AnalysisResult&);
using ScalarGetter = double (*)(const AnalysisResult&);

// The getter is a plain function pointer, which lets the tables be constant arrays; the lambdas in
// them capture nothing and convert to it.
struct ArrayRow {
    const char* name;
    // One letter per dimension, at most three, with spaces ignored. With r = 2 and J = 10, "r r J"
    // means extents 2, 2, 10 and 40 numbers.
    const char* shape;
    ArrayGetter get;
};
struct CountRow {
    const char* name;
    const char* shape;
    CountGetter get;
};
struct ScalarRow {
    const char* name;
    ScalarGetter get;
};

// member is pasted after "a.", so it may be a nested path such as intervals.gamma.median. The span
// refers to the vector inside the result and copies nothing.
#define KAVREL_ARRAY(name, shape, member) \
    {name, shape, [](const AnalysisResult& a) { return std::span<const double>(a.member); }}
// expr is a whole expression over a, which allows calls and conversions; flags are written as ? 1
// : 0 and counts are cast to double.
#define KAVREL_SCALAR(name, expr) \
    {name, [](const AnalysisResult& a) { return static_cast<double>(expr); }}

// The name is the key callers look up, and the order of rows is the order in which
// kavrel_fit_array_name lists them. A new row needs a shape that matches its vector: a shape that
// is too large or unknown drops the row without an error.
const ArrayRow kArrays[] = {
    KAVREL_ARRAY("prior_scale", "r r", prior_scale),
    KAVREL_ARRAY("data.root", "r r", data.root),
    KAVREL_ARRAY("data.y", "r J", data.y),
    KAVREL_ARRAY("data.v", "r r J", data.v),
    KAVREL_ARRAY("mode.bgvar_std", "r r", mode.bgvar_std),
    KAVREL_ARRAY("mode.bgvar", "r r", mode.bgvar),
    KAVREL_ARRAY("mode.gamma", "p", mode.gamma),
    KAVREL_ARRAY("mode.gamma_cov", "p p", mode.gamma_cov),
    KAVREL_ARRAY("mode.gamma_se", "p", mode.gamma_se),
    KAVREL_ARRAY("proposal.cbound", "r", proposal.cbound),
    KAVREL_ARRAY("proposal.pbound", "r", proposal.pbound),
    KAVREL_ARRAY("proposal.qtab", "n", proposal.qtab),
    KAVREL_ARRAY("proposal.propinv", "r r", proposal.propinv),
    KAVREL_ARRAY("sample.draws", "r r M", sample.draws),
    KAVREL_ARRAY("weights.logpost", "M", weights.logpost),
    KAVREL_ARRAY("weights.logkernel", "M", weights.logkernel),
    KAVREL_ARRAY("weights.logweight", "M", weights.logweight),
    KAVREL_ARRAY("weights.bgmean", "r r", weights.bgmean),
    KAVREL_ARRAY("weights.gammean", "p", weights.gammean),
    KAVREL_ARRAY("weights.gamvar", "p p", weights.gamvar),
    KAVREL_ARRAY("weights.thmean", "r J", weights.thmean),
    KAVREL_ARRAY("weights.thvar", "r r J", weights.thvar),
    KAVREL_ARRAY("posterior.bgvar_mean", "r r", posterior.bgvar_mean),
    KAVREL_ARRAY("posterior.bgvar_sd", "r r", posterior.bgvar_sd),
    KAVREL_ARRAY("posterior.bgvar_std_mean", "r r", posterior.bgvar_std_mean),
    KAVREL_ARRAY("posterior.bgvar_std_sd", "r r", posterior.bgvar_std_sd),
    KAVREL_ARRAY("posterior.gamma_mean", "p", posterior.gamma_mean),
    KAVREL_ARRAY("posterior.gamma_sd", "p", posterior.gamma_sd),
    KAVREL_ARRAY("posterior.gamma_var", "p p", posterior.gamma_var),
    KAVREL_ARRAY("posterior.theta_mean", "r J", posterior.theta_mean),
    KAVREL_ARRAY("posterior.theta_sd", "r J", posterior.theta_sd),
    KAVREL_ARRAY("posterior.theta_var", "r r J", posterior.theta_var),
    KAVREL_ARRAY("posterior.tau_mean", "r", posterior.tau_mean),
    KAVREL_ARRAY("posterior.tau_sd", "r", posterior.tau_sd),
    KAVREL_ARRAY("posterior.corr_mean", "r r", posterior.corr_mean),
    KAVREL_ARRAY("posterior.corr_sd", "r r", posterior.corr_sd),
    KAVREL_ARRAY("posterior.bgvar_mean_mcse", "r r", posterior.bgvar_mean_mcse),
    KAVREL_ARRAY("posterior.gamma_mean_mcse", "p", posterior.gamma_mean_mcse),
    KAVREL_ARRAY("posterior.theta_mean_mcse", "r J", posterior.theta_mean_mcse),
    KAVREL_ARRAY("posterior.tau_mean_mcse", "r", posterior.tau_mean_mcse),
    KAVREL_ARRAY("posterior.corr_mean_mcse", "r r", posterior.corr_mean_mcse),
    KAVREL_ARRAY("intervals.gamma.median", "p", intervals.gamma.median),
    KAVREL_ARRAY("intervals.gamma.lower", "p", intervals.gamma.lower),
    KAVREL_ARRAY("intervals.gamma.upper", "p", intervals.gamma.upper),
    KAVREL_ARRAY("intervals.theta.median", "r J", intervals.theta.median),
    KAVREL_ARRAY("intervals.theta.lower", "r J", intervals.theta.lower),
    KAVREL_ARRAY("intervals.theta.upper", "r J", intervals.theta.upper),
    KAVREL_ARRAY("intervals.bgvar.median", "r r", intervals.bgvar.median),
    KAVREL_ARRAY("intervals.bgvar.lower", "r r", intervals.bgvar.lower),
    KAVREL_ARRAY("intervals.bgvar.upper", "r r", intervals.bgvar.upper),
    KAVREL_ARRAY("intervals.tau.median", "r", intervals.tau.median),
    KAVREL_ARRAY("intervals.tau.lower", "r", intervals.tau.lower),
    KAVREL_ARRAY("intervals.tau.upper", "r", intervals.tau.upper),
    KAVREL_ARRAY("intervals.corr.median", "r r", intervals.corr.median),
    KAVREL_ARRAY("intervals.corr.lower", "r r", intervals.corr.lower),
    KAVREL_ARRAY("intervals.corr.upper", "r r", intervals.corr.upper),
    KAVREL_ARRAY("prediction.covariates", "q", prediction.covariates),
    KAVREL_ARRAY("prediction.mean", "r", prediction.mean),
    KAVREL_ARRAY("prediction.mean_mcse", "r", prediction.mean_mcse),
    KAVREL_ARRAY("prediction.posterior.median", "r", prediction.posterior.median),
    KAVREL_ARRAY("prediction.posterior.lower", "r", prediction.posterior.lower),
    KAVREL_ARRAY("prediction.posterior.upper", "r", prediction.posterior.upper),
    KAVREL_ARRAY("prediction.mode_mean", "r", prediction.mode_mean),
    KAVREL_ARRAY("prediction.mode_se", "r", prediction.mode_se),
    KAVREL_ARRAY("prediction.mode_ci_lower", "r", prediction.mode_ci_lower),
    KAVREL_ARRAY("prediction.mode_ci_upper", "r", prediction.mode_ci_upper),
    KAVREL_ARRAY("prediction.mode_pi_sd", "r", prediction.mode_pi_sd),
    KAVREL_ARRAY("prediction.mode_pi_lower", "r", prediction.mode_pi_lower),
    KAVREL_ARRAY("prediction.mode_pi_upper", "r", prediction.mode_pi_upper),
    KAVREL_ARRAY("mode_inference.gamma_lower", "p", mode_inference.gamma_lower),
    KAVREL_ARRAY("mode_inference.gamma_upper", "p", mode_inference.gamma_upper),
    KAVREL_ARRAY("mode_inference.gamma_zstat", "p", mode_inference.gamma_zstat),
    KAVREL_ARRAY("mode_inference.gamma_pvalue", "p", mode_inference.gamma_pvalue),
    KAVREL_ARRAY("mode_inference.tau", "r", mode_inference.tau),
    KAVREL_ARRAY("mode_inference.corr", "r r", mode_inference.corr),
    KAVREL_ARRAY("draws.bgvar", "r r M", draws.bgvar),
    KAVREL_ARRAY("draws.weight", "M", draws.weight),
    KAVREL_ARRAY("draws.gamma", "p M", draws.gamma),  // only with draw-gamma
};

// These are kept apart from kArrays because their elements are long long and cannot be viewed as a
// span of doubles.
const CountRow kCounts[] = {
    {"sample.nreject", "r", [](const AnalysisResult& a) -> const std::vector<long long>& { return a.sample.nreject; }},
};

const ScalarRow kScalars[] = {
    KAVREL_SCALAR("dims.r", a.dims.nresp),
    KAVREL_SCALAR("dims.q", a.dims.ncov),
    KAVREL_SCALAR("dims.J", a.dims.ngroup),
    KAVREL_SCALAR("dims.p", a.dims.ncoef()),
    KAVREL_SCALAR("nu", a.nu),
    KAVREL_SCALAR("mode.loglik", a.mode.loglik),
    KAVREL_SCALAR("mode.logpost", a.mode.logpost),
    KAVREL_SCALAR("mode.iterations", a.mode.iterations),
    KAVREL_SCALAR("mode.final_change", a.mode.final_change),
    KAVREL_SCALAR("mode.converged", a.mode.converged ? 1 : 0),
    KAVREL_SCALAR("proposal.df", a.proposal.df),
    KAVREL_SCALAR("sample.ndraw", a.sample.ndraw),
    KAVREL_SCALAR("sample.ntry", a.sample.ntry),
    KAVREL_SCALAR("sample.nrowdraw", a.sample.nrowdraw),
    KAVREL_SCALAR("sample.nnormal", a.sample.nnormal),
    KAVREL_SCALAR("sample.acceptance_rate", a.sample.acceptance_rate()),
    KAVREL_SCALAR("sample.violations", a.sample.violations),
    KAVREL_SCALAR("sample.stages", a.sample.stages),
    KAVREL_SCALAR("sample.pilot_draws", a.sample.pilot_draws),
    KAVREL_SCALAR("sample.pilot_ess", a.sample.pilot_ess),
    KAVREL_SCALAR("sample.pilot_ntry", a.sample.pilot_ntry),
    KAVREL_SCALAR("weights.offset", a.weights.offset),
    KAVREL_SCALAR("weights.wtsum", a.weights.wtsum),
    KAVREL_SCALAR("posterior.ess", a.posterior.ess),
    KAVREL_SCALAR("diagnostics.ess_fraction", a.diagnostics.ess_fraction),
    KAVREL_SCALAR("diagnostics.max_weight_share", a.diagnostics.max_weight_share),
    KAVREL_SCALAR("diagnostics.pareto_k", a.diagnostics.pareto_k),
    KAVREL_SCALAR("diagnostics.pareto_tail", a.diagnostics.pareto_tail),
    KAVREL_SCALAR("diagnostics.bgvar_mean_min_eigenvalue", a.diagnostics.bgvar_mean_min_eigenvalue),
    KAVREL_SCALAR("diagnostics.bgvar_mean_psd", a.diagnostics.bgvar_mean_psd ? 1 : 0),
    KAVREL_SCALAR("diagnostics.reliable", a.diagnostics.reliable ? 1 : 0),
    KAVREL_SCALAR("intervals.level", a.intervals.level),
    KAVREL_SCALAR("mode_inference.z", a.mode_inference.z),
    KAVREL_SCALAR("mode_inference.q_stat", a.mode_inference.q_stat),
    KAVREL_SCALAR("mode_inference.q_df", a.mode_inference.q_df),
    KAVREL_SCALAR("mode_inference.q_pvalue", a.mode_inference.q_pvalue),
};

#undef KAVREL_ARRAY
#undef KAVREL_SCALAR

// The extents of a shape for this result; false when the shape has an unknown symbol.
bool extents(const char* shape, const AnalysisResult& a, std::size_t own_length, NamedArray& out) {
    // Resets the count first, since the dimensions are appended one by one. On a false return out
    // may be partly filled, so the caller must discard it.
    out.ndim = 0;
    for (const char* c = shape; *c; ++c) {
        if (*c == ' ') continue;
        long long e = 0;
        switch (*c) {
        case 'r': e = a.dims.nresp; break;
        case 'q': e = a.dims.ncov; break;
        case 'J': e = a.dims.ngroup; break;
        case 'p': e = a.dims.ncoef(); break;
        case 'M': e = a.sample.ndraw; break;
        // The vector's own length always satisfies the size test in index_results, so a row of
        // shape "n" is not dropped for being short.
        case 'n': e = static_cast<long long>(own_length); break;
        default: return false;
        }
        // Stops a fourth symbol from writing past dims[3].
        if (out.ndim == 3) return false;
        out.dims[out.ndim++] = static_cast<int>(e);
    }
    return true;
}

// A zero or negative extent makes the product 0. A shape with no symbols would count as 1 element.
std::size_t element_count(const NamedArray& a) {
    std::size_t n = 1;
    for (int k = 0; k < a.ndim; ++k) n *= static_cast<std::size_t>(a.dims[k] > 0 ? a.dims[k] : 0);
    return n;
}

// Fills the fit's name tables; a row whose vector is shorter than its shape is left out
// rather than read past its end.
void index_results(kavrel_fit& fit) {
    // Reads from the result in its final place inside the fit; indexing a temporary and moving it
    // later would tie the tables to the wrong object.
    const AnalysisResult& a = fit.result;
    for (const ArrayRow& row : kArrays) {
        const std::span<const double> v = row.get(a);
        NamedArray named;
        named.name = row.name;
        // A result that was not computed has an empty vector and is dropped here: p = 4 and M =
        // 1000 ask for 4000 numbers and find 0. When an extent is itself 0, as for "q" without
        // covariates, 0 is not above 0 and the row stays, with an empty array.
        if (!extents(row.shape, a, v.size(), named) || element_count(named) > v.size()) continue;
        named.values = v.data();
        fit.arrays.push_back(named);
    }
    for (const CountRow& row : kCounts) {
        const std::vector<long long>& v = row.get(a);
        NamedArray named;
        named.name = row.name;
        if (!extents(row.shape, a, v.size(), named) || element_count(named) > v.size()) continue;
        fit.count_storage.emplace_back(v.begin(), v.end());
        // The pointer survives later growth of count_storage, because moving an inner vector hands
        // over its buffer without relocating the numbers. Resizing an inner vector itself would
        // break it.
        named.values = fit.count_storage.back().data();
        fit.arrays.push_back(named);
    }
    // Scalars have no size test, so each row of kScalars is present in every fit.
    for (const ScalarRow& row : kScalars) fit.scalars.emplace_back(row.name, row.get(a));
}

// ---- errors ---------------------------------------------------------------------------------

void clear(kavrel_error* err) {
    // The error struct is optional throughout the interface; callers who pass NULL still get the
    // status.
    if (!err) return;
    err->code = KAVREL_OK;
    err->line = 0;
    err->field = 0;
    err->message[0] = '\0';
}

// Copies message, cut at a character boundary so that the stored text stays valid UTF-8.
kavrel_status fail(kavrel_error* err, kavrel_status code, const std::string& message, int line = 0,
                   int field = 0) {
    if (err) {
        err->code = code;
        err->line = line;
        err->field = field;
        // One byte is kept back for the terminating zero.
        std::size_t n = std::min(message.size(), sizeof err->message - 1);
        // message[n] is the first byte left out. If it is a continuation byte (binary 10xxxxxx),
        // the cut falls inside a character, so n steps back to that character's lead byte and the
        // whole character is dropped. For a two-byte character split in the middle, n goes back by
        // one.
        if (n < message.size())
            while (n > 0 && (static_cast<unsigned char>(message[n]) & 0xC0) == 0x80) --n;
        std::memcpy(err->message, message.data(), n);
        err->message[n] = '\0';
    }
    // Returning the code lets callers record the error and leave in one statement.
    return code;
}

// A required pointer argument that is NULL.
class NullArgument : public std::invalid_argument {
public:
    // A type of its own lets guarded report a missing argument as an input error; as a plain
    // std::invalid_argument it would end up as an internal one.
    explicit NullArgument(const char* what)
        : std::invalid_argument(std::string(what) + " must not be NULL") {}
};

// Throws, so it belongs inside a body run by guarded. Functions that do not use guarded test their
// pointers by hand.
void require(const void* p, const char* what) {
    if (!p) throw NullArgument(what);
}

// Runs body, turning every exception into a status. AnalysisError is reported as
// analysis_code: an input problem while a dataset is built, an analysis problem in a run.
template <class Body>
kavrel_status guarded(kavrel_error* err, kavrel_status analysis_code, Body body) noexcept {
    // Wipes what an earlier call left in err, so a successful call ends with KAVREL_OK and an
    // empty message.
    clear(err);
    try {
        body();
        return KAVREL_OK;
    } catch (const DatasetFormatError& e) {
        // This handler passes on a line and a field; in the others both stay 0.
        return fail(err, KAVREL_ERROR_INPUT, e.what(), e.line(), e.field());
    } catch (const OptionError& e) {
        return fail(err, KAVREL_ERROR_OPTION, e.what());
    } catch (const AnalysisInterrupted& e) {
        return fail(err, KAVREL_ERROR_INTERRUPTED, e.what());
    } catch (const AnalysisLimitError& e) {
        return fail(err, KAVREL_ERROR_LIMIT, e.what());
    } catch (const AnalysisError& e) {
        // Handlers are tried from top to bottom, so a more specific type has to stand above any
        // base class of it, and std::exception comes after all named types. analysis_code is what
        // makes the same exception type mean different things for a dataset and for a run.
        return fail(err, analysis_code, e.what());
    } catch (const BatchError& e) {
        return fail(err, KAVREL_ERROR_INPUT, e.what());
    } catch (const NullArgument& e) {
        return fail(err, KAVREL_ERROR_INPUT, e.what());
    } catch (const std::bad_alloc&) {
        return fail(err, KAVREL_ERROR_INTERNAL, "not enough memory");
    } catch (const std::exception& e) {
        return fail(err, KAVREL_ERROR_INTERNAL, e.what());
    } catch (...) {
        return fail(err, KAVREL_ERROR_INTERNAL, "unknown error");
    }
}

// ---- the generator lock -----------------------------------------------------------------
// The library's generator is process-wide, so runs take turns. A child process made by fork()
// while another thread held the lock gets a fresh, unlocked one (that thread does not exist
// in the child); the child's next run re-seeds the generator as every run does.

std::mutex* generator_mutex = new std::mutex;  // never destroyed: runs may outlive statics

// The old mutex is left allocated on purpose: it may be locked by a thread that is absent here,
// and destroying a locked mutex is undefined behavior. The cost is one small object per fork.
void fresh_mutex_in_child() { generator_mutex = new std::mutex; }

// The initializer runs for its side effect while the library's statics are set up. The two null
// arguments are the hooks before the fork and in the parent, which need no action.
[[maybe_unused]] const bool fork_handler_registered = pthread_atfork(nullptr, nullptr, fresh_mutex_in_child) == 0;

// Builds the message for an unknown array name, shared by the dataset and fit lookups.
std::string array_dims_text(const char* name) { return std::string("no array named \"") + name + "\""; }

}  // namespace

extern "C" {

int kavrel_engine_api_version(void) { return KAVREL_ENGINE_API_VERSION; }

// ---- datasets ---------------------------------------------------------------------------------

kavrel_status kavrel_dataset_read_file(const char* path, const kavrel_options* options,
                                       kavrel_dataset** out, kavrel_error* err) {
    // Cleared before anything can fail, so that after an error the caller holds NULL and not a
    // stale handle. A NULL out is reported by require below. The other functions that create
    // handles follow the same pattern.
    if (out) *out = nullptr;
    return guarded(err, KAVREL_ERROR_INPUT, [&] {
        require(path, "path");
        require(out, "out");
        // The unique_ptr frees the half-built dataset if reading throws; ownership passes to the
        // caller with release() as the last step.
        auto d = std::make_unique<kavrel_dataset>();
        d->data = read_dataset_csv_file(path, options ? options->options.reading : CsvOptions{});
        d->source = path;
        *out = d.release();
    });
}

kavrel_status kavrel_dataset_read_text(const char* text, size_t length, const char* source,
                                       const kavrel_options* options, kavrel_dataset** out,
                                       kavrel_error* err) {
    if (out) *out = nullptr;
    return guarded(err, KAVREL_ERROR_INPUT, [&] {
        // A NULL text is accepted as empty input when length is 0.
        if (length > 0) require(text, "text");
        require(out, "out");
        auto d = std::make_unique<kavrel_dataset>();
        // Set before reading, because the reader is given this name as well.
        d->source = source ? source : "<text>";
        // The length decides where the text ends, so the buffer needs no terminating zero and may
        // contain zero bytes.
        std::istringstream in(std::string(text ? text : "", length));
        d->data = read_dataset_csv(in, d->source, options ? options->options.reading : CsvOptions{});
        *out = d.release();
    });
}

kavrel_status kavrel_dataset_from_arrays(int r, int q, int J, const double* y, const double* v,
                                         const double* x, const char* const* outcome_names,
                                         const char* const* covariate_names,
                                         const char* const* group_names, kavrel_dataset** out,
                                         kavrel_error* err) {
    if (out) *out = nullptr;
    return guarded(err, KAVREL_ERROR_INPUT, [&] {
        require(out, "out");
        // These tests come before the conversions to size_t, where a negative count would turn
        // into a huge one. AnalysisError is reported as an input error here, because guarded was
        // given KAVREL_ERROR_INPUT.
        if (r < 1) throw AnalysisError("the number of outcomes must be at least 1");
        if (q < 0) throw AnalysisError("the number of covariates must not be negative");
        if (J < 1) throw AnalysisError("the number of groups must be at least 1");
        auto d = std::make_unique<kavrel_dataset>();
        Dataset& data = d->data;
        data.dims = {r, q, J};
        // Products are formed in size_t because int would overflow: r = q = 50000 gives 2.5
        // billion, above the int maximum of about 2.147 billion.
        const std::size_t R = static_cast<std::size_t>(r), Q = static_cast<std::size_t>(q),
                          N = static_cast<std::size_t>(J);
        // The limits on r and r q are checked before anything is copied: validate() of a
        // dataset without values stops at them with their message.
        if (R > KAVREL_MAX_STACK_ORDER || R * Q > KAVREL_MAX_STACK_ORDER) {
            Dataset probe;
            probe.dims = data.dims;
            probe.validate();
        }
        require(y, "y");
        require(v, "v");
        // x may be NULL when there are no covariates, and data.x then stays empty.
        if (q > 0) require(x, "x");
        // The caller must supply r J values in y, r r J in v and q J in x: with r = 2, q = 3 and J
        // = 10 that is 20, 40 and 30. Lengths cannot be checked from bare pointers.
        data.y.assign(y, y + R * N);
        data.v.assign(v, v + R * R * N);
        if (q > 0) data.x.assign(x, x + Q * N);
        const auto names = [](const char* const* given, std::size_t n, const char* what) {
            std::vector<std::string> out;
            // A missing list gives an empty vector, which fill_default_names gets to see further
            // down. A NULL inside a given list is an error, with a message such as "outcome name 0
            // must not be NULL"; the index counts from 0.
            if (!given) return out;
            for (std::size_t i = 0; i < n; ++i) {
                if (!given[i]) throw NullArgument((std::string(what) + " " + std::to_string(i)).c_str());
                out.emplace_back(given[i]);
            }
            return out;
        };
        data.outcome_names = names(outcome_names, R, "outcome name");
        data.covariate_names = names(covariate_names, Q, "covariate name");
        data.group_names = names(group_names, N, "group name");
        // The order matters: unreported values are marked before validate() looks at the data, and
        // default names are filled in only for a dataset that passed.
        data.mark_unreported();  // a NaN in y: not reported
        data.validate();
        data.fill_default_names();
        d->source = "data from arrays";
        *out = d.release();
    });
}

void kavrel_dataset_dims(const kavrel_dataset* data, int* r, int* q, int* J) {
    // Without a dataset all three counts are 0. Each output pointer is optional, so a caller can
    // ask for just one.
    const Dimensions d = data ? data->data.dims : Dimensions{0, 0, 0};
    if (r) *r = d.nresp;
    if (q) *q = d.ncov;
    if (J) *J = d.ngroup;
}

kavrel_status kavrel_dataset_array(const kavrel_dataset* data, const char* name,
                                   const double** values, int* ndim, int dims[3],
                                   kavrel_error* err) {
    // This lookup does not go through guarded, so it clears err itself.
    clear(err);
    if (!data) return fail(err, KAVREL_ERROR_INPUT, "data must not be NULL");
    if (!name) return fail(err, KAVREL_ERROR_NOT_FOUND, "the array name must not be NULL");
    {
        const Dataset& d = data->data;
        const int r = d.dims.nresp, q = d.dims.ncov, J = d.dims.ngroup;
        const std::string n = name;
        const double* p = nullptr;
        int nd = 0, e[3] = {0, 0, 0};
        // Each branch sets pointer, rank and extents together. With r = 2 and J = 10, "y" yields
        // rank 2 and extents 2, 10, 0.
        if (n == "y") p = d.y.data(), nd = 2, e[0] = r, e[1] = J;
        else if (n == "v") p = d.v.data(), nd = 3, e[0] = r, e[1] = r, e[2] = J;
        else if (n == "x") p = d.x.data(), nd = 2, e[0] = q, e[1] = J;
        else return fail(err, KAVREL_ERROR_NOT_FOUND, array_dims_text(name));
        // The caller borrows the pointer and must not free it. For "x" without covariates it may
        // be NULL although the status is KAVREL_OK, so the extents have to be consulted.
        if (values) *values = p;
        if (ndim) *ndim = nd;
        // sizeof is taken of the local e, because dims is a pointer inside this function despite
        // its array notation.
        if (dims) std::memcpy(dims, e, sizeof e);
    }
    return KAVREL_OK;
}

const char* kavrel_dataset_name(const kavrel_dataset* data, const char* kind, int i) {
    // NULL stands for every failure: no dataset, an unknown kind or an index out of range. Callers
    // can therefore count i up from 0 until NULL.
    if (!data || !kind || i < 0) return nullptr;
    const std::vector<std::string>* names = nullptr;
    if (std::strcmp(kind, "outcome") == 0) names = &data->data.outcome_names;
    else if (std::strcmp(kind, "covariate") == 0) names = &data->data.covariate_names;
    else if (std::strcmp(kind, "group") == 0) names = &data->data.group_names;
    if (!names || static_cast<std::size_t>(i) >= names->size()) return nullptr;
    return (*names)[static_cast<std::size_t>(i)].c_str();
}

// delete accepts NULL, so freeing an empty handle does nothing.
void kavrel_dataset_free(kavrel_dataset* data) { delete data; }

// ---- options -----------------------------------------------------------------------------

kavrel_options* kavrel_options_new(void) { return new (std::nothrow) kavrel_options(); }

kavrel_status kavrel_options_set(kavrel_options* options, const char* name, const char* value,
                                 kavrel_error* err) {
    return guarded(err, KAVREL_ERROR_OPTION, [&] {
        require(options, "options");
        // A NULL name is an option error, unlike a NULL options handle, which require reports as
        // an input error.
        if (!name) throw OptionError("(NULL)", "the option name must not be NULL");
        // Set on a copy, so that a rejected value leaves the options as they were.
        EngineOptions next = options->options;
        // A NULL value is passed on as the empty string, and set_option decides whether the option
        // accepts it.
        set_option(next, name, value ? value : "");
        options->options = std::move(next);
    });
}

const char* kavrel_options_names(int i) {
    // The names come from the table of options, not from a handle, so they can be listed without
    // creating one.
    const auto& table = option_table();
    if (i < 0 || static_cast<std::size_t>(i) >= table.size()) return nullptr;
    return table[static_cast<std::size_t>(i)].name;
}

void kavrel_options_free(kavrel_options* options) { delete options; }

// ---- the analysis ----------------------------------------------------------------------------

kavrel_status kavrel_fit_run(const kavrel_dataset* data, const kavrel_options* options,
                             kavrel_progress_fn progress, void* user, kavrel_fit** out,
                             kavrel_error* err) {
    if (out) *out = nullptr;
    return guarded(err, KAVREL_ERROR_ANALYSIS, [&] {
        require(data, "data");
        require(out, "out");
        // Works on a copy of the options, so the run does not depend on the caller's handle
        // staying unchanged.
        const EngineOptions given = options ? options->options : EngineOptions{};
        // The options are resolved against the number of outcomes, so one options handle can serve
        // datasets of different sizes.
        const AnalysisOptions analysis = given.analysis_options(data->data.dims.nresp);
        ProgressFn report;
        // Stays an empty function when the caller gives no callback.
        if (progress)
            report = [progress, user](const char* stage, double fraction) {
                // A nonzero return from the callback cancels the run: the exception unwinds
                // through run_analysis, releases the lock and becomes KAVREL_ERROR_INTERRUPTED.
                // The fit is freed on the way and out stays NULL.
                if (progress(stage, fraction, user) != 0) throw AnalysisInterrupted();
            };
        auto fit = std::make_unique<kavrel_fit>();
        fit->data = data->data;
        {
            // Held for the whole of run_analysis, so concurrent runs wait here. Progress reports
            // are made to the caller under this lock, so a callback must not start another run on
            // its thread: it would lock a mutex it already holds.
            std::lock_guard<std::mutex> lock(*generator_mutex);
            fit->result = run_analysis(fit->data, analysis, report);
        }
        fit->context.source = data->source;
        // True when the options left the prior scale unset.
        fit->context.default_prior_scale = !analysis.prior_scale;
        fit->context.seed = analysis.seed;
        fit->context.tol = analysis.tol;
        // Has to follow the assignment of result, since the tables store pointers into its
        // vectors.
        index_results(*fit);
        *out = fit.release();
    });
}

kavrel_status kavrel_fit_array(const kavrel_fit* fit, const char* name, const double** values,
                               int* ndim, int dims[3], kavrel_error* err) {
    clear(err);
    if (!fit) return fail(err, KAVREL_ERROR_INPUT, "fit must not be NULL");
    if (!name) return fail(err, KAVREL_ERROR_NOT_FOUND, "the result name must not be NULL");
    // A linear search over the rows kept by index_results. A known name whose vector was empty or
    // too short is therefore reported as not found, just like a misspelled one.
    for (const NamedArray& a : fit->arrays)
        if (a.name == name) {
            // Points into the fit and stays valid until kavrel_fit_free. The outputs are written
            // only on success, so after an error they hold whatever the caller put there.
            if (values) *values = a.values;
            if (ndim) *ndim = a.ndim;
            if (dims) std::memcpy(dims, a.dims, sizeof a.dims);
            return KAVREL_OK;
        }
    return fail(err, KAVREL_ERROR_NOT_FOUND, array_dims_text(name));
}

const char* kavrel_fit_array_name(const kavrel_fit* fit, int i) {
    // The list can differ between fits, because rows without data are dropped: draws.gamma appears
    // only if its draws were kept. Callers should stop at NULL and not assume a fixed number.
    if (!fit || i < 0 || static_cast<std::size_t>(i) >= fit->arrays.size()) return nullptr;
    return fit->arrays[static_cast<std::size_t>(i)].name.c_str();
}

kavrel_status kavrel_fit_scalar(const kavrel_fit* fit, const char* name, double* value,
                                kavrel_error* err) {
    clear(err);
    if (!fit) return fail(err, KAVREL_ERROR_INPUT, "fit must not be NULL");
    if (!name) return fail(err, KAVREL_ERROR_NOT_FOUND, "the result name must not be NULL");
    // The value is copied out, so unlike an array it remains usable after the fit is freed.
    for (const auto& [n, v] : fit->scalars)
        if (n == name) {
            if (value) *value = v;
            return KAVREL_OK;
        }
    return fail(err, KAVREL_ERROR_NOT_FOUND, std::string("no scalar named \"") + name + "\"");
}

const char* kavrel_fit_scalar_name(const kavrel_fit* fit, int i) {
    if (!fit || i < 0 || static_cast<std::size_t>(i) >= fit->scalars.size()) return nullptr;
    return fit->scalars[static_cast<std::size_t>(i)].first.c_str();
}

const char* kavrel_fit_warning(const kavrel_fit* fit, int i) {
    // The text belongs to the fit. A NULL at index 0 means there are no warnings, or no fit.
    if (!fit || i < 0 || static_cast<std::size_t>(i) >= fit->result.warnings.size()) return nullptr;
    return fit->result.warnings[static_cast<std::size_t>(i)].c_str();
}

kavrel_status kavrel_fit_report(const kavrel_fit* fit, const char* format, char** out,
                                size_t* length, kavrel_error* err) {
    if (out) *out = nullptr;
    if (length) *length = 0;
    return guarded(err, KAVREL_ERROR_ANALYSIS, [&] {
        require(fit, "fit");
        require(out, "out");
        // A NULL format means the text report; names other than "text" and "json" give an option
        // error.
        const std::string f = format ? format : "text";
        std::ostringstream text;
        if (f == "text") write_text_report(text, fit->data, fit->result, fit->context);
        else if (f == "json") write_json_report(text, fit->data, fit->result, fit->context);
        else throw OptionError("format", "expects \"text\" or \"json\", got \"" + f + "\"");
        const std::string s = text.str();
        // Allocated with malloc because kavrel_string_free releases it with free; memory from new
        // would not match. The extra byte is for the terminating zero.
        char* copy = static_cast<char*>(std::malloc(s.size() + 1));
        if (!copy) throw std::bad_alloc();
        std::memcpy(copy, s.c_str(), s.size() + 1);
        *out = copy;
        // The length leaves out the terminating zero and is written only after the copy has
        // succeeded.
        if (length) *length = s.size();
    });
}

// The counterpart of kavrel_fit_report. Names, warnings and arrays are borrowed from their handles
// and must not be passed here.
void kavrel_string_free(char* s) { std::free(s); }

kavrel_status kavrel_fit_check(const kavrel_fit* fit, kavrel_error* err) {
    // Declared outside the body so that the findings outlive guarded, which can only report
    // exceptions.
    NonFiniteReport problems;
    const kavrel_status st = guarded(err, KAVREL_ERROR_ANALYSIS, [&] {
        require(fit, "fit");
        problems = find_nonfinite_numbers(fit->data, fit->result);
    });
    // An error of the check itself, such as a NULL fit, takes precedence over its findings.
    // Otherwise guarded has left err cleared and the next line fills it with what was found.
    if (st != KAVREL_OK || problems.empty()) return st;
    return fail(err, KAVREL_ERROR_NONFINITE, problems.message());
}

// Ends the life of every array, name and warning pointer obtained from this fit.
void kavrel_fit_free(kavrel_fit* fit) { delete fit; }

// ---- batches ----------------------------------------------------------------------------------

int kavrel_batch_seed(int master_seed, const char* name) {
    // There is no status to return, so a NULL name gives 0, which a caller cannot tell apart from
    // a seed that happens to be 0.
    return name ? batch_seed(master_seed, name) : 0;
}

kavrel_status kavrel_resample_draws(const double* w, int m, int count, unsigned long long seed,
                                    int systematic, int* out, kavrel_error* err) {
    return guarded(err, KAVREL_ERROR_ANALYSIS, [&] {
        require(w, "w");
        require(out, "out");
        // Must come before the vector is built from w and w + m, since a negative m would form an
        // invalid range.
        if (m < 1) throw AnalysisError("resampling needs at least one weight");
        if (count < 1) throw OptionError("count", "the number of resampled draws must be at least 1");
        const std::vector<int> chosen =
            resample_draws(std::vector<double>(w, w + m), count, seed, systematic != 0);
        // out receives as many ints as resample_draws returned, so the caller must provide room
        // for them beforehand.
        std::memcpy(out, chosen.data(), chosen.size() * sizeof(int));
    });
}

kavrel_status kavrel_batch_list(const char* source, kavrel_batch** out, kavrel_error* err) {
    if (out) *out = nullptr;
    return guarded(err, KAVREL_ERROR_INPUT, [&] {
        require(source, "source");
        require(out, "out");
        auto b = std::make_unique<kavrel_batch>();
        // Only the list is stored; the data of an entry is read in kavrel_batch_dataset.
        b->datasets = list_batch(source);
        *out = b.release();
    });
}

int kavrel_batch_size(const kavrel_batch* batch) {
    // A missing batch counts as empty, so a loop over its size does nothing.
    return batch ? static_cast<int>(batch->datasets.size()) : 0;
}

const char* kavrel_batch_name(const kavrel_batch* batch, int i) {
    // The index is the one kavrel_batch_dataset takes, so names and datasets can be paired by
    // position.
    if (!batch || i < 0 || static_cast<std::size_t>(i) >= batch->datasets.size()) return nullptr;
    return batch->datasets[static_cast<std::size_t>(i)].name.c_str();
}

kavrel_status kavrel_batch_dataset(const kavrel_batch* batch, int i, const kavrel_options* options,
                                   kavrel_dataset** out, kavrel_error* err) {
    if (out) *out = nullptr;
    return guarded(err, KAVREL_ERROR_INPUT, [&] {
        require(batch, "batch");
        require(out, "out");
        // Checked before the element is touched. Here a bad index is an input error with a
        // message, while kavrel_batch_name answers it with NULL.
        if (i < 0 || static_cast<std::size_t>(i) >= batch->datasets.size())
            throw BatchError("the batch has no dataset " + std::to_string(i));
        const BatchDataset& bd = batch->datasets[static_cast<std::size_t>(i)];
        auto d = std::make_unique<kavrel_dataset>();
        // Reading happens at this call, so a bad dataset fails alone and the caller can go on with
        // the next index. The resulting handle is freed separately from the batch.
        d->data = read_batch_dataset(bd, options ? options->options.reading : CsvOptions{});
        d->source = batch_dataset_source(bd);
        *out = d.release();
    });
}

void kavrel_batch_free(kavrel_batch* batch) { delete batch; }

}  // extern "C"
