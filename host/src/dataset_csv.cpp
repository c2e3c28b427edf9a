// CSV reader for datasets of the two-level model in the long, metafor and wide layouts (formats
// in dataset_csv.hpp and docs/kavrel-fit.md). Each layout's rows are gathered into groups with
// the line and field of every value, and one assembly checks the groups and builds the
// Dataset, so that every problem is reported with the line and field where it was found.
#include "kavrel/host/dataset_csv.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dataset_checks.hpp"
#include "kavrel/kavrel.h"

namespace kavrel::host {
namespace {

using detail::printable;

// Caps the number of outcomes, the number of covariates (intercept included) and the product of
// the two, and serves as the multiplier of the pair keys in read_header.
constexpr int kMaxOutcomes = KAVREL_MAX_STACK_ORDER;
const double kNaN = std::nan("");

// Converts a signed index or count for use with vectors. A negative input gives 0 instead of
// wrapping to a huge size, so an index has to be known valid before it comes here.
std::size_t sz(long long i) { return i > 0 ? static_cast<std::size_t>(i) : 0; }

// Carriage return counts as blank here: parse cuts lines at \n only, so a file with CRLF line ends
// leaves a \r at the end of its lines. A string of blanks alone gives an empty result.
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
    // One pass per field. The end test comes before the comma is skipped, so a trailing comma
    // starts one more pass: "a," gives the two fields "a" and "", and an empty line gives one
    // empty field.
    while (true) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        cur.clear();
        if (i < line.size() && line[i] == '"') {
            ++i;
            bool closed = false;
            while (i < line.size()) {
                if (line[i] == '"') {
                    // A doubled quote stands for one quote character and does not end the field:
                    // "a""b" in quotes is read as a"b.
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
            // The caller has already cut the text at newlines, so a quoted field cannot run over
            // several lines; a newline inside quotes ends up here.
            if (!closed) return false;
            // Text between the closing quote and the next comma is joined to the field without its
            // blanks. Blanks inside the quotes are kept, unlike those of an unquoted field, which
            // is trimmed.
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

// The comparison ignores case, so "na", "NaN" and "null" are missing as well as an empty field.
// Since "nan" is caught here, it never reaches parse_number as a number.
bool is_missing(const std::string& s) {
    std::string u;
    for (char c : s) u += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u.empty() || u == "NA" || u == "NAN" || u == "." || u == "NULL";
}

// What read_header decided about one header field. read_row looks only at kind and the indices to
// place the value found in the same position of a data row.
struct Column {
    enum Kind { Group, Outcome, Estimate, Cov, Covariate, Yi, Vi, VRow, WideY, WideV, WideCor, WideCov, Ignored };
    // The row-name column of the metafor layout keeps this kind; its values are skipped without
    // being parsed.
    Kind kind = Ignored;
    std::string header;
    // Zero-based for outcomes and covariates, but one-based for VRow, where it is the number k of
    // the header V.k.
    int index = 0;   // outcome (Cov, WideY, WideV, WideCor/Cov first), covariate, or data row (VRow)
    int index2 = 0;  // second outcome of WideCor/WideCov
};

// A value with the line and field it was read from (line 0: not given).
struct Cell {
    // NaN marks a value that is missing or was never set. parse_number refuses non-finite input,
    // so a NaN cannot come from a number in the file.
    double value = kNaN;
    // In GroupData::y this doubles as the flag for a reported outcome: a line above 0 means that
    // the group has an estimate for it.
    int line = 0;
    int field = 0;
};

// One group as read: y (NaN where not reported), V (entry (i, k) as given for outcome i's row
// and outcome k), covariates.
struct GroupData {
    // The key of group_index_; rows with the same name belong to the same group even when other
    // groups stand between them.
    std::string name;
    int first_line = 0;
    // y has r cells and v has r x r, stored by columns: entry (i, k) is at i + k * r. With r = 3,
    // entry (1, 2) is v[7]. x has one cell per x: column and no cell for the intercept.
    std::vector<Cell> y, v, x;
    bool has_x = false;
};

// Reads one text into one Dataset and is used once. read_header fixes the layout and the meaning
// of the columns, read_row then takes the data lines, finish_metafor places the rows that had to
// wait for the end of the file, and assemble checks the groups and fills the Dataset. The steps
// share the columns, the outcome and covariate names and the groups, and they must run in this
// order. A problem ends the parse with a DatasetFormatError, so no partial result is returned.
class Parser {
public:
    Parser(std::string source, const CsvOptions& options)
        : source_(std::move(source)), options_(options) {}

    Dataset parse(const std::string& text) {
        std::vector<std::string> fields;
        std::size_t pos = 0;
        int lineno = 0;
        bool header_seen = false;
        // The last line is read whether or not it ends in a newline, and a final newline does not
        // produce an extra empty line.
        while (pos < text.size()) {
            std::size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(pos, end - pos);
            pos = end + 1;
            ++lineno;
            // A byte order mark left in place would become part of the first header name, and a
            // column such as "group" would then be unknown.
            if (lineno == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
            // This test has to precede the UTF-8 check: the bytes FF and FE are not valid UTF-8
            // either, and the general message would not tell the user what the file is.
            if (lineno == 1 && (line.compare(0, 2, "\xFF\xFE") == 0 || line.compare(0, 2, "\xFE\xFF") == 0))
                fail(lineno, 0, "the file is in UTF-16; save it as UTF-8");
            std::size_t bad = 0;
            if (!detail::is_valid_utf8(line, &bad)) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "0x%02X", static_cast<unsigned char>(line[bad]));
                // The line is not split yet, so the field number comes from the commas before the
                // bad byte: a byte after two commas is reported in field 3. It goes into the text
                // and not into the field argument of fail, because fail looks up the column's
                // header and columns_ is still empty on the header line.
                const int field = 1 + static_cast<int>(std::count(line.begin(), line.begin() + static_cast<long>(bad), ','));
                fail(lineno, 0, std::string("not valid UTF-8 (byte ") + buf + " in field " +
                                    std::to_string(field) + "); the reader expects UTF-8 "
                                    "(convert a Latin-1 file with: iconv -f latin1 -t utf-8)");
            }
            // The trimmed copy serves only to recognise blank and # lines; the fields are split
            // from the line itself. Skipped lines have already been counted in lineno, so reported
            // line numbers agree with an editor's.
            const std::string t = trim(line);
            if (t.empty() || t[0] == '#') continue;
            if (!split_fields(line, fields))
                fail(lineno, 0, "unterminated quoted field (a quote opened on this line is not closed)");
            // The first line that is neither blank nor a comment is the header, so comments may
            // stand above it.
            if (!header_seen) {
                read_header(fields, lineno);
                header_seen = true;
            } else {
                read_row(fields, lineno);
            }
        }
        if (!header_seen)
            fail(0, 0, "no header line (expected group,outcome,estimate,cov:<outcome>,...)");
        if (nrows_ == 0) fail(0, 0, "no data rows after the header");
        // Must come before assemble: for the metafor layout the outcomes and groups do not exist
        // until this call. It does nothing for the other layouts.
        finish_metafor();
        return assemble();
    }

private:
    [[noreturn]] void fail(int line, int field, const std::string& what) const {
        std::ostringstream msg;
        msg << printable(source_);
        if (line > 0) msg << ':' << line;
        msg << ": ";
        if (field > 0) msg << "field " << field << " (" << printable(columns_[sz(field - 1)].header) << "): ";
        msg << what;
        throw DatasetFormatError(msg.str(), line, field);
    }

    // Here f is the zero-based position in columns_; the message and the exception carry f + 1.
    // columns_[f] must already hold the header text.
    [[noreturn]] void fail_header(int line, std::size_t f, const std::string& what) const {
        std::ostringstream msg;
        msg << printable(source_) << ':' << line << ": header field " << f + 1 << " (\""
            << printable(columns_[f].header) << "\"): " << what;
        throw DatasetFormatError(msg.str(), line, static_cast<int>(f + 1));
    }

    [[noreturn]] void fail_line(int line, const std::string& what) const {
        std::ostringstream msg;
        msg << printable(source_) << ':' << line << ": " << what;
        throw DatasetFormatError(msg.str(), line, 0);
    }

    // ---- the header ---------------------------------------------------------------------

    CsvLayout detect(const std::vector<std::string>& fields) const {
        // A layout chosen by the caller wins over what the header looks like; read_header then
        // refuses the columns that do not fit it.
        if (options_.layout != CsvLayout::automatic) return options_.layout;
        bool yi = false, wide = false;
        for (const auto& h : fields) {
            // "estimate" decides at once, whatever else the header holds, and yi takes precedence
            // over y: columns. A header with none of them is treated as the long layout, so its
            // errors are worded for that one.
            if (h == "estimate") return CsvLayout::long_form;
            yi = yi || h == "yi";
            wide = wide || h.rfind("y:", 0) == 0;
        }
        return yi ? CsvLayout::metafor : wide ? CsvLayout::wide : CsvLayout::long_form;
    }

    int add_name(std::vector<std::string>& names, std::unordered_map<std::string, int>& index,
                 const std::string& name) {
        // names and index are kept in step: the index of a name is its position in names, in order
        // of first appearance. A known name changes nothing and returns its old index, so a caller
        // that must refuse duplicates has to test for them itself.
        const auto [it, inserted] = index.emplace(name, static_cast<int>(names.size()));
        if (inserted) names.push_back(name);
        return it->second;
    }

    // Works in two stages: the loop classifies the columns one by one, then the counts and the
    // wide pairs are judged for the header as a whole. After detect, layout_ is no longer
    // automatic, which the later steps rely on.
    void read_header(const std::vector<std::string>& fields, int line) {
        header_line_ = line;
        layout_ = detect(fields);
        columns_.clear();
        // The header texts are stored before any column is classified, because fail_header quotes
        // them.
        for (const auto& h : fields) columns_.push_back(Column{Column::Ignored, h, 0, 0});
        int ngroup = 0, noutcome = 0, nestimate = 0, nvi = 0;
        std::unordered_set<std::string> covariate_seen;
        // A pair column may stand to the left of the y: columns it names, so pairs are only
        // collected in the loop and resolved after it.
        std::vector<std::pair<std::size_t, std::string>> pairs;  // wide cor:/cov: columns
        for (std::size_t f = 0; f < fields.size(); ++f) {
            const std::string& h = fields[f];
            Column& c = columns_[f];
            // Covariates are handled ahead of the switch since they have the same form in the
            // three layouts.
            if (h.rfind("x:", 0) == 0) {
                const std::string name = trim(h.substr(2));
                if (name.empty()) fail_header(line, f, "x: needs a covariate name, e.g. x:year");
                if (!covariate_seen.insert(name).second)
                    fail_header(line, f, "duplicate covariate \"" + printable(name) + "\"");
                c.kind = Column::Covariate;
                c.index = static_cast<int>(covariates_.size());
                covariates_.push_back(name);
                if (covariates_.size() + (options_.intercept ? 1 : 0) > sz(kMaxOutcomes))
                    fail_header(line, f, "more than " + std::to_string(kMaxOutcomes) +
                                             " covariates; outcomes x covariates must not exceed " +
                                             std::to_string(kMaxOutcomes));
                continue;
            }
            switch (layout_) {
            case CsvLayout::automatic:
            case CsvLayout::long_form:
                // Repeated columns are only counted here; whether a count is allowed depends on
                // the layout and is decided after the loop.
                if (h == "group") ++ngroup, c.kind = Column::Group;
                else if (h == "outcome") ++noutcome, c.kind = Column::Outcome;
                else if (h == "estimate") ++nestimate, c.kind = Column::Estimate;
                else if (h.rfind("cov:", 0) == 0) {
                    // Blanks after the prefix are dropped, so "cov: PD" and "cov:PD" name the same
                    // outcome.
                    const std::string name = trim(h.substr(4));
                    if (name.empty()) fail_header(line, f, "cov: needs an outcome name, e.g. cov:PD");
                    // Tested before add_name, which would hand a second column the index of the
                    // first; its covariances would then overwrite the first column's in read_row.
                    if (outcome_index_.count(name))
                        fail_header(line, f, "duplicate column for outcome \"" + printable(name) + "\"");
                    c.kind = Column::Cov;
                    c.index = add_name(outcomes_, outcome_index_, name);
                    cov_field_.push_back(static_cast<int>(f + 1));
                } else
                    fail_header(line, f, "unknown column; expected group, outcome, estimate, "
                                         "cov:<outcome> or x:<covariate>");
                break;
            case CsvLayout::metafor:
                if (h == "study" || h == "group") ++ngroup, c.kind = Column::Group;
                else if (h == "outcome") ++noutcome, c.kind = Column::Outcome;
                else if (h == "yi") ++nestimate, c.kind = Column::Yi;
                else if (h == "vi") ++nvi, c.kind = Column::Vi;
                else if (h.empty() && f == 0) c.kind = Column::Ignored;  // write.csv's row names
                else if (const int k = vrow_number(h); k > 0) {
                    c.kind = Column::VRow;
                    c.index = k;
                    // Different spellings count as the same column: V.3 and V3 both give k = 3.
                    if (!vrow_seen_.insert(k).second) fail_header(line, f, "duplicate column for data row " + std::to_string(k));
                } else
                    fail_header(line, f, "unknown column; the metafor layout has study, outcome, yi, vi, "
                                         "V.1..V.n (the rows of the V matrix) and x:<covariate>");
                break;
            case CsvLayout::wide:
                if (h == "group" || h == "study") ++ngroup, c.kind = Column::Group;
                else if (h.rfind("y:", 0) == 0 || h.rfind("v:", 0) == 0) {
                    const std::string name = trim(h.substr(2));
                    if (name.empty()) fail_header(line, f, h.substr(0, 2) + " needs an outcome name, e.g. y:PD");
                    c.kind = h[0] == 'y' ? Column::WideY : Column::WideV;
                    // y: and v: columns share one list of outcomes, so whichever comes first in
                    // the header fixes the outcome's index.
                    c.index = add_name(outcomes_, outcome_index_, name);
                    // These vectors hold the one-based header field of the outcome's column, with
                    // 0 for not seen yet.
                    auto& seen = h[0] == 'y' ? wide_y_ : wide_v_;
                    // Only the vector in use is grown, so the other may be shorter than outcomes_.
                    // The check after the loop allows for that by testing the size before the
                    // entry.
                    if (seen.size() < outcomes_.size()) seen.resize(outcomes_.size(), 0);
                    if (seen[sz(c.index)]) fail_header(line, f, "duplicate column for outcome \"" + printable(name) + "\"");
                    seen[sz(c.index)] = static_cast<int>(f + 1);
                } else if (h.rfind("cor:", 0) == 0 || h.rfind("cov:", 0) == 0) {
                    // The third letter tells cor: from cov:, as the two prefixes differ only
                    // there.
                    c.kind = h[2] == 'r' ? Column::WideCor : Column::WideCov;
                    pairs.emplace_back(f, h.substr(4));
                } else
                    fail_header(line, f, "unknown column; the wide layout has group, y:<outcome>, "
                                         "v:<outcome>, cor:<outcome>:<outcome> or "
                                         "cov:<outcome>:<outcome>, and x:<covariate>");
                break;
            }
            if (outcomes_.size() > sz(kMaxOutcomes))
                fail_header(line, f, "more than " + std::to_string(kMaxOutcomes) +
                                         " outcomes; at most " + std::to_string(kMaxOutcomes) +
                                         " are supported");
        }
        const auto missing = [&](const std::string& what) { fail_line(line, "the header " + what); };
        const char* group_col = layout_ == CsvLayout::long_form ? "group" : "study (or group)";
        if (ngroup != 1) missing(ngroup ? std::string("has more than one ") + group_col + " column"
                                        : std::string("has no ") + group_col + " column");
        if (layout_ == CsvLayout::long_form) {
            if (noutcome != 1) missing(noutcome ? "has more than one outcome column" : "has no outcome column");
            if (nestimate != 1) missing(nestimate ? "has more than one estimate column" : "has no estimate column");
            if (outcomes_.empty()) missing("has no cov:<outcome> columns");
        } else if (layout_ == CsvLayout::metafor) {
            if (noutcome > 1) missing("has more than one outcome column");
            if (nestimate != 1) missing(nestimate ? "has more than one yi column" : "has no yi column");
            if (nvi > 1) missing("has more than one vi column");
            if (nvi == 0 && vrow_seen_.empty()) missing("has neither a vi column nor V.1..V.n columns");
            // Without an outcome column the rows are all given the one outcome name "yi", which
            // makes the model univariate.
            metafor_has_outcome_ = noutcome == 1;
        } else {
            if (outcomes_.empty()) missing("has no y:<outcome> columns");
            for (std::size_t i = 0; i < outcomes_.size(); ++i) {
                if (i >= wide_y_.size() || !wide_y_[i])
                    missing("has v:" + printable(outcomes_[i]) + " but no y:" + printable(outcomes_[i]));
                if (i >= wide_v_.size() || !wide_v_[i])
                    missing("has y:" + printable(outcomes_[i]) + " but no v:" + printable(outcomes_[i]));
            }
            std::unordered_set<long long> pair_seen;
            // The outcomes are complete now, so both names of a pair can be looked up.
            for (const auto& [f, names] : pairs) {
                const auto colon = names.find(':');
                // The first name ends at the first colon and the second takes the rest: "cor:A:B"
                // gives A and B. With no second colon b stays empty, and since empty outcome names
                // were refused above, the lookup fails and the header is rejected.
                const std::string a = trim(names.substr(0, colon));
                const std::string b = colon == std::string::npos ? std::string() : trim(names.substr(colon + 1));
                const auto ia = outcome_index_.find(a), ib = outcome_index_.find(b);
                if (ia == outcome_index_.end() || ib == outcome_index_.end() || ia->second == ib->second)
                    fail_header(line, f, "expected " + columns_[f].header.substr(0, 4) +
                                             "<outcome>:<other outcome> with outcomes of the y: columns");
                // Ordering the two indices gives cor:A:B and cor:B:A the same key, and a cor: and
                // a cov: column for one pair collide too. The key is unique because hi is below
                // kMaxOutcomes: outcomes 0 and 2 give 2 in either order.
                const int lo = std::min(ia->second, ib->second), hi = std::max(ia->second, ib->second);
                if (!pair_seen.insert(static_cast<long long>(lo) * kMaxOutcomes + hi).second)
                    fail_header(line, f, "duplicate column for the outcomes \"" + printable(a) +
                                             "\" and \"" + printable(b) + "\"");
                columns_[f].index = ia->second;
                columns_[f].index2 = ib->second;
            }
        }
        // The intercept counts as a covariate: two outcomes with three x: columns and an intercept
        // make 2 x 4 = 8. In the metafor layout no outcome is known yet, so finish_metafor repeats
        // the test.
        const long long q = static_cast<long long>(covariates_.size()) + (options_.intercept ? 1 : 0);
        if (!outcomes_.empty() && static_cast<long long>(outcomes_.size()) * q > kMaxOutcomes)
            fail_line(line, "the header has " + std::to_string(outcomes_.size()) + " outcomes and " +
                                std::to_string(q) + " covariates: outcomes x covariates must not exceed " +
                                std::to_string(kMaxOutcomes));
    }

    // k for a header V.k, Vk or V[k] (metafor's V matrix written beside the data), else 0.
    static int vrow_number(const std::string& h) {
        // Reads the digits between b and e, which must be used up entirely: "V.12" gives 12 and
        // "V[3]" gives 3, while "V.3x" and "V." give 0 and so count as unknown columns.
        if (h.size() < 2 || h[0] != 'V') return 0;
        std::size_t b = 1, e = h.size();
        if (h[1] == '.' || h[1] == '[') ++b;
        if (h[1] == '[' && h.back() == ']') --e;
        int k = 0;
        const auto [ptr, ec] = std::from_chars(h.data() + b, h.data() + e, k);
        return ec == std::errc() && ptr == h.data() + e && b < e && k > 0 ? k : 0;
    }

    // ---- the rows -----------------------------------------------------------------------

    double number(const std::string& s, int line, int field) const {
        // For columns where a row cannot do without the value: estimates, vi and covariates.
        if (is_missing(s)) fail(line, field, "missing value");
        return parse_number(s, line, field);
    }

    // NaN for a missing value.
    double optional_number(const std::string& s, int line, int field) const {
        // For columns where a gap can be legitimate because the outcome is not reported. Whether
        // it is one can only be judged later, when the group's reported outcomes are known.
        return is_missing(s) ? kNaN : parse_number(s, line, field);
    }

    double parse_number(const std::string& s, int line, int field) const {
        double v = 0.0;
        const char* b = s.data();
        const char* e = s.data() + s.size();
        // std::from_chars does not accept a leading plus sign, so it is skipped here. The function
        // also ignores the locale: the decimal separator is a point on every system.
        if (b != e && *b == '+') ++b;
        const auto [ptr, ec] = std::from_chars(b, e, v);
        if (ec == std::errc::result_out_of_range)
            fail(line, field, "number out of range: \"" + printable(s) + "\"");
        // ptr must have reached the end, otherwise "1.5kg" would pass as 1.5.
        if (ec != std::errc() || ptr != e) fail(line, field, "not a number: \"" + printable(s) + "\"");
        // std::from_chars also understands "inf", which would spoil the later comparisons and
        // matrix checks.
        if (!std::isfinite(v)) fail(line, field, "not a finite number: \"" + printable(s) + "\"");
        return v;
    }

    // Finds the group or creates it; the order of first appearance becomes the group order of the
    // Dataset. The reference points into groups_ and is invalidated when a later call adds a
    // group, so it must not be kept across calls.
    GroupData& group_for(const std::string& name, int line) {
        const auto [it, inserted] = group_index_.emplace(name, static_cast<int>(groups_.size()));
        if (inserted) {
            GroupData g;
            g.name = name;
            g.first_line = line;
            groups_.push_back(std::move(g));
        }
        return groups_[sz(it->second)];
    }

    void set_covariates(GroupData& g, const std::vector<Cell>& x, int line) {
        // The first row of a group sets its covariates and later rows must repeat them. The parsed
        // numbers are compared exactly, so "2" and "2.0" agree. No NaN can occur here, because
        // number refuses missing covariates.
        if (!g.has_x) {
            g.x = x;
            g.has_x = true;
            return;
        }
        for (std::size_t k = 0; k < x.size(); ++k)
            if (g.x[k].value != x[k].value)
                fail(line, x[k].field, "covariate differs from line " + std::to_string(g.x[k].line) +
                                           " of the same group (covariates are per group)");
    }

    // Gives the group room for r outcomes and keeps entries already stored. r must not be smaller
    // than before. The callers pass the final number of outcomes, so a call either finds the right
    // size or starts from an empty group.
    void size_group(GroupData& g, std::size_t r) {
        if (g.y.size() == r) return;
        g.y.resize(r);
        std::vector<Cell> v(r * r);
        // Recovers the old order from the number of cells, 9 giving 3; adding 0.5 before the cut
        // rounds to the nearest integer. The entries must be moved one by one because the column
        // stride changes from old to r.
        const std::size_t old = static_cast<std::size_t>(std::sqrt(static_cast<double>(g.v.size())) + 0.5);
        for (std::size_t c = 0; c < old; ++c)
            for (std::size_t i = 0; i < old; ++i) v[i + c * r] = g.v[i + c * old];
        g.v = std::move(v);
    }

    std::string outcome_list() const {
        std::string s;
        for (std::size_t i = 0; i < outcomes_.size(); ++i) s += (i ? ", " : "") + printable(outcomes_[i]);
        return s;
    }

    void read_row(const std::vector<std::string>& fields, int line) {
        // Has to come first: the loop below uses the position of a field as an index into
        // columns_. A trailing comma counts as one more, empty field.
        if (fields.size() != columns_.size()) {
            std::ostringstream msg;
            msg << "expected " << columns_.size() << " fields as in the header (line "
                << header_line_ << "), found " << fields.size();
            fail_line(line, msg.str());
        }
        // Blank and comment lines do not get this far, so this counts data rows only.
        ++nrows_;
        std::string group;
        int outcome = -1, outcome_field = 0;
        std::string outcome_name;
        Cell estimate, variance;
        std::vector<Cell> x(covariates_.size());
        std::vector<Cell> cov(layout_ == CsvLayout::long_form ? outcomes_.size() : 0);
        std::vector<Cell> wide_y, wide_v;
        // Only nonzero entries are kept, since V has a column for each data row and is mostly zero
        // when there are many studies.
        std::vector<std::pair<int, Cell>> vrow;  // metafor: (data row, covariance)
        std::vector<std::pair<const Column*, Cell>> wide_pairs;
        if (layout_ == CsvLayout::wide) wide_y.resize(outcomes_.size()), wide_v.resize(outcomes_.size());
        for (std::size_t f = 0; f < fields.size(); ++f) {
            const int field = static_cast<int>(f + 1);
            const Column& c = columns_[f];
            const std::string& s = fields[f];
            switch (c.kind) {
            case Column::Group:
                if (s.empty()) fail(line, field, layout_ == CsvLayout::long_form ? "missing group name" : "missing study name");
                group = s;
                break;
            case Column::Outcome:
                if (s.empty()) fail(line, field, "missing outcome name");
                outcome_field = field;
                outcome_name = s;
                if (layout_ == CsvLayout::long_form) {
                    // In the long layout the cov: columns define the outcomes. An outcome without
                    // such a column would have no variance, so it is refused. The metafor layout
                    // gathers its outcome names from the rows instead.
                    const auto it = outcome_index_.find(s);
                    if (it == outcome_index_.end())
                        fail(line, field, "unknown outcome \"" + printable(s) +
                                              "\" (the header has cov: columns for " + outcome_list() + ")");
                    outcome = it->second;
                }
                break;
            case Column::Estimate:
            case Column::Yi:
                // A long or metafor row must have an estimate; an outcome that a group does not
                // report is expressed by leaving its row out.
                estimate = {number(s, line, field), line, field};
                break;
            case Column::Vi:
                variance = {number(s, line, field), line, field};
                break;
            case Column::Cov:
                // The cell for an outcome that the group does not report may be empty. assemble
                // refuses the gap if the group turns out to report both outcomes.
                cov[sz(c.index)] = {optional_number(s, line, field), line, field};
                break;
            case Column::Covariate:
                x[sz(c.index)] = {number(s, line, field), line, field};
                break;
            case Column::VRow: {
                const double t = optional_number(s, line, field);
                // Missing entries are dropped along with zeros, and finish_metafor puts 0 in their
                // place for rows of the same study. A gap on the diagonal therefore ends as a
                // variance of 0, which assemble refuses.
                if (!std::isnan(t) && t != 0.0) vrow.emplace_back(c.index, Cell{t, line, field});
                break;
            }
            case Column::WideY:
                wide_y[sz(c.index)] = {optional_number(s, line, field), line, field};
                break;
            case Column::WideV:
                wide_v[sz(c.index)] = {optional_number(s, line, field), line, field};
                break;
            case Column::WideCor:
            case Column::WideCov:
                // The pointer into columns_ stays valid because the columns do not change once the
                // header is read.
                wide_pairs.emplace_back(&c, Cell{optional_number(s, line, field), line, field});
                break;
            case Column::Ignored:
                break;
            }
        }
        if (layout_ == CsvLayout::metafor) {
            // The row can only be stored for now: neither the full set of outcomes nor the study
            // of the rows that V refers to is known before the end of the file.
            MetaforRow row{group, metafor_has_outcome_ ? outcome_name : std::string("yi"), outcome_field,
                           estimate, variance, std::move(x), std::move(vrow)};
            metafor_rows_.push_back(std::move(row));
            return;
        }
        GroupData& g = group_for(group, line);
        const std::size_t r = outcomes_.size();
        size_group(g, r);
        if (layout_ == CsvLayout::long_form) {
            // A set line means that an earlier row already filled this outcome.
            if (g.y[sz(outcome)].line > 0)
                fail(line, outcome_field, "duplicate row for group \"" + printable(group) + "\" and outcome \"" +
                                              printable(outcome_name) + "\" (first on line " +
                                              std::to_string(g.y[sz(outcome)].line) + ")");
            set_covariates(g, x, line);
            g.y[sz(outcome)] = estimate;
            // The row of an outcome fills one row of V. With two outcomes, the row of outcome 1
            // sets v[1] and v[3]. Its mirror entries come from the rows of the other outcomes, and
            // assemble compares the two.
            for (std::size_t k = 0; k < r; ++k) g.v[sz(outcome) + k * r] = cov[k];
            return;
        }
        // Wide: one row per group.
        if (g.first_line != line)
            fail(line, columns_.empty() ? 0 : group_field(), "duplicate row for group \"" + printable(group) +
                                                                 "\" (first on line " + std::to_string(g.first_line) +
                                                                 "; the wide layout has one row per group)");
        set_covariates(g, x, line);
        for (std::size_t i = 0; i < r; ++i) {
            if (std::isnan(wide_y[i].value)) continue;  // not reported
            g.y[i] = wide_y[i];
            if (std::isnan(wide_v[i].value)) fail(line, wide_v[i].field, "missing value (the variance of a reported estimate)");
            g.v[i + i * r] = wide_v[i];
        }
        // Reported pairs start as independent, so a pair without a cor: or cov: column has
        // covariance 0. This must run before the pair columns are applied, or it would wipe out
        // their values.
        for (std::size_t i = 0; i < r; ++i)
            for (std::size_t k = 0; k < r; ++k)
                if (i != k && g.y[i].line > 0 && g.y[k].line > 0) g.v[i + k * r] = Cell{0.0, line, 0};
        for (const auto& [c, cell] : wide_pairs) {
            const std::size_t a = sz(c->index), b = sz(c->index2);
            if (g.y[a].line == 0 || g.y[b].line == 0) continue;  // an outcome not reported
            // Once a pair has a column, a gap for two reported outcomes is an error and is not
            // taken as 0.
            if (std::isnan(cell.value))
                fail(line, cell.field, "missing value (give 0 for outcomes with independent estimates)");
            double cv = cell.value;
            if (c->kind == Column::WideCor) {
                if (!(std::fabs(cv) <= 1.0)) fail(line, cell.field, "a correlation must lie in [-1, 1]");
                // Turns a correlation into a covariance: variances 4 and 9 with correlation 0.5
                // give 0.5 x 2 x 3 = 3. The roots are taken separately because the magnitudes are
                // not checked until assemble, and the product of two large variances could
                // overflow.
                cv *= std::sqrt(g.v[a + a * r].value) * std::sqrt(g.v[b + b * r].value);
            }
            // Both triangles are written from the one cell, so a wide group passes the symmetry
            // check by construction.
            g.v[a + b * r] = g.v[b + a * r] = Cell{cv, line, cell.field};
        }
    }

    int group_field() const {
        for (std::size_t f = 0; f < columns_.size(); ++f)
            if (columns_[f].kind == Column::Group) return static_cast<int>(f + 1);
        return 0;
    }

    // ---- the metafor layout: outcomes and the V matrix are known after the last row ------

    struct MetaforRow {
        std::string group, outcome;
        // Zero when the file has no outcome column.
        int outcome_field;
        Cell yi, vi;
        std::vector<Cell> x;
        // Pairs of the one-based data row k from the header V.k and the entry found there, zeros
        // left out.
        std::vector<std::pair<int, Cell>> vrow;
    };

    // Collects the outcomes from the stored rows, then places the estimates, and last the sampling
    // covariances, either from the V columns or from vi alone.
    void finish_metafor() {
        if (layout_ != CsvLayout::metafor) return;
        const bool has_v = !vrow_seen_.empty();
        if (has_v) {
            const long long n = static_cast<long long>(metafor_rows_.size());
            // Having each of V.1..V.n and exactly n columns in total leaves no room for other
            // numbers. The code below relies on this when it uses k - 1 as an index into the rows.
            for (long long k = 1; k <= n; ++k)
                if (!vrow_seen_.count(static_cast<int>(k)))
                    fail_line(header_line_, "the header has no column V." + std::to_string(k) + " for data row " +
                                                std::to_string(k) + " (V.1..V." + std::to_string(n) +
                                                " hold the rows of the V matrix)");
            if (static_cast<long long>(vrow_seen_.size()) != n)
                fail_line(header_line_, "the header has " + std::to_string(vrow_seen_.size()) +
                                            " V columns but the file has " + std::to_string(n) + " data rows");
        }
        for (const auto& row : metafor_rows_) {
            // Tested before the name is added, so that the error points to the row that brings one
            // outcome too many.
            if (outcome_index_.size() >= sz(kMaxOutcomes) && !outcome_index_.count(row.outcome))
                fail(row.yi.line, row.outcome_field, "more than " + std::to_string(kMaxOutcomes) +
                                                         " outcomes; at most " + std::to_string(kMaxOutcomes) +
                                                         " are supported");
            add_name(outcomes_, outcome_index_, row.outcome);
        }
        const long long q = static_cast<long long>(covariates_.size()) + (options_.intercept ? 1 : 0);
        if (static_cast<long long>(outcomes_.size()) * q > kMaxOutcomes)
            fail_line(header_line_, std::to_string(outcomes_.size()) + " outcomes and " + std::to_string(q) +
                                        " covariates: outcomes x covariates must not exceed " +
                                        std::to_string(kMaxOutcomes));
        const std::size_t r = outcomes_.size();
        // The study and the outcome of each data row, in file order, which is also the order of
        // V's rows and columns.
        std::vector<int> group_of(metafor_rows_.size()), outcome_of(metafor_rows_.size());
        for (std::size_t a = 0; a < metafor_rows_.size(); ++a) {
            const MetaforRow& row = metafor_rows_[a];
            // The yi cell always carries the row's line, because the yi column is required and its
            // value may not be missing.
            const int line = row.yi.line;
            GroupData& g = group_for(row.group, line);
            size_group(g, r);
            const int i = outcome_index_.at(row.outcome);
            if (g.y[sz(i)].line > 0)
                fail(line, row.outcome_field ? row.outcome_field : row.yi.field,
                     "duplicate row for study \"" + printable(row.group) + "\" and outcome \"" +
                         printable(row.outcome) + "\" (first on line " + std::to_string(g.y[sz(i)].line) + ")");
            set_covariates(g, row.x, line);
            g.y[sz(i)] = row.yi;
            group_of[a] = group_index_.at(row.group);
            outcome_of[a] = i;
            // With V columns present, the variances come from the diagonal of V and vi is only
            // compared with it below.
            if (!has_v) g.v[sz(i) + sz(i) * r] = row.vi;
        }
        if (!has_v) {  // vi alone: independent estimates within a study
            // Without these zeros the off-diagonal cells would keep their initial NaN and assemble
            // would refuse them as missing.
            for (auto& g : groups_)
                for (std::size_t i = 0; i < r; ++i)
                    for (std::size_t k = 0; k < r; ++k)
                        if (i != k && g.y[i].line > 0 && g.y[k].line > 0) g.v[i + k * r] = Cell{0.0, g.y[i].line, 0};
            return;
        }
        // A second pass is needed because an entry may refer to a data row further down, whose
        // study is known only after the first pass.
        for (std::size_t a = 0; a < metafor_rows_.size(); ++a) {
            const MetaforRow& row = metafor_rows_[a];
            GroupData& g = groups_[sz(group_of[a])];
            const std::size_t i = sz(outcome_of[a]);
            // Entries with the rows of the same study (zero unless given), then the check that
            // V is block-diagonal by study.
            for (std::size_t b = 0; b < metafor_rows_.size(); ++b)
                if (group_of[b] == group_of[a]) {
                    const std::size_t k = sz(outcome_of[b]);
                    // Zeros are stored for the rows of the same study, the row itself included,
                    // together with the field of the matching V column, so that a later error on
                    // an entry that was 0 or empty still names the right place.
                    g.v[i + k * r] = Cell{0.0, row.yi.line, vcolumn_field(static_cast<int>(b + 1))};
                }
            for (const auto& [k1, cell] : row.vrow) {
                const std::size_t b = sz(k1 - 1);
                // If rows 1 and 2 belong to one study and row 3 to another, a value in V.3 on row
                // 1 is refused. Zeros there cause no error as read_row dropped them.
                if (group_of[b] != group_of[a])
                    fail(cell.line, cell.field, "the covariance of rows of different studies must be 0 "
                                                "(V is block-diagonal by study); data row " + std::to_string(b + 1) +
                                                " belongs to study \"" + printable(metafor_rows_[b].group) + "\"");
                g.v[i + sz(outcome_of[b]) * r] = cell;
            }
            // The line is set only if the file has a vi column.
            if (row.vi.line > 0) {
                const double d = g.v[i + i * r].value;
                // The tolerance is relative, to allow for rounding in the written numbers: 0.04
                // and 0.0400000000000001 agree, 0.04 and 0.0401 do not.
                if (std::fabs(d - row.vi.value) > 1e-10 * std::max(std::fabs(d), std::fabs(row.vi.value)))
                    fail(row.vi.line, row.vi.field, "vi differs from the diagonal of V (column V." +
                                                        std::to_string(a + 1) + ")");
            }
        }
    }

    // Zero when there is no such column, which fail takes as no particular field.
    int vcolumn_field(int k) const {
        for (std::size_t f = 0; f < columns_.size(); ++f)
            if (columns_[f].kind == Column::VRow && columns_[f].index == k) return static_cast<int>(f + 1);
        return 0;
    }

    // ---- checks and the Dataset -----------------------------------------------------------

    Dataset assemble() const {
        // The checks run from the most specific to the most general: missing entries, symmetry,
        // variances and magnitudes can be blamed on one cell, so they come before the test of the
        // whole matrix, which can name only the group.
        const int r = static_cast<int>(outcomes_.size());
        const int J = static_cast<int>(groups_.size());
        const int q = static_cast<int>(covariates_.size()) + (options_.intercept ? 1 : 0);
        const std::size_t rr = sz(r) * sz(r);
        Dataset d;
        d.dims = {r, q, J};
        d.outcome_names = outcomes_;
        // The intercept comes first, matching its place in x, where k0 moves the covariates of the
        // file back by one.
        if (options_.intercept) d.covariate_names.push_back("(intercept)");
        for (const auto& c : covariates_) d.covariate_names.push_back(c);
        // Arrays are stored group after group: y[i + j * r], v[i + k * r + j * r * r] and x[k + j
        // * q]. With r = 2, entry (1, 0) of group 1 is v[5]. Outcomes that a group does not report
        // keep NaN in y and 0 in v.
        d.y.assign(sz(r) * sz(J), kNaN);
        d.v.assign(rr * sz(J), 0.0);
        d.x.assign(sz(q) * sz(J), 0.0);
        std::vector<long long> reported_by(sz(r), 0);
        for (int j = 0; j < J; ++j) {
            const GroupData& g = groups_[sz(j)];
            d.group_names.push_back(g.name);
            std::vector<int> reported;
            // The indices come out in ascending order, and every check below is confined to them.
            for (int i = 0; i < r; ++i)
                if (g.y[sz(i)].line > 0) reported.push_back(i), ++reported_by[sz(i)];
            const std::string group = "group \"" + printable(g.name) + "\"";
            for (int i : reported) {
                const Cell& yi = g.y[sz(i)];
                const std::string problem = detail::magnitude_problem(yi.value, false);
                if (!problem.empty()) fail(yi.line, yi.field, "the estimate " + problem);
                d.y[sz(i) + sz(j) * sz(r)] = yi.value;
                for (int k : reported) {
                    const Cell& c = g.v[sz(i) + sz(k) * sz(r)];
                    // Reached in the long layout when a cov: cell is empty although the group
                    // reports both outcomes.
                    if (std::isnan(c.value)) fail(c.line, c.field, "missing value");
                    d.v[sz(i) + sz(k) * sz(r) + sz(j) * rr] = c.value;
                }
            }
            // Each pair is compared once. The tolerance is relative, so 2 and 2.0001 differ while
            // rounding in the last digits does not matter.
            for (std::size_t a = 0; a < reported.size(); ++a)
                for (std::size_t b = a + 1; b < reported.size(); ++b) {
                    const std::size_t i = sz(reported[a]), k = sz(reported[b]);
                    const Cell& ki = g.v[k + i * sz(r)];  // row of outcome k, column for i
                    const Cell& ik = g.v[i + k * sz(r)];
                    if (std::fabs(ki.value - ik.value) > 1e-10 * std::max(std::fabs(ki.value), std::fabs(ik.value))) {
                        std::ostringstream msg;
                        // Seventeen digits are enough to tell any two doubles apart, so the two
                        // numbers in the message cannot look equal.
                        msg.precision(17);
                        msg << "covariance matrix of " << group << " is not symmetric: cov("
                            << printable(outcomes_[k]) << ", " << printable(outcomes_[i]) << ") = "
                            << ki.value << " here but " << ik.value << " on line " << ik.line
                            << " (field " << ik.field << ")";
                        fail(ki.line, ki.field, msg.str());
                    }
                }
            for (int i : reported) {
                const Cell& c = g.v[sz(i) + sz(i) * sz(r)];
                if (!(c.value > 0.0)) fail(c.line, c.field, "variance must be positive");
                const std::string problem = detail::magnitude_problem(c.value, true);
                if (!problem.empty()) fail(c.line, c.field, problem);
            }
            // Runs over the diagonal as well as the covariances, and before the matrix test, whose
            // arithmetic then sees only values within the limits.
            for (int i : reported)
                for (int k : reported) {
                    const Cell& c = g.v[sz(i) + sz(k) * sz(r)];
                    const std::string problem = detail::magnitude_problem(c.value, false);
                    if (!problem.empty()) fail(c.line, c.field, "the covariance " + problem);
                }
            // Works on the block already copied into the Dataset, with the outcome names for its
            // message.
            const std::string problem =
                detail::reported_covariance_problem(d.v.data() + sz(j) * rr, r, reported, outcomes_);
            // The fault lies in the matrix as a whole and not in one cell, so the group's first
            // line is reported.
            if (!problem.empty()) fail(g.first_line, 0, "covariance matrix of " + group + " " + problem);
            std::size_t k0 = 0;
            // With an intercept and two covariates q is 3: group 2 has its 1.0 at x[6] and its
            // covariates at x[7] and x[8].
            if (options_.intercept) d.x[sz(j) * sz(q)] = 1.0, k0 = 1;
            for (std::size_t k = 0; k < covariates_.size(); ++k) {
                const Cell& c = g.x[k];
                const std::string problem2 = detail::magnitude_problem(c.value, false);
                if (!problem2.empty()) fail(c.line, c.field, "the covariate " + problem2);
                d.x[k0 + k + sz(j) * sz(q)] = c.value;
            }
        }
        // Such an outcome would have no data at all. It can arise only where the header defines
        // the outcomes; in the metafor layout an outcome exists because some row reports it.
        for (int i = 0; i < r; ++i)
            if (reported_by[sz(i)] == 0)
                fail_line(header_line_, "no group reports outcome \"" + printable(outcomes_[sz(i)]) + "\"");
        d.mark_unreported();
        // A problem found by the Dataset's own validation is rethrown as a DatasetFormatError, so
        // that its message starts with the source's name like the others. It has no line or field.
        try {
            d.validate();
        } catch (const AnalysisError& e) {
            fail(0, 0, e.what());
        }
        return d;
    }

    std::string source_;
    CsvOptions options_;
    CsvLayout layout_ = CsvLayout::long_form;
    // Kept for problems that are found after the rows are read but concern the header, such as
    // missing V columns.
    int header_line_ = 0;
    long long nrows_ = 0;
    std::vector<Column> columns_;
    // outcomes_ is complete after the header in the long and wide layouts, but only after
    // finish_metafor in the metafor layout. Its order sets the outcome indices used everywhere
    // else.
    std::vector<std::string> outcomes_, covariates_;
    std::unordered_map<std::string, int> outcome_index_;
    std::vector<int> cov_field_, wide_y_, wide_v_;
    // The numbers k of the V columns; empty means that the variances come from vi alone.
    std::unordered_set<int> vrow_seen_;
    bool metafor_has_outcome_ = false;
    std::vector<MetaforRow> metafor_rows_;
    // Maps a group's name to its position in groups_; group_for changes the two together.
    std::unordered_map<std::string, int> group_index_;
    std::vector<GroupData> groups_;
};

}  // namespace

// The names are matched exactly, case included. "auto" leaves the choice to the header; an unknown
// name throws std::invalid_argument and not a DatasetFormatError, since no file is involved.
CsvLayout parse_csv_layout(const std::string& name) {
    if (name == "auto") return CsvLayout::automatic;
    if (name == "long") return CsvLayout::long_form;
    if (name == "metafor") return CsvLayout::metafor;
    if (name == "wide") return CsvLayout::wide;
    throw std::invalid_argument("unknown layout \"" + printable(name) +
                                "\" (expected auto, long, metafor or wide)");
}

Dataset read_dataset_csv(std::istream& in, const std::string& source, const CsvOptions& options) {
    // Stream buffer iterators take the characters unformatted, so blanks and newlines survive. The
    // whole text is held in memory before parsing starts.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw DatasetFormatError(printable(source) + ": read error", 0, 0);
    return Parser(source, options).parse(text);
}

// Uses the system calls directly so that a failure to open or read can be reported with the
// system's reason.
Dataset read_dataset_csv_file(const std::string& path, const CsvOptions& options) {
    const auto fail = [&](const std::string& what) {
        throw DatasetFormatError(printable(path) + ": " + what, 0, 0);
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(std::string("cannot open the file: ") + std::strerror(errno));
    struct stat st {};
    // On Linux a directory can be opened for reading and only the read fails; testing here gives a
    // clearer message. fail throws, so the descriptor has to be closed first.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        fail("is a directory, not a data file");
    }
    std::string text;
    char buf[1 << 16];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the call before any data arrived, so it is simply repeated.
            if (errno == EINTR) continue;
            // Saved because close may change errno before the message is built.
            const int e = errno;
            ::close(fd);
            fail(std::string("cannot read the file: ") + std::strerror(e));
        }
        if (n == 0) break;
        // A read may return fewer bytes than the buffer holds without being at the end; only a
        // count of 0 ends the loop.
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return Parser(path, options).parse(text);
}

}  // namespace kavrel::host
