// Throughput of calclik_, estep_ and postmode_ on data drawn from the model, from small
// (r = 2, q = 2, J = 12) to large (r = 20, q = 4, J = 200) problems; the likelihood and E-step
// pair per r = 2..8 next to an Eigen Cholesky (LLT) implementation of the same arithmetic, and
// lfb0_ per r.
//
// Names of the compared benchmarks: <operation>/<implementation>/r<r>, so that
// scripts/bench_table.py --bench .../model_bench puts them in one ratio table.
#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <cmath>
#include <string>
#include <vector>

#include "kavrel/kavrel.h"
#include "model/fixtures.hpp"

namespace {

using kavrel_test::model::ModelCase;
using kavrel_test::model::ModelWork;
using kavrel_test::model::make_case;

ModelCase bench_case(const benchmark::State& state) {
    return make_case("bench", static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                     static_cast<int>(state.range(2)), 99);
}

void BM_Calclik(benchmark::State& state) {
    const ModelCase c = bench_case(state);
    ModelWork w(c);
    for (auto _ : state) {
        w.calclik(c, c.bgvar.data());
        benchmark::DoNotOptimize(w.loglik);
    }
    state.SetItemsProcessed(state.iterations() * c.J);
}

void BM_Estep(benchmark::State& state) {
    const ModelCase c = bench_case(state);
    ModelWork w(c);
    w.calclik(c, c.bgvar.data());
    for (auto _ : state) {
        w.estep(c, c.bgvar.data());
        benchmark::DoNotOptimize(w.esum.data());
    }
    state.SetItemsProcessed(state.iterations() * c.J);
}

// Twenty EM iterations in the quadratic branch (negative tol: the limit ends the run).
void BM_Postmode20(benchmark::State& state) {
    const ModelCase c = bench_case(state);
    ModelWork w(c);
    std::vector<double> a;
    for (auto _ : state) {
        a = c.bgvar;
        w.postmode(c, a, c.r + 3.0, -1.0, 20);
        benchmark::DoNotOptimize(a.data());
    }
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Args({2, 2, 12})->Args({5, 3, 50})->Args({20, 4, 200});
}

// ---- The likelihood and E-step pair against Eigen's LLT ----
//
// One EM iteration's model work: calclik_ at A, then estep_ from what it left. The peer does
// the same arithmetic with Eigen: per group Sigma_j = V_j + A by LLT, the design X~_j = R^-1
// (I (x) x_j') (R by LLT, rebuilt only when the covariates change), Sigma_j^-1 X~_j, the
// right-hand side and H, then H by LLT, gamma^ and H^-1; a second pass for the residuals and
// the quadratic form; the E-step's E_j = e_j e_j' + X~_j H^-1 X~_j', G_j = Sigma_j^-1 A and
// sym(G_j' E_j G_j + V_j G_j). Workspaces are sized once, outside the timed loop. With
// kR > 0 every matrix has a size fixed at compile time.
// q = 1: an intercept only, every group shares its design; q = 2: an intercept and one
// covariate that varies by group, so that every group's design is built anew.
constexpr int kPairGroups = 100;

template <int kR, int kQ>
class EigenModelPeer {
    static constexpr int kP = kR > 0 ? kR * kQ : Eigen::Dynamic;
    static constexpr int kRr = kR > 0 ? kR : Eigen::Dynamic;
    using SquareR = Eigen::Matrix<double, kRr, kRr>;
    using SquareP = Eigen::Matrix<double, kP, kP>;
    using Design = Eigen::Matrix<double, kRr, kP>;
    using DesignT = Eigen::Matrix<double, kP, kRr>;
    using VecR = Eigen::Matrix<double, kRr, 1>;
    using VecP = Eigen::Matrix<double, kP, 1>;

public:
    explicit EigenModelPeer(const ModelCase& c)
        : c_(c), r_(c.r), q_(c.q), p_(c.p()), root_(r_, r_), sig_(r_, r_), des_(r_, p_),
          sdes_(r_, p_), dest_(p_, r_), h_(p_, p_), hinv_(p_, p_), gain_(r_, r_), outer_(r_, r_),
          prod_(r_, r_), sum_(r_, r_), gam_(p_), vec_(r_), e_(r_), resid_(r_, c.J),
          root_llt_(r_), h_llt_(p_), w_llt_(r_), psi_(SquareR::Identity(r_, r_)), adraw_(r_, r_), amean_(r_, r_), gmean_(p_),
          gvar_(p_, p_),
          tmean_(r_, c.J), tvar_(c.J, SquareR(r_, r_)) {
        for (int i = 0; i < r_; ++i)
            for (int k = 0; k < r_; ++k) root_(i, k) = c.root[i + k * r_];
        root_llt_.compute(root_);
        sig_llt_.assign(c.J, Eigen::LLT<SquareR>(r_));
    }

