// The posterior mode of A: the accelerated EM (SQUAREM over the library's EM map, with a
// monotonicity safeguard and every iterate positive semidefinite) or the classic EM driver,
// the convergence criterion, the checks on the returned matrix and the likelihood
// by-products at the mode.
#include "kavrel/host/analysis.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "kavrel/host/workspace.hpp"
#include "kavrel/kavrel.h"
#include "matrix_support.hpp"

namespace kavrel::host {

using detail::sz;
using detail::str;
using detail::sandwich;

namespace {

// A stationarity above this after the classic rule was met is worth a warning.
constexpr double kFarFromStationary = 1e-6;
// A negative eigenvalue of the mode beyond this fraction of the largest is not rounding.
constexpr double kIndefinite = 1e-8;
// EM-map evaluations between two progress reports of the mode.
constexpr int kProgressEvery = 200;
// Halvings of a projected gradient step before it is given up (a 4096th of the step).
constexpr int kHalvings = 12;
// Cycles without progress (objective or stationarity) after which a run near stationarity
// has reached the rounding noise of its data.
constexpr int kStagnantCycles = 50;
// Cycles of plain acceleration after a projected gradient step that found no gain.
constexpr int kCooldownCycles = 4;
// Relative size of changes of the log posterior that rounding hides (about 5 ulps).
constexpr double kObjectiveRounding = 1e-15;

using Matrix = std::vector<double>;  // r x r, column-major

// Eigenvalues (ascending) and eigenvectors (columns, in the same order) of the symmetric
// matrix a, by the library's Jacobi routine on a copy (upper triangle read).
void eigen(const Matrix& a, int r, std::vector<double>& eval, Matrix& evec) {
    Matrix work = a;
    std::vector<double> val(sz(r));
    Matrix vec(sz(r * r));
    int nrot = 0;
    jacobid_(work.data(), &r, &r, val.data(), vec.data(), &nrot);
    std::vector<int> order(sz(r));
    for (int i = 0; i < r; ++i) order[sz(i)] = i;
    std::sort(order.begin(), order.end(), [&](int u, int w) { return val[sz(u)] < val[sz(w)]; });
    eval.resize(sz(r));
    evec.assign(sz(r * r), 0.0);
    for (int k = 0; k < r; ++k) {
        eval[sz(k)] = val[sz(order[sz(k)])];
        for (int i = 0; i < r; ++i) evec[sz(i + k * r)] = vec[sz(i + order[sz(k)] * r)];
    }
}

// The nearest positive semidefinite matrix (Frobenius norm): negative eigenvalues set to 0.
// Returns whether anything was clipped.
bool project_psd(Matrix& a, int r) {
    std::vector<double> eval;
    Matrix evec;
    eigen(a, r, eval, evec);
    if (eval.empty() || eval[0] >= 0.0) return false;
    for (int c = 0; c < r; ++c)
        for (int i = 0; i < r; ++i) {
            double s = 0.0;
            for (int k = 0; k < r; ++k)
                s += evec[sz(i + k * r)] * std::max(eval[sz(k)], 0.0) * evec[sz(c + k * r)];
            a[sz(i + c * r)] = s;
        }
    return true;
}

void symmetrize(Matrix& a, int r) {
    for (int c = 0; c < r; ++c)
        for (int i = c + 1; i < r; ++i) {
            const double m = 0.5 * (a[sz(i + c * r)] + a[sz(c + i * r)]);
            a[sz(i + c * r)] = a[sz(c + i * r)] = m;
        }
}

double max_abs(const Matrix& a) {
    double m = 0.0;
    for (double v : a) m = std::max(m, std::fabs(v));
    return m;
}

// Lower Cholesky factor of a symmetric positive definite matrix (false if it is not).
bool cholesky(const Matrix& a, int r, Matrix& l) {
    l.assign(sz(r * r), 0.0);
    for (int j = 0; j < r; ++j) {
        double d = a[sz(j + j * r)];
        for (int k = 0; k < j; ++k) d -= l[sz(j + k * r)] * l[sz(j + k * r)];
        if (!(d > 0.0) || !std::isfinite(d)) return false;
        l[sz(j + j * r)] = std::sqrt(d);
        for (int i = j + 1; i < r; ++i) {
            double s = a[sz(i + j * r)];
            for (int k = 0; k < j; ++k) s -= l[sz(i + k * r)] * l[sz(j + k * r)];
            l[sz(i + j * r)] = s / l[sz(j + j * r)];
        }
    }
    return true;
}

// L^-1 X L^-T for lower-triangular L.
Matrix whiten(const Matrix& l, const Matrix& x, int r) {
    Matrix t = x;  // t = L^-1 X (column by column), then (L^-1 t')' = L^-1 X L^-T
    for (int c = 0; c < r; ++c)
        for (int i = 0; i < r; ++i) {
            double s = t[sz(i + c * r)];
            for (int k = 0; k < i; ++k) s -= l[sz(i + k * r)] * t[sz(k + c * r)];
            t[sz(i + c * r)] = s / l[sz(i + i * r)];
        }
    Matrix out(sz(r * r));
    for (int c = 0; c < r; ++c)
        for (int i = 0; i < r; ++i) {
            double s = t[sz(c + i * r)];  // row c of L^-1 X, read as column
            for (int k = 0; k < i; ++k) s -= l[sz(i + k * r)] * out[sz(k + c * r)];
            out[sz(i + c * r)] = s / l[sz(i + i * r)];
        }
    symmetrize(out, r);
    return out;
}

// L' X L and L X L' for lower-triangular L.
Matrix congruence(const Matrix& l, const Matrix& x, int r, bool transpose_first) {
    Matrix t(sz(r * r), 0.0), out(sz(r * r), 0.0);
    const auto at = [&](int i, int k) { return transpose_first ? l[sz(k + i * r)] : l[sz(i + k * r)]; };
    for (int c = 0; c < r; ++c)
        for (int i = 0; i < r; ++i) {
            double s = 0.0;
            for (int k = 0; k < r; ++k) s += at(i, k) * x[sz(k + c * r)];
            t[sz(i + c * r)] = s;
        }
    for (int c = 0; c < r; ++c)
        for (int i = 0; i < r; ++i) {
            double s = 0.0;
            for (int k = 0; k < r; ++k) s += t[sz(i + k * r)] * at(c, k);
            out[sz(i + c * r)] = s;
        }
    symmetrize(out, r);
    return out;
}

// The EM map of the library and what comes with it: one postmode_ iteration from A~ gives
// F(A~) and the log posterior at A~; the calclik_ by-products left in the workspace then
// belong to A~, so the gradient at A~ follows from one more E-step.
class EmMap {
public:
    EmMap(const StandardizedData& data, double nu)
        : data_(data), ws_(data.dims), r_(data.dims.nresp), J_(data.dims.ngroup), nu_(nu) {
        // The M-step keeps the flat branch (S / J) whenever the integer part of nu is r + 1,
        // so that is the prior term the EM map climbs.
        d_ = nu - r_ - 1.0;
        prior_weight_ = (std::floor(nu) == r_ + 1.0) ? 0.0 : 1.0;
        mean_v_.assign(sz(r_ * r_), 0.0);
        for (int j = 0; j < J_; ++j)
            for (int i = 0; i < r_ * r_; ++i) mean_v_[sz(i)] += data.v[sz(i + j * r_ * r_)];
        for (double& v : mean_v_) v /= J_;
        minus_identity_.assign(sz(r_ * r_ * J_), 0.0);
        plus_identity_.assign(sz(r_ * r_ * J_), 0.0);
        for (int j = 0; j < J_; ++j)
            for (int i = 0; i < r_; ++i) {
                minus_identity_[sz(i + i * r_ + j * r_ * r_)] = -1.0;
                plus_identity_[sz(i + i * r_ + j * r_ * r_)] = 1.0;
            }
        wgain_ = detail::doubles(r_ * r_), wprod_ = wgain_, wouter_ = wgain_;
    }

