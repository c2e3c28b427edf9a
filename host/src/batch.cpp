// Batches of analyses: listing the datasets, the per-dataset seed rule, and running them in
// this process or in forked worker processes whose results are written back in batch order.
#include "kavrel/host/batch.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <sstream>

#include "kavrel/host/report.hpp"

namespace kavrel::host {
namespace {

namespace fs = std::filesystem;

// Folds each byte into the state by XOR and then a multiply that wraps modulo 2^64 (FNV-1a). The
// loop reads unsigned char, so a byte above 127 in a UTF-8 name is not sign-extended and the hash
// is the same where plain char is signed. Changing this function changes the seed batch_seed
// derives for a name.
std::uint64_t fnv1a64(const std::string& s) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

// SplitMix64 step: adds a constant, then mixes with shifts and odd multipliers, wrapping modulo
// 2^64. Each stage is invertible, so two different inputs cannot give the same 64-bit output;
// collisions between seeds can only come from the hash before it or the modulo after it.
std::uint64_t splitmix64(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// True for a line of blanks, tabs and carriage returns, or one whose first other character is '#'.
// The npos test must come first, since it guards the index into line. Counting '\r' as blank makes
// an empty line of a CRLF file blank too.
bool blank_or_comment(const std::string& line) {
    const auto b = line.find_first_not_of(" \t\r");
    return b == std::string::npos || line[b] == '#';
}

// End (exclusive) of the first CSV field of a line, quotes respected; npos when the line has
// a single field or an unterminated quote.
std::size_t first_field_end(const std::string& line) {
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') quoted = !quoted;  // "" inside quotes toggles twice
        else if (line[i] == ',' && !quoted) return i;
    }
    return std::string::npos;
}

// Trims blanks outside the quotes, then removes one enclosing pair and turns each doubled quote
// into one: the field "a""b" becomes a"b. Blanks inside the quotes are kept, and a field with no
// enclosing pair is returned as trimmed.
std::string unquote_trim(std::string s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    s = s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
        std::string out;
        for (std::size_t i = 1; i + 1 < s.size(); ++i) {
            out += s[i];
            if (s[i] == '"' && s[i + 1] == '"') ++i;
        }
        return out;
    }
    return s;
}

// File name without a trailing .csv, matched in lower case only: trials/a.b.csv gives a.b, and
// a.txt stays a.txt. A file called just .csv keeps its name, so the result is not cut to nothing.
std::string stem_of(const fs::path& p) {
    std::string name = p.filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".csv") == 0) name.resize(name.size() - 4);
    return name;
}

// Prefix for error messages; line is 1-based, so callers holding a 0-based index pass i + 1.
std::string where(const std::string& path, std::size_t line) {
    return path + ":" + std::to_string(line) + ": ";
}

// A long CSV whose first column is "dataset": the datasets share the file's lines and each
// keeps the indices of its rows; its text is cut out when it is read.
std::vector<BatchDataset> split_dataset_column(const std::string& path, std::istream& in) {
    // Held by shared_ptr because each dataset returned points to this one copy of the file, which
    // has to outlive this function.
    auto lines = std::make_shared<std::vector<std::string>>();
    for (std::string line; std::getline(in, line);) lines->push_back(line);
    // The search for the header needs no bounds check after it: list_batch calls this function
    // only after finding a line whose first field is "dataset".
    std::size_t header = 0;
    while (header < lines->size() && blank_or_comment((*lines)[header])) ++header;
    if (first_field_end((*lines)[header]) == std::string::npos)
        throw BatchError(where(path, header + 1) + "the header has only the dataset column");

    std::vector<BatchDataset> out;
    std::map<std::string, std::size_t> position;
    for (std::size_t i = header + 1; i < lines->size(); ++i) {
        const std::string& line = (*lines)[i];
        if (blank_or_comment(line)) continue;
        const std::size_t end = first_field_end(line);
        if (end == std::string::npos)
            throw BatchError(where(path, i + 1) + "field 1 (dataset): a row needs the dataset "
                             "column and the columns of a dataset");
        const std::string name = unquote_trim(line.substr(0, end));
        if (name.empty()) throw BatchError(where(path, i + 1) + "field 1 (dataset): missing dataset name");
        // Maps a name to its index in out, not to a pointer, because out reallocates as it grows.
        // Rows of one dataset need not be adjacent: rows named a, b, a give two datasets, a with
        // two rows and b with one, in order of first appearance.
        auto [it, fresh] = position.try_emplace(name, out.size());
        if (fresh) {
            BatchDataset d;
            d.name = name;
            d.path = path;
            d.from_text = true;
            d.lines = lines;
            d.header = header;
            out.push_back(std::move(d));
        }
        // Indices are appended in file order, so rows is ascending; batch_dataset_text relies on
        // that to walk it with a single cursor.
        out[it->second].rows.push_back(i);
    }
    return out;
}

