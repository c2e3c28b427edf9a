// Command-line parsing for kavrel-fit: strict numbers, every value checked before the analysis.
#include "options.hpp"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

namespace kavrel_fit {
namespace {

constexpr int kMaxThreads = 256;

int parse_int(const std::string& flag, const std::string& s) {
    long long v = 0;
    const char* b = s.data();
    const char* e = s.data() + s.size();
    if (b != e && *b == '+') ++b;
    const auto [ptr, ec] = std::from_chars(b, e, v);
    if (ec != std::errc() || ptr != e || s.empty())
        throw UsageError(flag + " expects an integer, got \"" + s + "\"");
    if (v < INT_MIN || v > INT_MAX)
        throw UsageError(flag + " value " + s + " is out of range");
    return static_cast<int>(v);
}

double parse_double(const std::string& flag, const std::string& s) {
    double v = 0.0;
    const char* b = s.data();
    const char* e = s.data() + s.size();
    if (b != e && *b == '+') ++b;
    const auto [ptr, ec] = std::from_chars(b, e, v);
    if (ec != std::errc() || ptr != e || s.empty() || !std::isfinite(v))
        throw UsageError(flag + " expects a finite number, got \"" + s + "\"");
    return v;
}

std::vector<double> parse_list(const std::string& flag, const std::string& s) {
    std::vector<double> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = s.find(',', start);
        std::string item = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        while (!item.empty() && item.front() == ' ') item.erase(item.begin());
        while (!item.empty() && item.back() == ' ') item.pop_back();
        out.push_back(parse_double(flag, item));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

}  // namespace

const char* usage_text() {
    return R"(Usage: kavrel-fit [options] [data.csv]

Fits the two-level multivariate normal model y_j ~ N(X_j gamma, V_j + A) with the
prior |W|^((nu - r - 1)/2) on W = (I + A~)^-1 (A~ = A on the prior scale): the posterior
mode by EM, then posterior means and SDs by importance sampling. Without a file the
bundled periodontal trials (5 trials, 2 outcomes) are analysed. See docs/kavrel-fit.md.

Input: CSV in long form, one row per group and outcome:
  group,outcome,estimate,cov:<outcome 1>,...,cov:<outcome r>[,x:<covariate>...]

Options:
  --draws N          importance-sampling draws (default 10000)
  --seed S           random seed (default 1; the same seed gives the same numbers)
  --nu X             prior parameter nu (default r + 1: uniform prior on W)
  --proposal-df N    integer degrees of freedom of the Wishart proposal
                     (default max(r, min(floor(nu), floor(J - q + nu) - 1)))
  --prior-scale LIST prior scale M: r*r values (column-major) or r values (diagonal),
                     comma-separated (default: the mean of the V_j)
  --tol X            EM tolerance on the largest change of A (default 1e-10)
  --maxit N          EM iteration limit (default 5000)
  --threads N        threads that weight the draws (default 1; more threads give the
                     same log weights and moments equal up to rounding)
  --no-intercept     do not add an intercept to the x: covariates
  --batch SOURCE     analyse many datasets: SOURCE is a directory of *.csv files, a
                     manifest (one dataset file per line) or one CSV whose first column
                     is "dataset"; one JSON line per dataset on standard output, each
                     with its seed derived from --seed and the dataset's name
                     (docs/batch.md); failures are reported per dataset
  --jobs N           worker processes for --batch (default 1; results identical)
  --json             machine-readable output on standard output
  --quiet            no progress on standard error
  --progress         progress of every stage, however short (default: stages that
                     take more than half a second)
  --help             this text
  --version          the program's version

Warnings go to standard error as well as into the report. Exit status: 0 success;
1 unusable input or an analysis that cannot run; 2 bad command line; 3 the analysis
ran but its result has a NaN or infinite number (the report is still written;
standard error says which numbers and why), or with --batch some datasets failed.
)";
}

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool has_value = false;
        if (arg.rfind("--", 0) == 0) {
            const auto eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
                has_value = true;
            }
        }
        const auto need = [&]() -> std::string {
            if (has_value) return value;
            if (i + 1 >= argc) throw UsageError(arg + " needs a value");
            return argv[++i];
        };
        const auto no_value = [&]() {
            if (has_value) throw UsageError(arg + " takes no value");
        };
        if (arg == "--help" || arg == "-h") {
            no_value();
            o.help = true;
        } else if (arg == "--version") {
            no_value();
            o.version = true;
        } else if (arg == "--json") {
            no_value();
            o.json = true;
        } else if (arg == "--quiet") {
            no_value();
            o.progress = ProgressMode::never;
        } else if (arg == "--progress") {
            no_value();
            o.progress = ProgressMode::always;
        } else if (arg == "--no-intercept") {
            no_value();
            o.intercept = false;
        } else if (arg == "--batch") {
            o.batch = need();
        } else if (arg == "--jobs") {
            o.jobs = parse_int(arg, need());
            if (o.jobs < 1 || o.jobs > kMaxThreads)
                throw UsageError("--jobs must be between 1 and " + std::to_string(kMaxThreads));
        } else if (arg == "--draws") {
            o.analysis.draws = parse_int(arg, need());
            if (o.analysis.draws < 1) throw UsageError("--draws must be at least 1");
        } else if (arg == "--seed") {
            o.analysis.seed = parse_int(arg, need());
        } else if (arg == "--nu") {
            o.analysis.nu = parse_double(arg, need());
        } else if (arg == "--proposal-df") {
            o.analysis.proposal_df = parse_int(arg, need());
            if (*o.analysis.proposal_df < 1) throw UsageError("--proposal-df must be at least 1");
        } else if (arg == "--prior-scale") {
            o.prior_scale_values = parse_list(arg, need());
        } else if (arg == "--tol") {
            o.analysis.tol = parse_double(arg, need());
            if (o.analysis.tol < 0.0) throw UsageError("--tol must not be negative");
        } else if (arg == "--maxit") {
            o.analysis.maxit = parse_int(arg, need());
            if (o.analysis.maxit < 1) throw UsageError("--maxit must be at least 1");
        } else if (arg == "--threads") {
            o.analysis.threads = parse_int(arg, need());
            if (o.analysis.threads < 1 || o.analysis.threads > kMaxThreads)
                throw UsageError("--threads must be between 1 and " + std::to_string(kMaxThreads));
        } else if (arg == "-") {
            if (o.input) throw UsageError("only one input file may be given");
            o.input = arg;
        } else if (!arg.empty() && arg[0] == '-') {
            throw UsageError("unknown option " + arg);
        } else {
            if (o.input) throw UsageError("only one input file may be given");
            o.input = arg;
        }
    }
    return o;
}

}  // namespace kavrel_fit