    double likelihood_and_estep(const Eigen::Map<const Eigen::MatrixXd>& a) {
        const double loglik = likelihood(a);
        sum_.setZero();
        for (int j = 0; j < c_.J; ++j) {
            if (!repeats(j)) {
                design(j);
                dest_.noalias() = hinv_ * des_.transpose();
            }
            e_ = resid_.col(j);
            outer_.noalias() = e_ * e_.transpose();
            outer_.noalias() += des_ * dest_;
            gain_ = a;
            sig_llt_[j].solveInPlace(gain_);
            prod_.noalias() = outer_ * gain_;
            outer_.noalias() = gain_.transpose() * prod_;
            outer_.noalias() += v(j) * gain_;
            sum_ += 0.5 * (outer_ + outer_.transpose());
        }
        return loglik + sum_(0, 0);
    }

    // lfb0_'s per-draw work for draws W_m (r x r x M): A_m = W_m^-1 - I, the Wishart and
    // posterior log densities, the likelihood at A_m, and per group G_j = Sigma_j^-1 V_j,
    // theta^_j = G_j' mu_j + (I - G_j') y_j, C_j = (I - G_j') V_j + G_j' X~_j H^-1 X~_j' G_j,
    // all accumulated with the weight exp(lw) (lwoffset -10) as lfb0_'s first pass does.
    double weights(const double* draws, int m_draws) {
        const int r = r_, J = c_.J;
        double wtsum = 0.0;
        amean_.setZero();
        gmean_.setZero();
        gvar_.setZero();
        tmean_.setZero();
        for (int t = 0; t < J; ++t) tvar_[t].setZero();
        for (int m = 0; m < m_draws; ++m) {
            const Eigen::Map<const SquareR> w(draws + static_cast<std::size_t>(m) * r * r, r, r);
            w_llt_.compute(w);
            double log_det_w = 0.0;
            for (int i = 0; i < r; ++i) log_det_w += 2.0 * std::log(w_llt_.matrixLLT()(i, i));
            adraw_.setIdentity();
            w_llt_.solveInPlace(adraw_);
            adraw_.diagonal().array() -= 1.0;
            prod_.noalias() = w * psi_;
            const double lq = ((r + 4.0 - r - 1.0) * log_det_w - prod_.trace()) * 0.5;
            const double lp = ((r + 2.0 - r - 1.0) * log_det_w) * 0.5 +
                              likelihood(Eigen::Map<const Eigen::MatrixXd>(adraw_.data(), r, r));
            const double weight = std::exp((lp - lq) - 10.0);
            wtsum += weight;
            amean_ += weight * adraw_;
            gmean_ += weight * gam_;
            gvar_.noalias() += weight * (hinv_ + gam_ * gam_.transpose());
            for (int j = 0; j < J; ++j) {
                if (!repeats(j)) design(j);
                gain_ = v(j);
                sig_llt_[j].solveInPlace(gain_);
                e_ = y(j) - resid_.col(j);  // mu_j
                vec_.noalias() = gain_.transpose() * e_;
                vec_.noalias() += y(j) - gain_.transpose() * y(j);
                dest_.noalias() = hinv_ * des_.transpose();
                outer_.noalias() = des_ * dest_;
                prod_.noalias() = gain_.transpose() * outer_;
                outer_.noalias() = prod_ * gain_;
                outer_.noalias() += v(j) - gain_.transpose() * v(j);
                tmean_.col(j) += weight * vec_;
                tvar_[j].noalias() += weight * (outer_ + vec_ * vec_.transpose());
            }
        }
        return wtsum + amean_(0, 0) + gmean_(0) + gvar_(0, 0) + tmean_(0, 0) + tvar_[0](0, 0);
    }

private:
    double likelihood(const Eigen::Map<const Eigen::MatrixXd>& a) {
        const int r = r_, J = c_.J;
        gam_.setZero();
        h_.setZero();
        double log_det_sigma = 0.0;
        for (int j = 0; j < J; ++j) {
            sig_ = v(j) + a;
            Eigen::LLT<SquareR>& llt = sig_llt_[j];
            llt.compute(sig_);
            for (int i = 0; i < r; ++i) log_det_sigma += 2.0 * std::log(llt.matrixLLT()(i, i));
            if (!repeats(j)) design(j);
            sdes_ = des_;
            llt.solveInPlace(sdes_);
            gam_.noalias() += sdes_.transpose() * y(j);
            h_.noalias() += des_.transpose() * sdes_;
        }
        h_llt_.compute(h_);
        double log_det_info = 0.0;
        for (int c = 0; c < p_; ++c) log_det_info += 2.0 * std::log(h_llt_.matrixLLT()(c, c));
        h_llt_.solveInPlace(gam_);
        hinv_.setIdentity();
        h_llt_.solveInPlace(hinv_);

        double quadratic = 0.0;
        for (int j = 0; j < J; ++j) {
            if (!repeats(j)) design(j);
            e_ = y(j);
            e_.noalias() -= des_ * gam_;
            resid_.col(j) = e_;
            vec_ = sig_llt_[j].solve(y(j));
            quadratic += vec_.dot(e_);
        }
        return -(quadratic + (log_det_sigma + log_det_info)) * 0.5;
    }

