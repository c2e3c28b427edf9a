// Reading a dataset of the two-level model from a long-form CSV file: one row per group and
// outcome, with the estimate, its sampling covariances with every outcome of the group, and
// the group's covariates. docs/kavrel-fit.md documents the format; in short:
//
//   # comment
//   group,outcome,estimate,cov:PD,cov:AL,x:year
//   Pihlstrom,PD,0.47,0.0075,0.0030,1983
//   Pihlstrom,AL,-0.32,0.0030,0.0077,1983
//
// The cov: columns name the outcomes (in their order); x: columns are covariates, constant
// within a group; an intercept is added first unless disabled. Errors name the line and field.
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

struct CsvOptions {
    bool intercept = true;  // add x_j(1) = 1 before the x: columns
};

// Parses the whole stream; source names it in the messages (a file name, or "<bundled>").
Dataset read_dataset_csv(std::istream& in, const std::string& source, const CsvOptions& options = {});

// Opens and parses a file; a file that cannot be opened is a DatasetFormatError at line 0.
Dataset read_dataset_csv_file(const std::string& path, const CsvOptions& options = {});

}  // namespace kavrel::host

#endif  // KAVREL_HOST_DATASET_CSV_HPP
