// Reports of an analysis (kavrel-fit and the hosts). The text report rounds for reading; the JSON report carries every
// value with 17 significant digits (non-finite values as null).
#include "kavrel/host/report.hpp"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace kavrel::host {
namespace {

// Turns a signed index into the unsigned type that the containers take. The argument is worked out
// first, in the caller's own type: an expression such as i + c * r is plain int arithmetic and is
// widened only afterwards. A negative value is not caught and would wrap to a huge index.
std::size_t sz(long long i) { return static_cast<std::size_t>(i); }

// The format must consume exactly one double, because it goes straight to snprintf. Output longer
// than 63 characters is cut to fit the buffer. Non-finite values come out as text such as nan or
// inf, which suits the text report; the JSON report goes through json_number instead.
std::string fmt(double x, const char* format = "%.6g") {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, x);
    return buf;
}

// Fills with blanks on the right and never shortens: a name wider than w is returned whole and
// pushes the rest of its row to the right. Width is counted in bytes, so a two-byte UTF-8 letter
// counts as two columns.
std::string pad(const std::string& s, std::size_t w) {
    return s.size() >= w ? s : s + std::string(w - s.size(), ' ');
}

// The counterpart of pad for numbers: blanks go on the left so that the right edges line up. It
// has the same rule for text that is too wide.
std::string lpad(const std::string& s, std::size_t w) {
    return s.size() >= w ? s : std::string(w - s.size(), ' ') + s;
}

// Coefficients are numbered with the covariate running fastest within each outcome. With q = 3, c
// = 4 gives outcome 4 / 3 = 1 and covariate 4 % 3 = 1. q must not be zero here; the callers only
// loop over c below ncoef().
std::string coef_name(const Dataset& d, int c) {
    const int q = d.dims.ncov;
    return d.outcome_names[sz(c / q)] + ":" + d.covariate_names[sz(c % q)];
}

// The minimum keeps a column wide enough for its own heading, such as "group" with 5, and is also
// the result for an empty list.
std::size_t name_width(const std::vector<std::string>& names, std::size_t at_least) {
    std::size_t w = at_least;
    for (const auto& n : names) w = std::max(w, n.size());
    return w;
}

// An r x r matrix with outcome labels; optionally "mean (sd)" cells.
void matrix(std::ostream& out, const Dataset& d, const std::vector<double>& m,
            const std::vector<double>* sd, const char* indent) {
    // Both m and sd are stored by columns, so cell (i, c) is at i + c * r; with r = 2, row 0 and
    // column 1 is element 2. The sd pointer may be null, which selects plain cells.
    const int r = d.dims.nresp;
    const std::size_t nw = name_width(d.outcome_names, 2);
    // The widths fit the longest usual cells. A mean in %.6g takes up to 12 characters with a
    // two-digit exponent and an SD in %.4g up to 9, so "-1.23457e-05 (1.234e-05)" is exactly 24. A
    // plain cell gets 13, enough for a three-digit exponent.
    const std::size_t cw = sd ? 24 : 13;
    out << indent << std::string(nw, ' ');
    for (int c = 0; c < r; ++c) out << "  " << lpad(d.outcome_names[sz(c)], cw);
    out << '\n';
    for (int i = 0; i < r; ++i) {
        out << indent << pad(d.outcome_names[sz(i)], nw);
        for (int c = 0; c < r; ++c) {
            std::string cell = fmt(m[sz(i + c * r)]);
            if (sd) cell += " (" + fmt((*sd)[sz(i + c * r)], "%.4g") + ")";
            out << "  " << lpad(cell, cw);
        }
        out << '\n';
    }
}

// JSON has no notation for NaN or infinity, so these must be caught before formatting or the whole
// document would fail to parse. The callers rely on this: they pass undefined values on without
// testing them.
void json_number(std::ostream& out, double x) {
    if (!std::isfinite(x)) {
        out << "null";
        return;
    }
    // The longest %.17g result has 24 characters (sign, 17 digits, point and an exponent such as
    // e-308), so 40 bytes cannot truncate it. Seventeen digits are enough to read the same double
    // back.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", x);
    out << buf;
}

// The length of the valid UTF-8 sequence at s[i] (no overlong forms, no surrogates), or 0.
std::size_t utf8_length(const std::string& s, std::size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The leading bits of the first byte give the length: 110 for two bytes, 1110 for three, 11110
    // for four. For 0xC3, 0xC3 >> 5 is 6, hence two. A continuation byte (10xxxxxx) cannot start a
    // sequence and gets 0.
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The length is checked against the end of the string before the loop reads s[i + k], so a
    // sequence cut off at the end is reported as invalid instead of being read past.
    if (len == 0 || i + len > s.size()) return 0;
    // The mask drops the length bits from the first byte and keeps its payload. Each following
    // byte then adds six bits: 0xC3 0xA9 gives 3, then (3 << 6) | 0x29 = 0xE9.
    unsigned cp = len == 1 ? c : len == 2 ? (c & 0x1fu) : len == 3 ? (c & 0x0fu) : (c & 0x07u);
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char t = static_cast<unsigned char>(s[i + k]);
        if ((t >> 6) != 2) return 0;
        cp = (cp << 6) | (t & 0x3fu);
    }
    // The smallest code point that needs this many bytes. Anything below it is an overlong form:
    // 0xC0 0xAF decodes to 0x2F, which is under 0x80, so it is rejected although its bit patterns
    // look right.
    const unsigned min = len == 1 ? 0 : len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return len;
}

