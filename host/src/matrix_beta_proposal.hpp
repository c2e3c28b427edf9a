// The matrix Beta family (matrix_beta.hpp) as a proposal of the analysis.
#ifndef KAVREL_HOST_SRC_MATRIX_BETA_PROPOSAL_HPP
#define KAVREL_HOST_SRC_MATRIX_BETA_PROPOSAL_HPP

#include "kavrel/host/analysis.hpp"
#include "matrix_beta.hpp"

namespace kavrel::host {

// The matrix Beta proposal of W, host-weighted: drawn by its own sampler with acceptance 1
// (Proposal::host_draw, MatrixBeta::draw), log density its log kernel (the normaliser, common
// to every draw, left out; -inf outside 0 < W < I). family "matrix-beta", kind "posterior",
// df r + 1, cbound ones and propinv 0 (the sampler fields of the other families; unused).
// Throws std::invalid_argument for parameters the family does not allow (a or b not above
// r - 1, a scale that is not r x r symmetric positive definite).
Proposal make_matrix_beta_proposal(const Dimensions& dims, const MatrixBetaParams& params);

}  // namespace kavrel::host

#endif  // KAVREL_HOST_SRC_MATRIX_BETA_PROPOSAL_HPP
