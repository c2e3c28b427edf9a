// Views over the caller's column-major arrays with 1-based access.
//
// The entry points receive raw pointers and a leading dimension; these views let a routine's
// body read like its formula, a(i, j), with no allocation and no overhead. Offsets are formed
// in std::ptrdiff_t so that large leading dimensions cannot overflow int arithmetic.
#pragma once

#include <cstddef>

namespace kavrel {

using Index = std::ptrdiff_t;

// The extent a count gives an array: a count below 1 makes its loops empty and its arrays
// hold nothing, so offsets formed from it stay non-negative.
inline constexpr Index extent(int n) { return n > 0 ? n : 0; }

// Column-major matrix view: element (i, j) at offset (i-1) + (j-1)*ld.
template <class T>
class MatrixView {
public:
    MatrixView(T* data, Index ld) : data_(data), ld_(ld) {}

    T& operator()(Index i, Index j) const { return data_[(i - 1) + (j - 1) * ld_]; }
    T* column(Index j) const { return data_ + (j - 1) * ld_; }
    T* data() const { return data_; }
    Index ld() const { return ld_; }

private:
    T* data_;
    Index ld_;
};

// Vector view: element i at offset i-1.
template <class T>
class VectorView {
public:
    explicit VectorView(T* data) : data_(data) {}

    T& operator()(Index i) const { return data_[i - 1]; }
    T* data() const { return data_; }

private:
    T* data_;
};

// Stack of matrices (rows, cols, K): slab k starts at offset (k-1)*rows*cols and has
// leading dimension rows.
template <class T>
class StackView {
public:
    StackView(T* data, Index rows, Index cols) : data_(data), rows_(rows), cols_(cols) {}

    MatrixView<T> slab(Index k) const { return {data_ + (k - 1) * rows_ * cols_, rows_}; }
    T& operator()(Index i, Index j, Index k) const { return slab(k)(i, j); }

private:
    T* data_;
    Index rows_;
    Index cols_;
};

using Matrix = MatrixView<double>;
using ConstMatrix = MatrixView<const double>;
using Vector = VectorView<double>;
using ConstVector = VectorView<const double>;
using Pivots = VectorView<int>;
using ConstPivots = VectorView<const int>;
using Stack = StackView<double>;
using ConstStack = StackView<const double>;

}  // namespace kavrel
