// Small deterministic two-level datasets for the standardization and weighting tests, with
// Eigen helpers for the independent references.
#pragma once

#include <Eigen/Dense>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kavrel::testing {

// SplitMix64: a fixed, portable stream of uniforms, so every dataset is the same everywhere.
class Stream {
public:
    explicit Stream(std::uint64_t seed) : state_(seed) {}
    // Each call advances the state once and takes the top 53 bits of the mixed word, so the factor
    // lies in [0, 1) and every value is a multiple of 2^-53.
    double uniform(double lo, double hi) {
        state_ += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        return lo + (hi - lo) * (static_cast<double>(z >> 11) * 0x1.0p-53);
    }

private:
    std::uint64_t state_;
};

// Elements are drawn down each column in turn; swapping the loops would give different matrices
// from the same seed.
inline Eigen::MatrixXd random_matrix(Stream& s, int rows, int cols, double lo = -1, double hi = 1) {
    Eigen::MatrixXd a(rows, cols);
    for (int c = 0; c < cols; ++c)
        for (int i = 0; i < rows; ++i) a(i, c) = s.uniform(lo, hi);
    return a;
}

// Random orthogonal Q diag(eigenvalues drawn from [lo, hi]) Q'.
inline Eigen::MatrixXd random_spd(Stream& s, int n, double lo, double hi) {
    if (n == 0) return Eigen::MatrixXd(0, 0);
    // Uses n * n draws for Q before the n eigenvalue draws; n = 0 returns above without advancing
    // the stream.
    const Eigen::MatrixXd q = random_matrix(s, n, n).householderQr().householderQ();
    Eigen::VectorXd lambda(n);
    for (int i = 0; i < n; ++i) lambda(i) = s.uniform(lo, hi);
    Eigen::MatrixXd a = q * lambda.asDiagonal() * q.transpose();
    return (a + a.transpose()) * 0.5;  // exactly symmetric
}

// Symmetric root from the eigendecomposition. m must be symmetric, since the solver reads only its
// lower triangle, and a negative eigenvalue turns the result into NaN.
inline Eigen::MatrixXd spd_sqrt(const Eigen::MatrixXd& m) {
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(m);
    return eig.eigenvectors() * eig.eigenvalues().cwiseSqrt().asDiagonal() *
           eig.eigenvectors().transpose();
}

// Model data in the library's column-major layout.
struct Problem {
    int r = 0, q = 0, p = 0, groups = 0;
    std::vector<double> yobs, vsamp, xcov;

    // j counts from 0. The result is a view into vsamp, so it dangles once that vector
    // reallocates.
    Eigen::Map<const Eigen::MatrixXd> v(int j) const {
        return {vsamp.data() + static_cast<std::size_t>(j) * r * r, r, r};
    }
    Eigen::Map<const Eigen::VectorXd> y(int j) const {
        return {yobs.data() + static_cast<std::size_t>(j) * r, r};
    }
    Eigen::Map<const Eigen::VectorXd> x(int j) const {
        return {xcov.data() + static_cast<std::size_t>(j) * q, q};
    }
    // X_j = I_r (x) x_j'.
    Eigen::MatrixXd design(int j) const {
        Eigen::MatrixXd d = Eigen::MatrixXd::Zero(r, p);
        // Row i holds x_j' in columns i * q to i * q + q - 1: with r = 2 and q = 2, row 1 fills
        // columns 2 and 3. This needs p = r * q.
        for (int i = 0; i < r; ++i)
            for (int k = 0; k < q; ++k) d(i, i * q + k) = x(j)(k);
        return d;
    }
};

inline Problem make_problem(std::uint64_t seed, int r, int q, int groups) {
    Stream s(seed);
    Problem pr;
    pr.r = r;
    pr.q = q;
    pr.p = r * q;
    pr.groups = groups;
    for (int j = 0; j < groups; ++j) {
        const Eigen::MatrixXd v = random_spd(s, r, 0.2, 1.5);
        pr.vsamp.insert(pr.vsamp.end(), v.data(), v.data() + v.size());
        // The first covariate is a constant 1 and takes no draw, so q = 1 gives an intercept-only
        // model.
        for (int k = 0; k < q; ++k) pr.xcov.push_back(k == 0 ? 1.0 : s.uniform(-1.5, 1.5));
        // The shift separates the outcomes: i = 2 is centred on 1 and spans -1 to 3.
        for (int i = 0; i < r; ++i) pr.yobs.push_back(s.uniform(-2.0, 2.0) + 0.5 * i);
    }
    return pr;
}

inline std::vector<double> to_vector(const Eigen::MatrixXd& a) {
    return {a.data(), a.data() + a.size()};
}

// Largest absolute element of a, at least floor.
inline double scale_of(const Eigen::MatrixXd& a, double floor = 0.0) {
    // maxCoeff needs at least one element, hence the separate answer for an empty matrix.
    return a.size() == 0 ? floor : std::max(floor, a.cwiseAbs().maxCoeff());
}

// Unlike ==, this tells 0.0 from -0.0 and accepts two NaNs with identical bits.
inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace kavrel::testing
