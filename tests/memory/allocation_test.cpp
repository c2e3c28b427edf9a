// No entry point allocates heap memory for orders up to 500: the caller provides every work
// array and the fixed tables live in the call frame.
//
// This binary defines malloc, calloc, realloc, free, aligned_alloc, posix_memalign and the
// global operator new/delete itself. An executable's definitions interpose those of every
// shared library, the kavrel library's calls included, so each allocation of the process is
// counted while a window is open.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "contracts/valid_inputs.hpp"
#include "contracts/weak_entry_points.hpp"

extern "C" {
// These are glibc's internal allocator entry points. The replacements below must forward to them,
// because calling malloc by its ordinary name from inside the new malloc would recurse without
// end.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {
// Both atomics are constant-initialized, so they are already valid when start-up code allocates
// before main. The flag starts false, which keeps those early calls out of the total.
std::atomic<bool> counting{false};
// Counts calls, not bytes or live blocks; freeing memory does not lower it.
std::atomic<long> allocations{0};

// Runs inside every counted allocation function, so it must not allocate itself. It is called
// before the request is forwarded, so a failed request counts too.
void note() {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
}
}  // namespace

extern "C" {
void* malloc(std::size_t n) {
    note();
    return __libc_malloc(n);
}
void* calloc(std::size_t count, std::size_t n) {
    note();
    return __libc_calloc(count, n);
}
// Each call counts once while the window is open, even if the block is resized in place or shrunk.
void* realloc(void* p, std::size_t n) {
    note();
    return __libc_realloc(p, n);
}
// Forwards to glibc's memalign, whose blocks can be released by the same __libc_free as ordinary
// ones.
void* aligned_alloc(std::size_t alignment, std::size_t n) {
    note();
    return __libc_memalign(alignment, n);
}
// Failure is reported through the return value rather than errno, so the result has to be derived
// from the pointer.
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
    note();
    *out = __libc_memalign(alignment, n);
    // The conditional applies to the whole or-expression: a null pointer is an error only when
    // bytes were requested, so n = 0 returns 0 whatever pointer came back.
    return *out != nullptr || n == 0 ? 0 : ENOMEM;
}
// Not counted: a window measures allocations only. All allocators above draw from the glibc heap,
// so one release function serves them all.
void free(void* p) { __libc_free(p); }
}

