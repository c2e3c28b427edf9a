// Reports of an analysis (kavrel-fit and the hosts). The text report rounds for reading; the JSON report carries every
// value with 17 significant digits (non-finite values as null).
#include "kavrel/host/report.hpp"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace kavrel::host {
namespace {

std::size_t sz(long long i) { return static_cast<std::size_t>(i); }

std::string fmt(double x, const char* format = "%.6g") {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, x);
    return buf;
}

std::string pad(const std::string& s, std::size_t w) {
    return s.size() >= w ? s : s + std::string(w - s.size(), ' ');
}

std::string lpad(const std::string& s, std::size_t w) {
    return s.size() >= w ? s : std::string(w - s.size(), ' ') + s;
}

std::string coef_name(const Dataset& d, int c) {
    const int q = d.dims.ncov;
    return d.outcome_names[sz(c / q)] + ":" + d.covariate_names[sz(c % q)];
}

std::size_t name_width(const std::vector<std::string>& names, std::size_t at_least) {
    std::size_t w = at_least;
    for (const auto& n : names) w = std::max(w, n.size());
    return w;
}

// An r x r matrix with outcome labels; optionally "mean (sd)" cells.
void matrix(std::ostream& out, const Dataset& d, const std::vector<double>& m,
            const std::vector<double>* sd, const char* indent) {
    const int r = d.dims.nresp;
    const std::size_t nw = name_width(d.outcome_names, 2);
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

void json_number(std::ostream& out, double x) {
    if (!std::isfinite(x)) {
        out << "null";
        return;
    }
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", x);
    out << buf;
}

void json_string(std::ostream& out, const std::string& s) {
    out << '"';
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') out << '\\' << c;
        else if (c == '\n') out << "\\n";
        else if (c == '\t') out << "\\t";
        else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out << buf;
        } else out << c;
    }
    out << '"';
}

void json_strings(std::ostream& out, const std::vector<std::string>& v) {
    out << '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out << ", ";
        json_string(out, v[i]);
    }
    out << ']';
}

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

}  // namespace

void write_json_string(std::ostream& out, const std::string& s) { json_string(out, s); }

