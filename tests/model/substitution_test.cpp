// The many-column substitution against the exported single-column solve, to the bit (sign of
// zero included), on factors and right-hand sides with exact zeros, negative zeros, NaN and
// infinite entries, and more columns than one block.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "kavrel/kavrel.h"
#include "model/substitution.hpp"

namespace {

TEST(SolveColumns, EveryColumnMatchesSingleColumnSolveBitForBit) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::mt19937_64 engine(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    struct Shape {
        int n, ld, ncols;
        bool special;  // plant zeros, -0, NaN and inf
    };
    for (const Shape shape : {Shape{1, 1, 3, false}, Shape{4, 6, 7, true}, Shape{7, 7, 70, true},
                              Shape{12, 12, 33, false}, Shape{0, 1, 4, false}}) {
        SCOPED_TRACE(shape.n);
        const int n = shape.n, ld = shape.ld;
        std::vector<double> a(ld * (n > 0 ? n : 1));
        for (double& e : a) e = u(engine);
        if (shape.special) {
            a[1 + 0 * ld] = 0.0;  // a structural zero below the diagonal
            a[2 + 2 * ld] = 0.0;  // a zero pivot becomes the substitute
        }
        std::vector<int> piv(n > 0 ? n : 1);
        double parity;
        ludcmp_(a.data(), &n, &ld, piv.data(), &parity);
        if (shape.special) a[(n - 1) + 1 * ld] = inf;  // non-finite multiplier in the last row

        std::vector<double> b(ld * shape.ncols);
        for (int c = 0; c < shape.ncols; ++c) {
            for (int i = 0; i < n; ++i) {
                // Many leading zeros (either sign) so the columns start their products late.
                const double v = u(engine);
                b[i + c * ld] = (i < c % (n + 1)) ? ((c % 2) ? -0.0 : 0.0) : v;
            }
        }
        if (shape.special) {
            b[0 + 5 * ld] = nan;
            b[(n - 1) + 6 * ld] = inf;
        }
        std::vector<double> want = b;
        for (int c = 0; c < shape.ncols; ++c) lubksb_(a.data(), &n, &ld, piv.data(), &want[c * ld]);
        kavrel::model::solve_columns(kavrel::ConstMatrix(a.data(), ld), n,
                                     kavrel::ConstPivots(piv.data()), kavrel::Matrix(b.data(), ld),
                                     shape.ncols);
        for (std::size_t e = 0; e < b.size(); ++e) {
            ASSERT_EQ(std::memcmp(&b[e], &want[e], sizeof(double)), 0)
                << "element " << e << ": " << b[e] << " vs " << want[e];
        }
    }
}

}  // namespace
