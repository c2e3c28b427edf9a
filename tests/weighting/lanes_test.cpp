// The lane kernels of the weighting (groups side by side in the likelihood and the group
// moments, at every compiled register width) against the one-group code they replace: every
// output and every scratch value the one-group code leaves must have the same bits. The cases
// are chosen so that the lanes of one block differ: their own row interchanges, a zero row
// (the substitute pivot), right-hand sides with leading zeros (the skipped products), NaN data,
// groups that repeat the previous covariates, and numbers of groups that leave remainders.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "kavrel/kavrel.h"
#include "linalg/lane_width.hpp"
#include "model/likelihood_kernel.hpp"
#include "weighting/draw/draw_kernel.hpp"
#include "weighting/draw/draw_terms.hpp"
#include "weighting/lane_problem.hpp"

namespace {

using kavrel::linalg::LaneIsa;
using namespace kavrel::testing;
namespace weighting = kavrel::weighting;

template <class T>
void expect_same_bits(const std::vector<T>& want, const std::vector<T>& got, const std::string& what) {
    ASSERT_EQ(want.size(), got.size()) << what;
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(std::memcmp(&want[i], &got[i], sizeof(T)), 0)
            << what << "[" << i << "]: " << want[i] << " vs " << got[i];
}

void expect_same_bits(double want, double got, const std::string& what) {
    EXPECT_TRUE(same_bits(want, got)) << what << ": " << want << " vs " << got;
}

void expect_same_likelihood(const Outputs& want, const Outputs& got, const std::string& what) {
    expect_same_bits(want.loglik, got.loglik, what + " loglik");
    expect_same_bits(want.ldxsx, got.ldxsx, what + " ldxsx");
    expect_same_bits(want.ldsig, got.ldsig, what + " ldsig");
    expect_same_bits(want.qform, got.qform, what + " qform");
    expect_same_bits(want.gamhat, got.gamhat, what + " gamhat");
    expect_same_bits(want.resid, got.resid, what + " resid");
    expect_same_bits(want.gamcov, got.gamcov, what + " gamcov");
    expect_same_bits(want.xsxlu, got.xsxlu, what + " xsxlu");
    expect_same_bits(want.siglu, got.siglu, what + " siglu");
    expect_same_bits(want.wvec, got.wvec, what + " wvec");
    expect_same_bits(want.wdes, got.wdes, what + " wdes");
    expect_same_bits(want.wdest, got.wdest, what + " wdest");
    expect_same_bits(want.wsig, got.wsig, what + " wsig");
    expect_same_bits(want.wpiv, got.wpiv, what + " wpiv");
    expect_same_bits(want.sigpiv, got.sigpiv, what + " sigpiv");
    expect_same_bits(want.xsxpiv, got.xsxpiv, what + " xsxpiv");
}

const LaneIsa kIsas[] = {LaneIsa::baseline, LaneIsa::avx2, LaneIsa::avx512};
const char* const kIsaNames[] = {"baseline", "avx2", "avx512"};

class Lanes : public ::testing::TestWithParam<LaneCase> {};

// The likelihood at every width against the one-group loop, all outputs and scratch; and the
// one-group loop against calclik_, which rebuilds the designs.
TEST_P(Lanes, LikelihoodKeepsEveryBit) {
    const LaneData d = make_data(GetParam());
    Outputs want(d);
    kavrel::linalg::dispatch_order(d.r, [&]<int kR>(kavrel::linalg::OrderTag<kR>) {
        run_likelihood<kR>(d, want, 1, LaneIsa::baseline);
    });
    Outputs library(d);
    calclik_(d.a.data(), d.y.data(), d.x.data(), d.v.data(), d.root.data(), &d.r, &d.q, &d.p, &d.groups,
             &library.loglik, library.gamhat.data(), library.resid.data(), library.gamcov.data(),
             library.xsxlu.data(), library.siglu.data(), &library.ldxsx, &library.ldsig, &library.qform,
             library.wvec.data(), library.wdes.data(), library.wdest.data(), library.wsig.data(),
             d.root_piv.data(), library.wpiv.data(), library.sigpiv.data(), library.xsxpiv.data());
    expect_same_likelihood(library, want, "calclik_ vs the one-group loop");
    for (int k = 0; k < 3; ++k) {
        if (!kavrel::linalg::lane_isa_supported(kIsas[k])) continue;
        Outputs got(d);
        kavrel::linalg::dispatch_order(d.r, [&]<int kR>(kavrel::linalg::OrderTag<kR>) {
            run_likelihood<kR>(d, got, 2, kIsas[k]);
        });
        expect_same_likelihood(want, got, kIsaNames[k]);
    }
}

// Every group's theta^_j and C_j at every width against group_moments one group at a time.
TEST_P(Lanes, GroupMomentsKeepEveryBit) {
    const LaneData d = make_data(GetParam());
    const weighting::DrawProblem pr = d.problem();
    const std::size_t per_group = static_cast<std::size_t>(d.r + d.r * d.r);
    Outputs o(d);
    kavrel::linalg::dispatch_order(d.r, [&]<int kR>(kavrel::linalg::OrderTag<kR>) {
        run_likelihood<kR>(d, o, 1, LaneIsa::baseline);
    });
    const weighting::DrawScratch s = o.scratch();
    std::vector<double> want(per_group * static_cast<std::size_t>(d.groups));
    for (int j = 1; j <= d.groups; ++j) {
        kavrel::linalg::dispatch_order(d.r, [&]<int kR>(kavrel::linalg::OrderTag<kR>) {
            weighting::kernel::group_moments<kR>(pr, j, s);
        });
        double* to = want.data() + static_cast<std::size_t>(j - 1) * per_group;
        std::memcpy(to, o.thhat.data(), sizeof(double) * static_cast<std::size_t>(d.r));
        std::memcpy(to + d.r, o.wthv.data(), sizeof(double) * static_cast<std::size_t>(d.r * d.r));
    }
    for (int k = 0; k < 3; ++k) {
        if (!kavrel::linalg::lane_isa_supported(kIsas[k])) continue;
        std::vector<double> got(want.size(), -1.0);
        kavrel::linalg::dispatch_order(d.r, [&]<int kR>(kavrel::linalg::OrderTag<kR>) {
            weighting::kernel::every_group_moments<kR>(pr, s, got.data(), kIsas[k]);
        });
        expect_same_bits(want, got, kIsaNames[k]);
    }
}

// Numbers of groups that fill blocks of 8, 4 and 2 lanes exactly and leave remainders.
INSTANTIATE_TEST_SUITE_P(
    Cases, Lanes,
    ::testing::Values(LaneCase{"r8_q2_dense_pivots", 8, 2, 19, kDenseRoot | kPivots},
                      LaneCase{"r8_q1_sparse_zero_row", 8, 1, 16, kZeroRow | kZeroEstimate},
                      LaneCase{"r7_q2_repeats_nan", 7, 2, 13, kDenseRoot | kRepeats | kNaN},
                      LaneCase{"r6_q1_pivots_repeats", 6, 1, 11, kPivots | kRepeats | kZeroEstimate},
                      LaneCase{"r5_q2_dense", 5, 2, 10, kDenseRoot},
                      LaneCase{"r4_q3_all", 4, 3, 21, kDenseRoot | kPivots | kZeroRow | kNaN | kRepeats},
                      LaneCase{"r3_q1_sparse_pivots", 3, 1, 9, kPivots | kZeroEstimate},
                      LaneCase{"r2_q2_zero_row", 2, 2, 8, kZeroRow | kRepeats},
                      LaneCase{"r1_q2_dense", 1, 2, 7, kDenseRoot | kNaN},
                      LaneCase{"r9_q1_run_time_order", 9, 1, 6, kDenseRoot | kPivots}),
    [](const ::testing::TestParamInfo<LaneCase>& info) { return info.param.name; });

}  // namespace