void write_text_report(std::ostream& out, const Dataset& d, const AnalysisResult& res,
                       const ReportContext& ctx) {
    const int r = d.dims.nresp, q = d.dims.ncov, J = d.dims.ngroup, p = d.dims.ncoef();
    out << "kavrel-fit: " << ctx.source << "\n";
    out << "  " << J << " groups, " << r << " outcome" << (r == 1 ? "" : "s") << " (";
    for (int i = 0; i < r; ++i) out << (i ? ", " : "") << d.outcome_names[sz(i)];
    out << "), " << q << " covariate" << (q == 1 ? "" : "s") << " (";
    for (int k = 0; k < q; ++k) out << (k ? ", " : "") << d.covariate_names[sz(k)];
    out << ")\n";
    out << "  model: y_j ~ N(X_j gamma, V_j + A), prior |W|^((nu - r - 1)/2) on W = (I + R^-1 A R^-1)^-1\n";
    out << "  nu = " << fmt(res.nu) << "\n\n";

    out << "Prior scale M = R^2 (" << (ctx.default_prior_scale ? "mean of the V_j" : "given")
        << "):\n";
    matrix(out, d, res.prior_scale, nullptr, "  ");

    const auto& m = res.mode;
    out << "\nPosterior mode (EM from A = M): " << m.iterations << " iteration"
        << (m.iterations == 1 ? "" : "s") << ", "
        << (m.converged ? "converged" : "NOT converged") << " (one more update changes A~ by "
        << fmt(m.final_change, "%.3g") << ")\n";
    out << "  log restricted likelihood " << fmt(m.loglik, "%.10g") << ", log posterior "
        << fmt(m.logpost, "%.10g") << "\n";
    out << "  A at the mode:\n";
    matrix(out, d, m.bgvar, nullptr, "    ");
    std::vector<std::string> coefs;
    for (int c = 0; c < p; ++c) coefs.push_back(coef_name(d, c));
    const std::size_t cw = name_width(coefs, 5);
    if (p == 0) out << "  no regression coefficients (no covariates)\n";
    else out << "  gamma at the mode (GLS estimate, standard error):\n";
    for (int c = 0; c < p; ++c)
        out << "    " << pad(coefs[sz(c)], cw) << "  " << lpad(fmt(m.gamma[sz(c)]), 13) << "  ("
            << fmt(m.gamma_se[sz(c)], "%.4g") << ")\n";

    const auto& s = res.sample;
    out << "\nImportance sampling: " << s.ndraw << " draws of W from Wishart(" << res.proposal.df
        << ", I) restricted to W <= I, seed " << ctx.seed << "\n";
    out << "  sampler: " << s.ntry << " attempts, acceptance rate " << fmt(s.acceptance_rate(), "%.4f")
        << ", rejected at row:";
    for (int k = 0; k < r; ++k) out << ' ' << s.nreject[sz(k)];
    out << "\n  effective sample size (Kish): " << fmt(res.posterior.ess, "%.1f") << " ("
        << fmt(100.0 * res.posterior.ess / s.ndraw, "%.1f") << "% of the draws)\n";

    const auto& post = res.posterior;
    out << "\nPosterior mean (SD) of A:\n";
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
    for (int j = 0; j < J; ++j) {
        out << "  " << pad(d.group_names[sz(j)], gw);
        for (int i = 0; i < r; ++i)
            out << "  "
                << lpad(fmt(post.theta_mean[sz(i + j * r)]) + " (" +
                            fmt(post.theta_sd[sz(i + j * r)], "%.4g") + ")",
                        24);
        out << '\n';
    }
    if (!res.warnings.empty()) {
        out << "\nWarnings:\n";
        for (const auto& w : res.warnings) out << "  - " << w << '\n';
    }
}

void write_json_report(std::ostream& out, const Dataset& d, const AnalysisResult& res,
                       const ReportContext& ctx) {
    const int r = d.dims.nresp, J = d.dims.ngroup, p = d.dims.ncoef();
    const auto& m = res.mode;
    const auto& s = res.sample;
    const auto& post = res.posterior;
    std::vector<std::string> coefs;
    for (int c = 0; c < p; ++c) coefs.push_back(coef_name(d, c));
    out << "{\n  \"source\": ";
    json_string(out, ctx.source);
    out << ",\n  \"dims\": {\"groups\": " << J << ", \"outcomes\": " << r
        << ", \"covariates\": " << d.dims.ncov << ", \"coefficients\": " << p << "},\n";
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
    out << "  \"prior_scale\": ";
    json_matrix(out, res.prior_scale.data(), r, r);
    out << ",\n  \"prior_root\": ";
    json_matrix(out, res.data.root.data(), r, r);
    out << ",\n  \"mode\": {\n    \"iterations\": " << m.iterations
        << ", \"converged\": " << (m.converged ? "true" : "false") << ", \"final_change\": ";
    json_number(out, m.final_change);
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
    json_matrix(out, m.gamma_cov.data(), p, p);
    out << "\n  },\n  \"sampler\": {\"ntry\": " << s.ntry << ", \"nrowdraw\": " << s.nrowdraw
        << ", \"nnormal\": " << s.nnormal << ", \"nreject\": [";
    for (int k = 0; k < r; ++k) out << (k ? ", " : "") << s.nreject[sz(k)];
    out << "], \"acceptance_rate\": ";
    json_number(out, s.acceptance_rate());
    out << "},\n  \"weights\": {\"offset\": ";
    json_number(out, res.weights.offset);
    out << ", \"sum\": ";
    json_number(out, res.weights.wtsum);
    out << ", \"ess\": ";
    json_number(out, post.ess);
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
    out << "\n  },\n  \"warnings\": ";
    json_strings(out, res.warnings);
    out << "\n}\n";
}

}  // namespace kavrel::host
