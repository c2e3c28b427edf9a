// Long-form CSV reader for datasets of the two-level model (format in dataset_csv.hpp and
// docs/kavrel-fit.md). Every problem is reported with the line and field where it was found.
#include "kavrel/host/dataset_csv.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

namespace kavrel::host {
namespace {

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Splits one line at commas; a field may be enclosed in double quotes ("" is a quote).
// Returns false for an unterminated quote.
bool split_fields(const std::string& line, std::vector<std::string>& fields) {
    fields.clear();
    std::string cur;
    std::size_t i = 0;
    while (true) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        cur.clear();
        if (i < line.size() && line[i] == '"') {
            ++i;
            bool closed = false;
            while (i < line.size()) {
                if (line[i] == '"') {
                    if (i + 1 < line.size() && line[i + 1] == '"') {
                        cur += '"';
                        i += 2;
                    } else {
                        ++i;
                        closed = true;
                        break;
                    }
                } else {
                    cur += line[i++];
                }
            }
            if (!closed) return false;
            while (i < line.size() && line[i] != ',') {
                if (line[i] != ' ' && line[i] != '\t' && line[i] != '\r') cur += line[i];
                ++i;
            }
            fields.push_back(cur);
        } else {
            while (i < line.size() && line[i] != ',') cur += line[i++];
            fields.push_back(trim(cur));
        }
        if (i >= line.size()) break;
        ++i;  // the comma
    }
    return true;
}

bool is_missing(const std::string& s) {
    std::string u;
    for (char c : s) u += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u.empty() || u == "NA" || u == "NAN" || u == "." || u == "NULL";
}

struct Column {
    enum Kind { Group, Outcome, Estimate, Cov, Covariate } kind;
    std::string header;
    int index = 0;  // outcome index for Cov, covariate index for Covariate
};

struct Row {
    int line = 0;
    std::string group, outcome;
    int outcome_index = -1;
    double estimate = 0.0;
    std::vector<double> cov;
    std::vector<double> x;
    std::vector<int> cov_field, x_field;
    int estimate_field = 0;
};

class Parser {
public:
    Parser(std::string source, const CsvOptions& options) : source_(std::move(source)), options_(options) {}

    Dataset parse(std::istream& in) {
        std::string line;
        int lineno = 0;
        bool header_seen = false;
        std::vector<std::string> fields;
        while (std::getline(in, line)) {
            ++lineno;
            if (lineno == 1 && line.size() >= 3 && line.compare(0, 3, "\xEF\xBB\xBF") == 0)
                line.erase(0, 3);  // byte-order mark
            const std::string t = trim(line);
            if (t.empty() || t[0] == '#') continue;
            if (!split_fields(line, fields)) fail(lineno, 0, "unterminated quoted field");
            if (!header_seen) {
                read_header(fields, lineno);
                header_seen = true;
            } else {
                read_row(fields, lineno);
            }
        }
        if (!header_seen)
            fail(0, 0, "no header line (expected group,outcome,estimate,cov:<outcome>,...)");
        if (rows_.empty()) fail(0, 0, "no data rows after the header");
        return assemble();
    }

private:
    [[noreturn]] void fail(int line, int field, const std::string& what) const {
        std::ostringstream msg;
        msg << source_;
        if (line > 0) msg << ':' << line;
        msg << ": ";
        if (field > 0) msg << "field " << field << " (" << columns_[field - 1].header << "): ";
        msg << what;
        throw DatasetFormatError(msg.str(), line, field);
    }

    void read_header(const std::vector<std::string>& fields, int line) {
        header_line_ = line;
        int ngroup = 0, noutcome = 0, nestimate = 0;
        for (std::size_t f = 0; f < fields.size(); ++f) {
            const std::string& h = fields[f];
            Column c{Column::Group, h, 0};
            const auto where = [&](const std::string& what) {
                std::ostringstream msg;
                msg << source_ << ':' << line << ": header field " << f + 1 << " (\"" << h
                    << "\"): " << what;
                throw DatasetFormatError(msg.str(), line, static_cast<int>(f + 1));
            };
            if (h == "group") {
                ++ngroup;
                c.kind = Column::Group;
            } else if (h == "outcome") {
                ++noutcome;
                c.kind = Column::Outcome;
            } else if (h == "estimate") {
                ++nestimate;
                c.kind = Column::Estimate;
            } else if (h.rfind("cov:", 0) == 0) {
                const std::string name = trim(h.substr(4));
                if (name.empty()) where("cov: needs an outcome name, e.g. cov:PD");
                if (std::find(outcomes_.begin(), outcomes_.end(), name) != outcomes_.end())
                    where("duplicate column for outcome \"" + name + "\"");
                c.kind = Column::Cov;
                c.index = static_cast<int>(outcomes_.size());
                outcomes_.push_back(name);
            } else if (h.rfind("x:", 0) == 0) {
                const std::string name = trim(h.substr(2));
                if (name.empty()) where("x: needs a covariate name, e.g. x:year");
                if (std::find(covariates_.begin(), covariates_.end(), name) != covariates_.end())
                    where("duplicate covariate \"" + name + "\"");
                c.kind = Column::Covariate;
                c.index = static_cast<int>(covariates_.size());
                covariates_.push_back(name);
            } else {
                where("unknown column; expected group, outcome, estimate, cov:<outcome> or "
                      "x:<covariate>");
            }
            columns_.push_back(c);
        }
        const auto missing = [&](const char* what) {
            std::ostringstream msg;
            msg << source_ << ':' << line << ": the header " << what;
            throw DatasetFormatError(msg.str(), line, 0);
        };
        if (ngroup != 1) missing(ngroup ? "has more than one group column" : "has no group column");
        if (noutcome != 1)
            missing(noutcome ? "has more than one outcome column" : "has no outcome column");
        if (nestimate != 1)
            missing(nestimate ? "has more than one estimate column" : "has no estimate column");
        if (outcomes_.empty()) missing("has no cov:<outcome> columns");
    }

