// The tempered weights that the matrix Beta refits of the posterior proposal see.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "pilot_weights.hpp"

namespace {

using namespace kavrel::host;

double kish(const std::vector<double>& w) {
    double sum = 0.0, sum2 = 0.0;
    for (double v : w) {
        sum += v;
        sum2 += v * v;
    }
    return sum * sum / sum2;
}

TEST(PilotWeights, TemperedWeightsReachTheirEssWithTheLargestPower) {
    // One draw carrying most of the mass, a few middling ones, zeros that must stay zero.
    std::vector<double> w(200, 1e-8);
    w[0] = 1.0;
    for (int m = 1; m < 6; ++m) w[m] = 0.01 * m;
    w[7] = 0.0;
    ASSERT_LT(kish(w), 2.0);
    const struct {
        double min_ess;
    } cases[] = {{10.0}, {50.0}, {150.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.min_ess);
        const std::vector<double> t = tempered_weights(w, c.min_ess);
        ASSERT_EQ(t.size(), w.size());
        EXPECT_GE(kish(t), c.min_ess);
        EXPECT_LT(kish(t), c.min_ess * 1.001);  // the largest power, not merely some power
        EXPECT_EQ(t[7], 0.0);
        // A power keeps the order of the weights and their largest at 1.
        EXPECT_EQ(t[0], 1.0);
        for (int m = 1; m < 6; ++m) EXPECT_LT(t[m], t[m + 1 == 6 ? 0 : m + 1]);
        EXPECT_LT(t[6], t[1]);
    }
    // Weights that already reach the ESS come back bit for bit.
    const std::vector<double> even(100, 0.25);
    EXPECT_EQ(tempered_weights(even, 50.0), even);
    EXPECT_EQ(tempered_weights(w, 1.0), w);
    // Where no power reaches it (one nonzero weight), the broadest weights, nothing undefined.
    std::vector<double> single(10, 0.0);
    single[3] = 2.0;
    const std::vector<double> t = tempered_weights(single, 5.0);
    for (int m = 0; m < 10; ++m) EXPECT_EQ(t[m] > 0.0, m == 3) << m;
    EXPECT_TRUE(std::isfinite(t[3]));
}

}  // namespace