    Eigen::Map<const SquareR> v(int j) const {
        return {c_.vsamp.data() + static_cast<std::size_t>(j) * r_ * r_, r_, r_};
    }
    Eigen::Map<const VecR> y(int j) const {
        return {c_.yobs.data() + static_cast<std::size_t>(j) * r_, r_};
    }
    bool repeats(int j) const {
        if (j == 0) return false;
        for (int k = 0; k < q_; ++k)
            if (c_.xcov[k + j * q_] != c_.xcov[k + (j - 1) * q_]) return false;
        return true;
    }
    void design(int j) {
        des_.setZero();
        for (int i = 0; i < r_; ++i)
            for (int k = 0; k < q_; ++k) des_(i, i * q_ + k) = c_.xcov[k + j * q_];
        root_llt_.solveInPlace(des_);
    }

    const ModelCase& c_;
    int r_, q_, p_;
    SquareR root_, sig_;
    Design des_, sdes_;
    DesignT dest_;
    SquareP h_, hinv_;
    SquareR gain_, outer_, prod_, sum_;
    VecP gam_;
    VecR vec_, e_;
    Eigen::Matrix<double, kRr, Eigen::Dynamic> resid_;
    Eigen::LLT<SquareR> root_llt_;
    Eigen::LLT<SquareP> h_llt_;
    std::vector<Eigen::LLT<SquareR>> sig_llt_;
    Eigen::LLT<SquareR> w_llt_;
    SquareR psi_, adraw_, amean_;
    VecP gmean_;
    SquareP gvar_;
    Eigen::Matrix<double, kRr, Eigen::Dynamic> tmean_;
    std::vector<SquareR> tvar_;
};

ModelCase pair_case(int r, int q) { return make_case("pair", r, q, kPairGroups, 123); }

void kavrel_pair(benchmark::State& state, int r, int q) {
    const ModelCase c = pair_case(r, q);
    ModelWork w(c);
    for (auto _ : state) {
        w.calclik(c, c.bgvar.data());
        w.estep(c, c.bgvar.data());
        benchmark::DoNotOptimize(w.esum.data());
        benchmark::DoNotOptimize(w.loglik);
    }
    state.SetItemsProcessed(state.iterations() * c.J);
}

template <int kR, int kQ>
void eigen_pair(benchmark::State& state, int r) {
    const ModelCase c = pair_case(r, kQ);
    EigenModelPeer<kR, kQ> peer(c);
    const Eigen::Map<const Eigen::MatrixXd> a(c.bgvar.data(), r, r);
    for (auto _ : state) benchmark::DoNotOptimize(peer.likelihood_and_estep(a));
    state.SetItemsProcessed(state.iterations() * c.J);
}

// ---- lfb0_ per r: M draws of W with 0 < W < I on the same data ----
constexpr int kWeightDraws = 20;

struct WeightingWork {
    explicit WeightingWork(const ModelCase& c) : c_(c), w_(c) {
        const int r = c.r, p = c.p(), J = c.J, M = kWeightDraws;
        auto sz = ModelWork::sz;
        draws.reserve(sz(r * r * M));
        kavrel_test::model::detail::Normals z(77);
        for (int m = 0; m < M; ++m) {
            // W = (I + B)^-1 for B = random_spd: 0 < W < I.
            std::vector<double> b = kavrel_test::model::detail::random_spd(r, 0.6, 0.2, z);
            for (int i = 0; i < r; ++i) b[i + i * r] += 1.0;
            std::vector<double> winv(b.size());
            std::vector<int> piv(r);
            double logdet;
            inverse_(b.data(), &r, &r, winv.data(), piv.data(), &logdet);
            draws.insert(draws.end(), winv.begin(), winv.end());
        }
        propinv.assign(sz(r * r), 0.0);
        for (int i = 0; i < r; ++i) propinv[i + i * r] = 1.0;
        lp.resize(sz(M)); lq.resize(sz(M)); lw.resize(sz(M));
        gammean.resize(sz(p)); gamvar.resize(sz(p * p)); thmean.resize(sz(r * J));
        thvar.resize(sz(r * r * J)); bgmean.resize(sz(r * r)); gamouter.resize(sz(p * p));
        thhat.resize(sz(r)); thouter.resize(sz(r * r * J)); wdraw.resize(sz(r * r));
        wshr.resize(sz(r * r)); bgvar.resize(sz(r * r)); wthv.resize(sz(r * r));
    }