    double number(const std::string& s, int line, int field) const {
        if (is_missing(s)) fail(line, field, "missing value");
        double v = 0.0;
        const char* b = s.data();
        const char* e = s.data() + s.size();
        if (*b == '+') ++b;
        const auto [ptr, ec] = std::from_chars(b, e, v);
        if (ec == std::errc::result_out_of_range) fail(line, field, "number out of range: \"" + s + "\"");
        if (ec != std::errc() || ptr != e) fail(line, field, "not a number: \"" + s + "\"");
        if (!std::isfinite(v)) fail(line, field, "not a finite number: \"" + s + "\"");
        return v;
    }

    void read_row(const std::vector<std::string>& fields, int line) {
        if (fields.size() != columns_.size()) {
            std::ostringstream msg;
            msg << "expected " << columns_.size() << " fields as in the header (line "
                << header_line_ << "), found " << fields.size();
            fail(line, 0, msg.str());
        }
        Row row;
        row.line = line;
        row.cov.assign(outcomes_.size(), 0.0);
        row.cov_field.assign(outcomes_.size(), 0);
        row.x.assign(covariates_.size(), 0.0);
        row.x_field.assign(covariates_.size(), 0);
        for (std::size_t f = 0; f < fields.size(); ++f) {
            const int field = static_cast<int>(f + 1);
            const Column& c = columns_[f];
            const std::string& s = fields[f];
            switch (c.kind) {
            case Column::Group:
                if (s.empty()) fail(line, field, "missing group name");
                row.group = s;
                break;
            case Column::Outcome: {
                if (s.empty()) fail(line, field, "missing outcome name");
                const auto it = std::find(outcomes_.begin(), outcomes_.end(), s);
                if (it == outcomes_.end())
                    fail(line, field, "unknown outcome \"" + s + "\" (the header has cov: columns for " + outcome_list() + ")");
                row.outcome = s;
                row.outcome_index = static_cast<int>(it - outcomes_.begin());
                break;
            }
            case Column::Estimate:
                row.estimate = number(s, line, field);
                row.estimate_field = field;
                break;
            case Column::Cov:
                row.cov[sz(c.index)] = number(s, line, field);
                row.cov_field[sz(c.index)] = field;
                break;
            case Column::Covariate:
                row.x[sz(c.index)] = number(s, line, field);
                row.x_field[sz(c.index)] = field;
                break;
            }
        }
        int& group = group_index_[row.group];
        if (group == 0) {
            group_order_.push_back(row.group);
            group = static_cast<int>(group_order_.size());
            group_rows_.emplace_back(outcomes_.size(), -1);
        }
        auto& slots = group_rows_[sz(group - 1)];
        const int previous = slots[sz(row.outcome_index)];
        if (previous >= 0) {
            const int outcome_field = field_of(Column::Outcome);
            fail(line, outcome_field, "duplicate row for group \"" + row.group + "\" and outcome \"" +
                                          row.outcome + "\" (first on line " +
                                          std::to_string(rows_[sz(previous)].line) + ")");
        }
        // Covariates belong to the group: every row of a group must repeat the same values.
        for (int s2 : slots)
            if (s2 >= 0) {
                const Row& first = rows_[sz(s2)];
                for (std::size_t k = 0; k < covariates_.size(); ++k)
                    if (first.x[k] != row.x[k])
                        fail(line, row.x_field[k],
                             "covariate differs from line " + std::to_string(first.line) +
                                 " of the same group (covariates are per group)");
                break;
            }
        slots[sz(row.outcome_index)] = static_cast<int>(rows_.size());
        rows_.push_back(std::move(row));
    }

    static std::size_t sz(int i) { return static_cast<std::size_t>(i); }

    int field_of(Column::Kind kind) const {
        for (std::size_t f = 0; f < columns_.size(); ++f)
            if (columns_[f].kind == kind) return static_cast<int>(f + 1);
        return 0;
    }

    std::string outcome_list() const {
        std::string s;
        for (std::size_t i = 0; i < outcomes_.size(); ++i) s += (i ? ", " : "") + outcomes_[i];
        return s;
    }

