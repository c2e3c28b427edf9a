// Command-line options of kavrel-fit.
#ifndef KAVREL_FIT_OPTIONS_HPP
#define KAVREL_FIT_OPTIONS_HPP

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavrel/host/analysis.hpp"
#include "kavrel/host/dataset_csv.hpp"

namespace kavrel_fit {

// A usage error; main prints it with a pointer to --help and exits with status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// When progress shows on standard error: stages longer than half a second (the default),
// every stage (--progress), or none (--quiet).
enum class ProgressMode { automatic, always, never };

struct Options {
    std::optional<std::string> input;            // CSV file; none: the bundled dataset
    kavrel::host::AnalysisOptions analysis;
    std::optional<std::vector<double>> prior_scale_values;  // r*r or r (diagonal) values
    std::optional<std::string> draws_out;  // file for the weighted draws (JSON)
    std::optional<std::string> plot;       // --plot: file for the forest plot (SVG)
    std::optional<std::string> batch;            // --batch: a directory, manifest or dataset-column CSV
    int jobs = 1;                                // --jobs: worker processes of a batch
    bool json = false;
    bool intercept = true;
    kavrel::host::CsvLayout layout = kavrel::host::CsvLayout::automatic;  // --layout
    ProgressMode progress = ProgressMode::automatic;
    bool help = false;
    bool version = false;
};

Options parse_options(int argc, char** argv);

// The --help text.
const char* usage_text();

}  // namespace kavrel_fit

#endif  // KAVREL_FIT_OPTIONS_HPP
