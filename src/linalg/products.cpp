// Dense matrix products for the host: C = A*B with explicit leading dimensions, products over
// stacks of matrices, the sandwich A*C_k*B over a stack, an accumulated sum of triple
// products, and L*L' from a lower-triangular factor into one slab of a stack.
//
// Every element of a product is one inner product formed from zero by adding the terms in
// increasing index order, exactly as the textbook triple loop forms it. The loops here visit
// the elements column by column and keep the running sums in the output (or in a small local
// block), so that the innermost loop runs down columns with unit stride; each element still
// receives the same additions in the same order, so the results are those of the plain loop,
// bit for bit. Outputs must not share storage with inputs, except that mammult_ may write its
// result over its stack argument (each slab is staged in scratch first).
#include <algorithm>
#include <cstddef>

#include "kavrel/kavrel.h"
#include "linalg/matrix_view.hpp"

namespace kavrel::linalg {

namespace {

inline Index count(const int* n) { return extent(*n); }

inline ConstMatrix read_only(Matrix m) { return {m.data(), m.ld()}; }

// c(1..nrow, 1..ncol) = a(1..nrow, 1..ninner) * b(1..ninner, 1..ncol); zeros if ninner < 1.
// c must not share storage with a or b.
void multiply(ConstMatrix a, ConstMatrix b, Matrix c, Index nrow, Index ninner, Index ncol) {
    for (Index j = 1; j <= ncol; ++j) {
        double* const c_j = c.column(j);
        for (Index i = 0; i < nrow; ++i) c_j[i] = 0.0;
        for (Index m = 1; m <= ninner; ++m) {
            const double* const a_m = a.column(m);
            const double b_mj = b(m, j);
            for (Index i = 0; i < nrow; ++i) c_j[i] += a_m[i] * b_mj;
        }
    }
}

// out(1..nrow, 1..ncol) = s + out with s = wab*c formed from zero: out gains each element's
// inner product as one addition. The sums are kept in a block of rows at a time.
void add_product(ConstMatrix wab, ConstMatrix c, Matrix out, Index nrow, Index ninner,
                 Index ncol) {
    constexpr Index kBlock = 128;
    double sum[kBlock];
    for (Index j = 1; j <= ncol; ++j) {
        double* const out_j = out.column(j);
        for (Index first = 0; first < nrow; first += kBlock) {
            const Index rows = std::min(kBlock, nrow - first);
            for (Index i = 0; i < rows; ++i) sum[i] = 0.0;
            for (Index m = 1; m <= ninner; ++m) {
                const double* const wab_m = wab.column(m) + first;
                const double c_mj = c(m, j);
                for (Index i = 0; i < rows; ++i) sum[i] += wab_m[i] * c_mj;
            }
            for (Index i = 0; i < rows; ++i) out_j[first + i] = sum[i] + out_j[first + i];
        }
    }
}

void copy(ConstMatrix from, Matrix to, Index nrow, Index ncol) {
    for (Index j = 1; j <= ncol; ++j) std::copy_n(from.column(j), nrow, to.column(j));
}

}  // namespace

}  // namespace kavrel::linalg

using namespace kavrel;
using linalg::count;

extern "C" {

void mmult_(const double* a, const double* b, const int* lda, const int* ldb,
            const int* /*nspare: never read*/, double* c, const int* nrow, const int* ninner,
            const int* ncol) {
    linalg::multiply(ConstMatrix(a, *lda), ConstMatrix(b, *ldb), Matrix(c, *lda), count(nrow),
                     count(ninner), count(ncol));
}

void aaprod_(const double* a, const double* b, const int* nrow, const int* ninner,
             const int* ncol, const int* nmat, double* c) {
    const Index rows = count(nrow), inner = count(ninner), cols = count(ncol);
    const ConstStack left(a, rows, inner), right(b, inner, cols);
    const Stack product(c, rows, cols);
    for (Index k = 1; k <= *nmat; ++k) {
        linalg::multiply(left.slab(k), right.slab(k), product.slab(k), rows, inner, cols);
    }
}

void amprod_(const double* a, const double* b, const int* nrow, const int* ninner,
             const int* ncol, const int* nmat, double* c) {
    const Index rows = count(nrow), inner = count(ninner), cols = count(ncol);
    const ConstStack left(a, rows, inner);
    const Stack product(c, rows, cols);
    for (Index k = 1; k <= *nmat; ++k) {
        linalg::multiply(left.slab(k), ConstMatrix(b, inner), product.slab(k), rows, inner, cols);
    }
}

void maprod_(const double* a, const double* b, const int* nrow, const int* ninner,
             const int* ncol, const int* nmat, double* c) {
    const Index rows = count(nrow), inner = count(ninner), cols = count(ncol);
    const ConstStack right(b, inner, cols);
    const Stack product(c, rows, cols);
    for (Index k = 1; k <= *nmat; ++k) {
        linalg::multiply(ConstMatrix(a, rows), right.slab(k), product.slab(k), rows, inner, cols);
    }
}

void mammult_(const double* a, const double* b, const double* c, const int* n,
              const int* nmat, double* wslab, double* wtmp, double* out) {
    const Index order = count(n);
    const ConstMatrix left(a, order), right(b, order);
    const Matrix slab(wslab, order), tmp(wtmp, order);
    // c and out may be the same array: slab k of c is staged in wslab before slab k of out is
    // written, and no other slab is touched meanwhile.
    for (Index k = 1; k <= *nmat; ++k) {
        const Index offset = (k - 1) * order * order;
        linalg::copy(ConstMatrix(c + offset, order), slab, order, order);
        linalg::multiply(left, linalg::read_only(slab), tmp, order, order, order);
        linalg::multiply(linalg::read_only(tmp), right, slab, order, order, order);
        linalg::copy(linalg::read_only(slab), Matrix(out + offset, order), order, order);
    }
}

void mmmsum_(const double* a, const double* b, const double* c, const int* nrow,
             const int* ninner1, const int* ninner2, const int* ncol, const int* nmat,
             double* wab, double* out) {
    const Index rows = count(nrow), inner1 = count(ninner1), inner2 = count(ninner2),
                cols = count(ncol);
    const ConstStack left(a, rows, inner1), middle(b, inner1, inner2), right(c, inner2, cols);
    const Matrix ab(wab, rows), sum(out, rows);
    for (Index k = 1; k <= *nmat; ++k) {
        linalg::multiply(left.slab(k), middle.slab(k), ab, rows, inner1, inner2);
        linalg::add_product(linalg::read_only(ab), right.slab(k), sum, rows, inner2, cols);
    }
}

void load_(double* stack, const double* fac, const int* n, const int* /*nmat: never read*/,
           const int* islab) {
    const Index order = *n;
    // The slab of an order below 1 has no elements: nothing is written.
    if (order < 1) return;
    const Matrix s = Stack(stack, order, order).slab(*islab);
    const ConstMatrix l(fac, order);
    s(1, 1) = l(1, 1) * l(1, 1);
    for (Index i = 2; i <= order; ++i) {
        double diagonal = l(i, i) * l(i, i);
        for (Index m = 1; m < i; ++m) diagonal += l(i, m) * l(i, m);
        s(i, i) = diagonal;
        for (Index k = 1; k < i; ++k) {
            double v = 0.0;
            for (Index m = 1; m <= k; ++m) v += l(i, m) * l(k, m);
            s(i, k) = v;
            s(k, i) = v;
        }
    }
}

}  // extern "C"