    // F(a) into next; returns the objective the EM map increases at a.
    double apply(const Matrix& a, Matrix& next) {
        next = a;
        ws_.postmode(data_, next.data(), nu_, 0.0, 1);
        ++evaluations;
        at_ = a;
        return objective();
    }

    // The objective at a from calclik_ alone (no E- and M-step); the workspace then belongs
    // to a, so apply must run again before gradient().
    double objective_at(const Matrix& a) {
        ws_.calclik(data_, a.data());
        ++likelihood_evaluations;
        double prior = 0.0;
        if (prior_weight_ != 0.0 && d_ != 0.0) {
            Matrix ia = a;
            for (int i = 0; i < r_; ++i) ia[sz(i + i * r_)] += 1.0;
            std::vector<int> piv(sz(r_));
            double parity = 0.0, logdet = 0.0;
            ludcmp_(ia.data(), &r_, &r_, piv.data(), &parity);
            for (int i = 0; i < r_; ++i) logdet += std::log(std::fabs(ia[sz(i + i * r_)]));
            prior = -0.5 * d_ * logdet;
        }
        return ws_.loglik + prior;
    }

    // loglik - (prior weight) (nu - r - 1)/2 log|I + A~| at the last argument of apply.
    double objective() const {
        return ws_.loglik + prior_weight_ * (ws_.logpost - ws_.loglik);
    }
    double loglik() const { return ws_.loglik; }
    double logpost() const { return ws_.logpost; }