// A JSON string, always valid UTF-8: a byte that is not part of valid UTF-8 is written as the
// character of the same code in Latin-1 (\u00XX), so that no name is lost.
void json_string(std::ostream& out, const std::string& s) {
    out << '"';
    std::size_t i = 0;
    // Each branch moves i forward by at least one byte, so the loop ends on any input, including
    // strings with embedded zero bytes, which take the control character branch.
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const std::size_t len = utf8_length(s, i);
        // An escape is six characters plus the terminating zero, so it fits in 8 bytes. The value
        // is an unsigned char, so %04x never needs more than four digits.
        char buf[8];
        if (len == 0 || c == 0x7f) {
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out << buf;
            ++i;
            continue;
        }
        // Valid multi-byte characters are copied unescaped, since JSON permits them in strings.
        // Below this point c is a single ASCII byte.
        if (len > 1) {
            out.write(s.data() + i, static_cast<std::streamsize>(len));
            i += len;
            continue;
        }
        // JSON forbids raw quotes, backslashes and control characters in a string. Newline and tab
        // must be tested before the general c < 0x20 case, or they would get the longer numeric
        // escape.
        if (c == '"' || c == '\\') out << '\\' << c;
        else if (c == '\n') out << "\\n";
        else if (c == '\t') out << "\\t";
        else if (c < 0x20) {
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out << buf;
        } else out << c;
        ++i;
    }
    out << '"';
}

// An empty list is written as [], and the names are escaped one by one through json_string.
void json_strings(std::ostream& out, const std::vector<std::string>& v) {
    out << '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out << ", ";
        json_string(out, v[i]);
    }
    out << ']';
}

// Reads exactly n elements, which the caller must guarantee. With n = 0 it writes [] without
// touching v, so the data pointer of an empty vector is acceptable.
void json_vector(std::ostream& out, const double* v, int n) {
    out << '[';
    for (int i = 0; i < n; ++i) {
        if (i) out << ", ";
        json_number(out, v[i]);
    }
    out << ']';
}

// A column-major matrix as an array of rows.
void json_matrix(std::ostream& out, const double* m, int rows, int cols) {
    // Walks along rows while the storage runs down columns, so consecutive cells are rows elements
    // apart. For 2 x 3 the first row is m[0], m[2], m[4]. No rows gives [], while rows without
    // columns give one empty array for each row.
    out << '[';
    for (int i = 0; i < rows; ++i) {
        if (i) out << ", ";
        out << '[';
        for (int c = 0; c < cols; ++c) {
            if (c) out << ", ";
            json_number(out, m[i + c * rows]);
        }
        out << ']';
    }
    out << ']';
}

// "[lo, hi]".
std::string interval_text(double lo, double hi) {
    std::string s(1, '[');
    s += fmt(lo, "%.4g");
    s += ", ";
    s += fmt(hi, "%.4g");
    s += ']';
    return s;
}

// Takes the level as a fraction: 0.95 becomes "95%". Four significant digits are kept, so a level
// of 0.99999 would be shown as "100%".
std::string level_text(double level) { return fmt(100.0 * level, "%.4g") + "%"; }

// One row of a summary table: name, mean, MCSE, SD, median, interval.
void summary_row(std::ostream& out, const std::string& name, std::size_t nw, double mean,
                 double mcse, double sd, double median, double lo, double hi) {
    // The widths 12, 8, 10 and 12 and the two-blank gaps must stay the same as in summary_header,
    // and both must be given the same nw, or the columns drift away from their headings. The
    // interval comes last because its length varies.
    out << "    " << pad(name, nw) << "  " << lpad(fmt(mean), 12) << "  " << lpad(fmt(mcse, "%.2g"), 8)
        << "  " << lpad(fmt(sd, "%.4g"), 10) << "  " << lpad(fmt(median), 12) << "  "
        << interval_text(lo, hi) << '\n';
}

// The interval heading names the level because the bounds in the rows do not carry it themselves.
void summary_header(std::ostream& out, std::size_t nw, double level) {
    out << "    " << pad("", nw) << "  " << lpad("mean", 12) << "  " << lpad("MCSE", 8) << "  "
        << lpad("SD", 10) << "  " << lpad("median", 12) << "  " << "central " << level_text(level)
        << " interval\n";
}

std::string pair_name(const Dataset& d, int i, int l) {
    return d.outcome_names[sz(i)] + "," + d.outcome_names[sz(l)];
}

