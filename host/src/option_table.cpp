// The option table: names, value syntax and range checks of every setting, in one place for
// kavrel-fit, the C interface and the packages built on it. Numbers are parsed strictly
// (the whole text, C locale, finite), so that every host accepts exactly the same values.
#include "kavrel/host/options.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <string>

namespace kavrel::host {
namespace {

// Turns option names and text values into fields of an EngineOptions, and gives callers the list
// of options to show or search. One static table pairs each option's description with a setter;
// set_option finds the row by name and runs its setter, which parses the text and stores the
// result. Bad text ends in an OptionError that carries the option's name. Checks that need the
// number of outcomes wait for EngineOptions::analysis_options, which is called once the options
// are set and that number is known.
constexpr int kMaxThreads = 256;

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Whole-text integer parse shared by parse_int and the options whose range exceeds an int.
// std::from_chars skips no white space, so " 5" is refused, as are "1.5" and "1e3", where parsing
// stops before the end.
long long parse_integer(std::string_view name, std::string_view s) {
    long long v = 0;
    const char* b = s.data();
    const char* e = s.data() + s.size();
    // std::from_chars takes a minus sign but no plus sign, so a leading plus is stepped over here;
    // "+5" gives 5.
    if (b != e && *b == '+') ++b;
    const auto [ptr, ec] = std::from_chars(b, e, v);
    // Tested before the syntax check, so that a number too large for long long is reported as out
    // of range and not as "expects an integer".
    if (ec == std::errc::result_out_of_range)
        throw OptionError(std::string(name), "value " + std::string(s) + " is out of range");
    // ptr != e is what refuses trailing text: for "12abc" the conversion succeeds with 12 but
    // stops at "a".
    if (ec != std::errc() || ptr != e || s.empty())
        throw OptionError(std::string(name), "expects an integer, got " + quoted(s));
    return v;
}

int parse_int(std::string_view name, std::string_view s) {
    const long long v = parse_integer(name, s);
    // The range is checked on the wide value, before the cast could change it: 3000000000 fits a
    // long long but exceeds INT_MAX (2147483647) and is refused.
    if (v < INT_MIN || v > INT_MAX)
        throw OptionError(std::string(name), "value " + std::string(s) + " is out of range");
    return static_cast<int>(v);
}

double parse_double(std::string_view name, std::string_view s) {
    double v = 0.0;
    const char* b = s.data();
    const char* e = s.data() + s.size();
    if (b != e && *b == '+') ++b;
    const auto [ptr, ec] = std::from_chars(b, e, v);
    // from_chars also reads "inf" and "nan", hence the isfinite test. An overflowing value such as
    // 1e999 comes back with an error code and gets the same message.
    if (ec != std::errc() || ptr != e || s.empty() || !std::isfinite(v))
        throw OptionError(std::string(name), "expects a finite number, got " + quoted(s));
    return v;
}

// Splits on commas and parses each item with parse_double. The result has at least one value: an
// empty text gives one empty item, which parse_double refuses, and so do "1,,2" and a trailing
// comma as in "1,2,".
std::vector<double> parse_list(std::string_view name, std::string_view s) {
    std::vector<double> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = s.find(',', start);
        std::string_view item =
            s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        // Only blanks around an item have been removed, so "1, 2" gives two values, while a tab or
        // a blank inside a number still makes parse_double throw.
        out.push_back(parse_double(name, item));
        if (comma == std::string_view::npos) break;
        // After a trailing comma start equals s.size(), which substr allows; the next turn then
        // sees an empty item and throws.
        start = comma + 1;
    }
    return out;
}

// The comparison is exact and case-sensitive: "True" or an empty text throws. Only parse_flag
// gives the empty text a meaning.
bool parse_bool(std::string_view name, std::string_view s) {
    if (s == "true" || s == "1" || s == "yes") return true;
    if (s == "false" || s == "0" || s == "no") return false;
    throw OptionError(std::string(name), "expects true or false, got " + quoted(s));
}

// A flag's value: "" or "true" sets it, "false" unsets it.
bool parse_flag(std::string_view name, std::string_view s) {
    return s.empty() ? true : parse_bool(name, s);
}

using Setter = void (*)(EngineOptions&, std::string_view name, std::string_view value);

// The setter is a plain function pointer, so a row's lambda cannot capture anything: what it needs
// comes through its arguments, and what it changes is in the EngineOptions it is given.
struct Entry {
    OptionInfo info;
    Setter set;
};

// One row per option. A new option adds one row here (and its field in AnalysisOptions or
// CsvOptions); kavrel-fit, the C interface and the packages then know it.
const std::vector<Entry>& entries() {
    // Built on the first call and kept for the life of the program. Names must be unique, because
    // both lookups stop at the first match and a second row of the same name would never be
    // reached.
    static const std::vector<Entry> table = {
        {{"draws", "N", "importance-sampling draws (default 10000)"},
         [](EngineOptions& o, std::string_view n, std::string_view v) {
             // The value goes to a local first and is stored only after its check, so a refused
             // value leaves the earlier setting in place. The other range-checked rows follow the
             // same order.
             const int draws = parse_int(n, v);
             if (draws < 1) throw OptionError(std::string(n), "must be at least 1");
             o.analysis.draws = draws;
         }},
        {{"seed", "S", "random seed (default 1; the same seed gives the same numbers)"},
         [](EngineOptions& o, std::string_view n, std::string_view v) { o.analysis.seed = parse_int(n, v); }},
        {{"nu", "X", "prior parameter nu (default r + 1: uniform prior on W)"},
         [](EngineOptions& o, std::string_view n, std::string_view v) { o.analysis.nu = parse_double(n, v); }},
        {{"proposal", "NAME",
          "proposal of the importance sampling: posterior (default:\n"
          "Wishart(nu_s, S) restricted to W <= I, the most efficient by its\n"
          "pilot of kernels centred on the mode or matched to its slope,\n"
          "refitted to pilots, or at a boundary mode where those fall short a\n"
          "Wishart kernel in U = I - W, and where all of these fall short the\n"
          "matrix Beta family fitted to the pilots, mixed with a defensive\n"
          "member where the best member is weak), posterior-economy (the\n"
          "default before the rules for costly pilots and the defensive\n"
          "mixture, reproducing its numbers), posterior-beta (the\n"
          "default of the release that added the matrix Beta family,\n"
          "reproducing its numbers), posterior-mirrored (the\n"
          "same without the matrix Beta family, reproducing the numbers of the\n"
          "default before it), posterior-wishart (without the kernel in U\n"
          "either, reproducing the numbers of the 2026-12 default),\n"
          "posterior-2026 (the posterior design of the 2026\n"
          "releases, reproducing their numbers), prior (Wishart(nu_s, I)\n"
          "restricted to W <= I), or prior-legacy (the same with the row\n"
          "caps of earlier versions, reproducing their numbers)"},
         [](EngineOptions& o, std::string_view n, std::string_view v) {
             // The accepted names are spelled out here and again in the error text and the help
             // text above, so a new proposal has to be added to all three.
             if (v != "posterior" && v != "posterior-economy" && v != "posterior-beta" &&
                 v != "posterior-mirrored" &&
                 v != "posterior-wishart" &&
                 v != "posterior-2026" && v != "prior" && v != "prior-legacy")
                 throw OptionError(std::string(n), "must be posterior, posterior-economy, posterior-beta, posterior-mirrored, posterior-wishart, posterior-2026, prior or prior-legacy, got \"" +
                                                       std::string(v) + "\"");
             o.analysis.proposal = std::string(v);
         }},
        {{"pilot-draws", "N",
          "draws of each pilot of the posterior proposal (default 2000;\n"
          "0: centred on the mode, no refit)"},
         [](EngineOptions& o, std::string_view n, std::string_view v) {
             const int draws = parse_int(n, v);
             // Zero is valid here, unlike for draws: draw_centred then runs no pilots and samples
             // from the proposal centred on the mode. It also lowers a pilot size above the number
             // of draws to that number.
             if (draws < 0) throw OptionError(std::string(n), "must not be negative");
             o.analysis.pilot_draws = draws;
         }},
        {{"max-attempts", "N", "stop with an error after N sampler attempts (default 1e9)"},
         [](EngineOptions& o, std::string_view n, std::string_view v) {
             // Read as a double so that "1e9" is accepted, which the integer parser would refuse
             // at the "e".
             const double attempts = parse_double(n, v);
             // The upper limit keeps the cast below defined: 9e18 is under the largest long long,
             // about 9.22e18. A fraction is cut off by the cast, so 1.5 becomes 1.
             if (!(attempts >= 1.0) || attempts > 9e18)
                 throw OptionError(std::string(n), "must be between 1 and 9e18");
             o.analysis.max_attempts = static_cast<long long>(attempts);
         }},
        {{"max-seconds", "X", "stop with an error after X seconds of sampling (default: none)"},
         [](EngineOptions& o, std::string_view n, std::string_view v) {
             const double seconds = parse_double(n, v);
             // Zero is refused and does not mean "no limit"; the absence of a limit is expressed
             // by not setting the option.
             if (!(seconds > 0.0)) throw OptionError(std::string(n), "must be positive");
             o.analysis.max_seconds = seconds;
         }},
        {{"proposal-df", "N",
          "integer degrees of freedom of the Wishart proposal (prior kinds:\n"
          "default max(r, min(floor(nu), floor(J - q + nu) - 1)); posterior:\n"
          "the final stage's, default from the pilots)"},
         [](EngineOptions& o, std::string_view n, std::string_view v) {
             const int df = parse_int(n, v);
             // Only the bound that holds for any data is checked here. The number of outcomes r is
             // not known yet; make_proposal and make_centred_proposal later refuse a df below r.
             if (df < 1) throw OptionError(std::string(n), "must be at least 1");
             o.analysis.proposal_df = df;
         }},
        {{"prior-scale", "LIST",
          "prior scale M: r*r values (column-major) or r values (diagonal),\n"
          "comma-separated, or mean-v (default: the mean of the V_j) or reml\n"
          "(the REML estimate of A plus the mean of the V_j)"},
         [](EngineOptions& o, std::string_view n, std::string_view v) {
             if (v == "mean-v") {
                 o.analysis.prior_scale_rule = PriorScaleRule::mean_v;
                 // Drops a list given by an earlier call. Otherwise analysis_options would still
                 // copy those values into prior_scale although a named rule was chosen last.
                 o.prior_scale_values.reset();
             } else if (v == "reml") {
                 o.analysis.prior_scale_rule = PriorScaleRule::reml;
                 o.prior_scale_values.reset();
             } else {
                 // Any text other than the two rule names must be a list of numbers, so a misspelt
                 // rule is reported as a bad number. The count is checked in analysis_options,
                 // where r is known; prior_scale_rule keeps its value.
                 o.prior_scale_values = parse_list(n, v);
             }
         }},
        {{"mode-method", "M",
          "how the posterior mode is found: squarem (default; accelerated\n"
          "EM) or em (the classic EM iteration, as in earlier versions)"},
         [](EngineOptions& o, std::string_view n, std::string_view v) {
             if (v == "squarem") o.analysis.mode_method = ModeMethod::squarem;
             else if (v == "em") o.analysis.mode_method = ModeMethod::em;
             else throw OptionError(std::string(n), "expects squarem or em, got " + quoted(v));
         }},
        {{"tol", "X",
          "convergence tolerance of the mode (default 1e-10). squarem: on the\n"
          "stationarity measure (relative to V + A) and on the change of the\n"
          "log posterior; em: on the largest change of A~ in one update"},
         [](EngineOptions& o, std::string_view n, std::string_view v) {
             const double tol = parse_double(n, v);
             // Zero is allowed; only negative tolerances are refused.
             if (tol < 0.0) throw OptionError(std::string(n), "must not be negative");
             o.analysis.tol = tol;
         }},
        {{"maxit", "N", "limit on EM-map evaluations (em: iterations; default 5000)"},
         [](EngineOptions& o, std::string_view n, std::string_view v) {
             const int maxit = parse_int(n, v);
             if (maxit < 1) throw OptionError(std::string(n), "must be at least 1");
             o.analysis.maxit = maxit;
         }},
        {{"threads", "N",
          "threads that weight the draws (default 1; more threads give the\n"
          "same log weights and moments equal up to rounding)"},
         [](EngineOptions& o, std::string_view n, std::string_view v) {
             const int threads = parse_int(n, v);
             if (threads < 1 || threads > kMaxThreads)
                 throw OptionError(std::string(n), "must be between 1 and " + std::to_string(kMaxThreads));
             o.analysis.threads = threads;
         }},
        {{"weighting-memory", "MB",
          "memory the weighting may keep per-draw results in, MiB (default\n"
          "an eighth of the machine's memory, 512 to 2048, shared among\n"
          "--batch workers; 0: two passes over the draws; the same numbers\n"
          "either way)"},
         [](EngineOptions& o, std::string_view n, std::string_view v) {
             // Uses parse_integer because the permitted range, up to 2^40, goes beyond an int.
             const long long mib = parse_integer(n, v);
             if (mib < 0 || mib > (1LL << 40)) throw OptionError(std::string(n), "must be between 0 and 2^40");
             // Converts MiB to bytes: 512 becomes 536870912. The limit of 2^40 makes the largest
             // result 2^60, which still fits a signed 64-bit integer. Zero stays zero.
             o.analysis.weighting_memory = mib << 20;
         }},
        {{"weighting-arithmetic", "A",
          "how each draw's likelihood and group moments are formed:\n"
          "structured (default; on the Kronecker structure of the design,\n"
          "faster with covariates) or library (the dense arithmetic of earlier\n"
          "versions, reproducing their numbers bit for bit; the two differ by\n"
          "rounding only)"},
         [](EngineOptions& o, std::string_view n, std::string_view v) {
             if (v == "structured") o.analysis.weighting_arithmetic = WeightingArithmetic::structured;
             else if (v == "library") o.analysis.weighting_arithmetic = WeightingArithmetic::library;
             else throw OptionError(std::string(n), "expects structured or library, got " + quoted(v));
         }},
        {{"level", "X", "level of every central interval, 0 < X < 1 (default 0.95)"},
         [](EngineOptions& o, std::string_view n, std::string_view v) {
             const double level = parse_double(n, v);
             // The level is a fraction, not a percentage: 0.95 passes, 95 is refused, and so are 0
             // and 1 themselves.
             if (!(level > 0.0 && level < 1.0)) throw OptionError(std::string(n), "must lie strictly between 0 and 1");
             o.analysis.level = level;
         }},
        {{"predict-at", "LIST",
          "covariates of the new group whose true effects are predicted, q\n"
          "comma-separated values, intercept included (default: their means)"},
         [](EngineOptions& o, std::string_view n, std::string_view v) { o.analysis.predict_covariates = parse_list(n, v); }},
        {{"draw-gamma", "", "with --draws-out: also one draw of gamma per draw of A, from its\n"
                            "normal distribution given A"},
         [](EngineOptions& o, std::string_view n, std::string_view v) { o.analysis.draw_gamma = parse_flag(n, v); }},
        {{"intercept", "BOOL", "add an intercept before the x: covariates (default true)"},
         [](EngineOptions& o, std::string_view n, std::string_view v) { o.reading.intercept = parse_bool(n, v); }},
        {{"no-intercept", "", "do not add an intercept to the x: covariates"},
         [](EngineOptions& o, std::string_view n, std::string_view v) { o.reading.intercept = !parse_flag(n, v); }},
        {{"layout", "L",
          "input layout: long, metafor (study,outcome,yi,vi[,V.1..V.n]) or\n"
          "wide (group,y:<o>,v:<o>,cor:<o>:<o>); default auto (from the header)"},
         [](EngineOptions& o, std::string_view n, std::string_view v) {
             // parse_csv_layout knows nothing of options, so its std::invalid_argument is turned
             // into an OptionError that names the option and keeps the message.
             try {
                 o.reading.layout = parse_csv_layout(std::string(v));
             } catch (const std::invalid_argument& e) {
                 throw OptionError(std::string(n), e.what());
             }
         }},
    };
    return table;
}

}  // namespace