    void run() {
        int r = c_.r, q = c_.q, p = c_.p(), J = c_.J, M = kWeightDraws;
        const double dfprop = r + 4.0, nu = r + 2.0, lwoffset = -10.0;
        stdroot = c_.root;
        wtsum = 0.0;
        lfb0_(draws.data(), c_.yobs.data(), c_.vsamp.data(), c_.xcov.data(), stdroot.data(), &M,
              &r, &q, &p, &J, &dfprop, propinv.data(), &nu, &lwoffset, lp.data(), lq.data(),
              lw.data(), gammean.data(), gamvar.data(), thmean.data(), thvar.data(),
              bgmean.data(), &wtsum, w_.gamhat.data(), w_.gamcov.data(), gamouter.data(),
              thhat.data(), thouter.data(), w_.resid.data(), wdraw.data(), wshr.data(),
              bgvar.data(), w_.xsxlu.data(), w_.siglu.data(), w_.wvec.data(), wthv.data(),
              w_.wdes.data(), w_.wdest.data(), w_.wsig.data(), w_.rootpiv.data(),
              w_.wpiv.data(), w_.sigpiv.data(), w_.xsxpiv.data());
    }

    const ModelCase& c_;
    ModelWork w_;
    double wtsum = 0.0;
    std::vector<double> draws, stdroot, propinv, lp, lq, lw, gammean, gamvar, thmean, thvar,
        bgmean, gamouter, thhat, thouter, wdraw, wshr, bgvar, wthv;
};

template <int kR, int kQ>
void eigen_lfb0(benchmark::State& state, int r) {
    const ModelCase c = pair_case(r, kQ);
    const WeightingWork draws(c);
    EigenModelPeer<kR, kQ> peer(c);
    for (auto _ : state) benchmark::DoNotOptimize(peer.weights(draws.draws.data(), kWeightDraws));
    state.SetItemsProcessed(state.iterations() * kWeightDraws);
}

void kavrel_lfb0(benchmark::State& state, int r, int q) {
    const ModelCase c = pair_case(r, q);
    WeightingWork w(c);
    for (auto _ : state) {
        w.run();
        benchmark::DoNotOptimize(w.wtsum);
    }
    state.SetItemsProcessed(state.iterations() * kWeightDraws);
}

template <class Fn>
void add(const std::string& name, Fn fn) {
    benchmark::RegisterBenchmark(name.c_str(), [fn](benchmark::State& s) { fn(s); })
        ->Unit(benchmark::kMicrosecond);
}

std::string pair_size(int r, int q) { return "/r" + std::to_string(r) + "_q" + std::to_string(q); }

template <int kR>
void add_fixed_peers() {
    add("lfb0/eigen_llt_fixed" + pair_size(kR, 1),
        [](benchmark::State& s) { eigen_lfb0<kR, 1>(s, kR); });
    add("lfb0/eigen_llt_fixed" + pair_size(kR, 2),
        [](benchmark::State& s) { eigen_lfb0<kR, 2>(s, kR); });
    add("calclik_estep/eigen_llt_fixed" + pair_size(kR, 1),
        [](benchmark::State& s) { eigen_pair<kR, 1>(s, kR); });
    add("calclik_estep/eigen_llt_fixed" + pair_size(kR, 2),
        [](benchmark::State& s) { eigen_pair<kR, 2>(s, kR); });
}

const bool kRegistered = [] {
    for (int q = 1; q <= 2; ++q) {
        for (int r = 2; r <= 8; ++r) {
            const std::string size = pair_size(r, q);
            add("calclik_estep/kavrel" + size, [r, q](benchmark::State& s) { kavrel_pair(s, r, q); });
            add("calclik_estep/eigen_llt" + size, [r, q](benchmark::State& s) {
                q == 1 ? eigen_pair<0, 1>(s, r) : eigen_pair<0, 2>(s, r);
            });
            add("lfb0/kavrel" + size, [r, q](benchmark::State& s) { kavrel_lfb0(s, r, q); });
            add("lfb0/eigen_llt" + size, [r, q](benchmark::State& s) {
                q == 1 ? eigen_lfb0<0, 1>(s, r) : eigen_lfb0<0, 2>(s, r);
            });
        }
    }
    add_fixed_peers<3>();
    add_fixed_peers<4>();
    add_fixed_peers<5>();
    return true;
}();

}  // namespace

BENCHMARK(BM_Calclik)->Apply(sizes);
BENCHMARK(BM_Estep)->Apply(sizes);
BENCHMARK(BM_Postmode20)->Apply(sizes);
