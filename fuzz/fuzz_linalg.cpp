// Fuzz target for the dense linear algebra: LU factorization, solves and inverse, the Jacobi
// eigen-decomposition and square root, and the product routines. Orders reach past the
// 500-entry work tables of the factorization and the eigen-decomposition.
//
// Matrices are structured (structured_input.hpp): general ones for the LU routines, symmetric
// ones (positive definite, rank deficient, clustered eigenvalues, indefinite, raw) for the
// eigen-decomposition, and the back substitution gets the factors and pivots of a real
// factorization. Besides the sanitizers, each call is checked against its contract: repeated
// calls agree bit for bit, the solve and the inverse factor exactly as ludcmp_ does, the
// eigen-decomposition leaves what it must not write, and every product equals the plain inner
// products in increasing index order.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "entry_points.hpp"
#include "oracle.hpp"
#include "structured_input.hpp"

namespace {

using kavrel::fuzz::extent;
using kavrel::fuzz::require;
using kavrel::fuzz::same_bits;
using kavrel::fuzz::same_value;
using kavrel::fuzz::StructuredInput;

// Order of a square matrix: mostly small (negative and zero included), and, while the
// process's budget of large orders lasts, in one case out of large_odds around and beyond
// the work-table limit of 500, up to largest. Large orders take up to seconds under the
// sanitizers, and mutated inputs keep their selector byte, so without the budget they would
// crowd out everything else.
int order(StructuredInput& in, int large_odds, int largest, int& budget) {
    if (large_odds > 0 && in.byte() % large_odds == 1 && budget > 0) {
        --budget;
        return in.in_range(499, largest);
    }
    return in.in_range(-2, 12);
}

// An ld x n matrix, general or symmetric. For large orders: a decoded diagonal and a few
// decoded off-diagonal pairs, which keeps each run short.
std::vector<double> square(StructuredInput& in, int n, int ld, bool symmetric) {
    std::vector<double> a(extent(static_cast<long long>(ld) * n), 0.0);
    if (n <= 0) return a;
    if (n <= 12) {
        if (symmetric) {
            in.symmetric(a.data(), n, ld);
        } else {
            in.general(a.data(), n, ld);
        }
        return a;
    }
    const double s = in.scale();
    for (int i = 0; i < n; ++i) a[std::size_t(i + i * ld)] = in.flag() ? in.value() : s * (1.0 + i);
    for (int k = in.in_range(0, 4); k > 0; --k) {
        const int i = in.in_range(0, n - 1), j = in.in_range(0, n - 1);
        a[std::size_t(i + j * ld)] = in.value();
        a[std::size_t(j + i * ld)] = symmetric ? a[std::size_t(i + j * ld)] : in.value();
    }
    return a;
}

// A decoded pivot vector, valid (j <= piv(j) <= n) unless `invalid`.
std::vector<int> pivots(StructuredInput& in, int n) {
    std::vector<int> piv(extent(n));
    for (int j = 1; j <= n; ++j) piv[std::size_t(j - 1)] = in.in_range(j, n);
    return piv;
}

struct Factors {
    std::vector<double> lu;
    std::vector<int> piv;
    double parity = 0.0;
};

Factors factor(const std::vector<double>& a, int n, int ld) {
    Factors f{a, std::vector<int>(extent(n)), 0.0};
    ludcmp_(f.lu.data(), &n, &ld, f.piv.data(), &f.parity);
    return f;
}

void fuzz_lu(StructuredInput& in, int which) {
    // A factorization of order 500 takes seconds under the sanitizers: rare, and just past
    // the limit. The solves need no table.
    static int budget = 10;
    const int n = order(in, which == 0 ? 16 : 0, 502, budget);
    const int ld = (n > 0 ? n : 0) + in.in_range(0, 3);
    const auto a = square(in, n, ld, false);
    const bool small = n <= 12;
    switch (which) {
        case 0: {
            const Factors f = factor(a, n, ld);
            require(f.parity == 1.0 || f.parity == -1.0, "ludcmp_: parity is +1 or -1");
            for (int j = 1; j <= n; ++j) {
                const int p = f.piv[std::size_t(j - 1)];
                require(p >= j && p <= n, "ludcmp_: pivot j <= piv(j) <= n");
            }
            if (small) {
                const Factors again = factor(a, n, ld);
                require(same_bits(f.lu, again.lu) && f.piv == again.piv, "ludcmp_: repeatable");
            }
            break;
        }
        case 1: {
            if (!KAVREL_HAVE(ludcmp_)) return;
            // Factors of a real factorization most of the time; decoded pivots otherwise.
            Factors f = in.byte() % 4 != 0 ? factor(a, n, ld) : Factors{a, pivots(in, n), 1.0};
            const auto b = in.data(n, in.scale());
            auto x = b;
            lubksb_(f.lu.data(), &n, &ld, f.piv.data(), x.data());
            auto y = b;
            lubksb_(f.lu.data(), &n, &ld, f.piv.data(), y.data());
            require(same_bits(x, y), "lubksb_: repeatable");
            break;
        }
        case 2: {
            const int nrhs = in.in_range(-1, 4), ncolb = 0;
            const auto b = in.data(static_cast<long long>(ld) * (nrhs > 0 ? nrhs : 0), in.scale());
            auto lu = a, x = b;
            std::vector<int> piv(extent(n));
            solve_(lu.data(), x.data(), &n, &ld, &nrhs, &ncolb, piv.data());
            if (KAVREL_HAVE(ludcmp_) && KAVREL_HAVE(lubksb_) && small) {
                // The factors are ludcmp_'s, and each column is lubksb_'s solve with them.
                const Factors f = factor(a, n, ld);
                require(same_bits(lu, f.lu) && piv == f.piv, "solve_: factors as ludcmp_");
                for (int c = 0; n > 0 && c < nrhs; ++c) {
                    std::vector<double> col(b.begin() + std::ptrdiff_t(c) * ld,
                                            b.begin() + std::ptrdiff_t(c) * ld + n);
                    lubksb_(f.lu.data(), &n, &ld, f.piv.data(), col.data());
                    for (int i = 0; i < n; ++i) {
                        require(same_bits(col[std::size_t(i)], x[std::size_t(i + c * ld)]),
                                "solve_: each column as lubksb_");
                    }
                }
            }
            break;
        }
        default: {
            auto lu = a;
            std::vector<double> ainv(a.size());
            std::vector<int> piv(extent(n));
            double logdet = 0.0;
            inverse_(lu.data(), &n, &ld, ainv.data(), piv.data(), &logdet);
            if (n < 1) require(logdet == 0.0, "inverse_: log determinant 0 for n < 1");
            if (KAVREL_HAVE(ludcmp_) && small) {
                const Factors f = factor(a, n, ld);
                require(same_bits(lu, f.lu) && piv == f.piv, "inverse_: factors as ludcmp_");
            }
            break;
        }
    }
}

void fuzz_eigen(StructuredInput& in, bool root) {
    // The eigen-decomposition of a sparse matrix is quick at any order; the square root's
    // full products are not.
    static int budget = 100;
    const int n = order(in, root ? 0 : 8, 600, budget);
    const int ld = root ? n : (n > 0 ? n : 0) + in.in_range(0, 3);
    const auto a = square(in, n, ld, true);
    std::vector<double> eval(extent(n)), evec(a.size()), work(a.size());
    int nrot = 0;
    auto out = a;
    if (root) {
        rtmat_(out.data(), &n, eval.data(), evec.data(), work.data());
        if (KAVREL_HAVE(jacobid_) && n <= 12) {
            auto copy = a;
            std::vector<double> eval2(eval.size()), evec2(evec.size());
            jacobid_(copy.data(), &n, &n, eval2.data(), evec2.data(), &nrot);
            require(same_bits(eval, eval2), "rtmat_: eigenvalues as jacobid_ returns them");
        }
        return;
    }
    jacobid_(out.data(), &n, &ld, eval.data(), evec.data(), &nrot);
    require(n >= 1 || nrot == 0, "jacobid_: no rotations for n < 1");
    for (int j = 0; j < n; ++j) {
        for (int i = j; i < ld; ++i) {
            require(same_bits(out[std::size_t(i + j * ld)], a[std::size_t(i + j * ld)]),
                    "jacobid_: diagonal and lower triangle unchanged");
        }
    }
    if (n <= 12) {
        auto copy = a;
        std::vector<double> eval2(eval.size()), evec2(evec.size());
        int nrot2 = 0;
        jacobid_(copy.data(), &n, &ld, eval2.data(), evec2.data(), &nrot2);
        require(same_bits(eval, eval2) && nrot == nrot2 && same_bits(copy, out),
                "jacobid_: repeatable");
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < n; ++i) {
                require(same_bits(evec[std::size_t(i + j * ld)], evec2[std::size_t(i + j * ld)]),
                        "jacobid_: repeatable eigenvectors");
            }
        }
    }
}