// The descriptions without the setters, in table order, copied once on first use. The vector is
// not changed afterwards, so pointers into it, such as those find_option returns, stay valid while
// the program runs.
const std::vector<OptionInfo>& option_table() {
    static const std::vector<OptionInfo> infos = [] {
        std::vector<OptionInfo> v;
        for (const Entry& e : entries()) v.push_back(e.info);
        return v;
    }();
    return infos;
}

// Exact match on the bare name, "seed" and not "--seed". An unknown name gives nullptr, where
// set_option throws.
const OptionInfo* find_option(std::string_view name) {
    for (const OptionInfo& info : option_table())
        if (name == info.name) return &info;
    return nullptr;
}

// Applies one setting at a time, so for options that write the same field the last call wins:
// no-intercept followed by intercept with "true" leaves the intercept on.
void set_option(EngineOptions& options, std::string_view name, std::string_view value) {
    for (const Entry& e : entries())
        if (name == e.info.name) {
            // The name is passed on so that the setter's errors can report it; such an error
            // leaves this function as it is.
            e.set(options, name, value);
            return;
        }
    throw OptionError(std::string(name), "unknown option");
}

// Gives code outside this file the integer syntax and range of the options; the name serves only
// for the error text.
int parse_int_value(std::string_view name, std::string_view text) { return parse_int(name, text); }

