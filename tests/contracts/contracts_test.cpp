// Contract tests of every entry point: with each array allocated at exactly its documented
// size (guarded by canaries, rows beyond the order of a larger leading dimension included),
// a call must stay inside its arrays, leave the arrays it only reads bit for bit unchanged
// and write nothing but the outputs and scratch arrays of its contract. For the documented
// degenerate cases (order 0, counts below 1, early exits) only the listed stores may happen.
//
// One table drives the test: a row per entry point, with a few dimension sets per row.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "contracts/guarded_frame.hpp"
#include "contracts/valid_inputs.hpp"
#include "contracts/weak_entry_points.hpp"

namespace kavrel::contracts {
namespace {

using Dims = std::map<std::string, int>;

// One Row describes an entry point: the routines that must be linked, the dimension sets to try,
// and a function that builds every argument in a Frame, states which elements may change, arms the
// frame and makes the call. table() holds the rows, all_cases() flattens them into (row, case)
// indices, and the parameterised test runs each pair on a fresh Frame and then verifies it. Inputs
// that are themselves results, such as LU factors, come from other entry points, so those are
// listed as needed too. Two closing tests hold the table against the export list.
struct Row {
    const char* name;
    std::vector<const void*> needs;  // the routine and the routines its inputs come from
    std::vector<Dims> cases;
    void (*run)(Frame&, const Dims&);  // builds the arguments, arms the frame, calls
};

// Brings routines of different signatures to one pointer type, so a row can list them together and
// the test can compare each with null.
template <class... F>
std::vector<const void*> needs(F*... routines) {
    return {reinterpret_cast<const void*>(routines)...};
}

// Entry content of element (i, j) of an n-row column-major array.
auto from(const std::vector<double>& m, int n) {
    // The vector is held by reference and must outlive the filler. Indices start from 1: with n =
    // 3, element (2, 3) reads position 1 + 2 * 3 = 7.
    return [&m, n](int i, int j) { return m[std::size_t(i - 1 + (j - 1) * n)]; };
}
auto from3(const std::vector<double>& m, int rows, int cols) {
    // Slabs follow one another, each rows * cols long. For 2 x 2 slabs, element (2, 1, 3) reads
    // position 1 + 0 + 8 = 9.
    return [&m, rows, cols](int i, int j, int k) {
        return m[std::size_t(i - 1 + (j - 1) * rows + (k - 1) * rows * cols)];
    };
}
auto value(int salt) {
    // Each array takes its own salt, so two arguments of one call are not filled from the same
    // sequence.
    return [salt](int i, int j) { return noise(i, j, salt); };
}
auto value3(int salt) {
    // The slab number is folded into the row index in steps of 7, so slabs of up to seven rows
    // never ask for the same (row, column) pair.
    return [salt](int i, int j, int k) { return noise(i + 7 * k, j, salt); };
}

using enum Role;

// Built once on first use. The unary plus in front of each lambda turns it into the plain function
// pointer that Row stores, which is possible because none of them captures anything.
const std::vector<Row>& table() {
    static const std::vector<Row> rows = {
        // ---------------------------------------------------------------- LU routines
        {"ludcmp_", needs(ludcmp_),
         {{{"n", 0}, {"ld", 0}}, {{"n", 0}, {"ld", 3}}, {{"n", -1}, {"ld", 2}},
          {{"n", 1}, {"ld", 1}}, {{"n", 1}, {"ld", 4}}, {{"n", 3}, {"ld", 3}},
          {{"n", 4}, {"ld", 7}}},
         +[](Frame& f, const Dims& d) {
             // Where ld exceeds n, as in n = 4 and ld = 7, each column has rows beyond the order
             // that the call must leave alone.
             const int n = d.at("n"), ld = d.at("ld");
             const auto m = general_matrix(n, 1);
             auto* a = f.matrix("a", InOut, ld, n, n, from(m, n));
             auto* pn = f.iscalar("n", In, n);
             auto* pld = f.iscalar("ld", In, ld);
             auto* piv = f.ivector("piv", Out, n);
             auto* parity = f.scalar("parity", Out, 7.0);
             // For order 0 or -1 parity is the only permitted store, even when ld is positive.
             if (n < 1) f.only_written({"parity"});
             // All arguments, their contents and the restrictions on them must be in place before
             // the frame is armed, and the call comes after it. Every row keeps this order.
             f.arm();
             ludcmp_(a, pn, pld, piv, parity);
         }},
        {"lubksb_", needs(lubksb_, ludcmp_),
         {{{"n", 0}, {"ld", 2}}, {{"n", 1}, {"ld", 1}}, {{"n", 3}, {"ld", 3}},
          {{"n", 4}, {"ld", 6}}},
         +[](Frame& f, const Dims& d) {
             const int n = d.at("n"), ld = d.at("ld");
             // The routine under test only substitutes, so its factors and pivots are prepared
             // first. That is why ludcmp_ is among the needs of this row.
             const auto lu = lu_factors(general_matrix(n, 2), n);
             auto* a = f.matrix("a", In, ld, n, n, from(lu.lu, n));
             auto* pn = f.iscalar("n", In, n);
             auto* pld = f.iscalar("ld", In, ld);
             auto* piv = f.ivector("piv", In, lu.piv);
             // Gives 0, -0.5, 0.5, 1.5 for n = 4: the right-hand side starts with a zero and then
             // changes sign.
             auto* b = f.vector("b", InOut, n, [](int i) { return i == 1 ? 0.0 : i - 2.5; });
             f.arm();
             lubksb_(a, pn, pld, piv, b);
         }},
        {"solve_", needs(solve_),
         {{{"n", 0}, {"ld", 2}, {"nrhs", 1}}, {{"n", 1}, {"ld", 1}, {"nrhs", 1}},
          {{"n", 3}, {"ld", 5}, {"nrhs", 2}}, {{"n", 3}, {"ld", 3}, {"nrhs", 0}},
          {{"n", 2}, {"ld", 4}, {"nrhs", 3}}},
         +[](Frame& f, const Dims& d) {
             // The matrix and the right-hand sides share one leading dimension, so with n = 3 and
             // ld = 5 both have two padding rows per column.
             const int n = d.at("n"), ld = d.at("ld"), nrhs = d.at("nrhs");
             const auto m = general_matrix(n, 3);
             auto* a = f.matrix("a", InOut, ld, n, n, from(m, n));
             auto* b = f.matrix("b", InOut, ld, n, nrhs, value(4));
             auto* pn = f.iscalar("n", In, n);
             auto* pld = f.iscalar("ld", In, ld);
             auto* pnrhs = f.iscalar("nrhs", In, nrhs);
             // This argument is part of the signature, but the routine must not look at it.
             auto* ncolb = f.unread("ncolb");
             auto* piv = f.ivector("piv", Out, n);
             // Only order 0 forbids every store. With n = 3 and no right-hand sides, a and piv may
             // still be written.
             if (n < 1) f.only_written({});
             f.arm();
             solve_(a, b, pn, pld, pnrhs, ncolb, piv);
         }},
        {"inverse_", needs(inverse_),
         {{{"n", 0}, {"ld", 3}}, {{"n", 1}, {"ld", 1}}, {{"n", 1}, {"ld", 2}},
          {{"n", 3}, {"ld", 3}}, {{"n", 4}, {"ld", 6}}},
         +[](Frame& f, const Dims& d) {
             const int n = d.at("n"), ld = d.at("ld");
             const auto m = general_matrix(n, 5);
             auto* a = f.matrix("a", InOut, ld, n, n, from(m, n));
             auto* pn = f.iscalar("n", In, n);
             auto* pld = f.iscalar("ld", In, ld);
             // The inverse uses the same leading dimension as a, so its padding rows are under
             // guard as well.
             auto* ainv = f.matrix("ainv", Out, ld, n, n);
             auto* piv = f.ivector("piv", Out, n);
             auto* logdet = f.scalar("logdet", Out, 5.0);
             // An order of 0 still has to be able to set the log determinant, while the matrices
             // and pivots stay untouched.
             if (n < 1) f.only_written({"logdet"});
             f.arm();
             inverse_(a, pn, pld, ainv, piv, logdet);
         }},
        // ---------------------------------------------------- eigen-decomposition, root
        {"jacobid_", needs(jacobid_),
         {{{"n", 0}, {"ld", 2}}, {{"n", 1}, {"ld", 1}}, {{"n", 2}, {"ld", 4}},
          {{"n", 4}, {"ld", 4}}, {{"n", 5}, {"ld", 8}}},
         +[](Frame& f, const Dims& d) {
             const int n = d.at("n"), ld = d.at("ld");
             // The routine is given a full symmetric matrix, although it may read only the
             // diagonal and the elements above it.
             const auto m = spd_matrix(n, 6);
             auto* a = f.matrix("a", InOut, ld, n, n, from(m, n));
             // The strict lower triangle is never read or written; the diagonal only read.
             f.hole_matrix("a", ld, [n](int i, int j) { return i > j && i <= n; });
             // Together with the hole this leaves just the strict upper triangle writable: 6 of
             // the 16 elements when n = 4.
             f.freeze_matrix("a", ld, [](int i, int j) { return i == j; });
             auto* pn = f.iscalar("n", In, n);
             auto* pld = f.iscalar("ld", In, ld);
             auto* eval = f.vector("eval", Out, n);
             auto* evec = f.matrix("evec", Out, ld, n, n);
             auto* nrot = f.iscalar("nrot", Out, 99);
             // nrot enters as 99 and is the one value that may change at order 0.
             if (n < 1) f.only_written({"nrot"});
             f.arm();
             jacobid_(a, pn, pld, eval, evec, nrot);
         }},
        {"rtmat_", needs(rtmat_),
         {{{"n", 0}}, {{"n", 1}}, {{"n", 2}}, {{"n", 5}}},
         +[](Frame& f, const Dims& d) {
             // There is no separate leading dimension here: n serves for all three matrices, so no
             // case has padding rows.
             const int n = d.at("n");
             const auto m = spd_matrix(n, 7);
             auto* a = f.matrix("a", InOut, n, n, n, from(m, n));
             auto* pn = f.iscalar("n", In, n);
             // The eigenvalues and eigenvectors are outputs of the contract, while a is replaced
             // in place.
             auto* eval = f.vector("eval", Out, n);
             auto* evec = f.matrix("evec", Out, n, n, n);
             auto* work = f.matrix("work", Out, n, n, n);
             f.arm();
             rtmat_(a, pn, eval, evec, work);
         }},
        // ------------------------------------------------------------- product routines
        {"mmult_", needs(mmult_),
         {{{"nrow", 2}, {"ninner", 3}, {"ncol", 2}, {"lda", 4}, {"ldb", 5}},
          {{"nrow", 1}, {"ninner", 1}, {"ncol", 1}, {"lda", 1}, {"ldb", 1}},
          {{"nrow", 3}, {"ninner", 0}, {"ncol", 2}, {"lda", 4}, {"ldb", 1}},
          {{"nrow", 0}, {"ninner", 2}, {"ncol", 2}, {"lda", 2}, {"ldb", 2}},
          {{"nrow", 2}, {"ninner", 2}, {"ncol", 0}, {"lda", 3}, {"ldb", 2}}},
         +[](Frame& f, const Dims& d) {
             const int nrow = d.at("nrow"), ninner = d.at("ninner"), ncol = d.at("ncol");
             const int lda = d.at("lda"), ldb = d.at("ldb");
             // Only the leading nrow x ninner part of a holds data. In the first case two of the
             // four rows in each column are padding.
             auto* a = f.matrix("a", In, lda, nrow, ninner, value(8));
             auto* b = f.matrix("b", In, ldb, ninner, ncol, value(9));
             auto* plda = f.iscalar("lda", In, lda);
             auto* pldb = f.iscalar("ldb", In, ldb);
             // Another argument that the signature carries and the routine must not read.
             auto* nspare = f.unread("nspare");
             // The product is stored with the leading dimension of a, not with nrow, so for lda =
             // 4 and nrow = 2 the result also has padding rows that must survive.
             auto* c = f.matrix("c", Out, lda, nrow, ncol);
             auto* pnrow = f.iscalar("nrow", In, nrow);
             auto* pninner = f.iscalar("ninner", In, ninner);
             auto* pncol = f.iscalar("ncol", In, ncol);
             f.arm();
             mmult_(a, b, plda, pldb, nspare, c, pnrow, pninner, pncol);
         }},
        {"mammult_", needs(mammult_),
         {{{"n", 2}, {"nmat", 3}, {"alias", 0}}, {{"n", 3}, {"nmat", 2}, {"alias", 1}},
          {{"n", 1}, {"nmat", 1}, {"alias", 0}}, {{"n", 0}, {"nmat", 2}, {"alias", 0}},
          {{"n", 2}, {"nmat", 0}, {"alias", 0}}},
         +[](Frame& f, const Dims& d) {
             const int n = d.at("n"), nmat = d.at("nmat");
             // In the aliased case c and out are one array, so the routine has to finish reading a
             // slab before it overwrites it.
             const bool alias = d.at("alias") != 0;  // out may be the same array as c
             auto* a = f.matrix("a", In, n, n, n, value(10));
             auto* b = f.matrix("b", In, n, n, n, value(11));
             // The role follows the aliasing: as a separate array c must come back unchanged, as
             // the shared one it also takes the result.
             auto* c = f.stack("c", alias ? InOut : In, n, n, nmat, value3(12));
             auto* pn = f.iscalar("n", In, n);
             auto* pnmat = f.iscalar("nmat", In, nmat);
             auto* wslab = f.matrix("wslab", Scratch, n, n, n);
             auto* wtmp = f.matrix("wtmp", Scratch, n, n, n);
             // When aliased, the same pointer is passed for both arguments and no second array
             // exists.
             auto* out = alias ? c : f.stack("out", Out, n, n, nmat);
             // With no order or no slabs, the two work matrices must not be touched either.
             if (n < 1 || nmat < 1) f.only_written({});
             f.arm();
             mammult_(a, b, c, pn, pnmat, wslab, wtmp, out);
         }},
        {"aaprod_", needs(aaprod_),
         {{{"nrow", 2}, {"ninner", 3}, {"ncol", 2}, {"nmat", 2}},
          {{"nrow", 1}, {"ninner", 1}, {"ncol", 1}, {"nmat", 1}},
          {{"nrow", 2}, {"ninner", 0}, {"ncol", 3}, {"nmat", 2}},
          {{"nrow", 0}, {"ninner", 2}, {"ncol", 2}, {"nmat", 2}},
          {{"nrow", 2}, {"ninner", 2}, {"ncol", 2}, {"nmat", 0}}},
         +[](Frame& f, const Dims& d) {
             // An inner dimension of 0 is a case of its own: both factors are empty while c still
             // has elements, 2 x 3 x 2 of them, which the routine may write.
             const int nrow = d.at("nrow"), ninner = d.at("ninner"), ncol = d.at("ncol"),
                       nmat = d.at("nmat");
             // Stacks are packed without padding. In the first case a and b have 12 elements each
             // and c has 8, so a stride taken from the wrong dimension soon leaves an array.
             auto* a = f.stack("a", In, nrow, ninner, nmat, value3(13));
             auto* b = f.stack("b", In, ninner, ncol, nmat, value3(14));
             auto* pnrow = f.iscalar("nrow", In, nrow);
             auto* pninner = f.iscalar("ninner", In, ninner);
             auto* pncol = f.iscalar("ncol", In, ncol);
             auto* pnmat = f.iscalar("nmat", In, nmat);
             auto* c = f.stack("c", Out, nrow, ncol, nmat);
             f.arm();
             aaprod_(a, b, pnrow, pninner, pncol, pnmat, c);
         }},
        {"amprod_", needs(amprod_),
         {{{"nrow", 2}, {"ninner", 3}, {"ncol", 2}, {"nmat", 2}},
          {{"nrow", 1}, {"ninner", 1}, {"ncol", 1}, {"nmat", 1}},
          {{"nrow", 2}, {"ninner", 0}, {"ncol", 3}, {"nmat", 2}},
          {{"nrow", 3}, {"ninner", 2}, {"ncol", 0}, {"nmat", 2}},
          {{"nrow", 2}, {"ninner", 2}, {"ncol", 2}, {"nmat", 0}}},
         +[](Frame& f, const Dims& d) {
             const int nrow = d.at("nrow"), ninner = d.at("ninner"), ncol = d.at("ncol"),
                       nmat = d.at("nmat");
             auto* a = f.stack("a", In, nrow, ninner, nmat, value3(15));
             // The right factor is a single matrix used for all slabs of a, unlike aaprod_, where
             // both factors are stacks.
             auto* b = f.matrix("b", In, ninner, ninner, ncol, value(16));
             auto* pnrow = f.iscalar("nrow", In, nrow);
             auto* pninner = f.iscalar("ninner", In, ninner);
             auto* pncol = f.iscalar("ncol", In, ncol);
             auto* pnmat = f.iscalar("nmat", In, nmat);
             // For ncol = 0 the result has no elements, so any store through c would land outside
             // it.
             auto* c = f.stack("c", Out, nrow, ncol, nmat);
             f.arm();
             amprod_(a, b, pnrow, pninner, pncol, pnmat, c);
         }},
        {"maprod_", needs(maprod_),
         {{{"nrow", 2}, {"ninner", 3}, {"ncol", 2}, {"nmat", 2}},
          {{"nrow", 1}, {"ninner", 1}, {"ncol", 1}, {"nmat", 1}},
          {{"nrow", 2}, {"ninner", 0}, {"ncol", 3}, {"nmat", 2}},
          {{"nrow", 0}, {"ninner", 2}, {"ncol", 2}, {"nmat", 2}},
          {{"nrow", 2}, {"ninner", 2}, {"ncol", 2}, {"nmat", 0}}},
         +[](Frame& f, const Dims& d) {
             const int nrow = d.at("nrow"), ninner = d.at("ninner"), ncol = d.at("ncol"),
                       nmat = d.at("nmat");
             // The mirror image of amprod_: here the left factor is the single matrix and the
             // right one is the stack.
             auto* a = f.matrix("a", In, nrow, nrow, ninner, value(17));
             auto* b = f.stack("b", In, ninner, ncol, nmat, value3(18));
             auto* pnrow = f.iscalar("nrow", In, nrow);
             auto* pninner = f.iscalar("ninner", In, ninner);
             auto* pncol = f.iscalar("ncol", In, ncol);
             auto* pnmat = f.iscalar("nmat", In, nmat);
             auto* c = f.stack("c", Out, nrow, ncol, nmat);
             f.arm();
             maprod_(a, b, pnrow, pninner, pncol, pnmat, c);
         }},
        {"mmmsum_", needs(mmmsum_),
         {{{"nrow", 2}, {"n1", 3}, {"n2", 2}, {"ncol", 2}, {"nmat", 2}},
          {{"nrow", 1}, {"n1", 1}, {"n2", 1}, {"ncol", 1}, {"nmat", 1}},
          {{"nrow", 2}, {"n1", 0}, {"n2", 2}, {"ncol", 3}, {"nmat", 1}},
          {{"nrow", 3}, {"n1", 2}, {"n2", 4}, {"ncol", 1}, {"nmat", 3}},
          {{"nrow", 2}, {"n1", 2}, {"n2", 2}, {"ncol", 2}, {"nmat", 0}},
          {{"nrow", 0}, {"n1", 2}, {"n2", 2}, {"ncol", 2}, {"nmat", 2}}},
         +[](Frame& f, const Dims& d) {
             // Four different dimensions meet in one call. The case 3, 2, 4, 1 makes them all
             // distinct, so that mixing up two of them changes an array's extent.
             const int nrow = d.at("nrow"), n1 = d.at("n1"), n2 = d.at("n2"),
                       ncol = d.at("ncol"), nmat = d.at("nmat");
             auto* a = f.stack("a", In, nrow, n1, nmat, value3(19));
             auto* b = f.stack("b", In, n1, n2, nmat, value3(20));
             auto* c = f.stack("c", In, n2, ncol, nmat, value3(21));
             auto* pnrow = f.iscalar("nrow", In, nrow);
             auto* pn1 = f.iscalar("ninner1", In, n1);
             auto* pn2 = f.iscalar("ninner2", In, n2);
             auto* pncol = f.iscalar("ncol", In, ncol);
             auto* pnmat = f.iscalar("nmat", In, nmat);
             // Room for one slab's product of the first two factors, nrow x n2, which is why its
             // columns follow n2 and not ncol.
             auto* wab = f.matrix("wab", Scratch, nrow, nrow, n2);
             auto* out = f.matrix("out", InOut, nrow, nrow, ncol, value(22));
             // With no slabs out must keep its entry values, so a routine that cleared it first
             // would fail the nmat = 0 case.
             if (nmat < 1 || nrow < 1) f.only_written({});
             f.arm();
             mmmsum_(a, b, c, pnrow, pn1, pn2, pncol, pnmat, wab, out);
         }},
        {"load_", needs(load_),
         {{{"n", 2}, {"nmat", 3}, {"islab", 2}}, {{"n", 1}, {"nmat", 1}, {"islab", 1}},
          {{"n", 4}, {"nmat", 2}, {"islab", 2}}, {{"n", 3}, {"nmat", 3}, {"islab", 1}},
          {{"n", 0}, {"nmat", 2}, {"islab", 1}}},
         +[](Frame& f, const Dims& d) {
             const int n = d.at("n"), nmat = d.at("nmat"), islab = d.at("islab");
             auto* stack = f.stack("stack", InOut, n, n, nmat, value3(23));
             // Elements per slab, and 0 for an empty order.
             const auto slab = std::size_t(n > 0 ? n * n : 0);
             // Freezes all slabs but the one selected. With n = 2 and islab = 2 a slab has 4
             // elements, so positions 4 to 7 give 4 / 4 + 1 = 2 up to 7 / 4 + 1 = 2 and stay
             // writable.
             f.freeze("stack", [&](std::size_t k) { return k / slab + 1 != std::size_t(islab); });
             auto* fac = f.matrix("fac", In, n, n, n, value(24));
             f.hole_matrix("fac", n, [](int i, int j) { return i < j; });  // never read
             auto* pn = f.iscalar("n", In, n);
             // The slab count is passed but must not be read; the slab index alone decides where
             // the routine stores.
             auto* pnmat = f.unread("nmat");
             auto* pislab = f.iscalar("islab", In, islab);
             if (n < 1) f.only_written({});
             f.arm();
             load_(stack, fac, pn, pnmat, pislab);
         }},
        // ------------------------------------------------------------- random variates
        {"ran2_", needs(ran2_),
         {{{"seed", -5}}, {{"seed", 17}}, {{"seed", 2147483562}}},
         +[](Frame& f, const Dims& d) {
             // The seeds cover both signs and a value 85 below the largest 32-bit int. The seed is
             // state: each call reads it and leaves a new one.
             auto* seed = f.iscalar("seed", InOut, d.at("seed"));
             f.arm();
             const double u = ran2_(seed);
             // Both ends of the interval are excluded, so neither 0 nor 1 is an acceptable
             // variate.
             EXPECT_TRUE(u > 0.0 && u < 1.0) << u;
         }},
        {"gasdev_", needs(gasdev_),
         {{{"seed", -3}}, {{"seed", 99}}},
         +[](Frame& f, const Dims& d) {
             auto* seed = f.iscalar("seed", InOut, d.at("seed"));
             f.arm();
             // A normal variate has no bounds to test, so the check on its value is only that it
             // is neither infinite nor NaN.
             EXPECT_TRUE(std::isfinite(gasdev_(seed)));
         }},
        {"rnorm_", needs(rnorm_),
         {{{"seed", -3}}, {{"seed", 99}}},
         +[](Frame& f, const Dims& d) {
             // One call hands back two variates through its arguments, and both are outputs of the
             // contract.
             auto* z1 = f.scalar("z1", Out);
             auto* z2 = f.scalar("z2", Out);
             auto* seed = f.iscalar("seed", InOut, d.at("seed"));
             f.arm();
             rnorm_(z1, z2, seed);
         }},
        {"rnormal_", needs(rnormal_),
         {{{"n", 0}}, {{"n", -2}}, {{"n", 1}}, {{"n", 5}}},
         +[](Frame& f, const Dims& d) {
             const int n = d.at("n");
             auto* x = f.vector("x", Out, n);
             auto* pn = f.iscalar("n", In, n);
             auto* mean = f.vector("mean", In, n, [](int i) { return i * 1.5; });
             // The values are -1, 0, 1, 2, 3 for n = 5, so a negative and a zero standard
             // deviation are part of the run.
             auto* sd = f.vector("sd", In, n, [](int i) { return i - 2.0; });
             auto* seed = f.iscalar("seed", InOut, -11);
             if (n < 1) f.only_written({});  // nothing drawn: seed unchanged too
             f.arm();
             rnormal_(x, pn, mean, sd, seed);
         }},
        {"gamdev_", needs(gamdev_),
         {{{"order", 0}}, {{"order", -4}}, {{"order", 1}}, {{"order", 5}}, {{"order", 9}}},
         +[](Frame& f, const Dims& d) {
             auto* order = f.iscalar("order", In, d.at("order"));
             auto* seed = f.iscalar("seed", InOut, -13);
             // With an order of 0 or less the seed has to come back unchanged, so a skipped draw
             // does not shift the random sequence.
             if (d.at("order") < 1) f.only_written({});  // nothing drawn
             f.arm();
             const double g = gamdev_(order, seed);
             // A NaN fails this check, because it compares false with everything.
             EXPECT_TRUE(g >= 0.0 || (d.at("order") < 1 && g == 0.0)) << g;
         }},
        {"rchisq_", needs(rchisq_),
         // df in tenths: below 1 nothing is drawn
         {{{"df10", 5}}, {{"df10", -30}}, {{"df10", 10}}, {{"df10", 49}}, {{"df10", 70}}},
         +[](Frame& f, const Dims& d) {
             // Tenths let an integer dimension carry a fraction: 49 becomes 4.9. The case 10 is
             // exactly 1.0, the smallest value for which a draw is made.
             const double df = d.at("df10") / 10.0;
             auto* chi = f.scalar("chi", Out);
             auto* pdf = f.scalar("df", In, df);
             auto* seed = f.iscalar("seed", InOut, -17);
             // Below 1 the result may still be stored, but the seed must not advance.
             if (df < 1.0) f.only_written({"chi"});
             f.arm();
             rchisq_(chi, pdf, seed);
         }},
        // ------------------------------------------------------- distribution functions
        {"gammln_", needs(gammln_),
         {{{"a10", 5}}, {{"a10", 100}}},
         +[](Frame& f, const Dims& d) {
             // The two arguments are 0.5 and 10.
             auto* a = f.scalar("a", In, d.at("a10") / 10.0);
             f.arm();
             EXPECT_TRUE(std::isfinite(gammln_(a)));
         }},
        {"gser_", needs(gser_),
         {{{"a10", 25}, {"x10", 10}}, {{"a10", 25}, {"x10", 0}}},
         +[](Frame& f, const Dims& d) {
             // Two results come back through arguments: the probability and the log gamma value.
             // Both may be written for x = 0 as well.
             auto* plow = f.scalar("plow", Out);
             auto* a = f.scalar("a", In, d.at("a10") / 10.0);
             auto* x = f.scalar("x", In, d.at("x10") / 10.0);
             auto* lgam = f.scalar("lgam", Out);
             f.arm();
             gser_(plow, a, x, lgam);
         }},
        {"gcf_", needs(gcf_),
         {{{"a10", 25}, {"x10", 60}}, {{"a10", 5}, {"x10", 15}}},
         +[](Frame& f, const Dims& d) {
             auto* qupp = f.scalar("qupp", Out);
             auto* a = f.scalar("a", In, d.at("a10") / 10.0);
             // The cases are x = 6.0 with a = 2.5 and x = 1.5 with a = 0.5, so x is never below a
             // + 1 here, whereas gser_ is tried below that line.
             auto* x = f.scalar("x", In, d.at("x10") / 10.0);
             auto* lgam = f.scalar("lgam", Out);
             f.arm();
             gcf_(qupp, a, x, lgam);
         }},
        {"gammp_", needs(gammp_),
         {{{"a10", 25}, {"x10", 10}}, {{"a10", 25}, {"x10", 35}}},
         +[](Frame& f, const Dims& d) {
             auto* a = f.scalar("a", In, d.at("a10") / 10.0);
             // With a = 2.5 the two points are 1.0 and 3.5. The second equals a + 1, the customary
             // switch between the series and the continued fraction.
             auto* x = f.scalar("x", In, d.at("x10") / 10.0);
             f.arm();
             const double p = gammp_(a, x);
             // Both ends are allowed, as a probability may round to 0 or 1.
             EXPECT_TRUE(p >= 0.0 && p <= 1.0) << p;
         }},
        {"pchisq_", needs(pchisq_),
         {{{"x10", 0}, {"df10", 30}}, {{"x10", 20}, {"df10", 30}}, {{"x10", 300}, {"df10", 30}}},
         +[](Frame& f, const Dims& d) {
             // With 3 degrees of freedom the points are 0, 2 and 30: the lower end of the support,
             // the body and the far upper tail.
             auto* x = f.scalar("x", In, d.at("x10") / 10.0);
             auto* df = f.scalar("df", In, d.at("df10") / 10.0);
             auto* prob = f.scalar("prob", Out);
             f.arm();
             pchisq_(x, df, prob);
         }},
        {"qchisq_", needs(qchisq_),
         // prob in millionths: the table interior, both tails, the entry-1000 window, 0 and 1
         {{{"prob", 500000}}, {{"prob", 500}}, {{"prob", 999990}}, {{"prob", 999000}},
          {{"prob", 0}}, {{"prob", 1000000}}},
         +[](Frame& f, const Dims& d) {
             const double df = 3.0;
             // The case 999000 is replaced by a value just above 0.999, which a count of
             // millionths cannot express; all others are divided by a million.
             auto* prob = f.scalar("prob", In, d.at("prob") == 999000 ? 0.9990000001
                                                                       : d.at("prob") / 1e6);
             auto* pdf = f.scalar("df", In, df);
             // The table has to be built for the same degrees of freedom as the df argument, since
             // the routine receives the two separately.
             auto* qtab = f.vector("qtab", In, chi_square_table(df));
             auto* quant = f.scalar("quant", Out);
             f.arm();
             qchisq_(prob, pdf, qtab, quant);
         }},
        {"bisect_", needs(bisect_),
         {{{"lo_moves", 1}}, {{"lo_moves", 0}}},
         +[](Frame& f, const Dims& d) {
             const bool lo_moves = d.at("lo_moves") != 0;  // F(2) = 0.4276 for df = 3
             // The midpoint of [1, 3] is 2. A target of 0.9 lies above F(2), so the lower end
             // moves up to it; 0.1 lies below, so the upper end moves down.
             auto* prob = f.scalar("prob", In, lo_moves ? 0.9 : 0.1);
             auto* df = f.scalar("df", In, 3.0);
             auto* lo = f.scalar("lo", InOut, 1.0);
             auto* mid = f.scalar("mid", Out);
             auto* hi = f.scalar("hi", InOut, 3.0);
             auto* plo = f.scalar("plo", Out, -1.0);
             auto* phi = f.scalar("phi", Out, -1.0);
             // The probability on the side that did not move must keep its entry value of -1, and
             // the end on that side stays where it was.
             if (lo_moves) f.only_written({"lo", "mid", "plo"});
             else f.only_written({"hi", "mid", "phi"});
             f.arm();
             bisect_(prob, df, lo, mid, hi, plo, phi);
         }},
        {"rcchisq_", needs(rcchisq_),
         {{{"pcap", 1000}}, {{"pcap", 300}}},
         +[](Frame& f, const Dims& d) {
             const double df = 4.0;
             auto* chi = f.scalar("chi", Out);
             auto* pdf = f.scalar("df", In, df);
             // Thousandths again: the cap is 1.0 in one case and 0.3 in the other.
             auto* pcap = f.scalar("pcap", In, d.at("pcap") / 1000.0);
             // As for qchisq_, the table belongs to the df passed along with it.
             auto* qtab = f.vector("qtab", In, chi_square_table(df));
             auto* seed = f.iscalar("seed", InOut, -19);
             f.arm();
             rcchisq_(chi, pdf, pcap, qtab, seed);
         }},
        // ----------------------------------------------------------- posterior mode
        {"calclik_", needs(calclik_, ludcmp_),
         {{{"r", 2}, {"q", 1}, {"J", 3}}, {{"r", 1}, {"q", 1}, {"J", 1}},
          {{"r", 3}, {"q", 2}, {"J", 2}}, {{"r", 2}, {"q", 0}, {"J", 2}},
          {{"r", 2}, {"q", 1}, {"J", 0}}, {{"r", 0}, {"q", 2}, {"J", 2}}},
         +[](Frame& f, const Dims& d) {
             // The number of coefficients p follows from r and q, because the design of a group is
             // I_r (x) x_j': r = 3 and q = 2 give p = 6. With q = 0 all arrays sized by p are
             // empty.
             const auto m = model_data(d.at("r"), d.at("q"), d.at("J"));
             const int r = m.r, q = m.q, p = m.p, J = m.J;
             auto* bgvar = f.matrix("bgvar", In, r, r, r, from(m.bgvar, r));
             auto* yobs = f.matrix("yobs", In, r, r, J, from(m.yobs, r));
             auto* xcov = f.matrix("xcov", In, q, q, J, from(m.xcov, q));
             auto* vsamp = f.stack("vsamp", In, r, r, J, from3(m.vsamp, r, r));
             // Takes R already factored, with the matching pivots in stdpiv below. Both are
             // read-only here, unlike in postmode_, which receives R itself.
             auto* stdroot = f.matrix("stdroot", In, r, r, r, from(m.root_lu.lu, r));
             auto* pr = f.iscalar("nresp", In, r);
             auto* pq = f.iscalar("ncov", In, q);
             auto* pp = f.iscalar("ncoef", In, p);
             auto* pJ = f.iscalar("ngroup", In, J);
             auto* loglik = f.scalar("loglik", Out);
             auto* gamhat = f.vector("gamhat", Out, p);
             // Residuals, factors and pivots are outputs and not scratch, because estep_ goes on
             // to read them.
             auto* resid = f.matrix("resid", Out, r, r, J);
             auto* gamcov = f.matrix("gamcov", Out, p, p, p);
             auto* xsxlu = f.matrix("xsxlu", Out, p, p, p);
             auto* siglu = f.stack("siglu", Out, r, r, J);
             auto* ldxsx = f.scalar("ldxsx", Out);
             auto* ldsig = f.scalar("ldsig", Out);
             auto* qform = f.scalar("qform", Out);
             auto* wvec = f.vector("wvec", Scratch, r);
             auto* wdes = f.matrix("wdes", Scratch, r, r, p);
             auto* wdest = f.matrix("wdest", Scratch, p, p, r);
             auto* wsig = f.matrix("wsig", Scratch, r, r, r);
             auto* stdpiv = f.ivector("stdpiv", In, m.root_lu.piv);
             auto* wpiv = f.ivector("wpiv", Scratch, r);
             // One run of r pivots per group, stored end to end: 6 of them for r = 3 and J = 2.
             auto* sigpiv = f.ivector("sigpiv", Out, r * J);
             auto* xsxpiv = f.ivector("xsxpiv", Out, p);
             f.arm();
             calclik_(bgvar, yobs, xcov, vsamp, stdroot, pr, pq, pp, pJ, loglik, gamhat, resid,
                      gamcov, xsxlu, siglu, ldxsx, ldsig, qform, wvec, wdes, wdest, wsig,
                      stdpiv, wpiv, sigpiv, xsxpiv);
         }},
        {"estep_", needs(estep_, calclik_, ludcmp_),
         {{{"r", 2}, {"q", 1}, {"J", 3}}, {{"r", 1}, {"q", 1}, {"J", 1}},
          {{"r", 3}, {"q", 2}, {"J", 2}}, {{"r", 2}, {"q", 0}, {"J", 2}},
          {{"r", 2}, {"q", 1}, {"J", 0}}},
         +[](Frame& f, const Dims& d) {
             const auto m = model_data(d.at("r"), d.at("q"), d.at("J"));
             // Runs the likelihood on the same model first, which is why calclik_ is among the
             // needs of this row. resid, xsxlu, siglu and their pivots must all come from one
             // evaluation at the same bgvar.
             const auto l = likelihood(m);
             const int r = m.r, q = m.q, p = m.p, J = m.J;
             auto* bgvar = f.matrix("bgvar", In, r, r, r, from(m.bgvar, r));
             auto* resid = f.matrix("resid", In, r, r, J, from(l.resid, r));
             auto* xsxlu = f.matrix("xsxlu", In, p, p, p, from(l.xsxlu, p));
             auto* siglu = f.stack("siglu", In, r, r, J, from3(l.siglu, r, r));
             auto* xcov = f.matrix("xcov", In, q, q, J, from(m.xcov, q));
             auto* vsamp = f.stack("vsamp", In, r, r, J, from3(m.vsamp, r, r));
             auto* stdroot = f.matrix("stdroot", In, r, r, r, from(m.root_lu.lu, r));
             auto* pr = f.iscalar("nresp", In, r);
             auto* pq = f.iscalar("ncov", In, q);
             auto* pp = f.iscalar("ncoef", In, p);
             auto* pJ = f.iscalar("ngroup", In, J);
             // The only output of the contract; everything else that may be written is scratch.
             auto* esum = f.matrix("esum", Out, r, r, r);
             auto* wgain = f.matrix("wgain", Scratch, r, r, r);
             auto* wprod = f.matrix("wprod", Scratch, r, r, r);
             auto* wouter = f.matrix("wouter", Scratch, r, r, r);
             auto* wdes = f.matrix("wdes", Scratch, r, r, p);
             auto* wdest = f.matrix("wdest", Scratch, p, p, r);
             auto* stdpiv = f.ivector("stdpiv", In, m.root_lu.piv);
             auto* wpiv = f.ivector("wpiv", Scratch, r);
             // The pivots travel with the factors: siglu without its own sigpiv would describe a
             // different matrix.
             auto* sigpiv = f.ivector("sigpiv", In, l.sigpiv);
             auto* xsxpiv = f.ivector("xsxpiv", In, l.xsxpiv);
             // Without groups the sum may still be set, but no work array may be used.
             if (J < 1) f.only_written({"esum"});
             f.arm();
             estep_(bgvar, resid, xsxlu, siglu, xcov, vsamp, stdroot, pr, pq, pp, pJ, esum,
                    wgain, wprod, wouter, wdes, wdest, stdpiv, wpiv, sigpiv, xsxpiv);
         }},
        {"mstep_", needs(mstep_),
         {{{"r", 2}, {"J", 3}, {"flat", 0}}, {{"r", 2}, {"J", 3}, {"flat", 1}},
          {{"r", 1}, {"J", 2}, {"flat", 0}}, {{"r", 4}, {"J", 5}, {"flat", 0}},
          {{"r", 0}, {"J", 2}, {"flat", 0}}},
         +[](Frame& f, const Dims& d) {
             const int r = d.at("r"), J = d.at("J");
             const bool flat = d.at("flat") != 0;
             const auto s = spd_matrix(r, 25);
             auto* esum = f.matrix("esum", In, r, r, r, from(s, r));
             // For r = 2 this is 3.5 in the flat case and 5 otherwise.
             auto* nu = f.scalar("nu", In, flat ? r + 1.5 : r + 3.0);
             auto* pr = f.iscalar("nresp", In, r);
             auto* pJ = f.iscalar("ngroup", In, J);
             auto* bgnew = f.matrix("bgnew", Out, r, r, r);
             auto* weval = f.vector("weval", Scratch, r);
             auto* wevec = f.matrix("wevec", Scratch, r, r, r);
             auto* wshift = f.matrix("wshift", Scratch, r, r, r);
             auto* wsq = f.matrix("wsq", Scratch, r, r, r);
             // bgnew has to be formed straight from esum here, so weval, wevec, wshift and wsq
             // keep their contents.
             if (flat) f.only_written({"bgnew"});  // the plain average touches no scratch
             f.arm();
             mstep_(esum, nu, pr, pJ, bgnew, weval, wevec, wshift, wsq);
         }},
        {"postmode_", needs(postmode_),
         {{{"r", 2}, {"q", 1}, {"J", 3}, {"maxit", 3}}, {{"r", 1}, {"q", 1}, {"J", 2}, {"maxit", 2}},
          {{"r", 3}, {"q", 0}, {"J", 2}, {"maxit", 1}}, {{"r", 2}, {"q", 2}, {"J", 4}, {"maxit", 2}},
          {{"r", 2}, {"q", 1}, {"J", 3}, {"maxit", 0}}},
         +[](Frame& f, const Dims& d) {
             const auto m = model_data(d.at("r"), d.at("q"), d.at("J"));
             const int r = m.r, q = m.q, p = m.p, J = m.J, maxit = d.at("maxit");
             // The starting matrix is InOut, so the routine may replace it while it iterates.
             auto* bgvar = f.matrix("bgvar", InOut, r, r, r, from(m.bgvar, r));
             auto* yobs = f.matrix("yobs", In, r, r, J, from(m.yobs, r));
             auto* xcov = f.matrix("xcov", In, q, q, J, from(m.xcov, q));
             auto* vsamp = f.stack("vsamp", In, r, r, J, from3(m.vsamp, r, r));
             // Receives R itself and gives back its factors in the same array, with the pivots in
             // stdpiv. A second call on the same array would therefore not start from R.
             auto* stdroot = f.matrix("stdroot", InOut, r, r, r, from(m.root, r));
             auto* nu = f.scalar("nu", In, r + 2.0);
             auto* pr = f.iscalar("nresp", In, r);
             auto* pq = f.iscalar("ncov", In, q);
             auto* pp = f.iscalar("ncoef", In, p);
             auto* pJ = f.iscalar("ngroup", In, J);
             auto* tol = f.scalar("tol", In, 1e-9);
             auto* pmaxit = f.iscalar("maxit", In, maxit);
             auto* bgnew = f.matrix("bgnew", Out, r, r, r);
             auto* logpost = f.scalar("logpost", Out);
             auto* loglik = f.scalar("loglik", Out);
             // Starts at -1, which no count of iterations can equal, so a missing store would be
             // visible to a reader of the value.
             auto* niter = f.iscalar("niter", Out, -1);
             auto* gamhat = f.vector("gamhat", Out, p);
             auto* resid = f.matrix("resid", Out, r, r, J);
             auto* gamcov = f.matrix("gamcov", Out, p, p, p);
             auto* xsxlu = f.matrix("xsxlu", Out, p, p, p);
             auto* siglu = f.stack("siglu", Out, r, r, J);
             auto* wvec = f.vector("wvec", Scratch, r);
             auto* wdes = f.matrix("wdes", Scratch, r, r, p);
             auto* wdest = f.matrix("wdest", Scratch, p, p, r);
             auto* wsig = f.matrix("wsig", Scratch, r, r, r);
             auto* wsq = f.matrix("wsq", Scratch, r, r, r);
             // esum is an output, in contrast to wsq and wevec beside it.
             auto* esum = f.matrix("esum", Out, r, r, r);
             auto* wevec = f.matrix("wevec", Scratch, r, r, r);
             auto* stdpiv = f.ivector("stdpiv", Out, r);
             auto* wpiv = f.ivector("wpiv", Scratch, r);
             auto* sigpiv = f.ivector("sigpiv", Out, r * J);
             auto* xsxpiv = f.ivector("xsxpiv", Out, p);
             // The root is factored before the iteration begins, so even a limit of 0 may change
             // stdroot, stdpiv and niter. bgvar and bgnew must stay as they were.
             if (maxit < 1) f.only_written({"stdroot", "stdpiv", "niter"});
             f.arm();
             postmode_(bgvar, yobs, xcov, vsamp, stdroot, nu, pr, pq, pp, pJ, tol, pmaxit, bgnew,
                       logpost, loglik, niter, gamhat, resid, gamcov, xsxlu, siglu, wvec, wdes,
                       wdest, wsig, wsq, esum, wevec, stdpiv, wpiv, sigpiv, xsxpiv);
         }},
        // ------------------------------------------------------------------ sampler
        {"augment_", needs(augment_),
         {{{"r", 3}, {"k", 1}}, {{"r", 3}, {"k", 2}}, {{"r", 4}, {"k", 4}}, {{"r", 1}, {"k", 1}},
          {{"r", 5}, {"k", 3}}},
         +[](Frame& f, const Dims& d) {
             // The cases place row k first, in the middle and last. At k = 1 the row consists of
             // its diagonal element alone.
             const int r = d.at("r"), k = d.at("k");
             const double df = r + 2.0;
             auto* wfac = f.matrix("wfac", InOut, r, r, r, value(26));
             // Only row k, columns 1..k, is written.
             f.freeze_matrix("wfac", r, [k](int i, int j) { return i != k || j > k; });
             auto* krow = f.iscalar("krow", In, k);
             auto* pr = f.iscalar("nresp", In, r);
             auto* dfprop = f.scalar("dfprop", In, df);
             auto* pcap = f.scalar("pcap", In, 0.8);
             // Built for r + 2 degrees of freedom, the same df that is passed as dfprop.
             auto* qtab = f.vector("qtab", In, chi_square_table(df));
             auto* wrow = f.vector("wrow", Out, r);
             auto* wz = f.vector("wz", Out, r);
             // Only the k - 1 elements left of the diagonal may be written. For k = 3 positions 0
             // and 1 are free and the rest is frozen; for k = 1 the whole vector is.
             f.freeze("wrow", [k](std::size_t i) { return i + 1 >= std::size_t(k); });
             f.freeze("wz", [k](std::size_t i) { return i + 1 >= std::size_t(k); });
             auto* chirow = f.scalar("chirow", Out);
             auto* rowsq = f.scalar("rowsq", Out);
             auto* rowtot = f.scalar("rowtot", Out);
             // Random numbers are consumed, so the seed changes along with the outputs.
             auto* seed = f.iscalar("seed", InOut, -23);
             f.arm();
             augment_(wfac, krow, pr, dfprop, pcap, qtab, wrow, wz, chirow, rowsq, rowtot, seed);
         }},
        {"checkcon_", needs(checkcon_),
         {{{"r", 3}, {"k", 1}, {"fail", 0}}, {{"r", 3}, {"k", 2}, {"fail", 0}},
          {{"r", 3}, {"k", 3}, {"fail", 0}}, {{"r", 4}, {"k", 3}, {"fail", 1}},
          {{"r", 1}, {"k", 1}, {"fail", 0}}, {{"r", 5}, {"k", 4}, {"fail", 0}}},
         +[](Frame& f, const Dims& d) {
             const int r = d.at("r"), k = d.at("k");
             const bool fail = d.at("fail") != 0;
             // Roomy enough for the small rows below, so that the preparatory calls are meant to
             // pass.
             const double bound = 10.0;
             // T lower triangular with small entries, strict upper zero; B for rows 1..k-1
             // by the bordering updates of the routine itself.
             std::vector<double> t(std::size_t(r * r), 0.0), b(std::size_t(r * r), 0.0);
             for (int i = 1; i <= r; ++i) {
                 // Halving the noise keeps the squared row lengths small next to the bound of 10.
                 for (int j = 1; j <= i; ++j) t[std::size_t(i - 1 + (j - 1) * r)] = 0.5 * noise(i, j, 27);
             }
             // Splits row i of T the way the routine expects it: the elements left of the diagonal
             // as a vector padded with zeros, and the squared length of the whole row.
             auto row_of = [&](int i) {
                 std::vector<double> w(std::size_t(r), 0.0);
                 double sq = 0.0;
                 for (int j = 1; j <= i; ++j) {
                     const double v = t[std::size_t(i - 1 + (j - 1) * r)];
                     // The diagonal is left out of the vector but still counts in the squared
                     // length: row 2 passes one element and sums two squares.
                     if (j < i) w[std::size_t(j - 1)] = v;
                     sq += v * v;
                 }
                 return std::make_pair(w, sq);
             };
             {
                 std::vector<double> tmp(std::size_t(r) * std::size_t(r)), bv(b.size()), col(b.size());
                 // Brings b to the state that row k needs by running rows 1..k-1 in order. For k =
                 // 1 nothing is run and b stays zero.
                 for (int i = 1; i < k; ++i) {
                     auto [w, sq] = row_of(i);
                     // These calls use throwaway flags and work arrays outside the frame; only b
                     // is carried on to the guarded call.
                     int ok = 1;
                     double schur = 0.0;
                     checkcon_(t.data(), &i, &r, &bound, w.data(), &sq, &ok, b.data(), tmp.data(),
                               bv.data(), &schur, col.data());
                 }
             }
             auto [w, sq] = row_of(k);
             auto* wfac = f.matrix("wfac", In, r, r, r, from(t, r));
             auto* krow = f.iscalar("krow", In, k);
             auto* pr = f.iscalar("nresp", In, r);
             // Half of the row's own squared length is a bound that the row must exceed: a squared
             // length of 2 meets a bound of 1 and is refused.
             auto* cbk = f.scalar("cbk", In, fail ? sq * 0.5 : bound);
             auto* wrow = f.vector("wrow", In, w);
             auto* rowsq = f.scalar("rowsq", In, sq);
             // The caller sets the flag to 1 beforehand and the routine may at most clear it.
             auto* okflag = f.iscalar("okflag", InOut, 1);
             auto* wbinv = f.matrix("wbinv", InOut, r, r, r, from(b, r));
             auto* wbtmp = f.matrix("wbtmp", Scratch, r, r, r);
             auto* wbv = f.vector("wbv", Out, r);
             auto* schur = f.scalar("schur", Out);
             auto* wcol = f.vector("wcol", Out, r);
             // wbinv is extended only for an accepted row that has another one after it; the last
             // row leaves nothing to prepare.
             const bool extends = !fail && k < r;
             // If the matrix grows, only its leading k x k block may change. For r = 3 and k = 2
             // that is four of the nine elements; otherwise all nine are frozen.
             f.freeze_matrix("wbinv", r, [=](int i, int j) { return !extends || i > k || j > k; });
             // The temporary copy is one smaller, (k - 1) x (k - 1), since it concerns the block
             // before row k is added.
             f.freeze_matrix("wbtmp", r, [=](int i, int j) { return !extends || i >= k || j >= k; });
             // Both vectors are limited to k - 1 elements, so at k = 1 neither may be touched.
             f.freeze("wbv", [k](std::size_t i) { return i + 1 >= std::size_t(k); });
             f.freeze("wcol", [k](std::size_t i) { return i + 1 >= std::size_t(k); });
             if (!fail) f.freeze("okflag");  // only ever cleared
             f.arm();
             checkcon_(wfac, krow, pr, cbk, wrow, rowsq, okflag, wbinv, wbtmp, wbv, schur, wcol);
             // Tests the decision itself, which the frame cannot judge: it sees only where stores
             // happen.
             EXPECT_EQ(*okflag, fail ? 0 : 1);
         }},
        {"rscwish_", needs(rscwish_),
         {{{"r", 3}, {"M", 4}, {"bounded", 1}}, {{"r", 1}, {"M", 2}, {"bounded", 1}},
          {{"r", 4}, {"M", 3}, {"bounded", 0}}, {{"r", 2}, {"M", 5}, {"bounded", 1}},
          {{"r", 3}, {"M", 0}, {"bounded", 1}}},
         +[](Frame& f, const Dims& d) {
             // M = 0 is the degenerate case. The bounded flag decides between positive bounds and
             // zeros, which stand for no bound.
             const int r = d.at("r"), M = d.at("M");
             const bool bounded = d.at("bounded") != 0;
             const double df = r + 3.0;
             auto* b0draw = f.stack("b0draw", Out, r, r, M);
             auto* ndraw = f.iscalar("ndraw", In, M);
             auto* pr = f.iscalar("nresp", In, r);
             auto* dfprop = f.scalar("dfprop", In, df);
             // Generous positive bounds accept most candidates; without bounds all are.
             auto* cbound = f.vector("cbound", In, r, [=](int) { return bounded ? 6.0 * df : 0.0; });
             // Only the first row's chi-square has its probability capped below 1.
             auto* pbound = f.vector("pbound", In, r, [](int k) { return k == 1 ? 0.9 : 1.0; });
             auto* qtab = f.vector("qtab", In, chi_square_table(df));
             auto* seed = f.iscalar("seed", InOut, -29);
             auto* wfac = f.matrix("wfac", Scratch, r, r, r);
             for (int j = 2; j <= r; ++j) {
                 // The routine does not clear the strict upper triangle itself, so the caller
                 // must. For r = 3 this sets positions 3, 6 and 7, and it has to happen before the
                 // frame is armed.
                 for (int i = 1; i < j; ++i) wfac[i - 1 + (j - 1) * r] = 0.0;  // required zero
             }
             // Those zeros must survive the call, although wfac is otherwise scratch.
             f.freeze_matrix("wfac", r, [](int i, int j) { return i < j; });
             auto* wbinv = f.matrix("wbinv", Scratch, r, r, r);
             auto* wbtmp = f.matrix("wbtmp", Scratch, r, r, r);
             auto* wbv = f.vector("wbv", Scratch, r);
             auto* wrow = f.vector("wrow", Scratch, r);
             auto* wz = f.vector("wz", Scratch, r);
             auto* wcol = f.vector("wcol", Scratch, r);
             auto* ntry = f.iscalar("ntry", Out, -1);
             auto* nrowdraw = f.iscalar("nrowdraw", Out, -1);
             auto* nnormal = f.iscalar("nnormal", Out, -1);
             // The rejection counts enter as 10, 20, 30 and are InOut, unlike the three counters
             // above, which are plain outputs.
             auto* nreject = f.ivector("nreject", InOut, r, [](int k) { return 10 * k; });
             // Without draws the three counters may still be set, but nreject and the seed keep
             // their values.
             if (M < 1) f.only_written({"ntry", "nrowdraw", "nnormal"});
             f.arm();
             rscwish_(b0draw, ndraw, pr, dfprop, cbound, pbound, qtab, seed, wfac, wbinv, wbtmp,
                      wbv, wrow, wz, wcol, ntry, nrowdraw, nnormal, nreject);
         }},
        // -------------------------------------------------- standardization, weighting
        {"standardize_", needs(standardize_),
         {{{"r", 2}, {"J", 3}}, {{"r", 1}, {"J", 1}}, {{"r", 4}, {"J", 2}}, {{"r", 3}, {"J", 0}},
          {{"r", 0}, {"J", 2}}},
         +[](Frame& f, const Dims& d) {
             // The covariates play no part here, so the model is built with a single one.
             const auto m = model_data(d.at("r"), 1, d.at("J"));
             const int r = m.r, J = m.J;
             const auto mstd = spd_matrix(r, 28);
             auto* yobs = f.matrix("yobs", InOut, r, r, J, from(m.yobs, r));
             auto* vsamp = f.stack("vsamp", InOut, r, r, J, from3(m.vsamp, r, r));
             // Enters as M and leaves as the LU factors of its square root, whose pivots go to
             // stdpiv. The unfactored root goes to stdroot.
             auto* stdmat = f.matrix("stdmat", InOut, r, r, r, from(mstd, r));
             auto* pr = f.iscalar("nresp", In, r);
             auto* pJ = f.iscalar("ngroup", In, J);
             auto* wvec = f.vector("wvec", Scratch, r);
             auto* wmat = f.matrix("wmat", Scratch, r, r, r);
             auto* stdroot = f.matrix("stdroot", Out, r, r, r);
             // Written even when J = 0, because the root is formed and factored before the loop
             // over the groups.
             auto* stdpiv = f.ivector("stdpiv", Out, r);
             f.arm();
             standardize_(yobs, vsamp, stdmat, pr, pJ, wvec, wmat, stdroot, stdpiv);
         }},
        {"lfb0_", needs(lfb0_),
         {{{"r", 2}, {"q", 1}, {"J", 3}, {"M", 2}}, {{"r", 1}, {"q", 1}, {"J", 2}, {"M", 1}},
          {{"r", 2}, {"q", 0}, {"J", 2}, {"M", 2}}, {{"r", 3}, {"q", 2}, {"J", 2}, {"M", 3}},
          {{"r", 2}, {"q", 1}, {"J", 2}, {"M", 0}}},
         +[](Frame& f, const Dims& d) {
             const auto m = model_data(d.at("r"), d.at("q"), d.at("J"));
             const int r = m.r, q = m.q, p = m.p, J = m.J, M = d.at("M");
             // W_m = (I + A_m)^-1 near 0.5 I: A_m positive definite.
             auto* b0draw = f.stack("b0draw", In, r, r, M, [](int i, int j, int k) {
                 return (i == j ? 0.5 : 0.0) + 0.05 * noise(std::min(i, j), std::max(i, j), 30 + k);
             });
             auto* yobs = f.matrix("yobs", In, r, r, J, from(m.yobs, r));
             auto* vsamp = f.stack("vsamp", In, r, r, J, from3(m.vsamp, r, r));
             auto* xcov = f.matrix("xcov", In, q, q, J, from(m.xcov, q));
             // R itself, not its factors: the routine factors it in place before the first draw.
             auto* stdroot = f.matrix("stdroot", InOut, r, r, r, from(m.root, r));
             auto* pM = f.iscalar("ndraw", In, M);
             auto* pr = f.iscalar("nresp", In, r);
             auto* pq = f.iscalar("ncov", In, q);
             auto* pp = f.iscalar("ncoef", In, p);
             auto* pJ = f.iscalar("ngroup", In, J);
             auto* dfprop = f.scalar("dfprop", In, r + 3.0);
             // The same matrix serves every draw. It is kept in a local variable because the
             // filler refers to it rather than copying it.
             const auto psi = spd_matrix(r, 31);
             auto* propinv = f.matrix("propinv", In, r, r, r, from(psi, r));
             auto* nu = f.scalar("nu", In, r + 2.0);
             auto* lwoffset = f.scalar("lwoffset", In, 0.0);
             auto* lpdraw = f.vector("lpdraw", Out, M);
             auto* lqdraw = f.vector("lqdraw", Out, M);
             auto* lwdraw = f.vector("lwdraw", Out, M);
             auto* gammean = f.vector("gammean", Out, p);
             auto* gamvar = f.matrix("gamvar", Out, p, p, p);
             auto* thmean = f.matrix("thmean", Out, r, r, J);
             auto* thvar = f.stack("thvar", Out, r, r, J);
             auto* bgmean = f.matrix("bgmean", Out, r, r, r);
             // The sums are divided by this total at the end even when there are no draws.
             // Starting from 1 makes that 0 / 1, where a 0 would turn the zeroed means into NaN.
             auto* wtsum = f.scalar("wtsum", InOut, M == 0 ? 1.0 : 0.0);
             auto* gamhat = f.vector("gamhat", Scratch, p);
             auto* gamcov = f.matrix("gamcov", Scratch, p, p, p);
             // The two outer-product accumulators count as outputs, while gamhat, gamcov and thhat
             // hold only the values of the draw or group in progress.
             auto* gamouter = f.matrix("gamouter", Out, p, p, p);
             auto* thhat = f.vector("thhat", Scratch, r);
             auto* thouter = f.stack("thouter", Out, r, r, J);
             auto* resid = f.matrix("resid", Scratch, r, r, J);
             auto* wdraw = f.matrix("wdraw", Scratch, r, r, r);
             auto* wshr = f.matrix("wshr", Scratch, r, r, r);
             auto* bgvar = f.matrix("bgvar", Scratch, r, r, r);
             auto* xsxlu = f.matrix("xsxlu", Scratch, p, p, p);
             auto* siglu = f.stack("siglu", Scratch, r, r, J);
             auto* wvec = f.vector("wvec", Scratch, r);
             auto* wthv = f.matrix("wthv", Scratch, r, r, r);
             auto* wdes = f.matrix("wdes", Scratch, r, r, p);
             auto* wdest = f.matrix("wdest", Scratch, p, p, r);
             auto* wsig = f.matrix("wsig", Scratch, r, r, r);
             // R is factored outside the loop over the draws, so the pivots are written for M = 0
             // too.
             auto* stdpiv = f.ivector("stdpiv", Out, r);
             auto* wpiv = f.ivector("wpiv", Scratch, r);
             auto* sigpiv = f.ivector("sigpiv", Scratch, r * J);
             auto* xsxpiv = f.ivector("xsxpiv", Scratch, p);
             // A role of InOut would let it change, so for M = 0 it is frozen separately.
             if (M < 1) f.freeze("wtsum");  // no weight is added
             f.arm();
             lfb0_(b0draw, yobs, vsamp, xcov, stdroot, pM, pr, pq, pp, pJ, dfprop, propinv, nu,
                   lwoffset, lpdraw, lqdraw, lwdraw, gammean, gamvar, thmean, thvar, bgmean,
                   wtsum, gamhat, gamcov, gamouter, thhat, thouter, resid, wdraw, wshr, bgvar,
                   xsxlu, siglu, wvec, wthv, wdes, wdest, wsig, stdpiv, wpiv, sigpiv, xsxpiv);
         }},
    };
    return rows;
}

// Yields, for example, "ludcmp_ {ld=7, n=4}". The names come in alphabetical order because Dims is
// a std::map.
std::string describe(const Row& row, const Dims& dims) {
    std::ostringstream out;
    out << row.name << " {";
    const char* sep = "";
    // The separator is empty for the first pair and becomes a comma after it, so none is left over
    // at the end.
    for (const auto& [name, v] : dims) out << sep << name << "=" << v, sep = ", ";
    out << "}";
    return out.str();
}

// Two indices into table() stand for a case, which keeps the test parameter small and copyable.
// They stay valid because the table never changes once built.
struct CaseIndex {
    std::size_t row, dims;
};
// Declared next to the type so that GoogleTest finds it by argument-dependent lookup and prints a
// readable case instead of raw bytes.
void PrintTo(const CaseIndex& c, std::ostream* os);

// Flattens the table in row order. It goes through table() rather than a global, so it does not
// depend on the order in which globals are initialised when the tests are registered.
std::vector<CaseIndex> all_cases() {
    std::vector<CaseIndex> cases;
    for (std::size_t r = 0; r < table().size(); ++r) {
        for (std::size_t k = 0; k < table()[r].cases.size(); ++k) cases.push_back({r, k});
    }
    return cases;
}

void PrintTo(const CaseIndex& c, std::ostream* os) {
    *os << describe(table()[c.row], table()[c.row].cases[c.dims]);
}

// Test names must be unique and made of letters, digits and underscores, so a minus sign becomes
// "m": n = -1 and ld = 2 of ludcmp_ give "ludcmp__ld2_nm1".
std::string case_name(const ::testing::TestParamInfo<CaseIndex>& info) {
    const Row& row = table()[info.param.row];
    std::string name = row.name;
    for (const auto& [key, v] : row.cases[info.param.dims]) {
        name += "_" + key + (v < 0 ? "m" + std::to_string(-v) : std::to_string(v));
    }
    return name;
}

// Carries no state of its own; the parameter selects the row and the dimension set.
class EntryPointContract : public ::testing::TestWithParam<CaseIndex> {};

TEST_P(EntryPointContract, StaysInsideItsArraysAndWritesOnlyItsOutputs) {
    const Row& row = table()[GetParam().row];
    const Dims& dims = row.cases[GetParam().dims];
    // Checked before the row runs, because calling an entry point that was not linked would jump
    // to a null address.
    for (const void* routine : row.needs) {
        if (routine == nullptr) GTEST_SKIP() << row.name << " or a routine it needs is not built yet";
    }
    // Each case gets a frame of its own, so no array or restriction is carried over from another
    // case.
    Frame frame;
    row.run(frame, dims);
    // Comes after the call and reports under the row's name and dimensions, which tells the many
    // cases sharing this body apart.
    frame.verify(describe(row, dims));
}

// Every (row, case) pair becomes a separate test, so a failure in one does not hide the others.
INSTANTIATE_TEST_SUITE_P(Table, EntryPointContract, ::testing::ValuesIn(all_cases()), case_name);

// The table covers the whole export list, and every row has an order-0 or count-below-1 case
// or a documented reason not to (scalar routines).
TEST(ContractTable, HasARowForEveryEntryPoint) {
    // The macro turns each entry of the included list into its quoted name and a comma, dropping
    // the other two fields, so the list becomes the initialiser of this vector.
    std::vector<std::string> exported = {
#define KAVREL_ENTRY(name, nargs, returns) #name,
#include "exports/entry_points.inc"
#undef KAVREL_ENTRY
    };
    // Pins the length of the export list: adding or removing an entry point means changing this
    // number together with the table.
    ASSERT_EQ(exported.size(), 36u);
    for (const auto& name : exported) {
        std::size_t rows = 0;
        // Adds 1 for each matching row. name is a std::string, so the comparison is by content and
        // not by address.
        for (const auto& row : table()) rows += row.name == name;
        EXPECT_EQ(rows, 1u) << name;
    }
    // Exactly one row per exported name still allows extra rows for names not exported; equal
    // sizes rule those out.
    EXPECT_EQ(table().size(), exported.size());
}

// The entry points are referenced weakly so that the suite builds while routines are missing;
// the finished library must provide every one, so no row may be skipped.
TEST(ContractTable, EveryRowIsActive) {
    // The parameterised test skips a row with a null routine, which does not count as a failure,
    // so this is where such a gap turns into one.
    for (const auto& row : table()) {
        for (const void* routine : row.needs) EXPECT_NE(routine, nullptr) << row.name;
    }
}

}  // namespace
}  // namespace kavrel::contracts