// The diagnostics, intervals, prediction and mode-based inference of the text report.
void text_summaries(std::ostream& out, const Dataset& d, const AnalysisResult& res,
                    const std::vector<std::string>& coefs) {
    const int r = d.dims.nresp, q = d.dims.ncov, J = d.dims.ngroup, p = d.dims.ncoef();
    const auto& post = res.posterior;
    const auto& iv = res.intervals;
    const double level = iv.level;

    // Labels are collected before anything is printed, so that the tables for A, tau, rho, gamma,
    // theta and the prediction share one label width. Outcome names need no entry of their own,
    // because each is contained in a longer pair name.
    std::vector<std::string> names;
    for (int i = 0; i < r; ++i)
        for (int l = i; l < r; ++l) names.push_back(pair_name(d, i, l));
    for (const auto& c : coefs) names.push_back(c);
    for (int j = 0; j < J; ++j) names.push_back(d.group_names[sz(j)] + ":" + d.outcome_names[0]);
    const std::size_t nw = name_width(names, 12) + 2;

    out << "\nPosterior summaries (MCSE: Monte Carlo standard error of the mean; intervals of gamma,\n"
           "theta and the prediction from the mixture of conditional normals, of A, tau and rho from\n"
           "the weighted draws):\n";
    // The tables are still printed when the draws are judged unreliable. This line repeats the
    // notice from the sampling section directly above the numbers it concerns.
    if (!res.diagnostics.reliable)
        out << "  UNRELIABLE: the weighted draws do not support these summaries (see the warnings)\n";
    out << "  A (between-group covariance):\n";
    summary_header(out, nw, level);
    for (int i = 0; i < r; ++i)
        for (int l = i; l < r; ++l) {
            // A is symmetric, so only the pairs with l >= i are listed. Element (i, l) sits at i +
            // l * r: for r = 3, the pair (1, 2) is element 7. The means, errors and quantiles all
            // share this index.
            const std::size_t e = sz(i + l * r);
            summary_row(out, pair_name(d, i, l), nw, post.bgvar_mean[e], post.bgvar_mean_mcse[e],
                        post.bgvar_sd[e], iv.bgvar.median[e], iv.bgvar.lower[e], iv.bgvar.upper[e]);
        }
    out << "  tau (between-group SD, sqrt(A_kk)):\n";
    summary_header(out, nw, level);
    for (int i = 0; i < r; ++i)
        summary_row(out, d.outcome_names[sz(i)], nw, post.tau_mean[sz(i)], post.tau_mean_mcse[sz(i)],
                    post.tau_sd[sz(i)], iv.tau.median[sz(i)], iv.tau.lower[sz(i)], iv.tau.upper[sz(i)]);
    // With a single outcome there is no pair to correlate, and the heading would stand over an
    // empty table. The inner loop starts at i + 1 because the diagonal of a correlation matrix
    // says nothing.
    if (r > 1) {
        out << "  rho (between-group correlation):\n";
        summary_header(out, nw, level);
        for (int i = 0; i < r; ++i)
            for (int l = i + 1; l < r; ++l) {
                const std::size_t e = sz(i + l * r);
                summary_row(out, pair_name(d, i, l), nw, post.corr_mean[e], post.corr_mean_mcse[e],
                            post.corr_sd[e], iv.corr.median[e], iv.corr.lower[e], iv.corr.upper[e]);
            }
    }
    if (p > 0) {
        out << "  gamma:\n";
        summary_header(out, nw, level);
        for (int c = 0; c < p; ++c)
            summary_row(out, coefs[sz(c)], nw, post.gamma_mean[sz(c)], post.gamma_mean_mcse[sz(c)],
                        post.gamma_sd[sz(c)], iv.gamma.median[sz(c)], iv.gamma.lower[sz(c)],
                        iv.gamma.upper[sz(c)]);
    }
    out << "  theta_j (true group means):\n";
    summary_header(out, nw, level);
    for (int j = 0; j < J; ++j)
        for (int i = 0; i < r; ++i) {
            // theta has one column of r outcomes for each group, so group j starts at j * r. With
            // r = 2, outcome 1 of group 3 is element 7.
            const std::size_t e = sz(i + j * r);
            summary_row(out, d.group_names[sz(j)] + ":" + d.outcome_names[sz(i)], nw, post.theta_mean[e],
                        post.theta_mean_mcse[e], post.theta_sd[e], iv.theta.median[e],
                        iv.theta.lower[e], iv.theta.upper[e]);
        }

    const auto& pr = res.prediction;
    const auto& mi = res.mode_inference;
    out << "\nPrediction for the true effects of a new group (";
    // Without covariates the loop below prints nothing, so this branch supplies the whole
    // description of the new group.
    if (q == 0) out << "no covariates: N(0, A)";
    else out << "x = ";
    for (int k = 0; k < q; ++k)
        out << (k ? ", " : "") << d.covariate_names[sz(k)] << " " << fmt(pr.covariates[sz(k)], "%.4g");
    out << "), central " << level_text(level) << " intervals:\n";
    out << "    " << pad("", nw) << "  " << lpad("posterior", 12) << "  " << pad("  interval", 24)
        << "  " << lpad("mode", 12) << "  " << pad("  interval of the mean", 24) << "  "
        << "prediction interval\n";
    // Two answers stand side by side: the posterior mean with its interval, and the estimate at
    // the mode with one interval for the mean and another for the new group's effect. The first
    // two intervals are padded to 24 to match the heading; the last one ends the line and needs no
    // padding.
    for (int i = 0; i < r; ++i)
        out << "    " << pad(d.outcome_names[sz(i)], nw) << "  " << lpad(fmt(pr.mean[sz(i)]), 12) << "  "
            << pad(interval_text(pr.posterior.lower[sz(i)], pr.posterior.upper[sz(i)]), 24) << "  "
            << lpad(fmt(pr.mode_mean[sz(i)]), 12) << "  "
            << pad(interval_text(pr.mode_ci_lower[sz(i)], pr.mode_ci_upper[sz(i)]), 24) << "  "
            << interval_text(pr.mode_pi_lower[sz(i)], pr.mode_pi_upper[sz(i)]) << '\n';

    out << "\nAt the mode (REML-style when nu = r + 1; Wald intervals with z = " << fmt(mi.z, "%.4f") << "):\n";
    if (p > 0) {
        out << "    " << pad("", nw) << "  " << lpad("estimate", 12) << "  " << lpad("se", 10) << "  "
            << lpad("z", 8) << "  " << lpad("p", 9) << "  " << level_text(level) << " interval\n";
        for (int c = 0; c < p; ++c)
            out << "    " << pad(coefs[sz(c)], nw) << "  " << lpad(fmt(res.mode.gamma[sz(c)]), 12) << "  "
                << lpad(fmt(res.mode.gamma_se[sz(c)], "%.4g"), 10) << "  "
                << lpad(fmt(mi.gamma_zstat[sz(c)], "%.3f"), 8) << "  "
                << lpad(fmt(mi.gamma_pvalue[sz(c)], "%.3g"), 9) << "  "
                << interval_text(mi.gamma_lower[sz(c)], mi.gamma_upper[sz(c)]) << '\n';
    }
    out << "    tau:";
    // These are the values derived from A at the mode, not the posterior means of tau in the table
    // further up.
    for (int i = 0; i < r; ++i) out << "  " << d.outcome_names[sz(i)] << " " << fmt(mi.tau[sz(i)], "%.5g");
    out << '\n';
    if (r > 1) {
        out << "    rho:";
        for (int i = 0; i < r; ++i)
            for (int l = i + 1; l < r; ++l)
                out << "  " << pair_name(d, i, l) << " " << fmt(mi.corr[sz(i + l * r)], "%.4f");
        out << '\n';
    }
    out << "    test for residual heterogeneity: Q_E = " << fmt(mi.q_stat, "%.4f") << ", df = "
        << fmt(mi.q_df, "%g") << ", p = " << fmt(mi.q_pvalue, "%.4g") << '\n';
}

