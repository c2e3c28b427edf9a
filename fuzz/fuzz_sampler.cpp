// Fuzz target for the restricted Wishart-type sampler: the row draw, the Schur-complement
// check and the driver. The driver retries without limit until it has accepted every draw,
// so its bounds are decoded only in forms that always accept: rows without a positive bound,
// or positive bounds far above every value a capped diagonal can take, with caps in (0, 1]
// (a NaN Schur complement fails its row).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "entry_points.hpp"
#include "input_decoder.hpp"
#include "quantile_tables.hpp"

namespace {

using kavrel::fuzz::extent;
using kavrel::fuzz::InputDecoder;

// A probability cap: mostly in (0, 1]; when outside is allowed, now and then NaN or above 1,
// where the quantile has no value and the row becomes NaN.
double cap(InputDecoder& in, bool outside = true) {
    switch (in.byte() % 7) {
        case 0: return 1.0;
        case 1: return std::numeric_limits<double>::denorm_min();
        case 2:
            if (outside) return in.flag() ? std::numeric_limits<double>::quiet_NaN() : 1.5;
            return 0.5;
        default: return in.between(1e-6, 1.0);
    }
}

// A bound that never tests its row: zero, negative, -inf or NaN.
double untested_bound(InputDecoder& in) {
    switch (in.byte() % 4) {
        case 0: return 0.0;
        case 1: return -std::numeric_limits<double>::infinity();
        case 2: return std::numeric_limits<double>::quiet_NaN();
        default: return -in.between(0.0, 1e6);
    }
}

void fuzz_augment(InputDecoder& in) {
    const int r = in.in_range(1, 12), k = in.in_range(1, r);
    const double df = kavrel::fuzz::table_df(in.byte()), pcap = cap(in);
    const auto& qtab = kavrel::fuzz::quantile_table(df);
    auto wfac = in.doubles(extent(r * r));
    std::vector<double> wrow(extent(r)), wz(extent(r));
    double chirow, rowsq, rowtot;
    int seed = in.seed();
    augment_(wfac.data(), &k, &r, &df, &pcap, qtab.data(), wrow.data(), wz.data(), &chirow,
             &rowsq, &rowtot, &seed);
}

void fuzz_checkcon(InputDecoder& in) {
    const int r = in.in_range(1, 12), k = in.in_range(1, r);
    auto wfac = in.doubles(extent(r * r)), wbinv = in.doubles(extent(r * r));
    auto wrow = in.doubles(extent(r));
    const double cbk = in.any(), rowsq = in.any();
    std::vector<double> wbtmp(extent(r * r)), wbv(extent(r)), wcol(extent(r));
    int okflag = 1;
    double schur = 0.0;
    checkcon_(wfac.data(), &k, &r, &cbk, wrow.data(), &rowsq, &okflag, wbinv.data(),
              wbtmp.data(), wbv.data(), &schur, wcol.data());
}

void fuzz_driver(InputDecoder& in) {
    const int M = in.in_range(-1, 4), r = in.in_range(1, 8);
    const double df = kavrel::fuzz::table_df(in.byte());
    const auto& qtab = kavrel::fuzz::quantile_table(df);
    // With bounds at least 20 times the largest possible diagonal, every Schur complement
    // stays positive whatever the draw (the leading block of diag(c) - W keeps its smallest
    // eigenvalue above 12 times that diagonal for r <= 8).
    const double generous = 20.0 * kavrel::fuzz::largest_quantile(df);
    std::vector<double> cbound(extent(r)), pbound(extent(r));
    bool any_tested = false;
    for (int k = 1; k < r; ++k) {
        const bool tested = in.flag();
        any_tested = any_tested || tested;
        cbound[std::size_t(k)] = tested ? generous * (1.0 + in.between(0.0, 10.0))
                                        : untested_bound(in);
    }
    // Row 1's bound enters the running inverse only, which no row reads unless tested.
    cbound[0] = any_tested ? generous * (1.0 + in.between(0.0, 10.0)) : in.any();
    // A NaN row fails a tested row's check for ever: caps outside (0, 1] only without tests.
    for (auto& p : pbound) p = cap(in, !any_tested);
    std::vector<double> b0draw(extent(static_cast<long long>(r) * r * (M > 0 ? M : 0)));
    std::vector<double> wfac(extent(r * r), 0.0), wbinv(extent(r * r), 0.0),
        wbtmp(extent(r * r)), wbv(extent(r)), wrow(extent(r)), wz(extent(r)), wcol(extent(r));
    for (int j = 1; j <= r; ++j) {
        for (int i = j; i <= r; ++i) wfac[std::size_t(i - 1 + (j - 1) * r)] = in.any();  // lower part: anything
    }
    int seed = in.seed(), ntry = 0, nrowdraw = 0, nnormal = 0;
    std::vector<int> nreject(extent(r), 0);
    rscwish_(b0draw.data(), &M, &r, &df, cbound.data(), pbound.data(), qtab.data(), &seed,
             wfac.data(), wbinv.data(), wbtmp.data(), wbv.data(), wrow.data(), wz.data(),
             wcol.data(), &ntry, &nrowdraw, &nnormal, nreject.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    InputDecoder in(data, size);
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