    // Gradient of objective() over symmetric A~ at the last argument of apply:
    //   (1/2) sum_j (Sigma_j^-1 E_j Sigma_j^-1 - Sigma_j^-1) - (d/2) (I + A~)^-1,
    // the first term being the E-step's S with A replaced by I and V_j by -I; with V_j by +I
    // the E-step gives sum_j (Sigma_j^-1 E_j Sigma_j^-1 + Sigma_j^-1), so the difference is
    // the information scale: information (r x r) = (1/J) sum_j Sigma_j^-1.
    Matrix gradient(Matrix& information) {
        Matrix identity(sz(r_ * r_), 0.0), s(sz(r_ * r_), 0.0), plus(sz(r_ * r_), 0.0);
        for (int i = 0; i < r_; ++i) identity[sz(i + i * r_)] = 1.0;
        estep(identity, minus_identity_, s);
        estep(identity, plus_identity_, plus);
        information.assign(sz(r_ * r_), 0.0);
        for (int i = 0; i < r_ * r_; ++i) information[sz(i)] = (plus[sz(i)] - s[sz(i)]) * 0.5 / J_;
        symmetrize(information, r_);
        for (double& v : s) v *= 0.5;
        if (prior_weight_ != 0.0 && d_ != 0.0) {
            Matrix ia = at_, inv(sz(r_ * r_));
            for (int i = 0; i < r_; ++i) ia[sz(i + i * r_)] += 1.0;
            std::vector<int> piv(sz(r_));
            double logdet = 0.0;
            inverse_(ia.data(), &r_, &r_, inv.data(), piv.data(), &logdet);
            for (int i = 0; i < r_ * r_; ++i) s[sz(i)] -= 0.5 * d_ * inv[sz(i)];
        }
        symmetrize(s, r_);
        return s;
    }

    const Matrix& mean_v() const { return mean_v_; }
    int evaluations = 0;             // EM-map evaluations
    int likelihood_evaluations = 0;  // objective_at calls

private:
    // estep_ on the calclik_ by-products of the last apply, with A and the V_j replaced.
    void estep(const Matrix& a, const Matrix& v, Matrix& out) {
        const int q = data_.dims.ncov, p = data_.dims.ncoef();
        estep_(a.data(), ws_.resid.data(), ws_.xsxlu.data(), ws_.siglu.data(), data_.x.data(),
               v.data(), data_.root_lu.data(), &r_, &q, &p, &J_, out.data(), wgain_.data(),
               wprod_.data(), wouter_.data(), ws_.wdes.data(), ws_.wdest.data(),
               data_.root_piv.data(), ws_.wpiv.data(), ws_.sigpiv.data(), ws_.xsxpiv.data());
    }

