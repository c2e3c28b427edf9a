// Fuzz target for the dense linear algebra: LU factorization, solves and inverse, the Jacobi
// eigen-decomposition and square root, and the product routines. Orders reach past the
// 500-entry work tables of the factorization and the eigen-decomposition.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "entry_points.hpp"
#include "input_decoder.hpp"

namespace {

using kavrel::fuzz::extent;
using kavrel::fuzz::InputDecoder;

// Order of a square matrix: mostly small (negative and zero included), and, while the
// process's budget of large orders lasts, in one case out of large_odds around and beyond
// the work-table limit of 500, up to largest. Large orders take up to seconds under the
// sanitizers, and mutated inputs keep their selector byte, so without the budget they would
// crowd out everything else.
int order(InputDecoder& in, int large_odds, int largest, int& budget) {
    if (large_odds > 0 && in.byte() % large_odds == 1 && budget > 0) {
        --budget;
        return in.in_range(499, largest);
    }
    return in.in_range(-2, 12);
}

// An ld x n matrix: every used element decoded for small orders; for large orders a decoded
// diagonal and a few decoded off-diagonal elements, which keeps each run short.
std::vector<double> square(InputDecoder& in, int n, int ld) {
    std::vector<double> a(extent(static_cast<long long>(ld) * n), 0.0);
    if (n <= 12) {
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < n; ++i) a[std::size_t(i + j * ld)] = in.any();
        }
        return a;
    }
    for (int i = 0; i < n; ++i) a[std::size_t(i + i * ld)] = in.flag() ? in.any() : 1.0 + i;
    for (int k = in.in_range(0, 4); k > 0; --k) {
        const int i = in.in_range(0, n - 1), j = in.in_range(0, n - 1);
        a[std::size_t(i + j * ld)] = in.any();
        a[std::size_t(j + i * ld)] = in.any();
    }
    return a;
}

// A valid pivot vector: j <= piv(j) <= n.
std::vector<int> pivots(InputDecoder& in, int n) {
    std::vector<int> piv(extent(n));
    for (int j = 1; j <= n; ++j) piv[std::size_t(j - 1)] = in.in_range(j, n);
    return piv;
}

std::vector<double> values(InputDecoder& in, long long count) {
    return in.doubles(extent(count));
}

void fuzz_lu(InputDecoder& in, int which) {
    // A factorization of order 500 takes seconds under the sanitizers: rare, and just past
    // the limit. The solves need no table.
    static int budget = 10;
    const int n = order(in, which == 0 ? 16 : 0, 502, budget);
    const int ld = (n > 0 ? n : 0) + in.in_range(0, 3);
    auto a = square(in, n, ld);
    std::vector<int> piv(extent(n));
    double parity = 0.0, logdet = 0.0;
    switch (which) {
        case 0:
            ludcmp_(a.data(), &n, &ld, piv.data(), &parity);
            break;
        case 1: {
            piv = pivots(in, n);
            auto b = values(in, n);
            lubksb_(a.data(), &n, &ld, piv.data(), b.data());
            break;
        }
        case 2: {
            const int nrhs = in.in_range(-1, 4), ncolb = 0;
            auto b = values(in, static_cast<long long>(ld) * (nrhs > 0 ? nrhs : 0));
            solve_(a.data(), b.data(), &n, &ld, &nrhs, &ncolb, piv.data());
            break;
        }
        default: {
            std::vector<double> ainv(a.size());
            inverse_(a.data(), &n, &ld, ainv.data(), piv.data(), &logdet);
            break;
        }
    }
}

void fuzz_eigen(InputDecoder& in, bool root) {
    // The eigen-decomposition of a sparse matrix is quick at any order; the square root's
    // full products are not.
    static int budget = 100;
    const int n = order(in, root ? 0 : 8, 600, budget);
    const int ld = root ? n : (n > 0 ? n : 0) + in.in_range(0, 3);
    auto a = square(in, n, ld);
    std::vector<double> eval(extent(n)), evec(a.size()), work(a.size());
    int nrot = 0;
    if (root) {
        rtmat_(a.data(), &n, eval.data(), evec.data(), work.data());
    } else {
        jacobid_(a.data(), &n, &ld, eval.data(), evec.data(), &nrot);
    }
}

void fuzz_products(InputDecoder& in, int which) {
    const int nrow = in.in_range(-1, 8), ninner = in.in_range(-1, 8), ncol = in.in_range(-1, 8);
    const int nmat = in.in_range(-1, 4);
    const long long r = nrow > 0 ? nrow : 0, k = ninner > 0 ? ninner : 0, c = ncol > 0 ? ncol : 0;
    const long long m = nmat > 0 ? nmat : 0;
    switch (which) {
        case 0: {  // mmult_: leading dimensions at least the row counts
            const int lda = int(r) + in.in_range(0, 3), ldb = int(k) + in.in_range(0, 3), spare = 0;
            auto a = values(in, lda * k), b = values(in, ldb * c);
            std::vector<double> out(extent(lda * c));
            mmult_(a.data(), b.data(), &lda, &ldb, &spare, out.data(), &nrow, &ninner, &ncol);
            break;
        }
        case 1: {  // mammult_, in place half of the time
            const int n = nrow;
            auto a = values(in, r * r), b = values(in, r * r), cs = values(in, r * r * m);
            std::vector<double> wslab(extent(r * r)), wtmp(extent(r * r)), out(cs.size());
            const bool alias = in.flag();
            mammult_(a.data(), b.data(), cs.data(), &n, &nmat, wslab.data(), wtmp.data(),
                     alias ? cs.data() : out.data());
            break;
        }
        case 2: {
            auto a = values(in, r * k * m), b = values(in, k * c * m);
            std::vector<double> out(extent(r * c * m));
            aaprod_(a.data(), b.data(), &nrow, &ninner, &ncol, &nmat, out.data());
            break;
        }
        case 3: {
            auto a = values(in, r * k * m), b = values(in, k * c);
            std::vector<double> out(extent(r * c * m));
            amprod_(a.data(), b.data(), &nrow, &ninner, &ncol, &nmat, out.data());
            break;
        }
        case 4: {
            auto a = values(in, r * k), b = values(in, k * c * m);
            std::vector<double> out(extent(r * c * m));
            maprod_(a.data(), b.data(), &nrow, &ninner, &ncol, &nmat, out.data());
            break;
        }
        case 5: {
            const int ninner2 = in.in_range(-1, 8);
            const long long k2 = ninner2 > 0 ? ninner2 : 0;
            auto a = values(in, r * k * m), b = values(in, k * k2 * m), cs = values(in, k2 * c * m);
            auto out = values(in, r * c);
            std::vector<double> wab(extent(r * k2));
            mmmsum_(a.data(), b.data(), cs.data(), &nrow, &ninner, &ninner2, &ncol, &nmat,
                    wab.data(), out.data());
            break;
        }
        default: {  // load_: 1 <= islab <= nmat
            const int n = nrow, slabs = int(m) + 1, islab = in.in_range(1, slabs);
            std::vector<double> stack(extent(r * r * slabs));
            auto fac = values(in, r * r);
            load_(stack.data(), fac.data(), &n, &slabs, &islab);
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    InputDecoder in(data, size);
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