// One dataset path per line, blanks and '#' lines skipped. Relative entries are taken from the
// manifest's own directory, not the working directory: a/x.csv in lists/m.txt becomes
// lists/a/x.csv with the dataset name x.
std::vector<BatchDataset> read_manifest(const std::string& path, std::istream& in) {
    const fs::path base = fs::path(path).parent_path();
    std::vector<BatchDataset> out;
    std::size_t lineno = 0;
    for (std::string line; std::getline(in, line);) {
        ++lineno;
        if (blank_or_comment(line)) continue;
        const std::string entry = unquote_trim(line);
        fs::path p(entry);
        if (p.is_relative()) p = base / p;
        BatchDataset d;
        d.name = stem_of(p);
        d.path = p.string();
        out.push_back(std::move(d));
    }
    return out;
}

// The JSON report on one line: the report escapes control characters inside strings, so every
// raw newline is layout, and the indentation after it can go.
std::string one_line(const std::string& json) {
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        if (json[i] == '\n') {
            while (i + 1 < json.size() && json[i + 1] == ' ') ++i;
            continue;
        }
        out += json[i];
    }
    return out;
}

std::string json_text(const std::string& s) {
    std::ostringstream out;
    write_json_string(out, s);
    return out.str();
}

// Leaves the JSON object open so that the caller can add the status fields; fail and
// analyse_batch_dataset each append the closing brace.
std::string outcome_head(const BatchOutcome& o) {
    return "{\"dataset\": " + json_text(o.name) + ", \"index\": " + std::to_string(o.index) +
           ", \"seed\": " + std::to_string(o.seed);
}

// Turns o into a failed outcome with a complete output line. name, index and seed must be set
// beforehand, because outcome_head writes them into that line.
void fail(BatchOutcome& o, const char* kind, const std::string& message) {
    o.ok = false;
    o.kind = kind;
    o.message = message;
    o.line = outcome_head(o) + ", \"status\": \"error\", \"error\": {\"kind\": " + json_text(kind) +
             ", \"message\": " + json_text(message) + "}}";
}

// Worker records on a pipe: "index ok seed kindlen msglen linelen\n" and the three strings.
void write_all(int fd, const std::string& s) {
    // A write to a pipe may accept only part of the data, so the loop continues from done until
    // the whole record is out.
    std::size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Ends the worker at once instead of returning an error; the parent then reads status 3
        // from waitpid and reports the worker's unsent datasets as failed.
        if (n <= 0) _exit(3);
        done += static_cast<std::size_t>(n);
    }
}

std::string encode(const BatchOutcome& o) {
    // The lengths are byte counts and the strings follow without separators, in the order decode
    // cuts them. The dataset name is not sent, since decode looks it up by index.
    return std::to_string(o.index) + ' ' + (o.ok ? '1' : '0') + ' ' + std::to_string(o.seed) +
           ' ' + std::to_string(o.kind.size()) + ' ' + std::to_string(o.message.size()) + ' ' +
           std::to_string(o.line.size()) + '\n' + o.kind + o.message + o.line;
}

// Parses the complete records at the front of buf into outcomes; leaves a partial one.
void decode(std::string& buf, const std::vector<BatchDataset>& datasets,
            std::vector<std::optional<BatchOutcome>>& results) {
    while (true) {
        // The first newline ends the numeric head. Newlines inside a message do no harm, because
        // the strings are cut by length and not by searching.
        const std::size_t nl = buf.find('\n');
        if (nl == std::string::npos) return;
        std::istringstream head(buf.substr(0, nl));
        long long index = -1, ok = 0, seed = 0;
        std::size_t nk = 0, nm = 0, nline = 0;
        head >> index >> ok >> seed >> nk >> nm >> nline;
        // The record is still incomplete, so buf is left untouched and the head is parsed again
        // after the next read. With the head "2 1 7 0 0 40" the newline is at 12 and the record
        // ends at 12 + 1 + 40 = 53 bytes.
        if (buf.size() < nl + 1 + nk + nm + nline) return;
        if (index < 0 || index >= static_cast<long long>(results.size())) {
            buf.clear();  // a corrupt stream: the datasets it owed are reported as lost
            return;
        }
        BatchOutcome o;
        o.index = static_cast<int>(index);
        o.name = datasets[static_cast<std::size_t>(index)].name;
        o.ok = ok == 1;
        o.seed = static_cast<int>(seed);
        o.kind = buf.substr(nl + 1, nk);
        o.message = buf.substr(nl + 1 + nk, nm);
        o.line = buf.substr(nl + 1 + nk + nm, nline);
        results[static_cast<std::size_t>(index)] = std::move(o);
        buf.erase(0, nl + 1 + nk + nm + nline);
    }
}

}  // namespace