// Writes three members, name_median, name_lower and name_upper. The output starts with a comma, so
// another member of the same object must already have been written.
void json_quantiles(std::ostream& out, const char* name, const Quantiles& qs, int rows, int cols,
                    const char* indent) {
    // Callers pass cols = 0 to ask for a flat list of rows values, as for tau and gamma. With cols
    // > 0 the values are nested by rows, except that a 1 x 1 shape is written flat as [x].
    const bool matrix = cols > 1 || rows > 1;
    out << ",\n" << indent << "\"" << name << "_median\": ";
    const auto put = [&](const std::vector<double>& v) {
        if (matrix && cols > 0) json_matrix(out, v.data(), rows, cols);
        else json_vector(out, v.data(), rows);
    };
    put(qs.median);
    out << ",\n" << indent << "\"" << name << "_lower\": ";
    put(qs.lower);
    out << ",\n" << indent << "\"" << name << "_upper\": ";
    put(qs.upper);
}

}  // namespace

// Gives other translation units access to the escaping, since json_string itself has internal
// linkage.
void write_json_string(std::ostream& out, const std::string& s) { json_string(out, s); }

// Prints in the order of the analysis: data and model, prior scale, mode, sampling and weight
// diagnostics, then posterior results and warnings. It only formats what res already holds, apart
// from percentages and labels, and leaves the numeric results unchanged.
void write_text_report(std::ostream& out, const Dataset& d, const AnalysisResult& res,
                       const ReportContext& ctx) {
    const int r = d.dims.nresp, q = d.dims.ncov, J = d.dims.ngroup, p = d.dims.ncoef();
    out << "kavrel-fit: " << ctx.source << "\n";
    out << "  " << J << " groups, " << r << " outcome" << (r == 1 ? "" : "s") << " (";
    for (int i = 0; i < r; ++i) out << (i ? ", " : "") << d.outcome_names[sz(i)];
    out << "), " << q << " covariate" << (q == 1 ? "" : "s") << " (";
    for (int k = 0; k < q; ++k) out << (k ? ", " : "") << d.covariate_names[sz(k)];
    out << ")\n";
    // The line appears only when something is missing. The total r * J is widened before
    // multiplying, so a large data set does not overflow int.
    if (const long long missing = d.unreported_count(); missing > 0)
        out << "  " << missing << " of " << static_cast<long long>(r) * J
            << " estimates not reported (groups that report only some outcomes: those entries "
               "carry no information)\n";
    out << "  model: y_j ~ N(X_j gamma, V_j + A), prior |W|^((nu - r - 1)/2) on W = (I + R^-1 A R^-1)^-1\n";
    out << "  nu = " << fmt(res.nu) << "\n\n";

    // rfind with position 0 can match only at the start of the string, so this is a prefix test:
    // "REML ..." passes, a text with REML further on does not.
    const bool reml_scale = res.prior_scale_source.rfind("REML", 0) == 0;
    // The order of the cases matters. A scale from REML is named by its own source text whatever
    // the default flag says; only after that does the flag separate a given scale from the default
    // mean, whose wording depends on whether entries are missing.
    out << "Prior scale M = R^2 ("
        << (reml_scale ? res.prior_scale_source.c_str()
            : !ctx.default_prior_scale ? "given"
            : d.unreported_count() > 0 ? "mean of the reported entries of the V_j"
                                       : "mean of the V_j")
        << "; at nu = r + 1 the mode does not depend on M, the posterior does):\n";
    matrix(out, d, res.prior_scale, nullptr, "  ");

    const auto& m = res.mode;
    // The two methods stop on different grounds. EM is judged by the change one more update would
    // make, shown next to the tolerance; the accelerated method can also end at the precision of
    // the log posterior, so its criterion is spelled out by mode_criterion.
    if (m.method == ModeMethod::em) {
        out << "\nPosterior mode (EM from A = M): " << m.iterations << " iteration"
            << (m.iterations == 1 ? "" : "s") << ", "
            << (m.converged ? "converged" : "NOT converged") << " (one more update changes A~ by "
            << fmt(m.final_change, "%.3g") << "; tolerance " << fmt(ctx.tol, "%.3g")
            << "; stationarity " << fmt(m.stationarity, "%.3g") << ")\n";
    } else {
        out << "\nPosterior mode (accelerated EM, squarem, from A = mean of the V_j): "
            << m.iterations << " EM-map evaluation" << (m.iterations == 1 ? "" : "s") << " in "
            << m.cycles << " cycle" << (m.cycles == 1 ? "" : "s") << ", "
            << (m.converged ? (m.at_precision_limit ? "converged (to the precision of the log posterior)"
                                                    : "converged")
                            : "NOT converged")
            << "\n";
        out << "  criterion: " << mode_criterion(m, ctx.tol) << "\n";
        out << "  stationarity (projected gradient step relative to V + A) " << fmt(m.stationarity, "%.3g") << ", last change of the log posterior "
            << fmt(m.logpost_change, "%.3g") << ", estimated gain left " << fmt(m.gain_estimate, "%.3g")
            << "; one more EM update changes A~ by " << fmt(m.final_change, "%.3g") << "\n";
    }
    out << "  log restricted likelihood " << fmt(m.loglik, "%.10g") << ", log posterior "
        << fmt(m.logpost, "%.10g") << "\n";
    out << "  A at the mode:\n";
    matrix(out, d, m.bgvar, nullptr, "    ");
    // Built once and used for the mode, the posterior means and text_summaries, so that a
    // coefficient has the same label throughout.
    std::vector<std::string> coefs;
    for (int c = 0; c < p; ++c) coefs.push_back(coef_name(d, c));
    const std::size_t cw = name_width(coefs, 5);
    if (p == 0) out << "  no regression coefficients (no covariates)\n";
    else out << "  gamma at the mode (GLS estimate, standard error):\n";
    for (int c = 0; c < p; ++c)
        out << "    " << pad(coefs[sz(c)], cw) << "  " << lpad(fmt(m.gamma[sz(c)]), 13) << "  ("
            << fmt(m.gamma_se[sz(c)], "%.4g") << ")\n";

    const auto& s = res.sample;
    if (res.proposal.family == "matrix-beta")
        out << "\nImportance sampling: " << s.ndraw << " draws of W from the matrix Beta family fitted to the pilots "
            << "(proposal " << res.proposal.kind << "), seed " << ctx.seed << "\n";
    else if (res.proposal.family == "matrix-beta-mixture")
        out << "\nImportance sampling: " << s.ndraw << " draws of W from the matrix Beta member fitted to the pilots "
            << "mixed with a defensive member (proposal " << res.proposal.kind << "), seed " << ctx.seed << "\n";
    else if (res.proposal.mirrored)
        out << "\nImportance sampling: " << s.ndraw << " draws of W = I - U, U from Wishart(" << res.proposal.df
            << ", S) restricted to U <= I (proposal " << res.proposal.kind << "), seed " << ctx.seed << "\n";
    else
        out << "\nImportance sampling: " << s.ndraw << " draws of W from Wishart(" << res.proposal.df
            << (res.proposal.transform.empty() ? ", I)" : ", S)") << " restricted to W <= I (proposal "
            << res.proposal.kind << "), seed " << ctx.seed << "\n";
    // A plain run, with one stage and no pilots, prints nothing here. One stage together with
    // pilot draws is the case where pilots were made but did not lead to a refit, which the text
    // then says.
    if (s.stages > 1 || s.pilot_draws > 0)
        out << "  " << s.stages << (s.stages > 1 ? " stages" : " stage") << ": S chosen by pilots of "
            << s.pilot_draws << " draws (Kish ESS " << fmt(s.pilot_ess, "%.1f") << " for the one kept)"
            << (s.stages > 1 ? "" : ", too few to refit") << "\n";
    // The rejection counts that follow are one for each row, r in all, in row order.
    out << "  sampler: " << s.ntry << " attempts, acceptance rate " << fmt(s.acceptance_rate(), "%.4f")
        << ", rejected at row:";
    for (int k = 0; k < r; ++k) out << ' ' << s.nreject[sz(k)];
    out << "\n  draws outside the support (replaced, not weighted): " << s.violations;
    // Kish's size is set against the number of draws: 250 out of 1000 is printed as 25.0%.
    out << "\n  effective sample size (Kish): " << fmt(res.posterior.ess, "%.1f") << " ("
        << fmt(100.0 * res.posterior.ess / s.ndraw, "%.1f") << "% of the draws)\n";
    const auto& dg = res.diagnostics;
    out << "  largest weight: " << fmt(100.0 * dg.max_weight_share, "%.3g")
        << "% of the total; Pareto k-hat of the largest weights: " << fmt(dg.pareto_k, "%.3f")
        << " (" << dg.pareto_tail << " draws; reliable up to 0.7)\n";
    if (!dg.reliable)
        out << "  *** The posterior summaries below are UNRELIABLE: the weights are dominated by a few "
               "draws.\n  *** Do not use them as they are: see the warnings at the end.\n";

    const auto& post = res.posterior;
    // Even when the mean of A is not a valid covariance the matrix is printed, but under a heading
    // that says so and gives the smallest eigenvalue, which shows how far it is off.
    if (res.diagnostics.bgvar_mean_psd) out << "\nPosterior mean (SD) of A:\n";
    else
        out << "\nPosterior mean (SD) of A -- NOT positive semidefinite (smallest eigenvalue "
            << fmt(res.diagnostics.bgvar_mean_min_eigenvalue, "%.4g")
            << "): not a valid covariance, do not use:\n";
    matrix(out, d, post.bgvar_mean, &post.bgvar_sd, "  ");
    if (p > 0) out << "Posterior mean (SD) of gamma:\n";
    for (int c = 0; c < p; ++c)
        out << "  " << pad(coefs[sz(c)], cw) << "  " << lpad(fmt(post.gamma_mean[sz(c)]), 13) << "  ("
            << fmt(post.gamma_sd[sz(c)], "%.4g") << ")\n";
    out << "Posterior mean (SD) of theta_j, the true group means:\n";
    const std::size_t gw = name_width(d.group_names, 5);
    out << "  " << pad("group", gw);
    for (int i = 0; i < r; ++i) out << "  " << lpad(d.outcome_names[sz(i)], 24);
    out << '\n';
    // The star is added before the cell is padded, so it counts towards the 24 characters and the
    // columns keep their right edge. Starred cells hold a prediction, since the group itself gave
    // no estimate for that outcome.
    for (int j = 0; j < J; ++j) {
        out << "  " << pad(d.group_names[sz(j)], gw);
        for (int i = 0; i < r; ++i)
            out << "  "
                << lpad(fmt(post.theta_mean[sz(i + j * r)]) + " (" +
                            fmt(post.theta_sd[sz(i + j * r)], "%.4g") + ")" +
                            (d.is_unreported(i, j) ? "*" : ""),
                        24);
        out << '\n';
    }
    // The footnote is printed under the same condition that produces stars in the table.
    if (d.unreported_count() > 0)
        out << "  * not reported by the group: predicted from its other outcomes and the model\n";
    text_summaries(out, d, res, coefs);
    if (!res.warnings.empty()) {
        out << "\nWarnings:\n";
        for (const auto& w : res.warnings) out << "  - " << w << '\n';
    }
}

