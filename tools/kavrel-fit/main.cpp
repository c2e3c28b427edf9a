// kavrel-fit: the complete Bayesian analysis of a two-level multivariate normal dataset
// (posterior mode by EM, posterior means and SDs by importance sampling) from the command line.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <new>
#include <sstream>
#include <string>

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

// Progress on standard error, one stage at a time, for whatever stages the engine reports
// ("reading", "mode", "sampling", "weighting", ...). A stage shows once it has run for half a
// second (every stage from its start with --progress), with its fraction done and, where the
// fraction allows, an estimate of the time left. On a terminal one line is rewritten in place
// and cleared at the end; elsewhere (a log file) a line is written every 10 seconds and when
// the stage ends, so that a log shows how long each long stage took.
class Progress {
public:
    using Clock = std::chrono::steady_clock;

    explicit Progress(kavrel_fit::ProgressMode mode)
        : mode_(mode), terminal_(isatty(STDERR_FILENO) != 0) {}
    ~Progress() { finish(); }

    void update(const char* stage, double fraction) {
        if (mode_ == kavrel_fit::ProgressMode::never) return;
        const auto now = Clock::now();
        if (!std::isfinite(fraction)) fraction = -1.0;  // shown without a percentage
        // A new stage, or the same one started again (its fraction went back).
        if (stage_ != stage || fraction < fraction_) {
            end_stage(now);
            stage_ = stage;
            start_ = now;
            shown_ = done_ = false;
        }
        fraction_ = fraction;
        if (done_) return;
        const double elapsed = seconds(now - start_);
        if (mode_ == kavrel_fit::ProgressMode::automatic && elapsed < 0.5) return;
        const bool complete = fraction >= 1.0;
        if (shown_ && !complete && seconds(now - last_) < (terminal_ ? 0.1 : 10.0)) return;
        last_ = now;
        shown_ = true;
        if (!terminal_ && complete) end_stage(now);
        else write(line(elapsed));
    }

    // Ends the last stage (a log gets its "done" line, a terminal line is cleared).
    void finish() { end_stage(Clock::now()); }

private:
    static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

    static std::string duration(double s) {
        char buf[48];
        if (s < 60.0) std::snprintf(buf, sizeof buf, "%.1f s", s);
        else if (s < 3600.0) std::snprintf(buf, sizeof buf, "%d min %02d s", int(s / 60.0), int(s) % 60);
        else std::snprintf(buf, sizeof buf, "%.0f h %02d min", std::floor(s / 3600.0), int(std::fmod(s / 60.0, 60.0)));
        return buf;
    }

    std::string line(double elapsed) const {
        std::string text = "kavrel-fit: " + stage_;
        if (fraction_ >= 0.0 && fraction_ <= 1.0) {
            char pct[16];
            std::snprintf(pct, sizeof pct, " %3d%%", static_cast<int>(fraction_ * 100.0));
            text += pct;
        }
        text += ", " + duration(elapsed);
        // The rate so far predicts the rest once a little of the stage is done.
        if (fraction_ >= 0.01 && fraction_ < 1.0 && elapsed >= 0.2)
            text += ", about " + duration(elapsed * (1.0 - fraction_) / fraction_) + " left";
        return text;
    }

    void write(const std::string& text) {
        if (terminal_) {
            const int width = static_cast<int>(std::max(text.size(), width_));
            std::fprintf(stderr, "\r%-*s", width, text.c_str());
            width_ = text.size();
        } else {
            std::fprintf(stderr, "%s\n", text.c_str());
        }
        std::fflush(stderr);
    }

    void end_stage(Clock::time_point now) {
        if (stage_.empty() || done_) return;
        done_ = true;
        if (!shown_) return;  // a short stage: nothing was shown
        if (terminal_) {
            std::fprintf(stderr, "\r%*s\r", static_cast<int>(width_), "");
            width_ = 0;
        } else {
            std::fprintf(stderr, "kavrel-fit: %s done, %s\n", stage_.c_str(),
                         duration(seconds(now - start_)).c_str());
        }
        std::fflush(stderr);
    }

    kavrel_fit::ProgressMode mode_;
    bool terminal_;
    std::string stage_;
    double fraction_ = 0.0;
    bool shown_ = false, done_ = true;
    std::size_t width_ = 0;
    Clock::time_point start_ = Clock::now(), last_ = start_;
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
    if (opt.plot) {
        std::cerr << "kavrel-fit: --plot cannot be used with --batch (one file holds the plot of one analysis)\n";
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
    Progress progress(opt.progress);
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
    // One progress display for the whole run, from reading to weighting; cleared before any
    // message so that the message starts on its own line.
    Progress progress(opt.progress);
    const ProgressFn report_progress = [&](const char* stage, double f) { progress.update(stage, f); };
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
        progress.finish();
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
        progress.finish();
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

    NonFiniteReport nonfinite;
    try {
        AnalysisResult res = run_analysis(data, analysis, report_progress);
        progress.finish();
        if (opt.json)
            write_json_report(std::cout, data, res, ctx);
        else
            write_text_report(std::cout, data, res, ctx);
        std::cout.flush();
        // Warnings reach standard error in every mode, not only the report.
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
        if (opt.plot) {
            std::ofstream file(*opt.plot);
            if (file) write_forest_svg(file, data, res);
            if (!file.flush()) {
                std::cerr << "kavrel-fit: cannot write the plot to " << *opt.plot << '\n';
                return 1;
            }
        }
        nonfinite = find_nonfinite_numbers(data, res);
    } catch (const AnalysisError& e) {
        progress.finish();
        std::cerr << "kavrel-fit: " << e.what() << '\n';
        return 1;
    }
    if (!nonfinite.empty()) {
        std::cerr << "kavrel-fit: error: " << nonfinite.message() << '\n';
        return 3;
    }
    if (!std::cout) {
        std::cerr << "kavrel-fit: error: the report could not be written to standard output\n";
        return 1;
    }
    return 0;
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
