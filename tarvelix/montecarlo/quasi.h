// Quasi-random (low-discrepancy) sequences for the Monte Carlo replicates of
// SOLVE: a Sobol generator and a Faure generator. Each fills one point of d
// coordinates in (0, 1) per call into the caller's buffer; the SOLVE driver
// turns the coordinates into normal deviates through the normal quantile.
//
// Sobol: Gray-code order, 30 bits, at most kSobolMaxDim coordinates, with the
// published Joe-Kuo direction numbers (coordinates 2 to 21201 of the
// 21201-dimension set: coordinate k of a point uses record k of the table,
// the plain van der Corput coordinate is not used). The first point is 0.5
// in every coordinate; point i equals point i + 1 of the usual unscrambled
// sequence that starts at the origin, with its first column left out. One
// state gives at most 2^30 - 1 points.
//
// Faure: base p, the smallest prime not below d (2 for d <= 2); the first
// point is the one of index p^4 - 1 (4294967294 when p >= 256). Coordinate
// 0 is the radical inverse of the index in base p; each further coordinate
// applies the transposed binomial (Pascal) matrix modulo p once more to the
// digits.
//
// Memory: a state and its arrays come from the host pool when one is given,
// else from the allocator; either way they live as long as that memory
// source (there is no release operation). The states belong to one run and
// one thread; two states never share anything, so two states of the same
// dimension give the same sequence independently.
//
// Failures are reported here, never left to the caller: when zsobolinit or
// zfaureinit return null, or zsobol returns 1, the reason is already in the
// log and the caller only stops (SOLVE sets its stop flag) without a message
// of its own:
//   - d above kSobolMaxDim: error (235, kSobolTooManyCoordinates) naming the
//     dimension asked for and the limit;
//   - a failed allocation: error (235, kOutOfMemoryProcedureNotAllocateStorage);
//   - d below 0 or no memory source (a caller's fault): an internal error;
//   - the Sobol sequence used up (2^30 - 1 points drawn): the internal error
//     "zsobol: MAXBIT too small", and the state is left unchanged.
// A caller that wants to refuse a dimension before creating anything tests
// d against kSobolMaxDim itself and calls zsobol_report_dimension(d).
#pragma once
#include <cstddef>
#include <cstdint>

#include "host/pool.h"

inline constexpr int32_t kSobolMaxDim = 21200;  // coordinates of the direction table
inline constexpr int32_t kSobolBits = 30;       // bits of every coordinate

// A memory source other than a host pool. allocate returns a block of
// `bytes` bytes (flags 0x80000000 asks for zero-filled memory) or null.
struct QuasiAllocator {
  void* (*allocate)(QuasiAllocator* self, size_t bytes, uint32_t flags);
};

struct SobolState {
  int32_t dim;                        // d, coordinates per point
  double scale;                       // 2^-30
  uint32_t count;                     // index of the next point, 0 at creation
  uint32_t x[kSobolMaxDim];           // current integer coordinates
  uint32_t* rows[kSobolBits];         // rows[b][k]: direction number of bit b of coordinate k
  uint32_t* directions;               // the block behind rows: 30 rows of kSobolMaxDim entries
};

struct FaureState {
  int32_t digitCount;   // nd, base-p digits kept: (int)(45 / ln p - 1)
  int32_t dim;          // d, coordinates per point
  uint32_t* digits;     // nd work digits, transformed coordinate by coordinate
  uint32_t* counter;    // nd digits of the point index, least significant first
  uint32_t* binomials;  // nd(nd+1)/2: row r holds C(r,r), C(r+1,r), ..., C(nd-1,r), modulo p
  double* powers;       // 1/p, 1/p^2, ..., 1/p^nd
  uint32_t start;       // index before the first point
  uint32_t base;        // p
};

// Creates a Sobol state for d coordinates (0 <= d <= kSobolMaxDim) from the
// pool, else from the allocator; null on failure (reported, see above).
SobolState* zsobolinit(int32_t d, HostPool* pool, QuasiAllocator* allocator);
// Writes the next point into out[0 .. d-1]; 0, or 1 when the sequence is
// used up (reported; the state is unchanged).
int32_t zsobol(double* out, SobolState* state);

// Creates a Faure state for d coordinates (d >= 0); null on failure.
FaureState* zfaureinit(int32_t d, HostPool* pool, QuasiAllocator* allocator);
// Writes the next point into out[0 .. d-1]; always 0.
int32_t zfaurenext(double* out, FaureState* state);

// Issues the error that a Sobol sequence cannot have d coordinates.
void zsobol_report_dimension(int32_t d);

// Record k (0 <= k < kSobolMaxDim) of the direction-number table: 20
// integers s, a, m_1 .. m_18 (s the degree of the primitive polynomial, a
// its interior coefficients with bit s-2 for the second-highest power, the
// first s initial direction numbers, the rest 0). Null for k out of range
// or when the packed table fails its checks.
const int32_t* sobol_joekuo_record(int32_t k);
// FNV-1a hash of the 20 * kSobolMaxDim integers of the table (each as 4
// little-endian bytes) that the generator script computed from the
// published file; the unpacking checks its records against it.
extern const uint64_t kSobolRecordHash;
extern const int64_t kSobolPackedBits;
extern const char kSobolPacked[];