// The JSON is assembled by hand, so the order of the statements is also the punctuation: most
// pieces start with the comma that separates them from the one before. When a member is added or
// moved, check the first and last member of its object.
void write_json_report(std::ostream& out, const Dataset& d, const AnalysisResult& res,
                       const ReportContext& ctx) {
    const int r = d.dims.nresp, q = d.dims.ncov, J = d.dims.ngroup, p = d.dims.ncoef();
    const auto& m = res.mode;
    const auto& s = res.sample;
    const auto& post = res.posterior;
    std::vector<std::string> coefs;
    for (int c = 0; c < p; ++c) coefs.push_back(coef_name(d, c));
    out << "{\n  \"source\": ";
    json_string(out, ctx.source);
    out << ",\n  \"dims\": {\"groups\": " << J << ", \"outcomes\": " << r
        << ", \"covariates\": " << d.dims.ncov << ", \"coefficients\": " << p
        << ", \"unreported\": " << d.unreported_count() << "},\n";
    // The estimates as given: null where a group does not report an outcome.
    out << "  \"estimates\": ";
    {
        // Works on a copy so that the data set stays untouched. Missing entries are set to NaN,
        // which json_number turns into null; whatever d.y holds at those places therefore never
        // reaches the reader as an estimate.
        std::vector<double> shown(d.y);
        for (int j = 0; j < J; ++j)
            for (int i = 0; i < r; ++i)
                if (d.is_unreported(i, j)) shown[sz(i + static_cast<long long>(j) * r)] = std::nan("");
        json_matrix(out, shown.data(), r, J);  // row i = outcome i, column j = group j
    }
    out << ",\n";
    out << "  \"outcomes\": ";
    json_strings(out, d.outcome_names);
    out << ",\n  \"covariates\": ";
    json_strings(out, d.covariate_names);
    out << ",\n  \"coefficients\": ";
    json_strings(out, coefs);
    out << ",\n  \"groups\": ";
    json_strings(out, d.group_names);
    out << ",\n  \"settings\": {\"nu\": ";
    json_number(out, res.nu);
    out << ", \"draws\": " << s.ndraw << ", \"seed\": " << ctx.seed
        << ", \"proposal_df\": " << res.proposal.df << ", \"prior_scale_default\": "
        << (ctx.default_prior_scale ? "true" : "false") << "},\n";
    out << "  \"prior_scale_source\": ";
    json_string(out, res.prior_scale_source);
    out << ",\n  \"prior_scale\": ";
    json_matrix(out, res.prior_scale.data(), r, r);
    out << ",\n  \"prior_root\": ";
    json_matrix(out, res.data.root.data(), r, r);
    // The method name is put between quotes without escaping, so it has to be plain text. The
    // free-form criterion below goes through json_string instead.
    out << ",\n  \"mode\": {\n    \"method\": \"" << mode_method_name(m.method)
        << "\", \"iterations\": " << m.iterations << ", \"cycles\": " << m.cycles
        << ", \"rejected_steps\": " << m.rejected_steps << ", \"projected_steps\": "
        << m.projected_steps << ", \"gradient_steps\": " << m.gradient_steps
        << ", \"likelihood_evaluations\": " << m.likelihood_evaluations
        << ", \"converged\": " << (m.converged ? "true" : "false") << ", \"at_precision_limit\": "
        << (m.at_precision_limit ? "true" : "false") << ",\n    \"criterion\": ";
    json_string(out, mode_criterion(m, ctx.tol));
    out << ", \"tol\": ";
    json_number(out, ctx.tol);
    out << ",\n    \"final_change\": ";
    json_number(out, m.final_change);
    out << ", \"stationarity\": ";
    json_number(out, m.stationarity);
    out << ", \"logpost_change\": ";
    json_number(out, m.logpost_change);
    out << ", \"gain_estimate\": ";
    json_number(out, m.gain_estimate);
    out << ",\n    \"loglik\": ";
    json_number(out, m.loglik);
    out << ", \"logpost\": ";
    json_number(out, m.logpost);
    out << ",\n    \"A\": ";
    json_matrix(out, m.bgvar.data(), r, r);
    out << ",\n    \"A_standardized\": ";
    json_matrix(out, m.bgvar_std.data(), r, r);
    out << ",\n    \"gamma\": ";
    json_vector(out, m.gamma.data(), p);
    out << ",\n    \"gamma_se\": ";
    json_vector(out, m.gamma_se.data(), p);
    out << ",\n    \"gamma_cov\": ";
    // With no coefficients p is 0, and this matrix and the vectors before it are written as [], so
    // the members are present in either case.
    json_matrix(out, m.gamma_cov.data(), p, p);
    out << "\n  },\n  \"sampler\": {\"ntry\": " << s.ntry << ", \"nrowdraw\": " << s.nrowdraw
        << ", \"nnormal\": " << s.nnormal << ", \"nreject\": [";
    // The counters are written as integers, not through json_number, so they stay exact whatever
    // their size.
    for (int k = 0; k < r; ++k) out << (k ? ", " : "") << s.nreject[sz(k)];
    out << "], \"acceptance_rate\": ";
    json_number(out, s.acceptance_rate());
    out << ", \"proposal\": ";
    json_string(out, res.proposal.kind);
    out << ", \"proposal_family\": ";
    json_string(out, res.proposal.family);
    out << ", \"violations\": " << s.violations << ", \"stages\": " << s.stages
        << ", \"pilot_draws\": " << s.pilot_draws << ", \"pilot_ess\": ";
    json_number(out, s.pilot_ess);
    out << "},\n  \"weights\": {\"offset\": ";
    json_number(out, res.weights.offset);
    out << ", \"sum\": ";
    json_number(out, res.weights.wtsum);
    out << ", \"ess\": ";
    json_number(out, post.ess);
    out << "},\n  \"diagnostics\": {\"ess\": ";
    const auto& dg = res.diagnostics;
    json_number(out, dg.ess);
    out << ", \"ess_fraction\": ";
    json_number(out, dg.ess_fraction);
    out << ", \"max_weight_share\": ";
    json_number(out, dg.max_weight_share);
    out << ", \"pareto_k\": ";
    json_number(out, dg.pareto_k);
    out << ", \"pareto_tail\": " << dg.pareto_tail << ", \"A_mean_min_eigenvalue\": ";
    json_number(out, dg.bgvar_mean_min_eigenvalue);
    out << ", \"A_mean_psd\": " << (dg.bgvar_mean_psd ? "true" : "false")
        << ", \"reliable\": " << (dg.reliable ? "true" : "false") << ", \"warnings\": ";
    json_strings(out, dg.warnings);
    out << "},\n  \"posterior\": {\n    \"A_mean\": ";
    json_matrix(out, post.bgvar_mean.data(), r, r);
    out << ",\n    \"A_sd\": ";
    json_matrix(out, post.bgvar_sd.data(), r, r);
    out << ",\n    \"A_standardized_mean\": ";
    json_matrix(out, post.bgvar_std_mean.data(), r, r);
    out << ",\n    \"A_standardized_sd\": ";
    json_matrix(out, post.bgvar_std_sd.data(), r, r);
    out << ",\n    \"gamma_mean\": ";
    json_vector(out, post.gamma_mean.data(), p);
    out << ",\n    \"gamma_sd\": ";
    json_vector(out, post.gamma_sd.data(), p);
    out << ",\n    \"gamma_var\": ";
    json_matrix(out, post.gamma_var.data(), p, p);
    out << ",\n    \"theta_mean\": ";
    json_matrix(out, post.theta_mean.data(), r, J);  // row i = outcome i, column j = group j
    out << ",\n    \"theta_sd\": ";
    json_matrix(out, post.theta_sd.data(), r, J);
    // Both helpers begin with a comma and so cannot write the first member of an object. That is
    // why A_mean, the prediction's covariates and the level of mode_inference are written out by
    // hand.
    const auto mat = [&](const char* name, const std::vector<double>& v, int rows, int cols) {
        out << ",\n    \"" << name << "\": ";
        json_matrix(out, v.data(), rows, cols);
    };
    const auto vec = [&](const char* name, const std::vector<double>& v, int n) {
        out << ",\n    \"" << name << "\": ";
        json_vector(out, v.data(), n);
    };
    mat("A_mean_mcse", post.bgvar_mean_mcse, r, r);
    vec("gamma_mean_mcse", post.gamma_mean_mcse, p);
    mat("theta_mean_mcse", post.theta_mean_mcse, r, J);
    vec("tau_mean", post.tau_mean, r);
    vec("tau_sd", post.tau_sd, r);
    vec("tau_mean_mcse", post.tau_mean_mcse, r);
    mat("rho_mean", post.corr_mean, r, r);
    mat("rho_sd", post.corr_sd, r, r);
    mat("rho_mean_mcse", post.corr_mean_mcse, r, r);
    out << ",\n    \"level\": ";
    json_number(out, res.intervals.level);
    // The zero column count marks tau and gamma as flat lists; A, rho and theta pass their real
    // shape. All five add to the posterior object, which is still open here.
    json_quantiles(out, "A", res.intervals.bgvar, r, r, "    ");
    json_quantiles(out, "tau", res.intervals.tau, r, 0, "    ");
    json_quantiles(out, "rho", res.intervals.corr, r, r, "    ");
    json_quantiles(out, "gamma", res.intervals.gamma, p, 0, "    ");
    json_quantiles(out, "theta", res.intervals.theta, r, J, "    ");
    const auto& pr = res.prediction;
    out << "\n  },\n  \"prediction\": {\n    \"covariates\": ";
    json_vector(out, pr.covariates.data(), q);
    vec("mean", pr.mean, r);
    vec("mean_mcse", pr.mean_mcse, r);
    // The prefix yields posterior_median, posterior_lower and posterior_upper, which keeps these
    // bounds apart from the mode-based ones that follow.
    json_quantiles(out, "posterior", pr.posterior, r, 0, "    ");
    vec("mode_mean", pr.mode_mean, r);
    vec("mode_se", pr.mode_se, r);
    vec("mode_ci_lower", pr.mode_ci_lower, r);
    vec("mode_ci_upper", pr.mode_ci_upper, r);
    vec("mode_pi_sd", pr.mode_pi_sd, r);
    vec("mode_pi_lower", pr.mode_pi_lower, r);
    vec("mode_pi_upper", pr.mode_pi_upper, r);
    const auto& mi = res.mode_inference;
    out << "\n  },\n  \"mode_inference\": {\n    \"level\": ";
    json_number(out, mi.level);
    out << ", \"z\": ";
    json_number(out, mi.z);
    vec("gamma_lower", mi.gamma_lower, p);
    vec("gamma_upper", mi.gamma_upper, p);
    vec("gamma_zstat", mi.gamma_zstat, p);
    vec("gamma_pvalue", mi.gamma_pvalue, p);
    vec("tau", mi.tau, r);
    mat("rho", mi.corr, r, r);
    out << ",\n    \"Q_E\": ";
    json_number(out, mi.q_stat);
    out << ", \"Q_df\": ";
    json_number(out, mi.q_df);
    out << ", \"Q_pvalue\": ";
    json_number(out, mi.q_pvalue);
    // Both branches close mode_inference; they differ only in whether a draws object follows. The
    // draws are optional because their size grows with ndraw, by r * r + p + 1 numbers for each
    // draw when coefficients are present.
    if (ctx.include_draws) {
        out << "\n  },\n  \"draws\": ";
        write_json_draws(out, d, res, "  ");
    } else {
        out << "\n  }";
    }
    // This is the combined list of the analysis; the one inside diagnostics comes from the weight
    // diagnostics alone.
    out << ",\n  \"warnings\": ";
    json_strings(out, res.warnings);
    out << "\n}\n";
}