// The seed depends only on the master seed and the dataset's name, so reordering the batch, adding
// datasets or changing the number of workers leaves it unchanged. The modulo gives 0 to 2147483645
// and the added 1 shifts that to 1 to 2147483646, which is positive and fits a 32-bit int.
int batch_seed(int master_seed, const std::string& name) {
    // Widening through int64_t sign-extends a negative master seed, so the conversion is well
    // defined and distinct master seeds stay distinct.
    const std::uint64_t master = static_cast<std::uint64_t>(static_cast<std::int64_t>(master_seed));
    const std::uint64_t m = splitmix64(master ^ fnv1a64(name));
    return 1 + static_cast<int>(m % 2147483646ULL);
}

std::vector<BatchDataset> list_batch(const std::string& source) {
    std::error_code ec;
    const fs::file_status st = fs::status(source, ec);
    if (ec || !fs::exists(st))
        throw BatchError(source + ": no such file or directory");
    std::vector<BatchDataset> out;
    if (fs::is_directory(st)) {
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(source, ec))
            if (e.is_regular_file() && e.path().extension() == ".csv") files.push_back(e.path());
        if (ec) throw BatchError(source + ": cannot list the directory: " + ec.message());
        // Directory iteration has no specified order; sorting fixes the batch index of each file
        // and with it the order of the output lines.
        std::sort(files.begin(), files.end());
        for (const fs::path& p : files) {
            BatchDataset d;
            d.name = stem_of(p);
            d.path = p.string();
            out.push_back(std::move(d));
        }
        if (out.empty()) throw BatchError(source + ": the directory has no *.csv dataset files");
    } else {
        std::ifstream in(source, std::ios::binary);
        if (!in) throw BatchError(source + ": cannot open: " + std::strerror(errno));
        std::string first;
        // Remembers the start, because the loop below reads ahead to the first meaningful line and
        // the chosen reader needs the whole file, leading comments included, for its line numbers.
        std::streampos start = in.tellg();
        while (std::getline(in, first) && blank_or_comment(first)) {}
        const std::size_t end = first_field_end(first);
        const bool dataset_column =
            unquote_trim(end == std::string::npos ? first : first.substr(0, end)) == "dataset";
        // The search may have run into the end of the file, and seekg does nothing while failbit
        // is set, so the state is cleared before rewinding.
        in.clear();
        in.seekg(start);
        out = dataset_column ? split_dataset_column(source, in) : read_manifest(source, in);
        if (out.empty()) throw BatchError(source + ": the batch lists no datasets");
    }
    // Applies to directories, manifests and long CSV files alike. A manifest listing a/x.csv and
    // b/x.csv is rejected, as both are named x and would get the same seed.
    std::set<std::string> seen;
    for (const BatchDataset& d : out)
        if (!seen.insert(d.name).second)
            throw BatchError(source + ": two datasets are named '" + d.name +
                             "' (dataset names must be unique: they fix the seeds)");
    return out;
}

// Rebuilds one dataset's CSV text from the shared lines, without the dataset column. The result is
// empty for a dataset that has its own file.
std::string batch_dataset_text(const BatchDataset& dataset) {
    std::string text;
    if (!dataset.from_text || !dataset.lines) return text;
    const std::vector<std::string>& lines = *dataset.lines;
    std::size_t next = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i == dataset.header) {
            // Keeps what follows the first comma: "dataset,y,v" becomes "y,v".
            // split_dataset_column has already rejected a header or row without that comma; for
            // such a line npos + 1 would wrap to 0 and keep all of it.
            text += lines[i].substr(first_field_end(lines[i]) + 1);
        } else if (next < dataset.rows.size() && dataset.rows[next] == i) {
            text += lines[i].substr(first_field_end(lines[i]) + 1);
            ++next;
        }
        // Lines that belong to other datasets become empty lines instead of vanishing, so a line
        // number counted in this text is also the line number in the original file.
        text += '\n';
    }
    return text;
}

