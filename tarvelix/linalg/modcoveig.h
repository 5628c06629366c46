// Repair of an indefinite covariance matrix: replaces the packed matrix A
// (order n), in place, by a nearby positive semidefinite matrix with the
// same variances.
//   mode 1  eigenvalue clipping of the correlation matrix (all n vectors);
//   mode 2  diagonal shift estimated by power iteration, covariances shrunk;
//   mode 3  truncation to the eigen-components with a positive eigenvalue
//           (any other mode value, 0 included, means mode 3).
// k: mode 3 takes the rank to start from (clamped to 0..n) and returns the
// number of components kept; modes 1 and 2 leave it alone.
// out: the largest relative change of a stored element, |a - b| / |(a+b)/2|.
//
// Contract: work blocks come from the host's kernel pool and are all handed
// back before return. Returns 0 when A was replaced; 1 when a block could
// not be allocated or the decomposition is unusable (failure class -30, a
// rank-deficient cluster, too few eigenvalues, bad arguments); A is then
// unchanged. Nothing is printed here.
#pragma once
#include <cstdint>

int32_t modcoveig_analyse(int32_t n, int32_t* k, double* A, int32_t mode, double* out);
// The repair for the Monte Carlo error preparation, with the notes (423, 301)
// elapsed minutes and seconds under the STIMER option and (423, 302) the
// largest relative change unless GENERIC is on.
int32_t modcoveig_timed(int32_t n, int32_t* k, double* A, int32_t mode);