// Writes a complete object with neither a leading indent nor a final newline, so it can follow a
// member name directly. The indent is applied to the inner lines and the closing brace, to match
// the nesting level of the caller.
void write_json_draws(std::ostream& out, const Dataset& d, const AnalysisResult& res,
                      const std::string& indent) {
    const int r = d.dims.nresp, p = d.dims.ncoef();
    const auto& dr = res.draws;
    const std::size_t rr = sz(r * r);
    out << "{\n" << indent << "  \"ndraw\": " << dr.ndraw << ",\n" << indent << "  \"outcomes\": ";
    json_strings(out, d.outcome_names);
    out << ",\n" << indent << "  \"weight\": ";
    json_vector(out, dr.weight.data(), dr.ndraw);
    out << ",\n" << indent << "  \"A\": [";
    // The matrices lie one after another, r * r values each: with r = 2, draw 3 starts at element
    // 12. The offset is multiplied as size_t, so many draws do not overflow int. The separator is
    // chosen by m, which leaves no comma after the last matrix.
    for (int m = 0; m < dr.ndraw; ++m) {
        out << (m ? ",\n" : "\n") << indent << "    ";
        json_matrix(out, dr.bgvar.data() + sz(m) * rr, r, r);
    }
    out << "\n" << indent << "  ]";
    // Without stored coefficient draws both members are left out, rather than written as empty
    // arrays, so a reader must treat them as optional.
    if (!dr.gamma.empty()) {
        std::vector<std::string> coefs;
        for (int c = 0; c < p; ++c) coefs.push_back(coef_name(d, c));
        out << ",\n" << indent << "  \"coefficients\": ";
        json_strings(out, coefs);
        out << ",\n" << indent << "  \"gamma\": [";
        for (int m = 0; m < dr.ndraw; ++m) {
            out << (m ? ",\n" : "\n") << indent << "    ";
            // Draw m holds p consecutive values starting at m * p, in the order of the names just
            // written: with p = 3, draw 2 starts at element 6.
            json_vector(out, dr.gamma.data() + sz(m) * sz(p), p);
        }
        out << "\n" << indent << "  ]";
    }
    out << "\n" << indent << "}";
}

}  // namespace kavrel::host
