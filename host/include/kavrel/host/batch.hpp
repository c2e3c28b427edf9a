// Many analyses at once: a batch of datasets, each analysed with its own seed derived from one
// master seed, each result (or failure) written as one JSON line, in batch order, whatever the
// number of worker processes. docs/batch.md describes the inputs, the seed rule and the output.
#ifndef KAVREL_HOST_BATCH_HPP
#define KAVREL_HOST_BATCH_HPP

#include <cstdint>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavrel/host/analysis.hpp"
#include "kavrel/host/dataset_csv.hpp"

namespace kavrel::host {

// One dataset of a batch: its name (unique within the batch) and where its CSV text comes from.
// For a file, text is empty and path names it; for a dataset cut out of a long CSV with a
// dataset column, text holds its rows (other datasets' lines blanked, so line numbers in
// messages are those of the original file) and path names that file.
struct BatchDataset {
    std::string name;
    std::string path;
    std::string text;
    bool from_text = false;
};

// A batch source that cannot be listed: a missing directory, duplicate names, an empty batch.
class BatchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Lists the datasets of a batch source (BatchError when it cannot be listed):
// - a directory: every regular file named *.csv in it, in byte order of the names; a
//   dataset's name is its file name without ".csv";
// - a file whose first line that is neither blank nor a comment starts with the field
//   "dataset": one long CSV whose first column names the dataset of each row; the other columns
//   are those of an ordinary dataset file; datasets in order of first appearance;
// - any other file: a manifest, one dataset file per line (blank lines and lines starting with
//   '#' skipped), relative paths taken from the manifest's directory; names as for a directory.
// Names must be unique within the batch.
std::vector<BatchDataset> list_batch(const std::string& source);

// The seed of one dataset of a batch: 1 + (m mod 2147483646), where m is SplitMix64's output
// for the 64-bit value (master seed as unsigned 64-bit) XOR (FNV-1a 64 of the dataset's name).
// It depends only on the master seed and the name, never on the order or the workers, and lies
// in 1 .. 2147483646.
int batch_seed(int master_seed, const std::string& name);

// What became of one dataset.
struct BatchOutcome {
    std::string name;
    int index = 0;        // 0-based position in the batch
    int seed = 0;
    bool ok = false;
    std::string kind;     // on failure: "input", "analysis", "memory" or "internal"
    std::string message;  // on failure: the reader's or the analysis's message
    std::string line;     // the JSON line written for it (no trailing newline)
};

struct BatchOptions {
    AnalysisOptions analysis;  // seed is the master seed
    CsvOptions csv;
    int jobs = 1;              // worker processes (POSIX fork); 1 runs in this process
};

// Called after each dataset, in batch order: (datasets done, total, outcome).
using BatchProgressFn = std::function<void(int done, int total, const BatchOutcome& outcome)>;

// Analyses every dataset and writes one JSON line per dataset to out, in batch order:
//   {"dataset": name, "index": i, "seed": s, "status": "ok", "result": <the JSON report>}
//   {"dataset": name, "index": i, "seed": s, "status": "error",
//    "error": {"kind": k, "message": m}}
// A failing dataset never stops the batch. The results are bit for bit those of separate
// single runs with the same seeds, whatever jobs is. Returns the outcomes in batch order.
std::vector<BatchOutcome> run_batch(const std::vector<BatchDataset>& datasets,
                                    const BatchOptions& options, std::ostream& out,
                                    const BatchProgressFn& progress = {});

// Reads one dataset of a batch (DatasetFormatError as the reader throws it).
Dataset read_batch_dataset(const BatchDataset& dataset, const CsvOptions& options);

// How reports name the dataset's source: its file, or "FILE (dataset NAME)".
std::string batch_dataset_source(const BatchDataset& dataset);

// One dataset of a batch analysed in this process (what every worker runs): the outcome with
// its JSON line.
BatchOutcome analyse_batch_dataset(const BatchDataset& dataset, int index,
                                   const BatchOptions& options);

}  // namespace kavrel::host

#endif  // KAVREL_HOST_BATCH_HPP
