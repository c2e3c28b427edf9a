// Fuzz target for the restricted Wishart-type sampler: the row draw, the Schur-complement
// check and the driver.
//
// The driver retries without limit until it has accepted every draw, so its bounds are
// decoded only in forms whose acceptance rate is bounded away from zero: rows without a
// positive bound, positive bounds far above every value a capped diagonal can take, and one
// "tight" row whose bound is a decoded multiple (0.6 to 4) of its cap's quantile, where
// candidates are really rejected (early, from the quantile's table bracket, or by the full
// check) while at least a few per cent still pass. The row check gets a factor whose leading
// block is a real Bartlett factor and a running inverse that is the real one, or anything.
// Checks: the accepted count is M, every draw is symmetric, a tested row's diagonal stays
// below its bound, the row draw and the check write only what they may, and the check fails
// exactly when its Schur complement is negative or not a number.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "entry_points.hpp"
#include "oracle.hpp"
#include "quantile_tables.hpp"
#include "structured_input.hpp"

namespace {

using kavrel::fuzz::extent;
using kavrel::fuzz::require;
using kavrel::fuzz::same_bits;
using kavrel::fuzz::StructuredInput;

// A probability cap: mostly in (0, 1]; when outside is allowed, now and then NaN or above 1,
// where the quantile has no value and the row becomes NaN.
double cap(StructuredInput& in, bool outside = true) {
    switch (in.byte() % 8) {
        case 0: return 1.0;
        case 1: return std::numeric_limits<double>::denorm_min();
        case 2:
            if (outside) return in.flag() ? std::numeric_limits<double>::quiet_NaN() : 1.5;
            return 0.5;
        case 3: return 0.999;  // the threshold of the quantile search's upper bracket rule
        default: return in.between(1e-6, 1.0);
    }
}

// A bound that never tests its row: zero, negative, -inf or NaN.
double untested_bound(StructuredInput& in) {
    switch (in.byte() % 4) {
        case 0: return 0.0;
        case 1: return -std::numeric_limits<double>::infinity();
        case 2: return std::numeric_limits<double>::quiet_NaN();
        default: return -in.between(0.0, 1e6);
    }
}

// Degrees of freedom with a table: 0.5 .. 64, mostly at least r (the Bartlett rows' own
// chi-square orders (nu - k) + 1 then stay positive).
double degrees(StructuredInput& in, int r) {
    const int code = in.byte();
    return code % 4 == 0 ? kavrel::fuzz::table_df(code >> 2) : kavrel::fuzz::table_df(2 * r - 1 + (code >> 2) % 40);
}

void fuzz_augment(StructuredInput& in) {
    const int r = in.in_range(1, 12), k = in.byte() % 8 == 0 ? in.in_range(-1, r + 1) : in.in_range(1, r);
    const double df = degrees(in, r), pcap = cap(in);
    const auto& qtab = kavrel::fuzz::quantile_table(df);
    auto wfac = in.doubles(extent(r * r));
    const auto before = wfac;
    std::vector<double> wrow(extent(r)), wz(extent(r));
    double chirow = 0.0, rowsq = 0.0, rowtot = 0.0;
    const int seed0 = in.seed();
    int seed = seed0;
    augment_(wfac.data(), &k, &r, &df, &pcap, qtab.data(), wrow.data(), wz.data(), &chirow,
             &rowsq, &rowtot, &seed);
    for (int j = 0; j < r; ++j) {
        for (int i = 0; i < r; ++i) {
            const bool written = i + 1 == k && j + 1 <= k;
            if (!written) {
                require(same_bits(wfac[std::size_t(i + j * r)], before[std::size_t(i + j * r)]),
                        "augment_: only row k, columns 1..k, written");
            }
        }
    }
    if (k < 1 || k > r) require(seed == seed0, "augment_: nothing drawn outside 1..r");
}

// A lower-triangular Bartlett factor of order r with its leading k x k block filled: the
// diagonal positive, below it ordinary values, above it zero (as checkcon_ requires).
std::vector<double> bartlett_factor(StructuredInput& in, int r, int k) {
    std::vector<double> t(extent(r * r), 0.0);
    const double s = in.scale();
    for (int j = 0; j < k; ++j) {
        t[std::size_t(j + j * r)] = (std::fabs(in.ordinary()) + 0.125) * s;
        for (int i = j + 1; i < k; ++i) t[std::size_t(i + j * r)] = in.ordinary() * s;
    }
    return t;
}

void fuzz_checkcon(StructuredInput& in) {
    const int r = in.in_range(1, 12), k = in.byte() % 8 == 0 ? in.in_range(-1, r + 1) : in.in_range(1, r);
    const bool structured = in.byte() % 4 != 0;
    std::vector<double> wfac, wbinv(extent(r * r), 0.0), wrow;
    double cbk, rowsq;
    if (structured && k >= 1 && k <= r) {
        // T's leading block, c above its diagonal W by a decoded margin, B the true inverse
        // of D - W on the leading k - 1 block (built by checkcon_ itself, row by row).
        wfac = bartlett_factor(in, r, k);
        std::vector<double> w(extent(r * r), 0.0);
        for (int i = 0; i < k; ++i) {
            for (int j = 0; j < k; ++j) {
                double sum = 0.0;
                for (int t = 0; t <= (i < j ? i : j); ++t) sum += wfac[std::size_t(i + t * r)] * wfac[std::size_t(j + t * r)];
                w[std::size_t(i + j * r)] = sum;
            }
        }
        std::vector<double> c(extent(k));
        for (int i = 0; i < k; ++i) c[std::size_t(i)] = w[std::size_t(i + i * r)] * (1.0 + in.positive() * 4.0);
        std::vector<double> tmp(extent(r * r)), bv(extent(r)), col(extent(r)), row(extent(r));
        int ok = 1;
        double schur = 0.0;
        for (int i = 1; i < k; ++i) {
            for (int t = 0; t + 1 < i; ++t) row[std::size_t(t)] = wfac[std::size_t(i - 1 + t * r)];
            const double sq = w[std::size_t(i - 1 + (i - 1) * r)];
            const double ci = c[std::size_t(i - 1)];
            if (i == 1) {
                wbinv[0] = 1.0 / (ci - sq);
                continue;
            }
            checkcon_(wfac.data(), &i, &r, &ci, row.data(), &sq, &ok, wbinv.data(), tmp.data(),
                      bv.data(), &schur, col.data());
        }
        wrow.assign(extent(r), 0.0);
        for (int t = 0; t + 1 < k; ++t) wrow[std::size_t(t)] = wfac[std::size_t(k - 1 + t * r)];
        rowsq = w[std::size_t(k - 1 + (k - 1) * r)];
        // The tested row's bound: around W(k, k) + y'By, so that the row passes or fails.
        cbk = in.byte() % 4 == 0 ? in.value() : c[std::size_t(k - 1)] * in.between(0.25, 1.5);
    } else {
        wfac = in.doubles(extent(r * r));
        wbinv = in.doubles(extent(r * r));
        wrow = in.doubles(extent(r));
        cbk = in.value();
        rowsq = in.value();
    }
    std::vector<double> wbtmp(extent(r * r)), wbv(extent(r)), wcol(extent(r));
    int okflag = 1;
    double schur = 0.0;
    const auto binv_before = wbinv;
    checkcon_(wfac.data(), &k, &r, &cbk, wrow.data(), &rowsq, &okflag, wbinv.data(),
              wbtmp.data(), wbv.data(), &schur, wcol.data());
    if (k >= 1 && k <= r) {
        const bool fails = schur < 0.0 || std::isnan(schur);
        require(okflag == (fails ? 0 : 1), "checkcon_: fails exactly when d < 0 or d is NaN");
        if (fails) require(same_bits(wbinv, binv_before), "checkcon_: B untouched on failure");
    } else {
        require(okflag == 1 && same_bits(wbinv, binv_before), "checkcon_: nothing written outside 1..r");
    }
}

struct Draws {
    std::vector<double> b0draw, wfac;
    std::vector<int> nreject;
    int seed = 0, ntry = 0, nrowdraw = 0, nnormal = 0;
};

Draws draw(int M, int r, double df, const std::vector<double>& cbound,
           const std::vector<double>& pbound, const std::vector<double>& wfac0, int seed) {
    const auto& qtab = kavrel::fuzz::quantile_table(df);
    Draws d;
    d.b0draw.assign(extent(static_cast<long long>(r) * r * (M > 0 ? M : 0)), 0.0);
    d.wfac = wfac0;
    d.nreject.assign(extent(r), 0);
    d.seed = seed;
    std::vector<double> wbinv(extent(r * r), 0.0), wbtmp(extent(r * r)), wbv(extent(r)),
        wrow(extent(r)), wz(extent(r)), wcol(extent(r));
    rscwish_(d.b0draw.data(), &M, &r, &df, cbound.data(), pbound.data(), qtab.data(), &d.seed,
             d.wfac.data(), wbinv.data(), wbtmp.data(), wbv.data(), wrow.data(), wz.data(),
             wcol.data(), &d.ntry, &d.nrowdraw, &d.nnormal, d.nreject.data());
    return d;
}

void fuzz_driver(StructuredInput& in) {
    const int M = in.byte() % 8 == 0 ? in.in_range(-1, 0) : in.in_range(1, 4);
    const int r = in.in_range(1, 8);
    const double df = degrees(in, r);
    // With bounds at least 20 times the largest possible diagonal, every Schur complement
    // stays positive whatever the draw (the leading block of diag(c) - W keeps its smallest
    // eigenvalue above 12 times that diagonal for r <= 8).
    const double generous = 20.0 * kavrel::fuzz::largest_quantile(df);
    std::vector<double> cbound(extent(r)), pbound(extent(r));
    bool any_tested = false;
    for (int k = 1; k < r; ++k) {
        const bool tested = in.byte() % 4 != 0;
        any_tested = any_tested || tested;
        cbound[std::size_t(k)] = tested ? generous * (1.0 + in.between(0.0, 10.0)) : untested_bound(in);
    }
    // Row 1's bound enters the running inverse only, which no row reads unless tested.
    cbound[0] = any_tested ? generous * (1.0 + in.between(0.0, 10.0)) : in.value();
    // A NaN row fails a tested row's check for ever: caps outside (0, 1] only without tests.
    for (auto& p : pbound) p = cap(in, !any_tested);
    // One tested row k may be tight: its bound 2 Q_g, Q_g the sampler's own quantile
    // (qchisq_, with its floor for small probabilities) at the share g of its cap. Its
    // diagonal is its squared norm q, and the generous rows before it add at most
    // (k - 1)/12 q <= 0.59 q to its Schur complement, so every candidate with q <= Q_g passes
    // it with d_k >= 0.41 q: a share of about g in [0.05, 1], while the others may fail,
    // early or in the full check. A later row l then gains at most (1 + 7/12)^2 q W(l, l) / d_k
    // <= 6.1 W(l, l) from row k, well inside its generous bound (20 times any diagonal).
    int tight = 0;
    if (r >= 2 && KAVREL_HAVE(qchisq_) && in.byte() % 2 == 0) {
        tight = in.in_range(2, r);
        for (auto& pk : pbound) {
            if (!(pk > 0.0 && pk <= 1.0)) pk = 1.0;
        }
        const double share = pbound[std::size_t(tight - 1)] * in.between(0.05, 1.0);
        double qg = 0.0;
        qchisq_(&share, &df, kavrel::fuzz::quantile_table(df).data(), &qg);
        cbound[std::size_t(tight - 1)] = 2.0 * qg * (1.0 + 1e-5);
        if (!any_tested) cbound[0] = generous * (1.0 + in.between(0.0, 10.0));
        any_tested = true;
        if (!(cbound[std::size_t(tight - 1)] > 0.0)) tight = 0;  // a zero quantile: untested
    }
    std::vector<double> wfac(extent(r * r), 0.0);
    for (int j = 1; j <= r; ++j) {
        for (int i = j; i <= r; ++i) wfac[std::size_t(i - 1 + (j - 1) * r)] = in.value();  // lower part: anything
    }
    const int seed = in.seed();
    const Draws d = draw(M, r, df, cbound, pbound, wfac, seed);
    if (M < 1) {
        require(d.ntry == 0 && d.nrowdraw == 0 && d.nnormal == 0, "rscwish_: M < 1 draws nothing");
        return;
    }
    long long rejected = 0;
    for (int n : d.nreject) rejected += n;
    require(d.ntry < 2147483647 && d.ntry - rejected == M, "rscwish_: M matrices accepted");
    for (int m = 0; m < M; ++m) {
        const double* w = d.b0draw.data() + std::size_t(m) * r * r;
        for (int j = 0; j < r; ++j) {
            for (int i = 0; i < j; ++i) {
                require(kavrel::fuzz::same_value(w[i + j * r], w[j + i * r]), "rscwish_: draws symmetric");
            }
        }
        // A tested row's Schur complement is >= 0 and B stays positive definite (the
        // generous rows keep it so), so its diagonal is at most its bound.
        if (tight != 0 && std::isfinite(w[0]) && w[0] < cbound[0]) {
            const int k = tight - 1;
            const double wkk = w[k + k * r];
            require(!(wkk > cbound[std::size_t(k)] * (1.0 + 1e-12)), "rscwish_: tested diagonal within its bound");
        }
    }
    // Every attempt draws row 1 at least. (No repeat check: the generator's shuffle state and
    // the saved normal deviate are process-wide, so one seed does not fix the stream.)
    require(d.nrowdraw >= d.ntry, "rscwish_: a row drawn per attempt");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    StructuredInput in(data, size);
    switch (in.byte() % 3) {
        case 0:
            if (KAVREL_HAVE(augment_)) fuzz_augment(in);
            break;
        case 1:
            if (KAVREL_HAVE(checkcon_)) fuzz_checkcon(in);
            break;
        default:
            if (KAVREL_HAVE(rscwish_)) fuzz_driver(in);
            break;
    }
    return 0;
}
