// Settings of an analysis by name: the one table of option names, value syntax and checks that
// kavrel-fit's flags, the C interface (engine.h) and the Python and R packages share. A name
// is a kavrel-fit long flag without its dashes ("draws", "prior-scale", "no-intercept").
#ifndef KAVREL_HOST_OPTIONS_HPP
#define KAVREL_HOST_OPTIONS_HPP

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kavrel/host/analysis.hpp"
#include "kavrel/host/dataset_csv.hpp"

namespace kavrel::host {

// An unknown option name, or a value that does not parse or is out of range. what() is
// "<name>: <problem>"; kavrel-fit prints "--<name> <problem>".
class OptionError : public std::invalid_argument {
public:
    OptionError(std::string name, std::string problem)
        : std::invalid_argument(name + ": " + problem), name_(std::move(name)),
          problem_(std::move(problem)) {}
    const std::string& name() const { return name_; }
    const std::string& problem() const { return problem_; }

private:
    std::string name_;
    std::string problem_;
};

// Everything an analysis can be told: how to read the data and how to analyse them.
struct EngineOptions {
    AnalysisOptions analysis;  // analysis.prior_scale stays empty: see prior_scale_values
    CsvOptions reading;
    // The prior scale as given: r*r values (column-major) or r values (its diagonal); it is
    // checked against r when the data are known (analysis_options).
    std::optional<std::vector<double>> prior_scale_values;

    // The analysis settings for data with r outcomes: prior_scale_values become the r x r
    // prior scale. Throws OptionError("prior-scale", ...) when their number fits neither form.
    AnalysisOptions analysis_options(int r) const;
};

// One row of the table.
struct OptionInfo {
    const char* name;         // "draws"
    const char* placeholder;  // "N", "X", "LIST"; "" for a flag that takes no value
    const char* help;         // one line (or several, separated by '\n') for --help
};

// The options in the order of kavrel-fit's --help.
const std::vector<OptionInfo>& option_table();

// The entry of name, or nullptr.
const OptionInfo* find_option(std::string_view name);

// Sets option name from its text value (kavrel-fit's syntax). A flag (empty placeholder)
// accepts "" or "true" (set) and "false" (unset). Throws OptionError.
void set_option(EngineOptions& options, std::string_view name, std::string_view value);

// An int in the table's syntax (optional '+', the whole text, within int's range), for
// settings of a host outside the table. Throws OptionError(name, ...).
int parse_int_value(std::string_view name, std::string_view text);

}  // namespace kavrel::host

#endif  // KAVREL_HOST_OPTIONS_HPP
