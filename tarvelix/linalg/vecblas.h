// Vector layer over BLAS level 1 and the floating-point guard around it.
//
// Contract: pure functions on caller arrays; nothing is allocated, nothing
// is kept between calls and no error is returned (n <= 0 gives 0.0, index 0
// or no change). Lengths and strides are 32-bit and count elements; a
// negative stride handed to BLAS keeps BLAS's meaning (walk from the far end).
// Two vector arguments are "the same array" when their start addresses are
// equal; otherwise a destination never overlaps a source.
//
// Every BLAS call that computes runs under blasFpGuard: all exceptions
// masked and flags clear during the call; afterwards at most one fault is
// raised through the kernel's raise entry, overflow before divide-by-zero
// before invalid. The caller's MXCSR (rounding, masks) is put back, so
// hardware traps stay as the process keeps them (masked); the flags the
// call raised are added to the caller's flags for masked exceptions.
#pragma once
#include <cstddef>
#include <cstdint>

// MXCSR flag bits as read after a BLAS call.
inline constexpr uint32_t kMxcsrInvalid = 0x01;
inline constexpr uint32_t kMxcsrDivZero = 0x04;
inline constexpr uint32_t kMxcsrOverflow = 0x08;

// Fault code that the guard raises for the flags in an MXCSR value, 0 for none.
uint32_t blasFpFaultCode(uint32_t mxcsr);

// A unit-stride dot of fewer than 16 elements is summed in the module, in
// the order and with the roundings of the library's own short loop (the
// same bits as vddots with unit strides, which always calls the library),
// under the same guard.
double vddot(const double* x, const double* y, int32_t n);
double vddots(const double* x, int32_t incx, const double* y, int32_t incy, int32_t n);
void vdaxpyz(double* z, const double* y, const double* x, int32_t n, double a);
void vdaddz(double* z, const double* y, const double* x, int32_t n);
void vdaxpy(double* y, const double* x, int32_t n, double a);
void vdaxpys(double* y, int32_t incy, const double* x, int32_t incx, int32_t n, double a);
int32_t vidamax(const double* x, int32_t n);
double vdamax(const double* x, int32_t n);
double vdasum(const double* x, int32_t incx, int32_t n);
void vdscalz(const double* x, double* y, double a, int32_t n);
void vdscal(double* y, const double* x, int32_t n, double a);
double vdnrm2(int32_t n, int32_t stride, const double* x);
double vddotw(const double* x, const double* y, const double* w, int32_t n);
double vdsum(const double* x, int32_t n);
void vdrot(double* x, int32_t incx, double* y, int32_t incy, int32_t n, double c, double s);
double vdamaxs(const double* x, int32_t stride, int32_t n);

// Level-3 updates of row-major cross-products (k rows of n values each,
// row r at A + r * n), under the same guard. n <= 0 or k <= 0 changes
// nothing.
// C[i * n + j] += sum_r A[r * n + i] * A[r * n + j] for j <= i (the lower
// triangle of the row-major n x n matrix C; the upper one is not touched).
void vdsyrkRows(double* C, const double* A, int32_t n, int32_t k);
// C[i * n + j] += sum_r A[r * n + i] * B[r * n + j] for every i, j.
void vdgemmRows(double* C, const double* A, const double* B, int32_t n, int32_t k);

// The BLAS library maps a work buffer (vdLevel3BufferBytes) the first time a
// thread makes a matrix-matrix call, and waits without end when the mapping
// fails. Under an address-space or data limit the two updates above first
// check that the buffer fits and otherwise end the step with an error and
// std::bad_alloc. vdLevel3Room says whether a level-3 call made now
// elsewhere (by another library linked to the same BLAS) would find room:
// always without such a limit, or while the library holds a buffer that no
// call is using.
bool vdLevel3Room();
// Under such a limit, has the library map a work buffer for this thread
// now, while there is room, by a guarded level-3 call (it keeps the buffer
// for the calls after it): another library linked to the same BLAS (the
// interior-point solver's linear solver) that takes the rest of the room
// first then finds the buffer made. False when there is no room for it
// (nothing said: the caller says it); true at once
// without a limit or when this thread holds a free buffer.
bool vdLevel3Reserve();
size_t vdLevel3BufferBytes();
// The same for a thread that has made no level-3 call, asking for room
// for a new buffer whatever the library holds (a library that keeps a
// buffer per thread maps one for it).
bool vdLevel3ReserveFresh();
// Whether the process runs under such a limit (the checks above are then made).
bool vdLevel3Limited();
// On this thread, a level-3 call with no room for its buffer throws
// std::bad_alloc without a message (a worker thread, whose exception the
// thread that started it receives and reports).
void vdLevel3Quiet(bool quiet);
