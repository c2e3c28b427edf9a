// The library takes no locks: every routine that draws no random numbers touches only its
// arguments and its own frame, so calls on disjoint arrays may run at once. These tests run
// each such routine on many threads together, all routines at the same time, and compare
// every result bit for bit with the same call made alone. Under ThreadSanitizer a hidden
// shared table or static scratch array shows up as a data race.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "contracts/valid_inputs.hpp"
#include "contracts/weak_entry_points.hpp"

namespace kavrel::contracts {
namespace {

// One call's outputs, bits and all.
using Result = std::vector<double>;

// Each Workload pairs a runner with the address of one routine it depends on, which is null when
// that routine is not linked. A runner builds all its inputs from the salt, calls a chain of
// library routines and flattens the outputs into one vector of doubles, so equal salts must give
// equal bits. run_concurrently first collects serial references, then repeats the same runs on one
// thread per workload and salt and counts differences. The tests feed it a single workload at a
// time, and then all available ones together.
struct Workload {
    const char* name;
    const void* routine;
    Result (*run)(int salt);  // builds its own inputs from salt, calls, returns every output
};

// A count below 1 gives an empty vector; casting a negative int straight to size_t would ask for
// an enormous one.
std::vector<double> zeros(int n) { return std::vector<double>(std::size_t(n > 0 ? n : 0), 0.0); }
std::vector<int> izeros(int n) { return std::vector<int>(std::size_t(n > 0 ? n : 0), 0); }

// Pivots and other ints convert to double exactly, so they can share the bitwise comparison with
// the real outputs.
template <class T>
void append(Result& out, const std::vector<T>& v) {
    for (const T& x : v) out.push_back(static_cast<double>(x));
}

// Orders run from 6 to 8, and the leading dimension is one more than the order, so every column
// ends in a padding row: salt 2 gives n = 8 and ld = 9.
Result run_lu(int salt) {
    const int n = 6 + salt % 3, ld = n + 1;
    std::vector<double> a(std::size_t(ld * n), 0.0), ainv(a.size(), 0.0);
    const auto m = general_matrix(n, salt);
    for (int j = 0; j < n; ++j) {
        // Moves the tightly packed matrix into padded columns. With n = 6, element (2, 3) counted
        // from 0 goes from position 20 to position 23.
        for (int i = 0; i < n; ++i) a[std::size_t(i + j * ld)] = m[std::size_t(i + j * n)];
    }
    auto piv = izeros(n);
    // c is copied before inverse_ receives a as a writable argument, so solve_ still starts from
    // the original matrix.
    std::vector<double> b(std::size_t(ld * 2), 1.0), c = a;
    double logdet = 0.0, parity = 0.0;
    const int nrhs = 2, unused = 0;
    inverse_(a.data(), &n, &ld, ainv.data(), piv.data(), &logdet);
    solve_(c.data(), b.data(), &n, &ld, &nrhs, &unused, piv.data());
    std::vector<double> x(std::size_t(n), 0.5);
    // The order matters: lubksb_ reads c and piv as solve_ left them, and ludcmp_ then factors the
    // contents of c in place as a new matrix.
    lubksb_(c.data(), &n, &ld, piv.data(), x.data());
    ludcmp_(c.data(), &n, &ld, piv.data(), &parity);
    Result out{logdet, parity};
    append(out, ainv), append(out, b), append(out, x), append(out, c), append(out, piv);
    return out;
}

Result run_eigen(int salt) {
    const int n = 5 + salt % 4;
    auto a = spd_matrix(n, salt), root = a;
    auto eval = zeros(n), evec = zeros(n * n), work = zeros(n * n);
    int nrot = 0;
    jacobid_(a.data(), &n, &n, eval.data(), evec.data(), &nrot);
    Result out{double(nrot)};
    // Recorded before rtmat_, which is handed the same eval and evec arrays and may overwrite
    // them.
    append(out, eval), append(out, evec);
    rtmat_(root.data(), &n, eval.data(), evec.data(), work.data());
    append(out, root);
    return out;
}

Result run_products(int salt) {
    const int n = 4, nmat = 3, islab = 2;
    auto a = general_matrix(n, salt), b = general_matrix(n, salt + 1);
    std::vector<double> stack(std::size_t(n * n * nmat), 0.0), c(stack.size()), out(stack.size());
    for (std::size_t k = 0; k < stack.size(); ++k) stack[k] = noise(int(k), 1, salt);
    std::vector<double> w1(std::size_t(n * n)), w2(w1.size()), sum(w1.size(), 0.0), prod(w1.size());
    mmult_(a.data(), b.data(), &n, &n, &n, prod.data(), &n, &n, &n);
    // The calls are chained: the stack in out feeds aaprod_ and later mmmsum_, so a difference in
    // one product also shows up in those after it.
    mammult_(a.data(), b.data(), stack.data(), &n, &nmat, w1.data(), w2.data(), out.data());
    aaprod_(stack.data(), out.data(), &n, &n, &n, &nmat, c.data());
    Result r;
    append(r, prod), append(r, out), append(r, c);
    // c is reused by the next two products, so its contents are appended after each call.
    amprod_(stack.data(), a.data(), &n, &n, &n, &nmat, c.data());
    append(r, c);
    maprod_(a.data(), stack.data(), &n, &n, &n, &nmat, c.data());
    append(r, c);
    mmmsum_(stack.data(), out.data(), c.data(), &n, &n, &n, &n, &nmat, w1.data(), sum.data());
    append(r, sum);
    // load_ changes stack, which the earlier products read, and therefore comes last.
    load_(stack.data(), a.data(), &n, &nmat, &islab);
    append(r, stack);
    return r;
}

Result run_distributions(int salt) {
    // Degrees of freedom run from 2 to 6, and the quantile table is built for the same value that
    // qchisq_ receives.
    const double df = 2.0 + salt % 5;
    const auto qtab = chi_square_table(df);
    Result r;
    for (int k = 1; k <= 20; ++k) {
        const double x = 0.37 * k + 0.01 * salt, a = 0.5 * k;
        double p = 0, q = 0, lg = 0, prob = 0, quant = 0;
        gser_(&p, &a, &x, &lg);
        gcf_(&q, &a, &x, &lg);
        pchisq_(&x, &df, &prob);
        // Dividing by 21 keeps u strictly inside (0, 1) for k = 1..20, from about 0.048 to 0.952.
        const double u = k / 21.0;
        qchisq_(&u, &df, qtab.data(), &quant);
        // The bracket is set anew for every k because bisect_ moves one of its ends in place.
        double lo = 0.1, hi = 9.0, mid = 0, plo = 0, phi = 0;
        bisect_(&u, &df, &lo, &mid, &hi, &plo, &phi);
        r.insert(r.end(), {p, q, lg, prob, quant, gammln_(&a), gammp_(&a, &x), lo, hi, mid});
    }
    return r;
}

// Even salts give r = 2 and q = 1, odd ones r = 3 and q = 2, with four groups throughout.
Result run_model(int salt) {
    auto m = model_data(2 + salt % 2, 1 + salt % 2, 4);
    const int r = m.r, q = m.q, p = m.p, J = m.J;
    const auto rr = std::size_t(r * r);
    auto bgnew = zeros(r * r), gamhat = zeros(p), resid = zeros(r * J), gamcov = zeros(p * p),
         xsxlu = zeros(p * p), siglu = zeros(r * r * J), wvec = zeros(r), wdes = zeros(r * p),
         wdest = zeros(p * r), wsig = zeros(r * r), wsq = zeros(r * r), esum = zeros(r * r),
         wevec = zeros(r * r);
    auto stdpiv = izeros(r), wpiv = izeros(r), sigpiv = izeros(r * J), xsxpiv = izeros(p);
    const double nu = r + 2.0, tol = 1e-10;
    const int maxit = 4;
    int niter = 0;
    double logpost = 0, loglik = 0;
    postmode_(m.bgvar.data(), m.yobs.data(), m.xcov.data(), m.vsamp.data(), m.root.data(), &nu,
              &r, &q, &p, &J, &tol, &maxit, bgnew.data(), &logpost, &loglik, &niter,
              gamhat.data(), resid.data(), gamcov.data(), xsxlu.data(), siglu.data(), wvec.data(),
              wdes.data(), wdest.data(), wsig.data(), wsq.data(), esum.data(), wevec.data(),
              stdpiv.data(), wpiv.data(), sigpiv.data(), xsxpiv.data());
    Result out{logpost, loglik, double(niter)};
    append(out, bgnew), append(out, gamhat), append(out, gamcov), append(out, esum);
    // The stand-alone likelihood, E-step and M-step at the returned A.
    double ldxsx = 0, ldsig = 0, qform = 0;
    // Must follow postmode_, whose factors of the root in m.root and stdpiv it reads. It fills
    // resid, xsxlu, siglu and their pivots again, and estep_ takes them from here.
    calclik_(m.bgvar.data(), m.yobs.data(), m.xcov.data(), m.vsamp.data(), m.root.data(), &r, &q,
             &p, &J, &loglik, gamhat.data(), resid.data(), gamcov.data(), xsxlu.data(),
             siglu.data(), &ldxsx, &ldsig, &qform, wvec.data(), wdes.data(), wdest.data(),
             wsig.data(), stdpiv.data(), wpiv.data(), sigpiv.data(), xsxpiv.data());
    std::vector<double> wgain(rr), wprod(rr), wouter(rr);
    estep_(m.bgvar.data(), resid.data(), xsxlu.data(), siglu.data(), m.xcov.data(),
           m.vsamp.data(), m.root.data(), &r, &q, &p, &J, esum.data(), wgain.data(), wprod.data(),
           wouter.data(), wdes.data(), wdest.data(), stdpiv.data(), wpiv.data(), sigpiv.data(),
           xsxpiv.data());
    // Consumes the esum just computed and overwrites bgnew, whose earlier value is already in out.
    mstep_(esum.data(), &nu, &r, &J, bgnew.data(), wvec.data(), wevec.data(), wsig.data(),
           wsq.data());
    out.push_back(loglik);
    append(out, esum), append(out, bgnew);
    return out;
}

Result run_weighting(int salt) {
    auto m = model_data(2 + salt % 2, 1, 3);
    const int r = m.r, q = m.q, p = m.p, J = m.J, M = 3;
    const auto rr = std::size_t(r * r);
    auto stdmat = spd_matrix(r, salt + 40);
    auto wvec = zeros(r), wmat = zeros(r * r), stdroot = zeros(r * r);
    auto stdpiv = izeros(r);
    // Rescales yobs and vsamp in place and leaves the matrix root in stdroot, which lfb0_ then
    // factors itself. Without this step lfb0_ would be given a zero root.
    standardize_(m.yobs.data(), m.vsamp.data(), stdmat.data(), &r, &J, wvec.data(), wmat.data(),
                 stdroot.data(), stdpiv.data());
    std::vector<double> b0draw(rr * M, 0.0);
    for (int k = 0; k < M; ++k) {
        for (int i = 0; i < r; ++i) b0draw[std::size_t(k) * rr + std::size_t(i + i * r)] = 0.4 + 0.1 * k;
    }
    const double dfprop = r + 3.0, nu = r + 2.0, lwoffset = 0.0;
    auto propinv = spd_matrix(r, salt + 41);
    // lfb0_ adds its weights to the value it finds here and divides by the result, so the sum has
    // to start from zero.
    double wtsum = 0.0;
    auto lp = zeros(M), lq = zeros(M), lw = zeros(M), gammean = zeros(p), gamvar = zeros(p * p),
         thmean = zeros(r * J), thvar = zeros(r * r * J), bgmean = zeros(r * r), gamhat = zeros(p),
         gamcov = zeros(p * p), gamouter = zeros(p * p), thhat = zeros(r), thouter = zeros(r * r * J),
         resid = zeros(r * J), wdraw = zeros(r * r), wshr = zeros(r * r), bgvar = zeros(r * r),
         xsxlu = zeros(p * p), siglu = zeros(r * r * J), wthv = zeros(r * r), wdes = zeros(r * p),
         wdest = zeros(p * r), wsig = zeros(r * r);
    auto wpiv = izeros(r), sigpiv = izeros(r * J), xsxpiv = izeros(p);
    lfb0_(b0draw.data(), m.yobs.data(), m.vsamp.data(), m.xcov.data(), stdroot.data(), &M, &r, &q,
          &p, &J, &dfprop, propinv.data(), &nu, &lwoffset, lp.data(), lq.data(), lw.data(),
          gammean.data(), gamvar.data(), thmean.data(), thvar.data(), bgmean.data(), &wtsum,
          gamhat.data(), gamcov.data(), gamouter.data(), thhat.data(), thouter.data(),
          resid.data(), wdraw.data(), wshr.data(), bgvar.data(), xsxlu.data(), siglu.data(),
          wvec.data(), wthv.data(), wdes.data(), wdest.data(), wsig.data(), stdpiv.data(),
          wpiv.data(), sigpiv.data(), xsxpiv.data());
    Result out{wtsum};
    append(out, m.yobs), append(out, m.vsamp), append(out, lp), append(out, lq), append(out, lw),
        append(out, gammean), append(out, thvar), append(out, bgmean);
    return out;
}

Result run_checkcon(int salt) {
    const int r = 4;
    const double bound = 20.0;
    std::vector<double> t(16, 0.0), b(16, 0.0), tmp(16), bv(4), col(4);
    for (int i = 1; i <= r; ++i) {
        for (int j = 1; j <= i; ++j) t[std::size_t(i - 1 + (j - 1) * r)] = noise(i, j, salt);
    }
    Result out;
    // Rows must be taken in increasing k: b carries the state built for rows 1..k-1 into the call
    // for row k.
    for (int k = 1; k <= r; ++k) {
        std::vector<double> row(4, 0.0);
        double sq = 0.0;
        for (int j = 1; j <= k; ++j) {
            const double v = t[std::size_t(k - 1 + (j - 1) * r)];
            // The row passed on leaves out the diagonal, while sq includes it. For k = 3, row
            // holds two elements and sq sums three squares.
            if (j < k) row[std::size_t(j - 1)] = v;
            sq += v * v;
        }
        // The flag is set again for every row, so a refusal of one row does not carry into the
        // next.
        int ok = 1;
        double schur = 0.0;
        checkcon_(t.data(), &k, &r, &bound, row.data(), &sq, &ok, b.data(), tmp.data(), bv.data(),
                  &schur, col.data());
        out.push_back(schur), out.push_back(ok);
    }
    append(out, b);
    return out;
}

// The table is a function-local static, initialised once and constant afterwards, so pointers to
// its rows stay valid for the whole run.
const std::vector<Workload>& workloads() {
    static const std::vector<Workload> all = {
        {"lu", reinterpret_cast<const void*>(&inverse_), run_lu},
        {"eigen", reinterpret_cast<const void*>(&rtmat_), run_eigen},
        {"products", reinterpret_cast<const void*>(&mmmsum_), run_products},
        {"distributions", reinterpret_cast<const void*>(&qchisq_), run_distributions},
        {"model", reinterpret_cast<const void*>(&postmode_), run_model},
        {"weighting", reinterpret_cast<const void*>(&lfb0_), run_weighting},
        {"checkcon", reinterpret_cast<const void*>(&checkcon_), run_checkcon},
    };
    return all;
}

// Compares representations, not values: 0.0 and -0.0 differ, and NaNs with the same bits agree.
// The size test comes first so that memcmp reads within both vectors.
bool same_bits(const Result& a, const Result& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Runs every (workload, salt) pair on its own thread, all at once, several times over, and
// counts the calls whose outputs differ from the serial reference.
void run_concurrently(const std::vector<const Workload*>& loads, int salts, int repeats) {
    // The references are complete before any thread starts and are only read after that.
    std::vector<std::vector<Result>> reference(loads.size());
    for (std::size_t w = 0; w < loads.size(); ++w) {
        for (int s = 0; s < salts; ++s) reference[w].push_back(loads[w]->run(s));
    }
    // One slot per (workload, salt), written by a single thread, so the counters need no lock.
    // With 3 salts, workload 2 and salt 1 use slot 7.
    std::vector<int> mismatches(loads.size() * std::size_t(salts), 0);
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < loads.size(); ++w) {
        for (int s = 0; s < salts; ++s) {
            // w and s are captured by value because the loops go on changing them; everything
            // captured by reference outlives the join below.
            threads.emplace_back([&, w, s] {
                for (int k = 0; k < repeats; ++k) {
                    if (!same_bits(loads[w]->run(s), reference[w][std::size_t(s)])) {
                        ++mismatches[w * std::size_t(salts) + std::size_t(s)];
                    }
                }
            });
        }
    }
    // The counters may be read only after every thread has finished, and the expectations then run
    // on the calling thread.
    for (auto& t : threads) t.join();
    for (std::size_t w = 0; w < loads.size(); ++w) {
        for (int s = 0; s < salts; ++s) {
            EXPECT_EQ(mismatches[w * std::size_t(salts) + std::size_t(s)], 0)
                << loads[w]->name << " with inputs " << s;
        }
    }
}

class Concurrency : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Concurrency, SameRoutineOnManyThreadsMatchesSerialCalls) {
    const Workload& load = workloads()[GetParam()];
    if (load.routine == nullptr) GTEST_SKIP() << load.name << " is not built yet";
    // Six threads run the same workload with salts 0 to 5, four times each.
    run_concurrently({&load}, 6, 4);
}

INSTANTIATE_TEST_SUITE_P(Routines, Concurrency,
                         ::testing::Range(std::size_t(0), workloads().size()),
                         [](const auto& info) { return std::string(workloads()[info.param].name); });

TEST(ConcurrencyAll, EveryRoutineAtOnceMatchesSerialCalls) {
    std::vector<const Workload*> loads;
    // Workloads whose routine is absent are left out, so the others still run together.
    for (const auto& load : workloads()) {
        if (load.routine != nullptr) loads.push_back(&load);
    }
    // With all seven workloads present this starts 21 threads, each repeating its call three
    // times.
    run_concurrently(loads, 3, 3);
}

}  // namespace
}  // namespace kavrel::contracts