// Counting is left to malloc; a note() here would count each new twice. A size of 0 becomes 1
// because operator new must return a non-null pointer, while malloc(0) may return null and would
// then be mistaken for exhaustion.
void* operator new(std::size_t n) {
    if (void* p = malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Delegates to the scalar form, so an array new also counts exactly once.
void* operator new[](std::size_t n) { return operator new(n); }
// The nothrow forms return malloc's null on failure instead of throwing, and are likewise counted
// inside malloc.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return malloc(n ? n : 1); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return malloc(n ? n : 1); }
// Unlike the plain form, this bypasses malloc and calls __libc_memalign directly, so it has to
// call note() itself.
void* operator new(std::size_t n, std::align_val_t a) {
    note();
    if (void* p = __libc_memalign(std::size_t(a), n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
// Every form of delete ends in free. The size and alignment arguments can be ignored because glibc
// recovers the block from its pointer alone, aligned blocks included.
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, std::size_t) noexcept { free(p); }
void operator delete[](void* p, std::size_t) noexcept { free(p); }
void operator delete(void* p, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { free(p); }

namespace kavrel::contracts {
namespace {

// Allocations made while call runs.
long allocations_during(const std::function<void()>& call) {
    // The reset comes before the window opens, and the window closes before the total is read, so
    // each result covers this one call and nothing left from an earlier one.
    allocations = 0;
    counting = true;
    call();
    counting = false;
    return allocations.load();
}

// Negative lengths give an empty vector; without the clamp, the conversion to size_t would turn -1
// into an enormous size.
std::vector<double> zeros(long n) { return std::vector<double>(std::size_t(n > 0 ? n : 0), 0.0); }
std::vector<int> izeros(long n) { return std::vector<int>(std::size_t(n > 0 ? n : 0), 0); }

constexpr int kOrder = 500;  // the largest order that must run without the heap

TEST(Allocation, CounterSeesTheLibrarysOwnAllocations) {
    // Above the limit the factorization takes its scale table from the heap: the counter must
    // see that allocation, made inside the library.
    if (&ludcmp_ == nullptr) GTEST_SKIP();
    // 501 is the first order above the limit.
    const int n = kOrder + 1;
    auto a = general_matrix(n, 1);
    auto piv = izeros(n);
    double parity = 0.0;
    // At least one, not exactly one: the test needs proof that calls inside the library reach the
    // counter, not a particular number of them.
    EXPECT_GE(allocations_during([&] { ludcmp_(a.data(), &n, &n, piv.data(), &parity); }), 1);
    // Expects exactly 1: operator new passes through malloc, which notes it once, and the delete
    // adds nothing.
    EXPECT_EQ(allocations_during([] { delete new int(1); }), 1);
}

TEST(Allocation, LinearAlgebraAtOrder500) {
    const int n = kOrder, nrhs = 2, one = 1, nmat = 2, islab = 2;
    // Kept as the unmodified matrix, from which a is restored between the factorizing calls.
    const auto m = general_matrix(n, 2);
    auto a = m, b = zeros(n * nrhs), ainv = zeros(n * n), x = zeros(n);
    auto piv = izeros(n);
    double parity = 0.0, logdet = 0.0;
    EXPECT_EQ(allocations_during([&] { ludcmp_(a.data(), &n, &n, piv.data(), &parity); }), 0);
    // Depends on the call before it: a now holds the factors and piv their row exchanges.
    EXPECT_EQ(allocations_during([&] { lubksb_(a.data(), &n, &n, piv.data(), x.data()); }), 0);
    // Restores the matrix that ludcmp_ overwrote. The copy is made outside any window, so it
    // cannot affect a count.
    a = m;
    EXPECT_EQ(allocations_during([&] { solve_(a.data(), b.data(), &n, &n, &nrhs, &one, piv.data()); }), 0);
    a = m;
    EXPECT_EQ(allocations_during([&] { inverse_(a.data(), &n, &n, ainv.data(), piv.data(), &logdet); }), 0);

    auto s = spd_matrix(n, 3);
    auto eval = zeros(n), evec = zeros(n * n), work = zeros(n * n);
    int nrot = 0;
    // jacobid_ works on the copy, so s is still intact when rtmat_ receives it together with eval
    // and evec.
    auto t = s;
    EXPECT_EQ(allocations_during([&] { jacobid_(t.data(), &n, &n, eval.data(), evec.data(), &nrot); }), 0);
    EXPECT_EQ(allocations_during([&] { rtmat_(s.data(), &n, eval.data(), evec.data(), work.data()); }), 0);

    // The product routines keep no tables at all: a moderate order says as much as 500.
    const int k = 40;
    // Arrays holding a stack need k * k * nmat = 40 * 40 * 2 = 3200 elements; single matrices need
    // 1600.
    auto p = general_matrix(k, 4), q = general_matrix(k, 5), c = zeros(k * k), st = zeros(k * k * nmat),
         out = zeros(k * k * nmat), prod = zeros(k * k * nmat), w1 = zeros(k * k), w2 = zeros(k * k);
    // One window covers all seven routines, so a nonzero total shows that some call allocated but
    // not which one.
    EXPECT_EQ(allocations_during([&] {
                  mmult_(p.data(), q.data(), &k, &k, &k, c.data(), &k, &k, &k);
                  mammult_(p.data(), q.data(), st.data(), &k, &nmat, w1.data(), w2.data(), out.data());
                  aaprod_(st.data(), out.data(), &k, &k, &k, &nmat, prod.data());
                  amprod_(st.data(), p.data(), &k, &k, &k, &nmat, out.data());
                  maprod_(p.data(), st.data(), &k, &k, &k, &nmat, out.data());
                  mmmsum_(st.data(), st.data(), st.data(), &k, &k, &k, &k, &nmat, w1.data(), c.data());
                  // Slabs count from 1, so islab = 2 makes load_ fill elements 1600 to 3199 of st.
                  load_(st.data(), p.data(), &k, &nmat, &islab);
              }),
              0);
}

TEST(Allocation, RandomVariatesAndDistributionFunctions) {
    const int n = kOrder;
    int seed = -7;
    // Built outside the window, since the table owns heap storage. Its 5 degrees of freedom must
    // agree with df inside the lambda.
    const auto qtab = chi_square_table(5.0);
    auto x = zeros(n), mean = zeros(n), sd = zeros(n);
    for (auto& v : sd) v = 1.0;
    EXPECT_EQ(allocations_during([&] {
                  // Most of these are pure outputs and stay uninitialized; lo and hi carry values
                  // because they are the starting bracket for bisect_.
                  double z1, z2, chi, p, q, lg, quant, lo = 0.5, hi = 9.0, mid, plo, phi;
                  const double df = 5.0, pcap = 0.7, a = 2.5, xv = 1.5, prob = 0.4, big = 0.99999;
                  // gamdev_ is run at orders 3 and 9, and qchisq_ at probabilities 0.4 and
                  // 0.99999, so the result does not rest on a single argument value.
                  const int order = 3, large = 9;
                  ran2_(&seed);
                  gasdev_(&seed);
                  rnorm_(&z1, &z2, &seed);
                  rnormal_(x.data(), &n, mean.data(), sd.data(), &seed);
                  gamdev_(&order, &seed);
                  gamdev_(&large, &seed);
                  rchisq_(&chi, &df, &seed);
                  gammln_(&a);
                  // gser_ and gcf_ are called directly, so both are exercised whichever of them
                  // gammp_ may use for this a and xv.
                  gser_(&p, &a, &xv, &lg);
                  gcf_(&q, &a, &xv, &lg);
                  gammp_(&a, &xv);
                  pchisq_(&xv, &df, &p);
                  qchisq_(&prob, &df, qtab.data(), &quant);
                  qchisq_(&big, &df, qtab.data(), &quant);
                  bisect_(&prob, &df, &lo, &mid, &hi, &plo, &phi);
                  rcchisq_(&chi, &df, &pcap, qtab.data(), &seed);
              }),
              0);
}

TEST(Allocation, PosteriorModeAtOrder500) {
    // r = 500 responses and p = 500 coefficients: both orders at the limit.
    auto m = model_data(kOrder, 1, 1);
    const int r = m.r, q = m.q, p = m.p, J = m.J;
    // The long casts widen the products before multiplying. At this order r * r * J is 500 * 500 *
    // 1 = 250000 elements.
    auto gamhat = zeros(p), resid = zeros(r * J), gamcov = zeros(long(p) * p), xsxlu = zeros(long(p) * p),
         siglu = zeros(long(r) * r * J), wvec = zeros(r), wdes = zeros(long(r) * p), wdest = zeros(long(p) * r),
         wsig = zeros(long(r) * r), wsq = zeros(long(r) * r), esum = zeros(long(r) * r),
         wevec = zeros(long(r) * r), bgnew = zeros(long(r) * r), wgain = zeros(long(r) * r),
         wprod = zeros(long(r) * r), wouter = zeros(long(r) * r);
    auto wpiv = izeros(r), sigpiv = izeros(r * J), xsxpiv = izeros(p), stdpiv = izeros(r);
    double loglik, ldxsx, ldsig, qform, logpost;
    // With r = 500, nu is 503. A zero tolerance and maxit = 1 hold postmode_ to a single
    // iteration, which the niter check at the end relies on.
    const double nu = r + 3.0, tol = 0.0;
    const int maxit = 1;
    int niter = 0;
    // The order matters: estep_ takes the resid, xsxlu, siglu and pivot arrays that calclik_
    // fills, and mstep_ takes the esum that estep_ fills.
    EXPECT_EQ(allocations_during([&] {
                  calclik_(m.bgvar.data(), m.yobs.data(), m.xcov.data(), m.vsamp.data(),
                           m.root_lu.lu.data(), &r, &q, &p, &J, &loglik, gamhat.data(), resid.data(),
                           gamcov.data(), xsxlu.data(), siglu.data(), &ldxsx, &ldsig, &qform,
                           wvec.data(), wdes.data(), wdest.data(), wsig.data(), m.root_lu.piv.data(),
                           wpiv.data(), sigpiv.data(), xsxpiv.data());
                  estep_(m.bgvar.data(), resid.data(), xsxlu.data(), siglu.data(), m.xcov.data(),
                         m.vsamp.data(), m.root_lu.lu.data(), &r, &q, &p, &J, esum.data(),
                         wgain.data(), wprod.data(), wouter.data(), wdes.data(), wdest.data(),
                         m.root_lu.piv.data(), wpiv.data(), sigpiv.data(), xsxpiv.data());
                  mstep_(esum.data(), &nu, &r, &J, bgnew.data(), wvec.data(), wevec.data(),
                         wsig.data(), wsq.data());
              }),
              0);
    EXPECT_EQ(allocations_during([&] {
                  // Takes m.root itself plus an empty pivot array stdpiv, where the separate steps
                  // above were handed the ready factors in m.root_lu.
                  postmode_(m.bgvar.data(), m.yobs.data(), m.xcov.data(), m.vsamp.data(),
                            m.root.data(), &nu, &r, &q, &p, &J, &tol, &maxit, bgnew.data(),
                            &logpost, &loglik, &niter, gamhat.data(), resid.data(), gamcov.data(),
                            xsxlu.data(), siglu.data(), wvec.data(), wdes.data(), wdest.data(),
                            wsig.data(), wsq.data(), esum.data(), wevec.data(), stdpiv.data(),
                            wpiv.data(), sigpiv.data(), xsxpiv.data());
              }),
              0);
    // Guards against a vacuous pass: a call that returned before iterating would also have
    // allocated nothing.
    EXPECT_EQ(niter, 1);
}

TEST(Allocation, SamplerAtOrder500) {
    const int r = kOrder, M = 1;
    const double df = r + 5.0;
    // The table is made for df = 505, the same value handed to rscwish_ and augment_ below.
    const auto qtab = chi_square_table(df);
    auto b0draw = zeros(long(r) * r * M), cbound = zeros(r), pbound = zeros(r), wfac = zeros(long(r) * r),
         wbinv = zeros(long(r) * r), wbtmp = zeros(long(r) * r), wbv = zeros(r), wrow = zeros(r),
         wz = zeros(r), wcol = zeros(r);
    for (auto& v : pbound) v = 1.0;
    cbound[0] = 1e9;  // rows 2..r carry no bound: every attempt is accepted
    auto nreject = izeros(r);
    int seed = -3, ntry = 0, nrowdraw = 0, nnormal = 0;
    EXPECT_EQ(allocations_during([&] {
                  rscwish_(b0draw.data(), &M, &r, &df, cbound.data(), pbound.data(), qtab.data(),
                           &seed, wfac.data(), wbinv.data(), wbtmp.data(), wbv.data(), wrow.data(),
                           wz.data(), wcol.data(), &ntry, &nrowdraw, &nnormal, nreject.data());
              }),
              0);
    // The row draw and the check of the last row, with the full-order running inverse.
    const int k = r;
    const double pcap = 0.9, bound = 1e9;
    double chirow, rowsq, rowtot, schur;
    int ok = 1;
    EXPECT_EQ(allocations_during([&] {
                  // augment_ has to run first: rowsq is uninitialized until it does, and checkcon_
                  // takes both rowsq and the row in wrow.
                  augment_(wfac.data(), &k, &r, &df, &pcap, qtab.data(), wrow.data(), wz.data(),
                           &chirow, &rowsq, &rowtot, &seed);
                  checkcon_(wfac.data(), &k, &r, &bound, wrow.data(), &rowsq, &ok, wbinv.data(),
                            wbtmp.data(), wbv.data(), &schur, wcol.data());
              }),
              0);
}

TEST(Allocation, StandardizationAndWeightingAtOrder500) {
    auto m = model_data(kOrder, 1, 1);
    const int r = m.r, q = m.q, p = m.p, J = m.J, M = 1;
    auto stdmat = spd_matrix(r, 9);
    auto wvec = zeros(r), wmat = zeros(long(r) * r), stdroot = zeros(long(r) * r);
    auto stdpiv = izeros(r);
    // standardize_ gets copies, so the lfb0_ call further down still sees the model data
    // unchanged.
    auto yobs = m.yobs, vsamp = m.vsamp;
    EXPECT_EQ(allocations_during([&] {
                  standardize_(yobs.data(), vsamp.data(), stdmat.data(), &r, &J, wvec.data(),
                               wmat.data(), stdroot.data(), stdpiv.data());
              }),
              0);

    auto b0draw = zeros(long(r) * r * M);
    // Index i * (r + 1) equals i + i * r, the diagonal in column-major order; for i = 2 and r =
    // 500 it is 1002. The single draw becomes 0.5 times the identity, which is invertible, unlike
    // the zero matrix it starts as.
    for (int i = 0; i < r; ++i) b0draw[std::size_t(i) * std::size_t(r + 1)] = 0.5;
    const double dfprop = r + 3.0, nu = r + 2.0, lwoffset = 0.0;
    auto propinv = spd_matrix(r, 10);
    double wtsum = 0.0;
    // Both are 250000 here, but they are kept apart because r sizes the response matrices and p
    // the coefficient matrices.
    const long rr = long(r) * r, pp = long(p) * p;
    auto lp = zeros(M), lq = zeros(M), lw = zeros(M), gammean = zeros(p), gamvar = zeros(pp),
         thmean = zeros(long(r) * J), thvar = zeros(rr * J), bgmean = zeros(rr), gamhat = zeros(p),
         gamcov = zeros(pp), gamouter = zeros(pp), thhat = zeros(r), thouter = zeros(rr * J),
         resid = zeros(long(r) * J), wdraw = zeros(rr), wshr = zeros(rr), bgvar = zeros(rr),
         xsxlu = zeros(pp), siglu = zeros(rr * J), wthv = zeros(rr), wdes = zeros(long(r) * p),
         wdest = zeros(long(p) * r), wsig = zeros(rr);
    auto wpiv = izeros(r), sigpiv = izeros(long(r) * J), xsxpiv = izeros(p);
    // lfb0_ is given a copy of the root, leaving m.root as built.
    auto root = m.root;
    // A single draw (M = 1) passes through lfb0_. wvec and stdpiv are reused from the standardize_
    // call, while the other work arrays are freshly zeroed.
    EXPECT_EQ(allocations_during([&] {
                  lfb0_(b0draw.data(), m.yobs.data(), m.vsamp.data(), m.xcov.data(), root.data(),
                        &M, &r, &q, &p, &J, &dfprop, propinv.data(), &nu, &lwoffset, lp.data(),
                        lq.data(), lw.data(), gammean.data(), gamvar.data(), thmean.data(),
                        thvar.data(), bgmean.data(), &wtsum, gamhat.data(), gamcov.data(),
                        gamouter.data(), thhat.data(), thouter.data(), resid.data(), wdraw.data(),
                        wshr.data(), bgvar.data(), xsxlu.data(), siglu.data(), wvec.data(),
                        wthv.data(), wdes.data(), wdest.data(), wsig.data(), stdpiv.data(),
                        wpiv.data(), sigpiv.data(), xsxpiv.data());
              }),
              0);
}

}  // namespace
}  // namespace kavrel::contracts
