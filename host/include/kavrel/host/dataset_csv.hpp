// Reading a dataset of the two-level model from a CSV file in one of three layouts
// (docs/kavrel-fit.md documents them):
//
//   long     one row per group and outcome:   group,outcome,estimate,cov:PD,cov:AL,x:year
//   metafor  one row per study and outcome, as metafor's rma.mv reads it:
//            study,outcome,yi,vi[,V.1,...,V.n][,x:year] (V.k: covariance with data row k,
//            the block-diagonal matrix that vcalc gives, written beside the data)
//   wide     one row per group: group,y:PD,y:AL,v:PD,v:AL,cor:PD:AL[,x:year]
//
// A group may leave outcomes unreported (no row, or an empty y: cell); their estimates are
// NaN in the dataset and marked in Dataset::unreported. x: columns are covariates, constant
// within a group; an intercept is added first unless disabled. The input must be UTF-8.
// Errors name the source, the line and the field.
#ifndef KAVREL_HOST_DATASET_CSV_HPP
#define KAVREL_HOST_DATASET_CSV_HPP

#include <istream>
#include <stdexcept>
#include <string>

#include "kavrel/host/analysis.hpp"

namespace kavrel::host {

// A malformed input file. what() is "<source>:<line>: field <k> (<column>): <problem>" or,
// for problems of a whole line or group, "<source>:<line>: <problem>".
class DatasetFormatError : public std::runtime_error {
public:
    DatasetFormatError(const std::string& message, int line, int field)
        : std::runtime_error(message), line_(line), field_(field) {}
    int line() const { return line_; }    // 1-based line number, 0 when not tied to a line
    int field() const { return field_; }  // 1-based field number, 0 when not tied to a field

private:
    int line_;
    int field_;
};

enum class CsvLayout { automatic, long_form, metafor, wide };

struct CsvOptions {
    bool intercept = true;                     // add x_j(1) = 1 before the x: columns
    CsvLayout layout = CsvLayout::automatic;  // automatic: from the header's column names
};

// "auto", "long", "metafor" or "wide"; std::invalid_argument for any other name.
CsvLayout parse_csv_layout(const std::string& name);

// Parses the whole stream; source names it in the messages (a file name, or "<bundled>").
Dataset read_dataset_csv(std::istream& in, const std::string& source, const CsvOptions& options = {});

// Opens and parses a file; a file that cannot be opened or read (with the system's reason),
// or a directory, is a DatasetFormatError at line 0.
Dataset read_dataset_csv_file(const std::string& path, const CsvOptions& options = {});

}  // namespace kavrel::host

#endif  // KAVREL_HOST_DATASET_CSV_HPP