// Every element of the stacked product c (slab k, leading dimension ldc) equals the plain
// inner product of a's slab ka and b's slab kb.
void require_plain(const std::vector<double>& c, int ldc, long long cslab, const double* a,
                   int lda, const double* b, int ldb, int nrow, int ninner, int ncol,
                   const char* what) {
    std::vector<double> ref(extent(static_cast<long long>(ldc) * (ncol > 0 ? ncol : 0)), 0.0);
    kavrel::fuzz::plain_product(a, lda, b, ldb, nrow, ninner, ncol, ref.data(), ldc);
    for (int j = 0; j < ncol; ++j) {
        for (int i = 0; i < nrow; ++i) {
            require(same_value(c[std::size_t(cslab + i + static_cast<long long>(j) * ldc)],
                               ref[std::size_t(i + j * ldc)]),
                    what);
        }
    }
}

void fuzz_products(StructuredInput& in, int which) {
    const int nrow = in.in_range(-1, 8), ninner = in.in_range(-1, 8), ncol = in.in_range(-1, 8);
    const int nmat = in.in_range(-1, 4);
    const long long r = nrow > 0 ? nrow : 0, k = ninner > 0 ? ninner : 0, c = ncol > 0 ? ncol : 0;
    const long long m = nmat > 0 ? nmat : 0;
    auto values = [&](long long count) { return in.data(count, in.scale()); };
    switch (which) {
        case 0: {  // mmult_: leading dimensions at least the row counts
            const int lda = int(r) + in.in_range(0, 3), ldb = int(k) + in.in_range(0, 3), spare = 0;
            auto a = values(lda * k), b = values(ldb * c);
            const double sentinel = in.value();
            std::vector<double> out(extent(lda * c), sentinel);
            mmult_(a.data(), b.data(), &lda, &ldb, &spare, out.data(), &nrow, &ninner, &ncol);
            require_plain(out, lda, 0, a.data(), lda, b.data(), ldb, int(r), int(k), int(c),
                          "mmult_: plain inner products");
            for (long long j = 0; j < c; ++j) {
                for (long long i = r; i < lda; ++i) {
                    require(same_bits(out[std::size_t(i + j * lda)], sentinel),
                            "mmult_: rows below nrow untouched");
                }
            }
            break;
        }
        case 1: {  // mammult_, in place half of the time
            const int n = nrow;
            auto a = values(r * r), b = values(r * r), cs = values(r * r * m);
            const auto original = cs;
            std::vector<double> wslab(extent(r * r)), wtmp(extent(r * r)), out(cs.size());
            const bool alias = in.flag();
            mammult_(a.data(), b.data(), cs.data(), &n, &nmat, wslab.data(), wtmp.data(),
                     alias ? cs.data() : out.data());
            const auto& result = alias ? cs : out;
            std::vector<double> ac(extent(r * r));
            for (long long s = 0; s < m; ++s) {
                kavrel::fuzz::plain_product(a.data(), int(r), original.data() + s * r * r, int(r),
                                            int(r), int(r), int(r), ac.data(), int(r));
                require_plain(result, int(r), s * r * r, ac.data(), int(r), b.data(), int(r),
                              int(r), int(r), int(r), "mammult_: (A C_k) B as plain products");
            }
            break;
        }
        case 2: {
            auto a = values(r * k * m), b = values(k * c * m);
            std::vector<double> out(extent(r * c * m));
            aaprod_(a.data(), b.data(), &nrow, &ninner, &ncol, &nmat, out.data());
            for (long long s = 0; s < m; ++s) {
                require_plain(out, int(r), s * r * c, a.data() + s * r * k, int(r),
                              b.data() + s * k * c, int(k), int(r), int(k), int(c),
                              "aaprod_: plain inner products");
            }
            break;
        }
        case 3: {
            auto a = values(r * k * m), b = values(k * c);
            std::vector<double> out(extent(r * c * m));
            amprod_(a.data(), b.data(), &nrow, &ninner, &ncol, &nmat, out.data());
            for (long long s = 0; s < m; ++s) {
                require_plain(out, int(r), s * r * c, a.data() + s * r * k, int(r), b.data(),
                              int(k), int(r), int(k), int(c), "amprod_: plain inner products");
            }
            break;
        }
        case 4: {
            auto a = values(r * k), b = values(k * c * m);
            std::vector<double> out(extent(r * c * m));
            maprod_(a.data(), b.data(), &nrow, &ninner, &ncol, &nmat, out.data());
            for (long long s = 0; s < m; ++s) {
                require_plain(out, int(r), s * r * c, a.data(), int(r), b.data() + s * k * c,
                              int(k), int(r), int(k), int(c), "maprod_: plain inner products");
            }
            break;
        }
        case 5: {
            const int ninner2 = in.in_range(-1, 8);
            const long long k2 = ninner2 > 0 ? ninner2 : 0;
            auto a = values(r * k * m), b = values(k * k2 * m), cs = values(k2 * c * m);
            auto out = values(r * c);
            std::vector<double> wab(extent(r * k2));
            mmmsum_(a.data(), b.data(), cs.data(), &nrow, &ninner, &ninner2, &ncol, &nmat,
                    wab.data(), out.data());
            break;
        }
        default: {  // load_: 1 <= islab <= nmat; the other slabs untouched
            const int n = nrow, slabs = int(m) + 1, islab = in.in_range(1, slabs);
            const double sentinel = in.value();
            std::vector<double> stack(extent(r * r * slabs), sentinel);
            std::vector<double> fac(extent(r * r), 0.0);
            if (in.flag()) {
                in.general(fac.data(), int(r), int(r));
            } else {
                fac = values(r * r);
            }
            load_(stack.data(), fac.data(), &n, &slabs, &islab);
            for (long long s = 0; s < slabs; ++s) {
                for (long long e = 0; e < r * r; ++e) {
                    const double v = stack[std::size_t(s * r * r + e)];
                    if (s + 1 != islab) require(same_bits(v, sentinel), "load_: other slabs untouched");
                }
            }
            const double* w = stack.data() + (islab - 1) * r * r;
            for (long long j = 0; j < r; ++j) {
                for (long long i = 0; i < j; ++i) {
                    require(same_value(w[i + j * r], w[j + i * r]), "load_: both triangles alike");
                }
            }
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    StructuredInput in(data, size);
    const int which = in.byte() % 13;
    static const void* const routines[13] = {
        reinterpret_cast<const void*>(&ludcmp_),  reinterpret_cast<const void*>(&lubksb_),
        reinterpret_cast<const void*>(&solve_),   reinterpret_cast<const void*>(&inverse_),
        reinterpret_cast<const void*>(&jacobid_), reinterpret_cast<const void*>(&rtmat_),
        reinterpret_cast<const void*>(&mmult_),   reinterpret_cast<const void*>(&mammult_),
        reinterpret_cast<const void*>(&aaprod_),  reinterpret_cast<const void*>(&amprod_),
        reinterpret_cast<const void*>(&maprod_),  reinterpret_cast<const void*>(&mmmsum_),
        reinterpret_cast<const void*>(&load_)};
    if (routines[which] == nullptr) return 0;
    if (which < 4) {
        fuzz_lu(in, which);
    } else if (which < 6) {
        fuzz_eigen(in, which == 5);
    } else {
        fuzz_products(in, which - 6);
    }
    return 0;
}
