// Command-line parsing for kavrel-fit: strict numbers, every value checked before the analysis.
#include "options.hpp"

#include <algorithm>
#include <string>

#include "kavrel/host/options.hpp"

namespace kavrel_fit {
namespace {

// Turns the command line into one Options value and builds the --help text, drawing on the
// engine's option table for both. The program's own flags are matched by name first; another
// argument starting with two dashes is looked up in that table. Engine settings gather in a
// separate EngineOptions and reach the result only after the last argument. Engine complaints are
// rethrown as UsageError with the flag's name in front.
constexpr int kMaxJobs = 256;

// The analysis options' lines of --help, from the engine's option table.
std::string analysis_option_lines() {
    std::string out;
    for (const auto& info : kavrel::host::option_table()) {
        if (std::string(info.name) == "intercept") continue;  // --no-intercept says it
        std::string flag = std::string("  --") + info.name;
        // An empty placeholder marks an option without a value; parse_options uses the same test
        // to decide whether to read one.
        if (*info.placeholder) flag += std::string(" ") + info.placeholder;
        // Help text starts at column 21. A 10-character flag is padded to 21, while one of 25
        // grows to 26, so a space always separates the two and resize never cuts the flag.
        flag.resize(std::max<std::size_t>(flag.size() + 1, 21), ' ');
        std::string help = info.help;
        // Continuation lines get the same indent. The search resumes just after the newline found,
        // so it moves on through the inserted spaces and ends.
        for (std::size_t at = help.find('\n'); at != std::string::npos; at = help.find('\n', at + 1))
            help.insert(at + 1, std::string(21, ' '));
        out += flag + help + "\n";
    }
    return out;
}

}  // namespace

const char* usage_text() {
    // Static, so the text is built once, on the first call, and the returned pointer outlives the
    // function.
    static const std::string text = R"(Usage: kavrel-fit [options] [data.csv]

Fits the two-level multivariate normal model y_j ~ N(X_j gamma, V_j + A) with the
prior |W|^((nu - r - 1)/2) on W = (I + A~)^-1 (A~ = A on the prior scale): the posterior
mode by EM, then posterior means and SDs by importance sampling. Without a file the
bundled periodontal trials (5 trials, 2 outcomes) are analysed. See docs/kavrel-fit.md.

Input: CSV in long form, one row per group and reported outcome:
  group,outcome,estimate,cov:<outcome 1>,...,cov:<outcome r>[,x:<covariate>...]
(or the metafor or wide layout, see --layout); a group may leave outcomes out.

Options:
)" + analysis_option_lines() + R"(  --draws-out FILE   write the accepted draws of A (original scale) with their
                     normalised weights to FILE as JSON (with --draw-gamma also
                     one draw of gamma per draw of A)
  --plot FILE.svg    write the forest plot (observed and shrunken estimates per group,
                     pooled diamond, prediction interval, tau, diagnostics) as SVG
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
    return text.c_str();
}

// Opens no file. Of the program's own options a repeated one takes its last value, but a second
// input is an error.
Options parse_options(int argc, char** argv) {
    Options o;
    kavrel::host::EngineOptions engine;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool has_value = false;
        // Splits at the first '=' only: --plot=a=b.svg gives the value a=b.svg, and a file named
        // a=b.csv stays whole. has_value keeps "--jobs=" distinct from "--jobs".
        if (arg.rfind("--", 0) == 0) {
            const auto eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
                has_value = true;
            }
        }
        // Without an inline value this advances the loop's own i, so call it at most once per
        // option. The next argument is taken as it stands, even if it begins with a dash.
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
            // Parsing goes on, so a bad argument after --help still throws.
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
        } else if (arg == "--draws-out") {
            o.draws_out = need();
            if (o.draws_out->empty()) throw UsageError("--draws-out needs a file name");
        } else if (arg == "--plot") {
            o.plot = need();
            const std::string& f = *o.plot;
            // The length test comes first because size() - 4 would wrap around for shorter names;
            // it also rejects a bare ".svg". The match is case-sensitive.
            if (f.size() < 5 || f.compare(f.size() - 4, 4, ".svg") != 0)
                throw UsageError("--plot needs a file name ending in .svg (the forest plot is written as SVG)");
        } else if (arg == "--batch") {
            o.batch = need();
        } else if (arg == "--jobs") {
            // Only OptionError is translated; the UsageError that need() throws for a missing
            // value passes through unchanged.
            try {
                o.jobs = kavrel::host::parse_int_value("jobs", need());
            } catch (const kavrel::host::OptionError& e) {
                throw UsageError(arg + " " + e.problem());
            }
            if (o.jobs < 1 || o.jobs > kMaxJobs)
                throw UsageError("--jobs must be between 1 and " + std::to_string(kMaxJobs));
        } else if (const auto* info = arg.rfind("--", 0) == 0 ? kavrel::host::find_option(arg.substr(2)) : nullptr) {
            // An analysis or reading option of the engine's table.
            const std::string v = *info->placeholder ? need() : (no_value(), std::string());
            try {
                kavrel::host::set_option(engine, info->name, v);
            } catch (const kavrel::host::OptionError& e) {
                throw UsageError(arg + " " + e.problem());
            }
        } else if (arg == "-") {
            // A lone dash counts as an input, so it must be tested before the branch that rejects
            // a leading dash.
            if (o.input) throw UsageError("only one input file may be given");
            o.input = arg;
        } else if (!arg.empty() && arg[0] == '-') {
            throw UsageError("unknown option " + arg);
        } else {
            if (o.input) throw UsageError("only one input file may be given");
            o.input = arg;
        }
    }
    // These copies replace the initial values in Options, so for options not given the engine's
    // defaults apply.
    o.analysis = engine.analysis;
    o.prior_scale_values = engine.prior_scale_values;
    o.intercept = engine.reading.intercept;
    o.layout = engine.reading.layout;
    return o;
}

}  // namespace kavrel_fit