Dataset read_batch_dataset(const BatchDataset& dataset, const CsvOptions& options) {
    if (!dataset.from_text) return read_dataset_csv_file(dataset.path, options);
    std::istringstream in(batch_dataset_text(dataset));
    return read_dataset_csv(in, dataset.path, options);
}

std::string batch_dataset_source(const BatchDataset& dataset) {
    return dataset.from_text ? dataset.path + " (dataset " + dataset.name + ")" : dataset.path;
}

BatchOutcome analyse_batch_dataset(const BatchDataset& dataset, int index,
                                   const BatchOptions& options) {
    BatchOutcome o;
    o.name = dataset.name;
    o.index = index;
    // Set before the try block, so that a failed outcome reports its seed as well.
    o.seed = batch_seed(options.analysis.seed, dataset.name);
    try {
        const Dataset data = read_batch_dataset(dataset, options.csv);
        AnalysisOptions analysis = options.analysis;
        analysis.seed = o.seed;
        const AnalysisResult res = run_analysis(data, analysis);
        // A result with a NaN or infinite number is a failure, as in a single run.
        const NonFiniteReport nonfinite = find_nonfinite_numbers(data, res);
        // Checked before any report is written, so the outcome carries either an error or a full
        // result, not both.
        if (!nonfinite.empty()) {
            fail(o, "nonfinite", nonfinite.message());
            return o;
        }
        ReportContext ctx;
        ctx.source = batch_dataset_source(dataset);
        ctx.default_prior_scale = !analysis.prior_scale;
        ctx.seed = o.seed;
        ctx.tol = analysis.tol;
        std::ostringstream json;
        write_json_report(json, data, res, ctx);
        o.ok = true;
        o.line = outcome_head(o) + ", \"status\": \"ok\", \"result\": " + one_line(json.str()) + "}";
    } catch (const DatasetFormatError& e) {
        // Handlers are tried in order, so the specific ones must stay ahead of std::exception, or
        // their kinds would all turn into "internal". Catching here confines a failure to its own
        // dataset and lets the batch go on.
        fail(o, "input", e.what());
    } catch (const AnalysisError& e) {
        fail(o, "analysis", e.what());
    } catch (const std::bad_alloc&) {
        fail(o, "memory", "not enough memory for this dataset");
    } catch (const std::exception& e) {
        fail(o, "internal", e.what());
    }
    return o;
}