    const StandardizedData& data_;
    ModelWorkspace ws_;
    int r_, J_;
    double nu_, d_ = 0.0, prior_weight_ = 1.0;
    Matrix mean_v_, minus_identity_, plus_identity_, at_, wgain_, wprod_, wouter_;
};

// Stationarity at the last argument a of map.apply, on the scale of the marginal covariance:
// with S = ((1/J) sum_j Sigma_j^-1)^-1 = L L' (V + A when every V_j is the same; dominated by
// the most precise groups otherwise), B = L^-1 A~ L^-T and the gradient G_B = L' G L, one
// projected gradient step of EM's length, D = P(B + (2/J) G_B) - B (P the projection onto
// the positive semidefinite matrices), vanishes exactly at a maximum over A~ >= 0 (zero
// gradient inside, the KKT conditions on the boundary). Its largest entry estimates the
// distance to the maximum relative to V + A; tr(G_B D) / 2 the log posterior still to gain.
struct Stationarity {
    double measure = 0.0;
    double gain = 0.0;
    Matrix step;  // A~ + L D L', the projected gradient point on the original A~ scale
};

Stationarity stationarity(EmMap& map, const Matrix& a, int r, int J) {
    Stationarity out;
    Matrix information, l, inv(sz(r * r));
    const Matrix gradient = map.gradient(information);
    std::vector<int> piv(sz(r));
    double logdet = 0.0;
    inverse_(information.data(), &r, &r, inv.data(), piv.data(), &logdet);
    symmetrize(inv, r);
    if (!cholesky(inv, r, l)) {
        out.measure = out.gain = NAN;
        return out;
    }
    const Matrix g = congruence(l, gradient, r, true);
    const Matrix b = whiten(l, a, r);
    Matrix target = b;
    for (int i = 0; i < r * r; ++i) target[sz(i)] += (2.0 / J) * g[sz(i)];
    project_psd(target, r);
    Matrix d(sz(r * r));
    double gain = 0.0;
    for (int i = 0; i < r * r; ++i) {
        d[sz(i)] = target[sz(i)] - b[sz(i)];
        gain += g[sz(i)] * d[sz(i)];
    }
    out.measure = max_abs(d);
    out.gain = 0.5 * gain;
    out.step = congruence(l, target, r, false);
    return out;
}

// The largest entry of |F(a) - a|, NaN-propagating.
double map_change(const Matrix& a, const Matrix& next) {
    double change = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = std::fabs(next[i] - a[i]);
        if (!(d <= change)) change = d;  // a NaN sticks
        if (std::isnan(change)) break;
    }
    return change;
}

// SQUAREM (Varadhan and Roland 2008, scheme S3): from A0, A1 = F(A0), A2 = F(A1),
// rr = A1 - A0, v = A2 - 2 A1 + A0, alpha = max(1, min(stepmax, |rr| / |v|)), the
// extrapolation A0 + 2 alpha rr + alpha^2 v projected onto A~ >= 0, then one EM step from it.
// The extrapolation is kept only if its objective is no lower than A0's (otherwise A2, an
// EM step, which never decreases it); stepmax grows fourfold after a full step and falls
// back after a rejected one. When EM stalls short of stationarity (rank-deficient iterates:
// EM keeps a null space for ever), a projected gradient step with backtracking moves on.
void accelerated(EmMap& map, const StandardizedData& data, double tol, int maxit,
                 const ProgressFn& progress, ModeResult& mode) {
    const int r = data.dims.nresp, J = data.dims.ngroup;
    constexpr double kStepMaxStart = 1.0, kStepFactor = 4.0;
    double stepmax = kStepMaxStart;
    // Start at the mean standardized sampling covariance: the identity under the default
    // prior scale, and on the scale of the data under any other.
    Matrix a0 = map.mean_v(), f0;
    symmetrize(a0, r);
    double l0 = map.apply(a0, f0);
    double last_change = NAN;
    int cycles = 0, rejected = 0, projected = 0, gradient_steps = 0, reported = 0, cooldown = 0;
    int stagnant = 0;
    double best_objective = -INFINITY, best_stationarity = INFINITY;
    Stationarity st;
    mode.converged = false;
    while (true) {
        st = stationarity(map, a0, r, J);
        if (std::isfinite(st.measure) && std::isfinite(last_change) && std::fabs(last_change) <= tol) {
            if (st.measure <= tol) {
                mode.converged = true;
                break;
            }
            // EM no longer moves A~ (a null space it keeps), the log posterior no longer
            // moves, and the projected gradient step promises less than its rounding: what
            // is left (e.g. the orientation of that null space) cannot be seen.
            const double rounding = kObjectiveRounding * (1.0 + std::fabs(l0));
            if (st.measure <= std::sqrt(tol) && std::fabs(last_change) <= rounding &&
                st.gain <= rounding && map_change(a0, f0) <= 1e-12 * max_abs(a0)) {
                mode.converged = true;
                mode.at_precision_limit = true;
                break;
            }
        }
        // Stagnation at the rounding noise of badly scaled data (e.g. huge filler variances):
        // for kStagnantCycles cycles neither the best objective rose by more than tol nor the
        // best stationarity halved, while the stationarity is already <= sqrt(tol).
        if (std::isfinite(st.measure)) {
            const bool better = l0 > best_objective + tol || st.measure < 0.5 * best_stationarity;
            best_objective = std::max(best_objective, l0);
            best_stationarity = std::min(best_stationarity, st.measure);
            stagnant = better ? 0 : stagnant + 1;
            if (stagnant >= kStagnantCycles && st.measure <= std::sqrt(tol)) {
                mode.converged = true;
                mode.at_precision_limit = true;
                break;
            }
        }
        if (!std::isfinite(l0) || map.evaluations + 1 > maxit) break;
        // progress only for long runs: every kProgressEvery evaluations (a fraction of maxit)
        if (progress && map.evaluations / kProgressEvery > reported) {
            reported = map.evaluations / kProgressEvery;
            progress("mode", std::min(1.0, double(map.evaluations) / maxit));
        }
        ++cycles;
        Matrix a1 = f0, a2;
        map.apply(a1, a2);
        Matrix rr(a0.size()), v(a0.size());
        double srr = 0.0, svv = 0.0;
        for (std::size_t i = 0; i < a0.size(); ++i) {
            rr[i] = a1[i] - a0[i];
            v[i] = (a2[i] - a1[i]) - rr[i];
            srr += rr[i] * rr[i];
            svv += v[i] * v[i];
        }
        double alpha = svv > 0.0 ? std::sqrt(srr / svv) : 1.0;
        alpha = std::max(1.0, std::min(stepmax, alpha));
        Matrix next;
        bool have_next = false;
        if (std::fabs(alpha - 1.0) > 0.01 && map.evaluations + 2 <= maxit) {
            Matrix ext(a0.size());
            for (std::size_t i = 0; i < a0.size(); ++i)
                ext[i] = a0[i] + 2.0 * alpha * rr[i] + alpha * alpha * v[i];
            symmetrize(ext, r);
            if (project_psd(ext, r)) ++projected;
            Matrix fext;
            const double lext = map.apply(ext, fext);
            if (std::isfinite(lext) && lext >= l0) {
                next = fext;  // an EM step from an accepted point: objective >= lext >= l0
                have_next = true;
            } else {
                ++rejected;
                stepmax = std::max(kStepMaxStart, stepmax / kStepFactor);
                alpha = 1.0;
            }
        } else {
            alpha = 1.0;
        }
        if (!have_next) next = a2;
        if (alpha >= stepmax) stepmax *= kStepFactor;
        symmetrize(next, r);
        Matrix fnext;
        if (map.evaluations + 1 > maxit) {
            a0 = next;  // returned unevaluated: an EM step from A1 or better
            break;
        }
        double lnext = map.apply(next, fnext);
        // A stalled EM (it gains less than a tenth of what the projected gradient promises,
        // or its update no longer moves A~ at all: a null space it keeps): try the projected
        // gradient point, halving its step until the objective rises above its rounding. The
        // trials cost likelihood evaluations only; after a failed round EM runs on for a few
        // cycles before the next.
        const bool trapped = map_change(next, fnext) <= 1e-13 * max_abs(next);
        if (cooldown > 0) --cooldown;
        if (std::isfinite(st.measure) && st.measure > tol && !st.step.empty() &&
            (trapped || (cooldown == 0 && std::isfinite(st.gain) &&
                         st.gain > 1e-17 * (1.0 + std::fabs(l0)) && lnext - l0 <= 0.1 * st.gain))) {
            Matrix trial = st.step;
            bool moved = false;
            for (int half = 0; half < kHalvings; ++half) {
                symmetrize(trial, r);
                project_psd(trial, r);
                const double ltrial = map.objective_at(trial);
                if (std::isfinite(ltrial) &&
                    ltrial > lnext + kObjectiveRounding * (1.0 + std::fabs(lnext))) {
                    moved = true;
                    break;
                }
                for (std::size_t i = 0; i < trial.size(); ++i) trial[i] = 0.5 * (trial[i] + a0[i]);
            }
            if (moved) {
                next = trial;
                ++gradient_steps;
            } else {
                cooldown = kCooldownCycles;
            }
            // the workspace must belong to next again for the stationarity test
            if (map.evaluations + 1 > maxit) {
                a0 = next;
                break;
            }
            lnext = map.apply(next, fnext);
        }
        last_change = lnext - l0;
        a0 = next, f0 = fnext, l0 = lnext;
    }
    mode.bgvar_std = a0;
    mode.cycles = cycles;
    mode.rejected_steps = rejected;
    mode.projected_steps = projected;
    mode.gradient_steps = gradient_steps;
    mode.logpost_change = last_change;
}

// Symmetric, finite and positive semidefinite (eigenvalues >= -1e-8 of the largest), or
// what is wrong: an EM run from bad inputs (nearly singular V_j) can return garbage.
std::string mode_problem(const Matrix& a, int r) {
    for (double v : a)
        if (!std::isfinite(v)) return "has a value that is not finite";
    const double scale = std::max(max_abs(a), 1e-300);
    for (int c = 0; c < r; ++c)
        for (int i = c + 1; i < r; ++i)
            if (std::fabs(a[sz(i + c * r)] - a[sz(c + i * r)]) > 1e-8 * scale)
                return "is not symmetric (entry (" + std::to_string(i + 1) + "," +
                       std::to_string(c + 1) + ") = " + str(a[sz(i + c * r)]) + " but (" +
                       std::to_string(c + 1) + "," + std::to_string(i + 1) + ") = " +
                       str(a[sz(c + i * r)]) + ")";
    std::vector<double> eval;
    Matrix evec;
    eigen(a, r, eval, evec);
    if (!eval.empty() && eval[0] < -kIndefinite * std::max(eval.back(), 1e-300))
        return "is not positive semidefinite (eigenvalue " + str(eval[0]) + ")";
    return {};
}

}  // namespace

