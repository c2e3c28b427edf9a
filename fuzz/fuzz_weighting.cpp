// Fuzz target for the standardization and the importance weighting.
//
// Inputs are structured as the analysis produces them, with every invalid form still
// reachable: M symmetric positive definite (or rank deficient, indefinite, raw), V_j built
// from decoded factors in most groups, drawn matrices W_m positive definite, R positive
// definite or the identity, the proposal's inverse scale the identity or a decoded matrix,
// degrees of freedom and nu around r, offsets and weight sums from 0 to anything.
// Checks from the contracts: the standardization leaves R = rtmat_(M) and ludcmp_'s factors
// of R, touches nothing without groups or outcomes; the weighting repeats bit for bit,
// lwdraw = (lpdraw - lqdraw) + lwoffset exactly, the offset leaves lpdraw and lqdraw alone,
// and wtsum is its entry value plus every weight.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "entry_points.hpp"
#include "oracle.hpp"
#include "structured_input.hpp"

namespace {

using kavrel::fuzz::extent;
using kavrel::fuzz::require;
using kavrel::fuzz::same_bits;
using kavrel::fuzz::same_value;
using kavrel::fuzz::StructuredInput;

// A stack of `count` symmetric r x r matrices: all from decoded factors (positive definite),
// or each of a decoded form.
std::vector<double> stack(StructuredInput& in, int r, int count) {
    const long long rr = static_cast<long long>(r > 0 ? r : 0) * (r > 0 ? r : 0);
    std::vector<double> s(extent(rr * (count > 0 ? count : 0)), 0.0);
    const bool all_valid = in.byte() % 4 != 0;
    for (int k = 0; k < count; ++k) {
        double* slab = s.data() + std::size_t(k * rr);
        if (all_valid) {
            in.symmetric(slab, r, r, StructuredInput::Form::factor);
        } else {
            in.symmetric(slab, r, r);
        }
    }
    return s;
}

void fuzz_standardize(StructuredInput& in) {
    // Orders stay small: one standardization at order 500 costs tens of seconds under the
    // sanitizers; the factorization and eigen-decomposition targets cover the table limit.
    const int r = in.byte() % 8 == 0 ? in.in_range(-1, 0) : in.in_range(1, 12);
    const int J = in.byte() % 8 == 0 ? in.in_range(-1, 0) : in.in_range(1, 6);
    const long long rp = r > 0 ? r : 0, Jp = J > 0 ? J : 0;
    const auto m0 = in.symmetric(r > 0 ? r : 0);
    const auto y0 = in.data(rp * Jp, in.scale());
    const auto v0 = stack(in, r, J);
    auto stdmat = m0, yobs = y0, vsamp = v0;
    std::vector<double> wvec(extent(r)), wmat(extent(rp * rp)), stdroot(extent(rp * rp));
    std::vector<int> stdpiv(extent(r));
    standardize_(yobs.data(), vsamp.data(), stdmat.data(), &r, &J, wvec.data(), wmat.data(),
                 stdroot.data(), stdpiv.data());
    if (r < 1 || J < 1) {
        require(same_bits(yobs, y0) && same_bits(vsamp, v0), "standardize_: no groups or outcomes leave the data");
    }
    if (r < 1) {
        require(same_bits(stdmat, m0), "standardize_: r = 0 writes nothing");
        return;
    }
    if (KAVREL_HAVE(rtmat_) && KAVREL_HAVE(ludcmp_)) {
        auto root = m0;
        std::vector<double> eval(extent(r)), evec(extent(rp * rp)), work(extent(rp * rp));
        rtmat_(root.data(), &r, eval.data(), evec.data(), work.data());
        require(same_bits(root, stdroot), "standardize_: R is rtmat_'s square root of M");
        std::vector<int> piv(extent(r));
        double parity = 0.0;
        ludcmp_(root.data(), &r, &r, piv.data(), &parity);
        require(same_bits(root, stdmat) && piv == stdpiv, "standardize_: stdmat and stdpiv are ludcmp_'s factors of R");
    }
}

struct Weights {
    std::vector<double> lpdraw, lqdraw, lwdraw, gammean, gamvar, thmean, thvar, bgmean;
    double wtsum = 0.0;
};

struct Problem {
    int r, q, p, J, M;
    std::vector<double> b0draw, yobs, vsamp, xcov, stdroot, propinv;
    double dfprop, nu, lwoffset, wtsum;
};

Weights weigh(const Problem& pr, double lwoffset) {
    const long long R = pr.r, P = pr.p, G = pr.J, D = pr.M > 0 ? pr.M : 0;
    Weights o;
    o.lpdraw.resize(extent(D));
    o.lqdraw.resize(extent(D));
    o.lwdraw.resize(extent(D));
    o.gammean.resize(extent(P));
    o.gamvar.resize(extent(P * P));
    o.thmean.resize(extent(R * G));
    o.thvar.resize(extent(R * R * G));
    o.bgmean.resize(extent(R * R));
    o.wtsum = pr.wtsum;
    auto stdroot = pr.stdroot;  // overwritten by its LU form
    std::vector<double> gamhat(extent(P)), gamcov(extent(P * P)), gamouter(extent(P * P)),
        thhat(extent(R)), thouter(extent(R * R * G)), resid(extent(R * G)), wdraw(extent(R * R)),
        wshr(extent(R * R)), bgvar(extent(R * R)), xsxlu(extent(P * P)), siglu(extent(R * R * G)),
        wvec(extent(R)), wthv(extent(R * R)), wdes(extent(R * P)), wdest(extent(P * R)),
        wsig(extent(R * R));
    std::vector<int> stdpiv(extent(R)), wpiv(extent(R)), sigpiv(extent(R * G)), xsxpiv(extent(P));
    lfb0_(pr.b0draw.data(), pr.yobs.data(), pr.vsamp.data(), pr.xcov.data(), stdroot.data(),
          &pr.M, &pr.r, &pr.q, &pr.p, &pr.J, &pr.dfprop, pr.propinv.data(), &pr.nu, &lwoffset,
          o.lpdraw.data(), o.lqdraw.data(), o.lwdraw.data(), o.gammean.data(), o.gamvar.data(),
          o.thmean.data(), o.thvar.data(), o.bgmean.data(), &o.wtsum, gamhat.data(),
          gamcov.data(), gamouter.data(), thhat.data(), thouter.data(), resid.data(),
          wdraw.data(), wshr.data(), bgvar.data(), xsxlu.data(), siglu.data(), wvec.data(),
          wthv.data(), wdes.data(), wdest.data(), wsig.data(), stdpiv.data(), wpiv.data(),
          sigpiv.data(), xsxpiv.data());
    return o;
}

// Degrees of freedom or nu around r (the proposal's and the prior's usual range), or any.
double around(StructuredInput& in, int r) {
    switch (in.byte() % 4) {
        case 0: return r + 1.0 + in.in_range(-1, 20);
        case 1: return r + in.between(0.0, 30.0);
        default: return in.value();
    }
}

void fuzz_weights(StructuredInput& in) {
    Problem pr;
    pr.r = in.byte() % 8 == 0 ? 0 : in.in_range(1, 4);
    pr.q = in.in_range(0, 2);
    pr.p = pr.r * pr.q;
    pr.J = in.byte() % 8 == 0 ? 0 : in.in_range(1, 4);
    pr.M = in.byte() % 8 == 0 ? in.in_range(-1, 0) : in.in_range(1, 3);
    const int r = pr.r, J = pr.J;
    const long long R = r;
    pr.b0draw = stack(in, r, pr.M > 0 ? pr.M : 0);
    pr.yobs = in.data(R * J, in.scale());
    pr.vsamp = stack(in, r, J);
    pr.xcov.assign(extent(static_cast<long long>(pr.q) * J), 0.0);
    const bool intercept = in.flag();
    for (std::size_t e = 0; e < pr.xcov.size(); ++e) {
        pr.xcov[e] = (intercept && e % std::size_t(pr.q) == 0) ? 1.0 : in.ordinary();
    }
    pr.stdroot.assign(extent(R * R), 0.0);
    pr.propinv.assign(extent(R * R), 0.0);
    for (auto* m : {&pr.stdroot, &pr.propinv}) {
        if (in.flag()) {
            for (int i = 0; i < r; ++i) (*m)[std::size_t(i + i * r)] = 1.0;
        } else {
            in.symmetric(m->data(), r, r);
        }
    }
    pr.dfprop = around(in, r);
    pr.nu = around(in, r);
    pr.lwoffset = in.byte() % 2 == 0 ? 0.0 : in.value();
    pr.wtsum = in.byte() % 2 == 0 ? 0.0 : in.value();

    const Weights w = weigh(pr, pr.lwoffset);
    const Weights again = weigh(pr, pr.lwoffset);
    require(same_bits(w.lwdraw, again.lwdraw) && same_bits(w.bgmean, again.bgmean) &&
                same_bits(w.gammean, again.gammean) && same_bits(w.thvar, again.thvar) &&
                same_bits(w.wtsum, again.wtsum),
            "lfb0_: repeatable");
    double sum = pr.wtsum;
    for (std::size_t m = 0; m < w.lwdraw.size(); ++m) {
        require(same_value(w.lwdraw[m], (w.lpdraw[m] - w.lqdraw[m]) + pr.lwoffset),
                "lfb0_: lwdraw = (lpdraw - lqdraw) + lwoffset");
        sum += std::exp(w.lwdraw[m]);
    }
    require(same_value(w.wtsum, sum), "lfb0_: wtsum is its entry value plus every weight");
    const double shifted = in.value();
    const Weights s = weigh(pr, shifted);
    for (std::size_t m = 0; m < w.lwdraw.size(); ++m) {
        require(same_value(s.lpdraw[m], w.lpdraw[m]) && same_value(s.lqdraw[m], w.lqdraw[m]),
                "lfb0_: lwoffset leaves lpdraw and lqdraw unchanged");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    StructuredInput in(data, size);
    if (in.flag()) {
        if (KAVREL_HAVE(standardize_)) fuzz_standardize(in);
    } else {
        if (KAVREL_HAVE(lfb0_)) fuzz_weights(in);
    }
    return 0;
}
