// The defensive matrix Beta mixture (host/src/matrix_beta_mixture.hpp): its draws and density
// agree (importance weights of a normalised target average 1), its gain estimate matches
// the ESS of each proposal measured on its own draws, and the default takes it where the best
// member's pilot is weak, keeping every other cell's numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "kavrel/host/analysis.hpp"
#include "kavrel/host/dataset_csv.hpp"
#include "matrix_beta.hpp"
#include "matrix_beta_mixture.hpp"

namespace kh = kavrel::host;

namespace {

std::vector<double> draws_of(const kh::Proposal& prop, int r, int n, int seed) {
    kh::clear_saved_normal_deviate();
    int state = -seed;
    std::vector<double> out(std::size_t(r) * r * n);
    prop.host_draw(n, &state, out.data());
    return out;
}

struct Moments {
    double mean, se, ess_share;
};

// Mean of exp(lw) with its standard error, and the Kish ESS share of the weights.
Moments weight_moments(const std::vector<double>& lw) {
    double s1 = 0.0, s2 = 0.0;
    for (double x : lw) {
        const double w = std::exp(x);
        s1 += w;
        s2 += w * w;
    }
    const double n = double(lw.size()), mean = s1 / n;
    return {mean, std::sqrt((s2 / n - mean * mean) / n), s1 * s1 / s2 / n};
}

kh::Dimensions dims_of(int r, int J) {
    kh::Dimensions d;
    d.nresp = r;
    d.ngroup = J;
    d.ncov = 1;
    return d;
}

kh::MatrixBetaParams scaled(double a, double b, int r, double s, double off) {
    std::vector<double> scale(std::size_t(r) * r, off);
    for (int i = 0; i < r; ++i) scale[std::size_t(i) * (r + 1)] = s;
    return {a, b, scale};
}

struct MixtureCase {
    const char* name;
    int r;
    kh::MatrixBetaParams fitted;
    kh::DefensiveMember kind;
    double alpha;
};

const MixtureCase kCases[] = {
    {"r2 prior", 2, scaled(9.0, 7.0, 2, 0.6, 0.2), kh::DefensiveMember::prior, 0.2},
    {"r2 widened", 2, scaled(9.0, 7.0, 2, 0.6, 0.2), kh::DefensiveMember::widened, 0.3},
    {"r3 centred", 3, scaled(12.0, 30.0, 3, 0.3, 0.1), kh::DefensiveMember::centred, 0.3},
    {"r3 centred, identity scale", 3, {8.0, 5.5, {}}, kh::DefensiveMember::centred, 0.1},
};

// The case's mixture (12 groups, nu = r + 1) and its proposal.
std::pair<kh::MatrixBetaMixture, kh::Proposal> mixture_of(const MixtureCase& c) {
    const kh::Dimensions dims = dims_of(c.r, 12);
    const kh::MatrixBetaMixture mix{c.fitted, kh::defensive_member(dims, c.r + 1.0, c.fitted, c.kind), c.alpha};
    return {mix, kh::make_matrix_beta_mixture_proposal(dims, mix)};
}

}  // namespace

// Draws of the mixture, weighted by a normalised member t of the family against the mixture's
// density: E[t/q] = 1 only if draws and density describe the same normalised law (a share
// drawn from the wrong member, or a member's normaliser left out, moves it far from 1).
TEST(MatrixBetaMixture, WeightsOfANormalisedTargetAverageOne) {
    const int n = 40000;
    for (const MixtureCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto [mix, prop] = mixture_of(c);
        EXPECT_EQ(prop.family, "matrix-beta-mixture");
        kh::MatrixBeta target(c.r, scaled(c.fitted.a - 1.0, c.fitted.b * 0.8, c.r, 0.5, 0.15));
        const std::vector<double> w = draws_of(prop, c.r, n, 7);
        std::vector<double> lw(n);
        for (int m = 0; m < n; ++m) {
            const double* x = w.data() + std::size_t(m) * c.r * c.r;
            lw[std::size_t(m)] = target.log_density(x) - prop.host_log_density(x, c.r);
        }
        const Moments mo = weight_moments(lw);
        EXPECT_NEAR(mo.mean, 1.0, 5.0 * mo.se + 1e-3) << "se " << mo.se;
    }
}