std::string mode_criterion(const ModeResult& mode, double tol) {
    if (mode.method == ModeMethod::em)
        return "one more EM update changes no entry of A~ by more than " + detail::fmt_short(tol);
    return "stationarity and change of the log posterior both at most " + detail::fmt_short(tol) +
           " (or stationarity at most " + detail::fmt_short(std::sqrt(tol)) +
           " where EM keeps a null space or stagnates and the rest is below the rounding of the "
           "log posterior)";
}

std::string mode_warning(const ModeResult& mode, double tol) {
    if (mode.method == ModeMethod::em)
        return "the EM iteration did not converge in " + std::to_string(mode.iterations) +
               " iterations (last change " + str(mode.final_change) + ")";
    return "the EM iteration (squarem) did not converge in " + std::to_string(mode.iterations) +
           " EM-map evaluations: stationarity " + detail::fmt_short(mode.stationarity) +
           " (tolerance " + detail::fmt_short(tol) + "), so A is about that far (relative to "
           "V + A) from the maximum and the log posterior an estimated " +
           detail::fmt_short(mode.gain_estimate) + " below it (raise --maxit)";
}

std::vector<std::string> mode_warnings(const ModeResult& mode, double tol) {
    std::vector<std::string> out;
    if (!mode.converged) {
        out.push_back(mode_warning(mode, tol));
    } else if (mode.method == ModeMethod::em && !(mode.stationarity <= kFarFromStationary)) {
        out.push_back("the classic EM iteration met its rule (one more update changes A~ by " +
                      detail::fmt_short(mode.final_change) + ") but the stationarity is " +
                      detail::fmt_short(mode.stationarity) +
                      ": A may still be far from the mode (use --mode-method squarem)");
    }
    return out;
}