std::vector<BatchOutcome> run_batch(const std::vector<BatchDataset>& datasets,
                                    const BatchOptions& options, std::ostream& out,
                                    const BatchProgressFn& progress) {
    const int total = static_cast<int>(datasets.size());
    // One slot per dataset at its batch index; an empty slot means that no outcome has arrived
    // yet.
    std::vector<std::optional<BatchOutcome>> results(datasets.size());
    int emitted = 0;
    auto emit_ready = [&]() {
        // Stops at the first gap, which keeps the output in batch order whatever order the workers
        // finish in. If 0, 2 and 3 are done, only 0 is written; once 1 arrives, 1, 2 and 3 follow
        // together.
        while (emitted < total && results[static_cast<std::size_t>(emitted)]) {
            const BatchOutcome& o = *results[static_cast<std::size_t>(emitted)];
            out << o.line << '\n';
            out.flush();
            ++emitted;
            if (progress) progress(emitted, total, o);
        }
    };

    // No more workers than datasets: 8 jobs for 3 datasets gives 3. An empty batch gives 1, so it
    // takes the in-process branch and its loop does nothing.
    const int jobs = std::max(1, std::min(options.jobs, total));
    if (jobs == 1) {
        for (int i = 0; i < total; ++i) {
            results[static_cast<std::size_t>(i)] = analyse_batch_dataset(datasets[static_cast<std::size_t>(i)], i, options);
            emit_ready();
        }
    } else {
        // Worker k analyses datasets k, k + jobs, ... in its own process (the library's
        // generator is process-wide), and sends each outcome back on its pipe.
        out.flush();
        // The workers share the machine: a default weighting cap is shared among them too.
        BatchOptions worker_options = options;
        // Only a cap equal to the default is divided; a different value chosen by the caller
        // applies to each worker in full.
        if (worker_options.analysis.weighting_memory == default_weighting_memory())
            worker_options.analysis.weighting_memory = default_weighting_memory(jobs);
        std::vector<int> fds;
        std::vector<pid_t> pids;
        for (int k = 0; k < jobs; ++k) {
            int fd[2];
            if (::pipe(fd) != 0) throw BatchError(std::string("cannot create a pipe: ") + std::strerror(errno));
            const pid_t pid = ::fork();
            if (pid < 0) throw BatchError(std::string("cannot start a worker process: ") + std::strerror(errno));
            if (pid == 0) {
                ::close(fd[0]);
                // The child inherits the read ends of the pipes opened for earlier workers. It has
                // no use for them, and the parent should be the sole reader of each pipe.
                for (int fdk : fds) ::close(fdk);
                for (int i = k; i < total; i += jobs)
                    write_all(fd[1], encode(analyse_batch_dataset(datasets[static_cast<std::size_t>(i)], i, worker_options)));
                ::close(fd[1]);
                // _exit skips the exit handlers and stream flushing inherited from the parent, so
                // buffered parent output is not written a second time.
                _exit(0);
            }
            ::close(fd[1]);
            // The parent has just closed its copy of the write end. Without that, read would not
            // report end of file when the worker exits, and later workers would inherit the
            // descriptor too.
            fds.push_back(fd[0]);
            pids.push_back(pid);
        }
        // One buffer per worker, because a record can be split across reads and pieces from
        // different pipes must not mix.
        std::vector<std::string> buffers(fds.size());
        std::vector<bool> open(fds.size(), true);
        int still_open = jobs;
        char chunk[65536];
        while (still_open > 0) {
            std::vector<pollfd> watch;
            // Closed pipes are left out of watch, so its positions differ from worker numbers;
            // which maps them back.
            std::vector<std::size_t> which;
            for (std::size_t k = 0; k < fds.size(); ++k)
                if (open[k]) {
                    watch.push_back({fds[k], POLLIN, 0});
                    which.push_back(k);
                }
            if (::poll(watch.data(), watch.size(), -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (std::size_t w = 0; w < watch.size(); ++w) {
                // A hang-up also leads to a read: data still in the pipe is delivered first, and
                // only then does read return 0.
                if (!(watch[w].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const std::size_t k = which[w];
                // One read per ready pipe in each round, since a second could block while other
                // workers wait on full pipes.
                const ssize_t n = ::read(fds[k], chunk, sizeof chunk);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    open[k] = false;
                    --still_open;
                    ::close(fds[k]);
                    continue;
                }
                buffers[k].append(chunk, static_cast<std::size_t>(n));
                decode(buffers[k], datasets, results);
            }
            emit_ready();
        }
        // Reaps every worker, then fills the slots it left empty. The stride matches the one used
        // for assigning work: with 7 datasets and 3 jobs, worker 1 owes 1 and 4.
        for (std::size_t k = 0; k < pids.size(); ++k) {
            int status = 0;
            while (::waitpid(pids[k], &status, 0) < 0 && errno == EINTR) {}
            std::string why = WIFSIGNALED(status)
                                  ? "the worker process was killed by signal " + std::to_string(WTERMSIG(status))
                                  : "the worker process ended with status " + std::to_string(WEXITSTATUS(status));
            for (int i = static_cast<int>(k); i < total; i += jobs)
                if (!results[static_cast<std::size_t>(i)]) {
                    BatchOutcome o;
                    o.name = datasets[static_cast<std::size_t>(i)].name;
                    o.index = i;
                    // Same rule as in the worker, so the error line names the seed with which this
                    // dataset can be run again.
                    o.seed = batch_seed(options.analysis.seed, o.name);
                    fail(o, "internal", why + " before this dataset was finished");
                    results[static_cast<std::size_t>(i)] = std::move(o);
                }
        }
        emit_ready();
    }
    std::vector<BatchOutcome> outcomes;
    outcomes.reserve(results.size());
    // Dereferencing needs no check: the in-process loop sets each slot, and in the other branch
    // the loop over the workers has filled whatever was still empty.
    for (auto& r : results) outcomes.push_back(std::move(*r));
    return outcomes;
}

}  // namespace kavrel::host