// The gain estimated on the mixture's draws against the two ESS shares measured directly,
// each proposal on its own draws, for a target with the fitted member's mean A~ and lighter
// tails at both ends (so that the fitted member's own weights have a finite variance and its
// direct ESS can be trusted).
TEST(MatrixBetaMixture, GainMatchesTheEssOfEachProposalOnItsOwnDraws) {
    const int n = 60000;
    for (const MixtureCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto [mix, prop] = mixture_of(c);
        kh::MatrixBetaParams narrow = c.fitted;
        narrow.a = 1.5 * c.fitted.a;
        narrow.b = 1.5 * c.fitted.b;
        const double keep_mean = (narrow.a - c.r - 1.0) / (c.fitted.a - c.r - 1.0) / 1.5;
        if (narrow.scale.empty()) narrow.scale = scaled(0, 0, c.r, 1.0, 0.0).scale;
        for (double& v : narrow.scale) v *= keep_mean;
        kh::MatrixBeta target(c.r, narrow);
        kh::MatrixBeta fitted(c.r, c.fitted);

        const std::vector<double> wm = draws_of(prop, c.r, n, 11);
        std::vector<double> lw_mix(n), weight(n);
        for (int m = 0; m < n; ++m) {
            const double* x = wm.data() + std::size_t(m) * c.r * c.r;
            lw_mix[std::size_t(m)] = target.log_density(x) - prop.host_log_density(x, c.r);
            weight[std::size_t(m)] = std::exp(lw_mix[std::size_t(m)]);
        }
        kh::clear_saved_normal_deviate();
        int state = -13;
        std::vector<double> wf(std::size_t(c.r) * c.r * n);
        fitted.draw(n, &state, wf.data());
        std::vector<double> lw_fit(n);
        for (int m = 0; m < n; ++m) {
            const double* x = wf.data() + std::size_t(m) * c.r * c.r;
            lw_fit[std::size_t(m)] = target.log_density(x) - fitted.log_density(x);
        }
        const double direct = weight_moments(lw_mix).ess_share / weight_moments(lw_fit).ess_share;
        const double gain = kh::defensive_gain(c.r, mix, wm.data(), weight.data(), n);
        EXPECT_NEAR(gain, direct, 0.02 * direct) << "gain " << gain << ", direct " << direct;
    }
}

// The target itself as the fitted member: the mixture can only lose, by at least the share it
// draws elsewhere (gain < 1); a target the fitted member reaches badly (much wider): it wins.
TEST(MatrixBetaMixture, GainTellsWhenTheFittedMemberIsAlreadyRight) {
    const int r = 3, n = 20000;
    const kh::Dimensions dims = dims_of(r, 8);
    const kh::MatrixBetaParams fit = scaled(10.0, 40.0, r, 0.2, 0.05);
    const kh::MatrixBetaMixture mix{fit, kh::defensive_member(dims, r + 1.0, fit, kh::DefensiveMember::centred), 0.3};
    const kh::Proposal prop = kh::make_matrix_beta_mixture_proposal(dims, mix);
    const std::vector<double> w = draws_of(prop, r, n, 3);
    for (const auto& [target_params, wins] : {std::pair{fit, false}, std::pair{kh::MatrixBetaParams{r + 1.0, r + 1.0, {}}, true}}) {
        kh::MatrixBeta target(r, target_params);
        std::vector<double> weight(n);
        for (int m = 0; m < n; ++m) {
            const double* x = w.data() + std::size_t(m) * r * r;
            weight[std::size_t(m)] = std::exp(target.log_density(x) - prop.host_log_density(x, r));
        }
        const double gain = kh::defensive_gain(r, mix, w.data(), weight.data(), n);
        if (wins)
            EXPECT_GT(gain, 2.0);
        else
            EXPECT_LT(gain, 1.0);
    }
}

// The rule in the default (4000 draws, seed 1): eight outcomes in five groups with large
// heterogeneity, where the best matrix Beta member's pilot is weak, now draws from the mixture
// (one stage more; 138.9 before the mixture); cells whose best member's pilot
// is strong (r = 8 with J = 10, q = 2, h = 1; J = 30 without heterogeneity) keep every number of
// the design before the mixture, bit for bit.
TEST(MatrixBetaMixture, DefaultTakesItOnlyWhereTheBestMemberIsWeak) {
    const struct {
        const char* file;
        const char* family;
        int stages;
        double ess;
    } cases[] = {{"grid-r8-J5-q1-h1000.csv", "matrix-beta-mixture", 12, 218.493473677824},
                 {"grid-r8-J10-q2-h1.csv", "matrix-beta", 12, 1517.474402772481},
                 {"grid-r8-J30-q1-h0.csv", "matrix-beta", 10, 2139.839806778905}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        kh::AnalysisOptions opt;
        opt.draws = 4000;
        opt.weighting_arithmetic = kh::WeightingArithmetic::library;  // whose ESS is pinned
        const kh::AnalysisResult res =
            kh::run_analysis(kh::read_dataset_csv_file(std::string(KAVREL_TEST_DATA_DIR) + "/" + c.file), opt);
        EXPECT_EQ(res.proposal.family, c.family);
        EXPECT_EQ(res.sample.stages, c.stages);
        EXPECT_DOUBLE_EQ(res.posterior.ess, c.ess);
    }
}