    Dataset assemble() const {
        const int r = static_cast<int>(outcomes_.size());
        const int J = static_cast<int>(group_order_.size());
        const int q = static_cast<int>(covariates_.size()) + (options_.intercept ? 1 : 0);
        Dataset d;
        d.dims = {r, q, J};
        d.outcome_names = outcomes_;
        if (options_.intercept) d.covariate_names.push_back("(intercept)");
        for (const auto& c : covariates_) d.covariate_names.push_back(c);
        d.group_names = group_order_;
        d.y.assign(sz(r) * sz(J), 0.0);
        d.v.assign(sz(r) * sz(r) * sz(J), 0.0);
        d.x.assign(sz(q) * sz(J), 0.0);
        for (int j = 0; j < J; ++j) {
            const auto& slots = group_rows_[sz(j)];
            int first_line = 0;
            for (int i = 0; i < r; ++i) {
                if (slots[sz(i)] < 0) {
                    int line = 0;
                    for (int s : slots)
                        if (s >= 0 && (line == 0 || rows_[sz(s)].line < line)) line = rows_[sz(s)].line;
                    fail(line, 0, "group \"" + group_order_[sz(j)] + "\" has no row for outcome \"" +
                                      outcomes_[sz(i)] + "\" (every group needs one row per outcome: " +
                                      outcome_list() + ")");
                }
                const Row& row = rows_[sz(slots[sz(i)])];
                if (first_line == 0 || row.line < first_line) first_line = row.line;
                d.y[sz(i + j * r)] = row.estimate;
                for (int k = 0; k < r; ++k) d.v[sz(i + k * r) + sz(j) * sz(r) * sz(r)] = row.cov[sz(k)];
            }
            const Row& any = rows_[sz(slots[0])];
            std::size_t k0 = 0;
            if (options_.intercept) d.x[sz(j * q)] = 1.0, k0 = 1;
            for (std::size_t k = 0; k < covariates_.size(); ++k) d.x[k0 + k + sz(j) * sz(q)] = any.x[k];
            // Symmetry and positive definiteness of V_j.
            for (int i = 0; i < r; ++i)
                for (int k = i + 1; k < r; ++k) {
                    const double a = d.v[sz(k + i * r) + sz(j) * sz(r) * sz(r)];  // row k, cov:i
                    const double b = d.v[sz(i + k * r) + sz(j) * sz(r) * sz(r)];  // row i, cov:k
                    if (std::fabs(a - b) > 1e-10 * std::max(std::fabs(a), std::fabs(b))) {
                        const Row& rk = rows_[sz(slots[sz(k)])];
                        const Row& ri = rows_[sz(slots[sz(i)])];
                        std::ostringstream msg;
                        msg.precision(17);
                        msg << "covariance matrix of group \"" << group_order_[sz(j)]
                            << "\" is not symmetric: cov(" << outcomes_[sz(k)] << ", "
                            << outcomes_[sz(i)] << ") = " << a << " here but " << b << " on line "
                            << ri.line << " (field " << ri.cov_field[sz(k)] << ")";
                        fail(rk.line, rk.cov_field[sz(i)], msg.str());
                    }
                }
            for (int i = 0; i < r; ++i) {
                const Row& ri = rows_[sz(slots[sz(i)])];
                if (!(d.v[sz(i + i * r) + sz(j) * sz(r) * sz(r)] > 0.0))
                    fail(ri.line, ri.cov_field[sz(i)], "variance must be positive");
            }
            try {
                Dataset one = Dataset::intercept_only(r, 1, std::vector<double>(sz(r), 0.0),
                                                      std::vector<double>(d.v.begin() + static_cast<long>(sz(j) * sz(r) * sz(r)),
                                                                          d.v.begin() + static_cast<long>(sz(j + 1) * sz(r) * sz(r))));
                one.dims.ncov = 0;
                one.x.clear();
                one.validate();
            } catch (const AnalysisError&) {
                fail(first_line, 0, "covariance matrix of group \"" + group_order_[sz(j)] +
                                        "\" is not positive definite");
            }
        }
        try {
            d.validate();
        } catch (const AnalysisError& e) {
            fail(0, 0, e.what());
        }
        return d;
    }

    std::string source_;
    CsvOptions options_;
    int header_line_ = 0;
    std::vector<Column> columns_;
    std::vector<std::string> outcomes_, covariates_;
    std::vector<Row> rows_;
    std::map<std::string, int> group_index_;
    std::vector<std::string> group_order_;
    std::vector<std::vector<int>> group_rows_;
};

}  // namespace

Dataset read_dataset_csv(std::istream& in, const std::string& source, const CsvOptions& options) {
    return Parser(source, options).parse(in);
}

Dataset read_dataset_csv_file(const std::string& path, const CsvOptions& options) {
    // A directory opens as a stream that reads nothing; a failed open keeps the system's reason.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        throw DatasetFormatError(path + ": is a directory, not a CSV file", 0, 0);
    errno = 0;
    std::ifstream in(path);
    if (!in) {
        const int reason = errno;
        throw DatasetFormatError(path + ": cannot open the file: " +
                                     (reason ? std::strerror(reason) : "reason unknown"), 0, 0);
    }
    return read_dataset_csv(in, path, options);
}

}  // namespace kavrel::host