// Resolves the prior scale for r outcomes on a copy. The stored options stay as they were set, so
// the call can be repeated with another r.
AnalysisOptions EngineOptions::analysis_options(int r) const {
    AnalysisOptions out = analysis;
    if (!prior_scale_values) return out;
    const std::vector<double>& v = *prior_scale_values;
    // A negative r counts as 0; cast directly, it would become a huge unsigned size.
    const std::size_t n = static_cast<std::size_t>(std::max(r, 0));
    // The length decides the meaning: for r = 3, nine values are the full matrix, three its
    // diagonal, and four an error. For r = 1 both readings give the same single value. Only the
    // count is checked here, not symmetry or definiteness.
    if (v.size() == n * n) {
        out.prior_scale = v;
    } else if (v.size() == n) {
        std::vector<double> m(n * n, 0.0);
        // Column-major, so element (i, i) sits at i + i * n: positions 0, 4 and 8 for r = 3. The
        // rest stays zero.
        for (std::size_t i = 0; i < n; ++i) m[i + i * n] = v[i];
        out.prior_scale = std::move(m);
    } else {
        // A list of the wrong length is reported here and not when the option is set, so callers
        // must expect an OptionError from this step too.
        throw OptionError("prior-scale", "needs " + std::to_string(n * n) + " values (an " +
                                             std::to_string(r) + " x " + std::to_string(r) +
                                             " matrix, column-major) or " + std::to_string(r) +
                                             " (its diagonal), got " + std::to_string(v.size()));
    }
    return out;
}

}  // namespace kavrel::host
