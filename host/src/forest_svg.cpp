// The forest plot as a standalone SVG document (kavrel-fit --plot), the same picture as the
// Python and R hosts draw: per outcome a panel with every group's observed estimate and its
// shrunken posterior estimate, the pooled diamond, the prediction interval, a line at zero and
// an estimate column; tau over each panel and the sampler's verdict on top. Plain text output,
// no dependency.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "kavrel/host/report.hpp"
#include "matrix_support.hpp"

namespace kavrel::host {
namespace {

using detail::sz;

// Writes a dataset and its analysis result to a stream as one SVG, in document order: frame,
// sampler verdict, row labels, a panel per outcome, legend. All geometry is fixed pixel
// arithmetic; rows are shared across panels, while each panel first scans its own intervals for a
// value range and then draws everything through one linear map. An unreported outcome travels as
// NaN, which the range scan, the marker drawing and the text formatting each handle. The result's
// summaries and mode inference must be filled before the call, since nothing is recomputed here
// but the observed intervals.
constexpr double kLabelWidth = 150, kPanelWidth = 380, kTextWidth = 175;
// Vertical bands in pixels: title area, one row, axis, legend. Rows, separator and total height
// are all derived from these.
constexpr double kTop = 96, kRow = 44, kAxis = 58, kLegend = 34;
const char* const kObserved = "#595959";
const char* const kPosterior = "#1f5fa8";
const char* const kPooled = "#222222";

// Escapes in a single pass over the input, so the ampersands of the inserted entities are not
// escaped again. Multi-byte UTF-8 passes through byte by byte unchanged.
std::string xml(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// Two decimals serve coordinates, where they mean a hundredth of a pixel, as well as printed
// estimates.
std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

// Only the estimate is tested: a NaN there stands for a missing value, whatever the bounds hold.
std::string interval_text(double est, double lo, double hi) {
    if (!std::isfinite(est)) return "not reported";
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.2f [%.2f, %.2f]", est, lo, hi);
    return buf;
}

// Tick positions covering [lo, hi] at a step of 1, 2 or 5 times a power of ten.
std::vector<double> ticks(double lo, double hi) {
    // Aims at about five steps and needs hi > lo, which the caller's padding provides. For [-0.36,
    // 0.96] raw is 0.264 and base 0.1; 0.1 and 0.2 are too small, so the step is 0.5 and the ticks
    // are 0 and 0.5.
    const double raw = (hi - lo) / 5.0;
    const double base = std::pow(10.0, std::floor(std::log10(raw)));
    double step = base;
    for (double f : {1.0, 2.0, 5.0, 10.0})
        if (f * base >= raw) { step = f * base; break; }
    std::vector<double> out;
    // The 1e-9 slack keeps a tick that rounding puts just outside an end. A value within rounding
    // of zero becomes a plain 0, so no label reads "-0" or a tiny power of ten.
    for (double t = std::ceil(lo / step - 1e-9) * step; t <= hi + 1e-9 * step; t += step)
        out.push_back(std::fabs(t) < 1e-12 * step ? 0.0 : t);
    return out;
}

// Holds a reference to the stream, which must outlive it. Only the string s is escaped; class,
// anchor and colour go out as given and must be plain literals.
struct Text {
    std::ostream& out;
    void operator()(double x, double y, const std::string& s, const char* cls, const char* anchor = "start",
                    const char* color = "#000", double size = 12, bool bold = false) const {
        // The middle baseline makes y the vertical centre of the text, so labels can use the same
        // y as the markers beside them.
        out << "<text class=\"" << cls << "\" x=\"" << num(x) << "\" y=\"" << num(y) << "\" text-anchor=\""
            << anchor << "\" fill=\"" << color << "\" font-size=\"" << size << "\""
            << (bold ? " font-weight=\"bold\"" : "") << " dominant-baseline=\"middle\">" << xml(s) << "</text>\n";
    }
};

void line(std::ostream& out, double x1, double y1, double x2, double y2, const char* color, double width,
          const char* cls, const char* dash = nullptr) {
    out << "<line class=\"" << cls << "\" x1=\"" << num(x1) << "\" y1=\"" << num(y1) << "\" x2=\"" << num(x2)
        << "\" y2=\"" << num(y2) << "\" stroke=\"" << color << "\" stroke-width=\"" << width << "\""
        << (dash ? std::string(" stroke-dasharray=\"") + dash + "\"" : std::string()) << "/>\n";
}

}  // namespace

void write_forest_svg(std::ostream& out, const Dataset& data, const AnalysisResult& res) {
    const int r = data.dims.nresp, q = data.dims.ncov, J = data.dims.ngroup;
    // Decides three things together: the pooled row's label, where its numbers come from, and the
    // legend's wording.
    const bool intercept_only = q == 1 && data.covariate_names.at(0) == "(intercept)";
    // The normal multiplier at the analysis level, about 1.96 at 0.95, so the observed intervals
    // have the same level as the others.
    const double z = res.mode_inference.z;
    const double width = kLabelWidth + r * (kPanelWidth + kTextWidth);
    // With J = 3 this is 44 * 5 + 56 = 276: five rows, a 24 pixel gap before the pooled row, and
    // 32 pixels of margin.
    const double rows_height = kRow * (J + 2) + 24 + 32;
    const double height = kTop + rows_height + kAxis + kLegend;
    const auto group_y = [&](int j) { return kTop + 20 + kRow * (j + 0.5); };
    // For J = 3 the group centres are 138, 182 and 226, the pooled row is at 294 and the
    // prediction at 338, above the axis at 372.
    const double pooled_y = kTop + 20 + kRow * J + 24 + kRow * 0.5, pred_y = pooled_y + kRow;
    const double level = res.intervals.level;
    char pct[16];
    std::snprintf(pct, sizeof pct, "%g%%", 100.0 * level);
    std::string pooled_label = "Pooled";
    if (!intercept_only) {
        std::ostringstream s;
        s << "At";
        // The text starts as "At", so a length above 2 means a covariate has been written and the
        // next needs a comma. If none is written, the label falls back to a general one.
        for (int c = 0; c < q; ++c)
            if (data.covariate_names[sz(c)] != "(intercept)")
                s << (s.str().size() > 2 ? ", " : " ") << data.covariate_names[sz(c)] << " = " << res.prediction.covariates[sz(c)];
        pooled_label = s.str().size() > 2 ? s.str() : "Mean at pattern";
    }

    Text text{out};
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << num(width) << "\" height=\"" << num(height)
        << "\" viewBox=\"0 0 " << num(width) << ' ' << num(height) << "\" font-family=\"Helvetica, Arial, sans-serif\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    const WeightDiagnostics& d = res.diagnostics;
    {
        char buf[256];
        std::snprintf(buf, sizeof buf, "Importance sampling: ESS %.0f (%.1f%%), Pareto k = %.2f, largest weight %.2f%% - %s",
                      d.ess, 100.0 * d.ess_fraction, d.pareto_k, 100.0 * d.max_weight_share,
                      d.reliable ? "reliable" : "NOT reliable");
        text(width / 2, 18, buf, "verdict", "middle", d.reliable ? "#000" : "#b00000", 13);
    }
    for (int j = 0; j < J; ++j) text(kLabelWidth - 12, group_y(j), data.group_names[sz(j)], "group-label", "end", "#000", 13);
    text(kLabelWidth - 12, pooled_y, pooled_label, "group-label", "end", "#000", 13, true);
    text(kLabelWidth - 12, pred_y, "Prediction", "group-label", "end", "#000", 13, true);

    for (int k = 0; k < r; ++k) {
        // The panel is inset by 10 pixels on each side: the first runs from 160 to 520, its text
        // column starts at 542, and the next panel's block starts at 705.
        const double left = kLabelWidth + k * (kPanelWidth + kTextWidth) + 10, right = left + kPanelWidth - 20;
        std::vector<double> obs(sz(J)), olo(sz(J)), ohi(sz(J)), th(sz(J)), tlo(sz(J)), thi(sz(J));
        // Starting both ends at 0 keeps the zero line inside every panel, even when all intervals
        // lie on one side.
        double lo = 0.0, hi = 0.0;
        // Skipping non-finite values keeps an unreported outcome from spoiling the range.
        const auto widen = [&](double v) { if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v); };
        for (int j = 0; j < J; ++j) {
            const std::size_t e = sz(k + j * r);
            obs[sz(j)] = data.is_unreported(k, j) ? std::nan("") : data.y[e];
            // Each group has an r x r covariance block stored by columns; this picks outcome k's
            // diagonal entry. With r = 2, k = 1, j = 3 the index is 1 + 2 + 12 = 15.
            const double se = std::sqrt(data.v[sz(k + k * r + j * r * r)]);
            olo[sz(j)] = obs[sz(j)] - z * se;
            ohi[sz(j)] = obs[sz(j)] + z * se;
            th[sz(j)] = res.intervals.theta.median[e];
            tlo[sz(j)] = res.intervals.theta.lower[e];
            thi[sz(j)] = res.intervals.theta.upper[e];
            for (double v : {olo[sz(j)], ohi[sz(j)], tlo[sz(j)], thi[sz(j)]}) widen(v);
        }
        // Held as estimate, lower, upper, the order that pred and interval_text also use.
        double pool[3];
        if (intercept_only) {
            pool[0] = res.intervals.gamma.median[sz(k)];
            pool[1] = res.intervals.gamma.lower[sz(k)];
            pool[2] = res.intervals.gamma.upper[sz(k)];
        } else {
            // With covariates the row shows the mean at the prediction pattern with its Wald
            // interval at the mode, not posterior quantiles.
            pool[0] = res.prediction.mode_mean[sz(k)];
            pool[1] = res.prediction.mode_ci_lower[sz(k)];
            pool[2] = res.prediction.mode_ci_upper[sz(k)];
        }
        const double pred[3] = {res.prediction.posterior.median[sz(k)], res.prediction.posterior.lower[sz(k)],
                                res.prediction.posterior.upper[sz(k)]};
        for (double v : {pool[1], pool[2], pred[1], pred[2]}) widen(v);
        // The fallback of 1 gives a range of zero width some extent, so the map below never
        // divides by zero for it.
        const double pad = 0.05 * (hi - lo > 0 ? hi - lo : 1.0);
        lo -= pad;
        hi += pad;
        // Maps a value to a pixel over the padded range, so it must come after the padding. With
        // [-0.36, 0.96] in the first panel, 0 lands at 160 + 0.36 / 1.32 * 360, about 258.18.
        const auto X = [&](double v) { return left + (v - lo) / (hi - lo) * (right - left); };

        const std::string& name = data.outcome_names[sz(k)];
        text((left + right) / 2, 48, name, "panel-title", "middle", "#000", 15, true);
        text((left + right) / 2, 70,
             "\xCF\x84 = " + interval_text(res.intervals.tau.median[sz(k)], res.intervals.tau.lower[sz(k)],
                                            res.intervals.tau.upper[sz(k)]) +
                 "  (mode " + num(res.mode_inference.tau[sz(k)]) + ")",
             "tau", "middle", "#000", 12);
        const double top = kTop, bottom = kTop + rows_height;
        // SVG paints in document order, so the guide lines come first and the markers cover them.
        line(out, X(0.0), top, X(0.0), bottom, "#8c8c8c", 1, "zero", "5,4");
        line(out, X(pool[0]), top, X(pool[0]), bottom, "#cccccc", 1, "pooled-line", "2,3");
        line(out, left, pooled_y - kRow * 0.5 - 6, right, pooled_y - kRow * 0.5 - 6, "#4d4d4d", 0.8, "separator");
        for (int j = 0; j < J; ++j) {
            const double y = group_y(j);
            // An unreported outcome gets no observed marker, but its posterior is still drawn
            // below.
            if (std::isfinite(obs[sz(j)])) {
                // The observed estimate sits 7 pixels above the row centre and the posterior 7
                // below, so their intervals do not overlap.
                line(out, X(olo[sz(j)]), y - 7, X(ohi[sz(j)]), y - 7, kObserved, 1.4, "observed-interval");
                out << "<rect class=\"observed\" x=\"" << num(X(obs[sz(j)]) - 4.5) << "\" y=\"" << num(y - 11.5)
                    << "\" width=\"9\" height=\"9\" fill=\"white\" stroke=\"" << kObserved << "\" stroke-width=\"1.4\"/>\n";
            }
            line(out, X(tlo[sz(j)]), y + 7, X(thi[sz(j)]), y + 7, kPosterior, 2.4, "posterior-interval");
            out << "<circle class=\"posterior\" cx=\"" << num(X(th[sz(j)])) << "\" cy=\"" << num(y + 7)
                << "\" r=\"4.8\" fill=\"" << kPosterior << "\"/>\n";
            const double tx = right + 22;
            text(tx, y - 7, interval_text(obs[sz(j)], olo[sz(j)], ohi[sz(j)]), "estimate-text", "start", kObserved, 11.5);
            text(tx, y + 7, interval_text(th[sz(j)], tlo[sz(j)], thi[sz(j)]), "estimate-text", "start", kPosterior, 11.5);
        }
        // The side corners are the interval's ends and the top and bottom sit at the estimate, so
        // the diamond is lopsided when the interval is.
        out << "<polygon class=\"pooled\" points=\"" << num(X(pool[1])) << ',' << num(pooled_y) << ' ' << num(X(pool[0]))
            << ',' << num(pooled_y - 10) << ' ' << num(X(pool[2])) << ',' << num(pooled_y) << ' ' << num(X(pool[0])) << ','
            << num(pooled_y + 10) << "\" fill=\"" << kPooled << "\"/>\n";
        // Only the interval is drawn; the prediction's median appears just in the text column.
        line(out, X(pred[1]), pred_y, X(pred[2]), pred_y, kPooled, 3.5, "prediction");
        for (double v : {pred[1], pred[2]}) line(out, X(v), pred_y - 6, X(v), pred_y + 6, kPooled, 1.6, "prediction-end");
        text(right + 22, top + 6, std::string("Estimate [") + pct + "]", "estimate-head", "start", "#000", 12, true);
        text(right + 22, pooled_y, interval_text(pool[0], pool[1], pool[2]), "estimate-text", "start", "#000", 11.5, true);
        text(right + 22, pred_y, interval_text(pred[0], pred[1], pred[2]), "estimate-text", "start", "#000", 11.5);
        // the axis
        line(out, left, bottom, right, bottom, "#000", 1, "axis");
        for (double t : ticks(lo, hi)) {
            line(out, X(t), bottom, X(t), bottom + 5, "#000", 1, "tick");
            std::ostringstream s;
            // Default stream formatting keeps small steps, such as 0.001, that two decimals would
            // print as 0.00, and its six digits hide the rounding gathered by repeated addition.
            s << t;
            text(X(t), bottom + 16, s.str(), "tick-label", "middle", "#000", 11);
        }
        text((left + right) / 2, bottom + 40, name + ": estimate with " + pct + " interval", "axis-label", "middle", "#000", 13);
    }
    // the legend: marker, label, at widths estimated from the label lengths
    const std::string pooled_legend = intercept_only ? "pooled (posterior)" : "mean at the pattern (mode)";
    // The order is tied to the marker branches in the loop below, which choose by index.
    const std::vector<std::string> labels = {"observed estimate", "posterior (shrunken)", pooled_legend,
                                             "prediction interval"};
    double total = 0.0;
    // A 17 character label takes 40 + 6.6 * 17 = 152.2 pixels. The loop must advance by the same
    // formula, or the legend is no longer centred.
    for (const auto& l : labels) total += 40 + 6.6 * static_cast<double>(l.size());
    const double ly = height - kLegend / 2;
    double lx = width / 2 - total / 2;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i == 0)
            out << "<rect x=\"" << num(lx) << "\" y=\"" << num(ly - 4.5) << "\" width=\"9\" height=\"9\" fill=\"white\" stroke=\""
                << kObserved << "\" stroke-width=\"1.4\"/>\n";
        else if (i == 1)
            out << "<circle cx=\"" << num(lx + 4.5) << "\" cy=\"" << num(ly) << "\" r=\"4.8\" fill=\"" << kPosterior << "\"/>\n";
        else if (i == 2)
            out << "<polygon points=\"" << num(lx - 3) << ',' << num(ly) << ' ' << num(lx + 4.5) << ',' << num(ly - 7) << ' '
                << num(lx + 12) << ',' << num(ly) << ' ' << num(lx + 4.5) << ',' << num(ly + 7) << "\" fill=\"" << kPooled << "\"/>\n";
        else
            line(out, lx - 6, ly, lx + 14, ly, kPooled, 3.5, "legend-line");
        text(lx + 20, ly, labels[i], "legend", "start", "#000", 12);
        lx += 40 + 6.6 * static_cast<double>(labels[i].size());
    }
    out << "</svg>\n";
}

}  // namespace kavrel::host
