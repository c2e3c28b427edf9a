// The fixed-order fast paths of the linear algebra and of the model kernels against the
// run-time-order algorithm they replace: every output and every scratch element must be the
// same bits, the sign of zero included. A NaN must meet a NaN: which of two NaN operands a
// product or sum passes on (and so the NaN's sign) follows the operand order the compiler
// picks for a commutative operation, which no build of either path fixes.
//
// - ludcmp_, lubksb_ and inverse_ take a kernel instantiated at the order (1..8); the
//   reference is the run-time-order kernel (linalg::kernel::<op><0>), called directly.
// - The many-column substitution at a fixed order and block width against the one-column
//   run-time solve, column by column.
// - calclik_ and estep_ at r = 1..8 against model::likelihood<0> and model::expected_outer<0>,
//   the same bodies at a run-time r, on data with repeated and changing covariates, no
//   covariates, one group and none, and a singular Sigma_j.
// - The importance weighting's per-draw work (weighting::kernel::draw_log_weight,
//   standardized_design, group_moments, add_group) at r = 1..8 against the same bodies at a
//   run-time r, over several draws, with the designs rebuilt per draw or read from a table.
// - The likelihood reading the host's table of standardized designs against calclik_, which
//   rebuilds them, and the draw's work with the table against the same without it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "kavrel/kavrel.h"
#include "linalg/lu.hpp"
#include "linalg/lu_kernels.hpp"
#include "model/estep_kernel.hpp"
#include "model/fixtures.hpp"
#include "model/likelihood_kernel.hpp"
#include "model/substitution.hpp"
#include "weighting/draw/draw_kernel.hpp"

namespace {

using kavrel::ConstMatrix;
using kavrel::ConstPivots;
using kavrel::Matrix;
using kavrel::Pivots;
using Vec = std::vector<double>;
using IVec = std::vector<int>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

void expect_same(const Vec& got, const Vec& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_TRUE(same_bits(got[i], want[i]))
            << what << "[" << i << "]: " << got[i] << " vs " << want[i];
    }
}

void expect_same(const IVec& got, const IVec& want, const std::string& what) {
    ASSERT_EQ(got, want) << what;
}

// ---- LU factorization, solve and inverse ----

// Matrices that reach every branch of the factorization: pivoting on scaled rows, ties, a
// zero pivot (substitute), a zero row (infinite scale), signed zeros and non-finite entries.
enum class Kind { kGeneral, kUnscaledRows, kSingularColumn, kZeroRow, kTies, kSpecialValues };

struct LuCase {
    const char* name;
    Kind kind;
};

Vec lu_input(int n, int ld, Kind kind, std::uint64_t seed) {
    std::mt19937_64 engine(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Vec a(static_cast<std::size_t>(ld) * n, -7.25);  // rows beyond n must stay untouched
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) a[i + j * ld] = u(engine);
    switch (kind) {
        case Kind::kGeneral: break;
        case Kind::kUnscaledRows:
            for (int j = 0; j < n; ++j) a[0 + j * ld] *= 1e8, a[(n - 1) + j * ld] *= 1e-9;
            break;
        case Kind::kSingularColumn:
            if (n > 1)
                for (int i = 0; i < n; ++i) a[i + 1 * ld] = a[i];
            else
                a[0] = 0.0;
            break;
        case Kind::kZeroRow:
            for (int j = 0; j < n; ++j) a[(n / 2) + j * ld] = (j % 2) ? -0.0 : 0.0;
            break;
        case Kind::kTies:
            for (int j = 0; j < n; ++j)
                for (int i = 0; i < n; ++i) a[i + j * ld] = (i + j) % 3 == 0 ? 1.0 : -0.5;
            break;
        case Kind::kSpecialValues:
            a[0] = -0.0;
            if (n > 1) a[1 + 0 * ld] = kInf;
            if (n > 2) a[2 + 2 * ld] = kNaN;
            if (n > 3) a[3 + 1 * ld] = 0.0;
            break;
    }
    return a;
}

void PrintTo(const LuCase& c, std::ostream* os) { *os << c.name; }