std::vector<double> reml_prior_scale(const Dataset& data, double tol, int maxit) {
    const int r = data.dims.nresp;
    std::vector<double> m = default_prior_scale(data);
    const ModeResult reml = find_mode(standardize(data, m), r + 1.0, tol, maxit);
    for (int i = 0; i < r * r; ++i) m[sz(i)] += reml.bgvar[sz(i)];
    return m;
}

const char* prior_scale_rule_name(PriorScaleRule rule) {
    return rule == PriorScaleRule::reml ? "reml" : "mean-v";
}

const char* mode_method_name(ModeMethod method) {
    return method == ModeMethod::em ? "em" : "squarem";
}

ModeResult find_mode(const StandardizedData& data, double nu, double tol, int maxit,
                     ModeMethod method, const ProgressFn& progress) {
    const int r = data.dims.nresp, p = data.dims.ncoef();
    ModelWorkspace ws(data.dims);
    ModeResult mode;
    mode.method = method;
    EmMap map(data, nu);

    if (method == ModeMethod::em) {
        // The classic driver from A~ = I (A = 0 is a fixed point of the EM update).
        mode.bgvar_std.assign(sz(r * r), 0.0);
        for (int i = 0; i < r; ++i) mode.bgvar_std[sz(i + i * r)] = 1.0;
        ws.postmode(data, mode.bgvar_std.data(), nu, tol, maxit);
        mode.iterations = ws.niter;
        mode.cycles = ws.niter;
    } else {
        accelerated(map, data, tol, maxit, progress, mode);
        mode.iterations = map.evaluations;
        mode.likelihood_evaluations = map.likelihood_evaluations;
    }

    // One more EM update from the returned mode: its change, and the stationarity there (a
    // squarem run cut short by maxit may return a point its loop has not measured).
    Matrix next;
    map.apply(mode.bgvar_std, next);
    const Stationarity st = stationarity(map, mode.bgvar_std, r, data.dims.ngroup);
    mode.stationarity = st.measure;
    mode.gain_estimate = st.gain;
    if (method == ModeMethod::em) {
        // the classic check, as the driver's own rule (tol >= 1 runs no iteration)
        next = mode.bgvar_std;
        ws.postmode(data, next.data(), nu, tol, 1);
        mode.final_change = map_change(mode.bgvar_std, next);
        mode.converged = std::isfinite(mode.final_change) && mode.final_change <= tol;
    } else {
        mode.final_change = map_change(mode.bgvar_std, next);
    }

    const std::string problem = mode_problem(mode.bgvar_std, r);
    // rounding in the E-step of badly scaled data can leave an eigenvalue a hair below 0
    if (problem.empty() && method == ModeMethod::squarem) project_psd(mode.bgvar_std, r);
    if (!problem.empty())
        throw AnalysisError("the EM iteration produced a between-group covariance that " + problem +
                            " after " + std::to_string(mode.iterations) +
                            " iterations; the sampling covariances V_j are probably nearly "
                            "singular or on very different scales");

    // Likelihood, coefficients and their covariance at the returned mode.
    ws.calclik(data, mode.bgvar_std.data());
    mode.loglik = ws.loglik;
    std::vector<double> ia(sz(r * r));
    for (int i = 0; i < r * r; ++i) ia[sz(i)] = mode.bgvar_std[sz(i)];
    for (int i = 0; i < r; ++i) ia[sz(i + i * r)] += 1.0;
    std::vector<int> piv(sz(r));
    double parity = 0.0;
    ludcmp_(ia.data(), &r, &r, piv.data(), &parity);
    double logdet = 0.0;
    for (int i = 0; i < r; ++i) logdet += std::log(std::fabs(ia[sz(i + i * r)]));
    mode.logpost = mode.loglik - (((nu - r) - 1.0) * logdet) * 0.5;

    mode.gamma.assign(ws.gamhat.begin(), ws.gamhat.begin() + p);
    mode.gamma_cov.assign(ws.gamcov.begin(), ws.gamcov.begin() + static_cast<long long>(p) * p);
    mode.gamma_se.resize(sz(p));
    for (int i = 0; i < p; ++i) mode.gamma_se[sz(i)] = std::sqrt(mode.gamma_cov[sz(i + i * p)]);

    mode.bgvar.assign(sz(r * r), 0.0);
    std::vector<double> tmp(sz(r * r));
    sandwich(data.root.data(), mode.bgvar_std.data(), r, mode.bgvar.data(), tmp.data());
    if (method == ModeMethod::squarem) symmetrize(mode.bgvar, r);  // R A~ R rounds unevenly
    return mode;
}

}  // namespace kavrel::host
