// Fuzz target for the standardization and the importance weighting, on data, drawn matrices,
// proposal parameters, offsets and weight sums of any value.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "entry_points.hpp"
#include "input_decoder.hpp"

namespace {

using kavrel::fuzz::extent;
using kavrel::fuzz::InputDecoder;

std::vector<double> values(InputDecoder& in, bool wild, long long count) {
    return wild ? in.doubles(extent(count)) : in.ordinaries(extent(count));
}

void fuzz_standardize(InputDecoder& in) {
    // Orders stay small: one standardization at order 500 costs tens of seconds under the
    // sanitizers; the factorization and eigen-decomposition targets cover the table limit.
    const int r = in.in_range(-1, 12), J = in.in_range(-1, 6);
    const bool wild = in.flag();
    const long long rr = static_cast<long long>(r > 0 ? r : 0) * (r > 0 ? r : 0);
    auto stdmat = values(in, wild, rr);
    auto yobs = values(in, wild, static_cast<long long>(r > 0 ? r : 0) * (J > 0 ? J : 0));
    auto vsamp = values(in, wild, rr * (J > 0 ? J : 0));
    std::vector<double> wvec(extent(r)), wmat(extent(rr)), stdroot(extent(rr));
    std::vector<int> stdpiv(extent(r));
    standardize_(yobs.data(), vsamp.data(), stdmat.data(), &r, &J, wvec.data(), wmat.data(),
                 stdroot.data(), stdpiv.data());
}

void fuzz_weights(InputDecoder& in) {
    const int r = in.in_range(0, 4), q = in.in_range(0, 2), p = r * q, J = in.in_range(0, 4);
    const int M = in.in_range(-1, 3);
    const bool wild = in.flag();
    const long long R = r, P = p, G = J, D = M > 0 ? M : 0;
    auto b0draw = values(in, wild, R * R * D), yobs = values(in, wild, R * G),
         vsamp = values(in, wild, R * R * G), xcov = values(in, wild, static_cast<long long>(q) * G),
         stdroot = values(in, wild, R * R), propinv = values(in, wild, R * R);
    const double dfprop = in.any(), nu = in.any(), lwoffset = wild ? in.any() : in.ordinary();
    double wtsum = in.flag() ? 0.0 : in.any();
    std::vector<double> lpdraw(extent(D)), lqdraw(extent(D)), lwdraw(extent(D)),
        gammean(extent(P)), gamvar(extent(P * P)), thmean(extent(R * G)),
        thvar(extent(R * R * G)), bgmean(extent(R * R)), gamhat(extent(P)), gamcov(extent(P * P)),
        gamouter(extent(P * P)), thhat(extent(R)), thouter(extent(R * R * G)),
        resid(extent(R * G)), wdraw(extent(R * R)), wshr(extent(R * R)), bgvar(extent(R * R)),
        xsxlu(extent(P * P)), siglu(extent(R * R * G)), wvec(extent(R)), wthv(extent(R * R)),
        wdes(extent(R * P)), wdest(extent(P * R)), wsig(extent(R * R));
    std::vector<int> stdpiv(extent(R)), wpiv(extent(R)), sigpiv(extent(R * G)), xsxpiv(extent(P));
    lfb0_(b0draw.data(), yobs.data(), vsamp.data(), xcov.data(), stdroot.data(), &M, &r, &q, &p,
          &J, &dfprop, propinv.data(), &nu, &lwoffset, lpdraw.data(), lqdraw.data(),
          lwdraw.data(), gammean.data(), gamvar.data(), thmean.data(), thvar.data(),
          bgmean.data(), &wtsum, gamhat.data(), gamcov.data(), gamouter.data(), thhat.data(),
          thouter.data(), resid.data(), wdraw.data(), wshr.data(), bgvar.data(), xsxlu.data(),
          siglu.data(), wvec.data(), wthv.data(), wdes.data(), wdest.data(), wsig.data(),
          stdpiv.data(), wpiv.data(), sigpiv.data(), xsxpiv.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    InputDecoder in(data, size);
    if (in.flag()) {
        if (KAVREL_HAVE(standardize_)) fuzz_standardize(in);
    } else {
        if (KAVREL_HAVE(lfb0_)) fuzz_weights(in);
    }
    return 0;
}