class FixedOrderLu : public ::testing::TestWithParam<LuCase> {};

TEST_P(FixedOrderLu, FactorSolveInverseMatchRunTimeOrder) {
    const Kind kind = GetParam().kind;
    for (int n = 1; n <= kavrel::linalg::kFixedOrderMax + 1; ++n) {
        for (const int extra : {0, 3}) {
            const int ld = n + extra;
            SCOPED_TRACE("n " + std::to_string(n) + ", ld " + std::to_string(ld));
            const Vec a = lu_input(n, ld, kind, 1000u * n + extra);

            Vec got = a, want = a;
            IVec gpiv(n, -1), wpiv(n, -1);
            double gparity = 0.0, wparity = 0.0;
            ludcmp_(got.data(), &n, &ld, gpiv.data(), &gparity);
            kavrel::linalg::lu_factor_any_order(Matrix(want.data(), ld), n, Pivots(wpiv.data()),
                                                wparity);
            expect_same(got, want, "lu");
            expect_same(gpiv, wpiv, "piv");
            ASSERT_TRUE(same_bits(gparity, wparity));

            // Right-hand sides with leading zeros of either sign, a NaN and an infinity.
            for (int t = 0; t < 4; ++t) {
                Vec b(n);
                for (int i = 0; i < n; ++i) b[i] = std::sin(3.0 * i + t) * (i + 1);
                if (t == 1) b[0] = 0.0;
                if (t == 2) for (int i = 0; i < n - 1; ++i) b[i] = (i % 2) ? 0.0 : -0.0;
                if (t == 3) b[n - 1] = n > 1 ? kNaN : kInf;
                Vec gb = b, wb = b;
                lubksb_(got.data(), &n, &ld, gpiv.data(), gb.data());
                kavrel::linalg::kernel::solve<0>(ConstMatrix(want.data(), ld), n,
                                                 ConstPivots(wpiv.data()), wb.data());
                expect_same(gb, wb, "solve " + std::to_string(t));
            }

            // Interchanges lu_factor never makes (an entry below its index): the row-wise path.
            IVec odd(n);
            for (int i = 0; i < n; ++i) odd[i] = n - i;
            Vec gb(n), wb(n);
            for (int i = 0; i < n; ++i) gb[i] = wb[i] = 1.0 + i;
            lubksb_(got.data(), &n, &ld, odd.data(), gb.data());
            kavrel::linalg::kernel::solve<0>(ConstMatrix(want.data(), ld), n,
                                             ConstPivots(odd.data()), wb.data());
            expect_same(gb, wb, "row-wise solve");

            Vec ga = a, ginv(static_cast<std::size_t>(ld) * n, -3.5), winv = ginv;
            IVec ipiv(n, -1);
            double glogdet = 0.0;
            inverse_(ga.data(), &n, &ld, ginv.data(), ipiv.data(), &glogdet);
            kavrel::linalg::kernel::invert<0>(ConstMatrix(want.data(), ld), n,
                                              ConstPivots(wpiv.data()), Matrix(winv.data(), ld));
            expect_same(ginv, winv, "inverse");
            ASSERT_TRUE(same_bits(glogdet, kavrel::linalg::lu_log_abs_det(
                                               ConstMatrix(want.data(), ld), n)));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Matrices, FixedOrderLu,
    ::testing::Values(LuCase{"general", Kind::kGeneral},
                      LuCase{"unscaled_rows", Kind::kUnscaledRows},
                      LuCase{"singular_column", Kind::kSingularColumn},
                      LuCase{"zero_row", Kind::kZeroRow}, LuCase{"ties", Kind::kTies},
                      LuCase{"special_values", Kind::kSpecialValues}),
    [](const ::testing::TestParamInfo<LuCase>& info) { return std::string(info.param.name); });

// ---- Many columns at a fixed order and width ----

template <int kOrder>
void check_columns_of_order() {
    constexpr int n = kOrder;
    std::mt19937_64 engine(40 + n);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (const bool special : {false, true}) {
        const int ld = n + 2;
        Vec a(static_cast<std::size_t>(ld) * n);
        for (double& e : a) e = u(engine);
        if (special && n > 2) a[2 + 2 * ld] = 0.0;  // substitute pivot
        IVec piv(n);
        double parity;
        ludcmp_(a.data(), &n, &ld, piv.data(), &parity);
        if (special && n > 1) a[(n - 1) + 0 * ld] = kInf;  // non-finite multiplier
        for (int ncols = 1; ncols <= 19; ++ncols) {
            SCOPED_TRACE("n " + std::to_string(n) + ", columns " + std::to_string(ncols));
            Vec b(static_cast<std::size_t>(ld) * ncols, 9.5);
            for (int c = 0; c < ncols; ++c) {
                for (int i = 0; i < n; ++i) {
                    const double v = u(engine);
                    b[i + c * ld] = (i < c % (n + 1)) ? ((c % 2) ? -0.0 : 0.0) : v;
                }
            }
            if (special) b[0 + (ncols / 2) * ld] = kNaN;
            Vec want = b, got = b, got_any = b;
            for (int c = 0; c < ncols; ++c)
                kavrel::linalg::kernel::solve<0>(ConstMatrix(a.data(), ld), n,
                                                 ConstPivots(piv.data()), &want[c * ld]);
            kavrel::model::solve_columns_of_order<kOrder>(ConstMatrix(a.data(), ld), n,
                                                          ConstPivots(piv.data()),
                                                          Matrix(got.data(), ld), ncols);
            kavrel::model::solve_columns(ConstMatrix(a.data(), ld), n, ConstPivots(piv.data()),
                                         Matrix(got_any.data(), ld), ncols);
            expect_same(got, want, "fixed order");
            expect_same(got_any, want, "run-time order");
        }
    }
}

TEST(FixedOrderColumns, EveryWidthMatchesOneColumnSolve) {
    check_columns_of_order<1>();
    check_columns_of_order<2>();
    check_columns_of_order<3>();
    check_columns_of_order<4>();
    check_columns_of_order<5>();
    check_columns_of_order<6>();
    check_columns_of_order<7>();
    check_columns_of_order<8>();
}

// ---- calclik_ and estep_ ----

using kavrel_test::model::ModelCase;
using kavrel_test::model::make_case;

// The likelihood's body at order kR rebuilding the designs, as calclik_ runs it.
template <int kR>
void likelihood_rebuilding(const double* bgvar, const double* yobs, const double* xcov,
                           const double* vsamp, const double* stdroot, const int* nresp,
                           const int* ncov, const int* ncoef, const int* ngroup, double* loglik,
                           double* gamhat, double* resid, double* gamcov, double* xsxlu,
                           double* siglu, double* ldxsx, double* ldsig, double* qform,
                           double* wvec, double* wdes, double* wdest, double* wsig,
                           const int* stdpiv, int* wpiv, int* sigpiv, int* xsxpiv) {
    kavrel::model::likelihood<kR>(bgvar, yobs, xcov, vsamp, stdroot, nresp, ncov, ncoef, ngroup,
                                  loglik, gamhat, resid, gamcov, xsxlu, siglu, ldxsx, ldsig,
                                  qform, wvec, wdes, wdest, wsig, stdpiv, wpiv, sigpiv, xsxpiv);
}

// Every array of one calclik_ + estep_ call, prefilled with a sentinel so that elements the
// routines leave alone compare too.
struct KernelArrays {
    explicit KernelArrays(const ModelCase& c)
        : r(c.r), q(c.q), p(c.p()), J(c.J), rootlu(c.root), rootpiv(sz(r)),
          gamhat(sz(p), s()), resid(sz(r * J), s()), gamcov(sz(p * p), s()),
          xsxlu(sz(p * p), s()), siglu(sz(r * r * J), s()), wvec(sz(r), s()),
          wdes(sz(r * p), s()), wdest(sz(p * r), s()), wsig(sz(r * r), s()), wpiv(sz(r), -9),
          sigpiv(sz(r * J), -9), xsxpiv(sz(p), -9), esum(sz(r * r), s()), wgain(sz(r * r), s()),
          wprod(sz(r * r), s()), wouter(sz(r * r), s()), ewdes(sz(r * p), s()),
          ewdest(sz(p * r), s()), ewpiv(sz(r), -9) {
        double parity;
        ludcmp_(rootlu.data(), &r, &r, rootpiv.data(), &parity);
    }
    static std::size_t sz(int n) { return n > 0 ? static_cast<std::size_t>(n) : 1; }
    static double s() { return -1.25e300; }

    template <class Likelihood, class Estep>
    void run(const ModelCase& c, Likelihood likelihood, Estep estep) {
        likelihood(c.bgvar.data(), c.yobs.data(), c.xcov.data(), c.vsamp.data(), rootlu.data(),
                   &r, &q, &p, &J, &loglik, gamhat.data(), resid.data(), gamcov.data(),
                   xsxlu.data(), siglu.data(), &ldxsx, &ldsig, &qform, wvec.data(), wdes.data(),
                   wdest.data(), wsig.data(), rootpiv.data(), wpiv.data(), sigpiv.data(),
                   xsxpiv.data());
        estep(c.bgvar.data(), resid.data(), xsxlu.data(), siglu.data(), c.xcov.data(),
              c.vsamp.data(), rootlu.data(), &r, &q, &p, &J, esum.data(), wgain.data(),
              wprod.data(), wouter.data(), ewdes.data(), ewdest.data(), rootpiv.data(),
              ewpiv.data(), sigpiv.data(), xsxpiv.data());
    }

    void expect_same_as(const KernelArrays& w) const {
        expect_same(Vec{loglik, ldxsx, ldsig, qform}, Vec{w.loglik, w.ldxsx, w.ldsig, w.qform},
                    "loglik, ldxsx, ldsig, qform");
        expect_same(gamhat, w.gamhat, "gamhat");
        expect_same(resid, w.resid, "resid");
        expect_same(gamcov, w.gamcov, "gamcov");
        expect_same(xsxlu, w.xsxlu, "xsxlu");
        expect_same(siglu, w.siglu, "siglu");
        expect_same(wvec, w.wvec, "wvec");
        expect_same(wdes, w.wdes, "wdes");
        expect_same(wdest, w.wdest, "wdest");
        expect_same(wsig, w.wsig, "wsig");
        expect_same(wpiv, w.wpiv, "wpiv");
        expect_same(sigpiv, w.sigpiv, "sigpiv");
        expect_same(xsxpiv, w.xsxpiv, "xsxpiv");
        expect_same(esum, w.esum, "esum");
        expect_same(wgain, w.wgain, "wgain");
        expect_same(wprod, w.wprod, "wprod");
        expect_same(wouter, w.wouter, "wouter");
        expect_same(ewdes, w.ewdes, "estep wdes");
        expect_same(ewdest, w.ewdest, "estep wdest");
        expect_same(ewpiv, w.ewpiv, "estep wpiv");
    }

    int r, q, p, J;
    Vec rootlu;
    IVec rootpiv;
    double loglik = 0.5, ldxsx = 0.5, ldsig = 0.5, qform = 0.5;
    Vec gamhat, resid, gamcov, xsxlu, siglu, wvec, wdes, wdest, wsig;
    IVec wpiv, sigpiv, xsxpiv;
    Vec esum, wgain, wprod, wouter, ewdes, ewdest;
    IVec ewpiv;
};

// Runs of groups with the previous group's covariates.
void repeat_covariates_in_runs(ModelCase& c) {
    for (int j = 1; j < c.J; ++j)
        if (j % 3 != 0)
            for (int t = 0; t < c.q; ++t) c.xcov[t + j * c.q] = c.xcov[t + (j - 1) * c.q];
}

// A NaN outcome in group 2 and an infinite sampling variance in group 3.
void plant_non_finite(ModelCase& c) {
    c.yobs[c.r] = kNaN;
    c.vsamp[c.bgvar.size() * 2] = kInf;
}

// Outcome 1 of groups 2 and 4 unreported, filled as the host fills it: a mean for y, a huge
// variance and no covariances in V_j.
void leave_outcome_unreported(ModelCase& c) {
    const std::size_t rr = c.bgvar.size();
    for (int j : {1, 3}) {
        if (j >= c.J) continue;
        double* v = c.vsamp.data() + rr * j;
        for (int t = 0; t < c.r; ++t) v[t] = v[t * c.r] = 0.0;
        v[0] = 0x1.0p40;
        c.yobs[c.r * j] = 0.25;
    }
}

enum class Data { kDrawn, kRepeatedRuns, kSingularSigma, kNonFinite, kMissingOutcome };

struct ModelKernelCase {
    const char* name;
    int q, J;
    Data data;
};

ModelCase kernel_case(const ModelKernelCase& k, int r) {
    ModelCase c = make_case(k.name, r, k.q, k.J, 500u + 17u * r + k.J);
    switch (k.data) {
        case Data::kDrawn: break;
        case Data::kRepeatedRuns: repeat_covariates_in_runs(c); break;
        case Data::kSingularSigma:  // V_2 = -A: Sigma_2 = 0 takes substitute pivots
            for (std::size_t e = 0; e < c.bgvar.size(); ++e)
                c.vsamp[e + c.bgvar.size()] = -c.bgvar[e];
            break;
        case Data::kNonFinite: plant_non_finite(c); break;
        case Data::kMissingOutcome: leave_outcome_unreported(c); break;
    }
    return c;
}

void PrintTo(const ModelKernelCase& c, std::ostream* os) { *os << c.name; }

class FixedOrderModel : public ::testing::TestWithParam<ModelKernelCase> {};

TEST_P(FixedOrderModel, LikelihoodAndEstepMatchRunTimeOrder) {
    for (int r = 1; r <= kavrel::linalg::kFixedOrderMax + 1; ++r) {
        SCOPED_TRACE("r " + std::to_string(r));
        const ModelCase c = kernel_case(GetParam(), r);
        KernelArrays got(c), want(c);
        got.run(c, calclik_, estep_);
        want.run(c, likelihood_rebuilding<0>, kavrel::model::expected_outer<0>);
        got.expect_same_as(want);
    }
}

// The host's table of every group's X~_j, built as the weighting builds it.
Vec design_table(const ModelCase& c, const KernelArrays& a) {
    kavrel::weighting::DrawProblem problem;
    problem.r = c.r;
    problem.q = c.q;
    problem.p = c.p();
    problem.groups = c.J;
    problem.xcov = c.xcov.data();
    problem.root_lu = a.rootlu.data();
    problem.root_piv = a.rootpiv.data();
    Vec table(KernelArrays::sz(c.r * c.p() * c.J), -1.25e300);
    for (int j = 1; j <= c.J && c.p() > 0; ++j)
        kavrel::linalg::dispatch_order(c.r, [&]<int kR>(kavrel::linalg::OrderTag<kR>) {
            kavrel::weighting::kernel::standardized_design<kR>(
                problem, j, table.data() + std::size_t(c.r * c.p()) * (j - 1));
        });
    return table;
}

// Every output and scratch element of the likelihood with the table, at the fixed order r takes
// (the run-time body beyond the fixed orders), is calclik_'s; the E-step on its by-products too.
TEST_P(FixedOrderModel, LikelihoodFromDesignTableMatchesCalclik) {
    for (int r = 1; r <= kavrel::linalg::kFixedOrderMax + 1; ++r) {
        SCOPED_TRACE("r " + std::to_string(r));
        const ModelCase c = kernel_case(GetParam(), r);
        KernelArrays got(c), want(c);
        const Vec table = design_table(c, got);
        const Vec table_before = table;
        kavrel::linalg::dispatch_order(r, [&]<int kR>(kavrel::linalg::OrderTag<kR>) {
            got.run(c,
                    [&](auto... args) { kavrel::model::likelihood<kR>(args..., table.data()); },
                    estep_);
        });
        want.run(c, calclik_, estep_);
        got.expect_same_as(want);
        expect_same(table, table_before, "design table");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Data, FixedOrderModel,
    ::testing::Values(ModelKernelCase{"covariates", 2, 30, Data::kDrawn},
                      ModelKernelCase{"intercept_only", 1, 25, Data::kDrawn},
                      ModelKernelCase{"no_covariates", 0, 8, Data::kDrawn},
                      ModelKernelCase{"three_covariates", 3, 20, Data::kDrawn},
                      ModelKernelCase{"repeated_runs", 2, 31, Data::kRepeatedRuns},
                      ModelKernelCase{"one_group", 2, 1, Data::kDrawn},
                      ModelKernelCase{"no_groups", 2, 0, Data::kDrawn},
                      ModelKernelCase{"singular_sigma", 2, 12, Data::kSingularSigma},
                      ModelKernelCase{"non_finite", 1, 9, Data::kNonFinite},
                      ModelKernelCase{"missing_outcome", 2, 7, Data::kMissingOutcome}),
    [](const ::testing::TestParamInfo<ModelKernelCase>& info) {
        return std::string(info.param.name);
    });

// ---- the importance weighting's per-draw work ----

enum class DrawData { kDrawn, kRepeatedRuns, kMissingOutcome, kNonFinite, kNonFiniteDraw };

struct DrawKernelCase {
    const char* name;
    int q, J;
    DrawData data;
    bool design_table;  // the host's table of standardized designs instead of rebuilding them
};

void PrintTo(const DrawKernelCase& c, std::ostream* os) { *os << c.name; }

ModelCase draw_case(const DrawKernelCase& k, int r) {
    ModelCase c = make_case(k.name, r, k.q, k.J, 900u + 13u * r + k.J);
    switch (k.data) {
        case DrawData::kDrawn:
        case DrawData::kNonFiniteDraw: break;
        case DrawData::kRepeatedRuns: repeat_covariates_in_runs(c); break;
        case DrawData::kMissingOutcome: leave_outcome_unreported(c); break;
        case DrawData::kNonFinite: plant_non_finite(c); break;
    }
    return c;
}

// Every array of a run of draws, prefilled with a sentinel; the group moments are recorded
// after every group of every draw.
struct DrawArrays {
    DrawArrays(const ModelCase& c, bool design_table)
        : r(c.r), q(c.q), p(c.p()), J(c.J), rootlu(c.root), rootpiv(sz(r)),
          gamhat(sz(p), s()), gamcov(sz(p * p), s()), resid(sz(r * J), s()),
          wdraw(sz(r * r), s()), wshr(sz(r * r), s()), bgvar(sz(r * r), s()),
          xsxlu(sz(p * p), s()), siglu(sz(r * r * J), s()), wvec(sz(r), s()),
          wthv(sz(r * r), s()), wdes(sz(r * p), s()), wdest(sz(p * r), s()),
          wsig(sz(r * r), s()), thhat(sz(r), s()), wpiv(sz(r), -9), sigpiv(sz(r * J), -9),
          xsxpiv(sz(p), -9), thmean(sz(r * J), 0.0), thvar(sz(r * r * J), 0.0),
          thouter(sz(r * r * J), 0.0), designs(design_table ? sz(r * p * J) : 0, s()) {
        double parity;
        ludcmp_(rootlu.data(), &r, &r, rootpiv.data(), &parity);
        problem.r = r;
        problem.q = q;
        problem.p = p;
        problem.groups = J;
        problem.yobs = c.yobs.data();
        problem.vsamp = c.vsamp.data();
        problem.xcov = c.xcov.data();
        problem.root_lu = rootlu.data();
        problem.root_piv = rootpiv.data();
        problem.dfprop = static_cast<double>(r) + 6.5;
        problem.nu = static_cast<double>(r) + 2.0;
        scratch = {gamhat.data(), gamcov.data(), resid.data(), wdraw.data(), wshr.data(),
                   bgvar.data(),  xsxlu.data(),  siglu.data(), wvec.data(),  wthv.data(),
                   wdes.data(),   wdest.data(),  wsig.data(),  thhat.data(), wpiv.data(),
                   sigpiv.data(), xsxpiv.data()};
        sums = {nullptr, nullptr, nullptr, thmean.data(), thvar.data(), thouter.data(), nullptr};
    }
    static std::size_t sz(int n) { return n > 0 ? static_cast<std::size_t>(n) : 1; }
    static double s() { return -1.25e300; }

    // kR: the body to run (0 for the run-time one). Half the draws go through group_moments
    // and add_group, half through draw_groups, as the two callers use them.
    template <int kR>
    void run(const std::vector<Vec>& draws, const Vec& propinv) {
        problem.propinv = propinv.data();
        namespace wk = kavrel::weighting::kernel;
        if (!designs.empty()) {
            for (int j = 1; j <= J; ++j)
                wk::standardized_design<kR>(problem, j, designs.data() + std::size_t(r * p) * (j - 1));
            problem.designs = designs.data();
        }
        for (std::size_t m = 0; m < draws.size(); ++m) {
            double lp = 0.5, lq = 0.5;
            wk::draw_log_weight<kR>(problem, draws[m].data(), scratch, &lp, &lq);
            weights.push_back(lp);
            weights.push_back(lq);
            const double w = 0.75 + 0.125 * static_cast<double>(m);
            if (m % 2 == 0) {
                wk::draw_groups<kR>(problem, scratch, sums, w);
                continue;
            }
            for (int j = 1; j <= J; ++j) {
                wk::group_moments<kR>(problem, j, scratch);
                moments.insert(moments.end(), thhat.begin(), thhat.end());
                moments.insert(moments.end(), wthv.begin(), wthv.end());
                moments.insert(moments.end(), wdraw.begin(), wdraw.end());
                moments.insert(moments.end(), wshr.begin(), wshr.end());
                moments.insert(moments.end(), bgvar.begin(), bgvar.end());
                if (record_wdes) moments.insert(moments.end(), wdes.begin(), wdes.end());
                moments.insert(moments.end(), wdest.begin(), wdest.end());
                moments.insert(moments.end(), wsig.begin(), wsig.end());
                wk::add_group<kR>(problem, sums, j, w, thhat.data(), wthv.data());
            }
        }
    }

    // compare_tables: false when one side rebuilds the designs and has no table.
    void expect_same_as(const DrawArrays& w, bool compare_tables = true) const {
        expect_same(weights, w.weights, "lp, lq");
        expect_same(moments, w.moments, "per-group arrays");
        expect_same(gamhat, w.gamhat, "gamhat");
        expect_same(gamcov, w.gamcov, "gamcov");
        expect_same(resid, w.resid, "resid");
        expect_same(wdraw, w.wdraw, "wdraw");
        expect_same(wshr, w.wshr, "wshr");
        expect_same(bgvar, w.bgvar, "bgvar");
        expect_same(xsxlu, w.xsxlu, "xsxlu");
        expect_same(siglu, w.siglu, "siglu");
        expect_same(wvec, w.wvec, "wvec");
        expect_same(wthv, w.wthv, "wthv");
        expect_same(wdes, w.wdes, "wdes");
        expect_same(wdest, w.wdest, "wdest");
        expect_same(wsig, w.wsig, "wsig");
        expect_same(thhat, w.thhat, "thhat");
        expect_same(wpiv, w.wpiv, "wpiv");
        expect_same(sigpiv, w.sigpiv, "sigpiv");
        expect_same(xsxpiv, w.xsxpiv, "xsxpiv");
        expect_same(thmean, w.thmean, "thmean");
        expect_same(thvar, w.thvar, "thvar");
        expect_same(thouter, w.thouter, "thouter");
        if (compare_tables) expect_same(designs, w.designs, "design table");
    }

    int r, q, p, J;
    Vec rootlu;
    IVec rootpiv;
    Vec gamhat, gamcov, resid, wdraw, wshr, bgvar, xsxlu, siglu, wvec, wthv, wdes, wdest, wsig,
        thhat;
    IVec wpiv, sigpiv, xsxpiv;
    Vec thmean, thvar, thouter, designs;
    Vec weights, moments;
    // wdes after each group's moments: X~_j when rebuilt there, else what the likelihood left.
    bool record_wdes = true;
    kavrel::weighting::DrawProblem problem;
    kavrel::weighting::DrawScratch scratch{};
    kavrel::weighting::MomentSums sums{};
};

// Symmetric positive definite r x r: I/2 + M M' / r, M standard normal.
Vec spd_matrix(int r, std::mt19937_64& engine) {
    std::normal_distribution<double> normal;
    Vec m(static_cast<std::size_t>(r * r)), a(m.size(), 0.0);
    for (double& e : m) e = normal(engine);
    for (int i = 0; i < r; ++i)
        for (int j = 0; j < r; ++j) {
            double sum = i == j ? 0.5 : 0.0;
            for (int k = 0; k < r; ++k) sum += m[i + k * r] * m[j + k * r] / r;
            a[i + j * r] = sum;
        }
    return a;
}

// Four draws W_m into draws (one with a NaN for the non-finite-draw case); returns Psi.
Vec draws_and_kernel(const DrawKernelCase& k, int r, unsigned seed, std::vector<Vec>& draws) {
    std::mt19937_64 engine(seed + static_cast<unsigned>(r));
    for (int m = 0; m < 4; ++m) draws.push_back(spd_matrix(r, engine));
    if (k.data == DrawData::kNonFiniteDraw) draws[1][0] = kNaN;
    return spd_matrix(r, engine);
}

class FixedOrderDraw : public ::testing::TestWithParam<DrawKernelCase> {};

TEST_P(FixedOrderDraw, WeightingDrawMatchesRunTimeOrder) {
    for (int r = 1; r <= kavrel::linalg::kFixedOrderMax + 1; ++r) {
        SCOPED_TRACE("r " + std::to_string(r));
        const ModelCase c = draw_case(GetParam(), r);
        std::vector<Vec> draws;
        const Vec propinv = draws_and_kernel(GetParam(), r, 77u, draws);
        DrawArrays got(c, GetParam().design_table), want(c, GetParam().design_table);
        kavrel::linalg::dispatch_order(r, [&]<int kR>(kavrel::linalg::OrderTag<kR>) {
            got.run<kR>(draws, propinv);
        });
        want.run<0>(draws, propinv);
        got.expect_same_as(want);
    }
}

// With the table every weight, moment, sum and scratch array (but wdes between the groups,
// which the group moments then leave alone) is what rebuilding the designs per draw gives.
TEST_P(FixedOrderDraw, DesignTableMatchesRebuilding) {
    for (int r = 1; r <= kavrel::linalg::kFixedOrderMax + 1; ++r) {
        SCOPED_TRACE("r " + std::to_string(r));
        const ModelCase c = draw_case(GetParam(), r);
        std::vector<Vec> draws;
        const Vec propinv = draws_and_kernel(GetParam(), r, 91u, draws);
        DrawArrays table(c, true), rebuilt(c, false);
        table.record_wdes = rebuilt.record_wdes = false;
        kavrel::linalg::dispatch_order(r, [&]<int kR>(kavrel::linalg::OrderTag<kR>) {
            table.run<kR>(draws, propinv);
            rebuilt.run<kR>(draws, propinv);
        });
        table.expect_same_as(rebuilt, false);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Data, FixedOrderDraw,
    ::testing::Values(DrawKernelCase{"covariates", 2, 12, DrawData::kDrawn, false},
                      DrawKernelCase{"covariates_table", 2, 12, DrawData::kDrawn, true},
                      DrawKernelCase{"intercept_only", 1, 10, DrawData::kDrawn, false},
                      DrawKernelCase{"no_covariates", 0, 6, DrawData::kDrawn, false},
                      DrawKernelCase{"repeated_runs", 2, 13, DrawData::kRepeatedRuns, false},
                      DrawKernelCase{"missing_outcome", 2, 6, DrawData::kMissingOutcome, true},
                      DrawKernelCase{"non_finite", 1, 5, DrawData::kNonFinite, false},
                      DrawKernelCase{"non_finite_draw", 2, 5, DrawData::kNonFiniteDraw, false},
                      DrawKernelCase{"no_groups", 2, 0, DrawData::kDrawn, false}),
    [](const ::testing::TestParamInfo<DrawKernelCase>& info) {
        return std::string(info.param.name);
    });

}  // namespace
