// kavrel-fit: the complete Bayesian analysis of a two-level multivariate normal dataset
// (posterior mode by EM, posterior means and SDs by importance sampling) from the command line.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <new>
#include <sstream>

#include "kavrel/host/analysis.hpp"
#include "kavrel/host/batch.hpp"
#include "kavrel/host/dataset_csv.hpp"
#include "kavrel/host/options.hpp"
#include "kavrel/host/report.hpp"
#include "kavrel/kavrel.h"
#include "options.hpp"

namespace kavrel_fit {
extern const char* const kBundledDataset;
}

namespace {

// A progress line on standard error, shown only on a terminal and only once a run has taken
// more than half a second.
class Progress {
public:
    explicit Progress(bool enabled) : enabled_(enabled && isatty(STDERR_FILENO)) {}
    ~Progress() { finish(); }

    void update(const char* stage, double fraction) {
        if (!enabled_) return;
        const auto now = std::chrono::steady_clock::now();
        if (!shown_ && now - start_ < std::chrono::milliseconds(500)) return;
        if (shown_ && now - last_ < std::chrono::milliseconds(100) && fraction < 1.0) return;
        if (stage_ != stage) {
            stage_ = stage;
            stage_start_ = now;
        }
        shown_ = true;
        last_ = now;
        // The remaining time of the stage, from its rate so far.
        const double spent = std::chrono::duration<double>(now - stage_start_).count();
        char left[40] = "";
        if (fraction > 0.01 && fraction < 1.0 && spent > 0.5)
            std::snprintf(left, sizeof left, ", about %.0f s left", spent * (1.0 - fraction) / fraction);
        std::fprintf(stderr, "\r%-10s %3d%%%-24s", stage, static_cast<int>(fraction * 100.0 + 0.5), left);
        std::fflush(stderr);
    }
    void finish() {
        if (shown_) std::fprintf(stderr, "\r%40s\r", "");
        shown_ = false;
    }

private:
    bool enabled_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_ = start_;
    std::string stage_;
    std::chrono::steady_clock::time_point stage_start_ = start_;
};

// --batch: one JSON line per dataset on standard output; status 0 when every dataset was
// analysed, 3 when some failed (each failure is on its line and on standard error), 1 when
// the batch itself cannot be listed.
int run_batch_mode(const kavrel_fit::Options& opt) {
    using namespace kavrel::host;
    if (opt.input) {
        std::cerr << "kavrel-fit: --batch takes its datasets from SOURCE; no data file may be "
                     "given beside it\n";
        return 2;
    }
    if (opt.prior_scale_values) {
        std::cerr << "kavrel-fit: --prior-scale cannot be used with --batch (its size depends "
                     "on each dataset's outcomes)\n";
        return 2;
    }
    if (opt.draws_out || opt.analysis.draw_gamma) {
        std::cerr << "kavrel-fit: --draws-out and --draw-gamma cannot be used with --batch (one "
                     "file holds the draws of one analysis)\n";
        return 2;
    }
    std::vector<BatchDataset> datasets;
    try {
        datasets = list_batch(*opt.batch);
    } catch (const BatchError& e) {
        std::cerr << "kavrel-fit: " << e.what() << '\n';
        return 1;
    }
    BatchOptions options;
    options.analysis = opt.analysis;
    options.csv.intercept = opt.intercept;
    options.csv.layout = opt.layout;
    options.jobs = opt.jobs;
    Progress progress(!opt.quiet);
    int failed = 0;
    const std::vector<BatchOutcome> outcomes =
        run_batch(datasets, options, std::cout, [&](int done, int total, const BatchOutcome& o) {
            if (!o.ok) {
                ++failed;
                progress.finish();
                std::cerr << "kavrel-fit: dataset " << o.name << ": " << o.message << '\n';
            }
            progress.update("batch", double(done) / double(total));
        });
    progress.finish();
    std::cout.flush();
    if (!std::cout) return 1;
    if (failed > 0) {
        std::cerr << "kavrel-fit: " << failed << " of " << outcomes.size()
                  << " datasets failed\n";
        return 3;
    }
    return 0;
}

int run(int argc, char** argv) {
    using namespace kavrel::host;
    kavrel_fit::Options opt;
    try {
        opt = kavrel_fit::parse_options(argc, argv);
    } catch (const kavrel_fit::UsageError& e) {
        std::cerr << "kavrel-fit: " << e.what() << "\nTry 'kavrel-fit --help'.\n";
        return 2;
    }
    if (opt.help) {
        std::cout << kavrel_fit::usage_text();
        return 0;
    }
    if (opt.version) {
        std::cout << "kavrel-fit " << KAVREL_VERSION_MAJOR << '.' << KAVREL_VERSION_MINOR << '.'
                  << KAVREL_VERSION_PATCH << '\n';
        return 0;
    }

    if (opt.batch) return run_batch_mode(opt);

    Dataset data;
    ReportContext ctx;
    CsvOptions csv;
    csv.intercept = opt.intercept;
    csv.layout = opt.layout;
    try {
        if (!opt.input) {
            std::istringstream in(kavrel_fit::kBundledDataset);
            data = read_dataset_csv(in, "<bundled periodontal trials>", csv);
            ctx.source = "periodontal trials of Berkey et al. (1998), bundled";
        } else if (*opt.input == "-") {
            data = read_dataset_csv(std::cin, "<stdin>", csv);
            ctx.source = "standard input";
        } else {
            data = read_dataset_csv_file(*opt.input, csv);
            ctx.source = *opt.input;
        }
    } catch (const DatasetFormatError& e) {
        std::cerr << "kavrel-fit: " << e.what() << '\n';
        return 1;
    }

    AnalysisOptions analysis;
    try {
        EngineOptions given;
        given.analysis = opt.analysis;
        given.prior_scale_values = opt.prior_scale_values;
        analysis = given.analysis_options(data.dims.nresp);
    } catch (const OptionError& e) {
        std::cerr << "kavrel-fit: --" << e.name() << ' ' << e.problem() << '\n';
        return 2;
    }
    if (analysis.draw_gamma && !opt.draws_out) {
        std::cerr << "kavrel-fit: --draw-gamma needs --draws-out FILE\nTry 'kavrel-fit --help'.\n";
        return 2;
    }
    ctx.default_prior_scale = !analysis.prior_scale;
    ctx.seed = analysis.seed;
    ctx.tol = analysis.tol;

    try {
        Progress progress(!opt.quiet);
        AnalysisResult res = run_analysis(data, analysis, [&](const char* stage, double f) {
            progress.update(stage, f);
        });
        progress.finish();
        if (opt.json)
            write_json_report(std::cout, data, res, ctx);
        else
            write_text_report(std::cout, data, res, ctx);
        if (opt.json)
            for (const auto& w : res.warnings) std::cerr << "kavrel-fit: warning: " << w << '\n';
        if (opt.draws_out) {
            std::ofstream file(*opt.draws_out);
            if (file) write_json_draws(file, data, res);
            if (file) file << '\n';
            if (!file.flush()) {
                std::cerr << "kavrel-fit: cannot write the draws to " << *opt.draws_out << '\n';
                return 1;
            }
        }
    } catch (const AnalysisError& e) {
        std::cerr << "kavrel-fit: " << e.what() << '\n';
        return 1;
    }
    std::cout.flush();
    return std::cout ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::cerr << "kavrel-fit: not enough memory (fewer --draws?)\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "kavrel-fit: " << e.what() << '\n';
        return 1;
    }
}
