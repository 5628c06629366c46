#include "tarvelix/linalg/vecblas.h"

#include <xmmintrin.h>

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "host/kernel.h"
#include "host/msg.h"
#include "tarvelix/frame/hostrc.h"
#include "msg_codes.h"

// The BLAS library is opened the first time a routine of it is called: a
// run that never calls one (the empty program, a data step) does not pay
// for its load, whose symbol relocations are most of the dynamic linking
// of the command. TVX_BLAS_SONAME is the library the build found.
namespace {

using DdotFn = double (*)(const int*, const double*, const int*, const double*, const int*);
using DaxpyFn = void (*)(const int*, const double*, const double*, const int*, double*, const int*);
using IdamaxFn = int (*)(const int*, const double*, const int*);
using DsyrkFn = void (*)(const char*, const char*, const int*, const int*, const double*, const double*, const int*,
                         const double*, double*, const int*);
using DgemmFn = void (*)(const char*, const char*, const int*, const int*, const int*, const double*, const double*,
                         const int*, const double*, const int*, const double*, double*, const int*);
using DasumFn = double (*)(const int*, const double*, const int*);

struct Blas {
  DdotFn ddot;
  DaxpyFn daxpy;
  IdamaxFn idamax;
  DsyrkFn dsyrk;
  DgemmFn dgemm;
  DasumFn dasum;
};

// A library that cannot be loaded or lacks a routine ends the step with
// the error (the reports of the steps before it are written as usual);
// the next call tries the load again. Outside a step there is no one to
// end: the error goes to standard error and the process stops.
[[noreturn]] void blasMissing(const char* what) {
  const char* const why = what ? what : "unknown";
  if (qzMsg()) {
    qzMsgPut(msg235::kDomain, msg235::kBlasLibraryUnusable, {MsgArg::S(TVX_BLAS_SONAME), MsgArg::S(why)},
             MsgSeverity::Error);
    qzProcAbort(kAbortHostFailure, 0);
  }
  std::fprintf(stderr, "ERROR: The BLAS library %s cannot be used: %s.\n", TVX_BLAS_SONAME, why);
  std::fflush(stderr);
  std::abort();
}

// The loader's last message, copied out. The second call gives back the
// buffer the C library keeps for the message, which would otherwise stay
// allocated to the end of the process.
struct DlMessage {
  char text[512];
};
DlMessage takeDlMessage() {
  DlMessage m{};
  const char* const why = ::dlerror();
  std::snprintf(m.text, sizeof m.text, "%s", why ? why : "unknown");
  (void)::dlerror();
  return m;
}

template <class Fn>
Fn blasSymbol(void* lib, const char* name) {
  void* const f = ::dlsym(lib, name);
  if (!f) blasMissing(takeDlMessage().text);
  return reinterpret_cast<Fn>(f);
}

Blas openBlas() {
  // The calls below run on the caller's thread: the guard below watches
  // only that thread's floating-point state, and the vectors here are too
  // short for worker threads to pay. The module leaves the process's
  // environment as it is: the library is told its thread count through its
  // own call once it is loaded. A library already in the process (the
  // host's) keeps the workers it has.
  void* const probe = ::dlopen(TVX_BLAS_SONAME, RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
  const bool loadedBefore = probe != nullptr;
  if (probe) ::dlclose(probe);
  else (void)takeDlMessage();   // the probe's message, not kept
  // Lazily bound: of the library's own calls (its ~2,000 procedure
  // linkage slots) only those the run makes are looked up.
  void* const lib = ::dlopen(TVX_BLAS_SONAME, RTLD_LAZY | RTLD_LOCAL);
  if (!lib) {
    // No room to map the library (an address-space limit reached by the
    // step): the step runs out of memory like any other request, and ends
    // with that error; the next call tries the load again.
    const DlMessage why = takeDlMessage();
    if (std::strstr(why.text, "failed to map segment") || std::strstr(why.text, "Cannot allocate memory"))
      throw std::bad_alloc();
    blasMissing(why.text);
  }
  if (void* const threads = ::dlsym(lib, "openblas_set_num_threads"))
    reinterpret_cast<void (*)(int)>(threads)(1);
  // A threaded build starts its pool of workers as it loads (sized by its
  // environment setting, else one a processor); with one thread set they
  // would only spin for a while before they sleep, taking processor time
  // from the run. The pool this load started is stopped here (the library
  // starts it again only for a call it runs on more than one thread).
  if (!loadedBefore)
    if (void* const stop = ::dlsym(lib, "blas_thread_shutdown_")) reinterpret_cast<int (*)()>(stop)();
  return {blasSymbol<DdotFn>(lib, "ddot_"),   blasSymbol<DaxpyFn>(lib, "daxpy_"), blasSymbol<IdamaxFn>(lib, "idamax_"),
          blasSymbol<DsyrkFn>(lib, "dsyrk_"), blasSymbol<DgemmFn>(lib, "dgemm_"), blasSymbol<DasumFn>(lib, "dasum_")};
}

// The library's routines, opened at the first call of any (once, whatever
// the threads).
const Blas& blas() {
  static const Blas b = openBlas();
  return b;
}

}  // namespace

namespace {

constexpr uint32_t kAllMaskedClear = 0x1F80;
constexpr uint32_t kFlagBits = 0x3F;

// Runs one BLAS call with every exception masked and the flags clear, then
// puts the caller's control state back and raises what the call left.
template <class F>
auto blasFpGuard(F&& call) {
  const uint32_t saved = _mm_getcsr();
  _mm_setcsr(kAllMaskedClear);
  auto result = call();
  const uint32_t after = _mm_getcsr();
  // Keep the new flags only where the caller masks the exception: loading a
  // flag whose trap is enabled must not turn into a trap later.
  const uint32_t keep = after & kFlagBits & (saved >> 7);
  _mm_setcsr(saved | keep);
  if (const uint32_t code = blasFpFaultCode(after)) qzRaise(code);
  return result;
}

}  // namespace

uint32_t blasFpFaultCode(uint32_t mxcsr) {
  if (mxcsr & kMxcsrOverflow) return kFaultOverflow;
  if (mxcsr & kMxcsrDivZero) return kFaultDivZero;
  if (mxcsr & kMxcsrInvalid) return kFaultInvalid;
  return 0;
}

namespace {

// The library's unit-stride dot takes the elements in blocks of this many
// through its vector kernel and adds the rest one product at a time, in
// order, to a sum that starts at zero, without fused multiply-adds. A vector
// shorter than one block is only that loop: it is summed here, the same
// way, and a run whose dots are all this short never loads the library.
constexpr int32_t kDotBlock = 16;

// Out of line and opaque to the optimizer, so that its arithmetic stays
// between the guard's reads and writes of the control register.
[[gnu::noipa]] double shortDot(const double* x, const double* y, int32_t n) {
  double dot = 0.0;
  for (int32_t i = 0; i < n; ++i) dot += y[i] * x[i];
  return dot;
}

}  // namespace

double vddot(const double* x, const double* y, int32_t n) {
  if (n <= 0) return 0.0;
  if (n < kDotBlock) return blasFpGuard([&] { return shortDot(x, y, n); });
  const int nn = n, one = 1;
  const DdotFn ddot = blas().ddot;
  return blasFpGuard([&] { return ddot(&nn, x, &one, y, &one); });
}

double vddots(const double* x, int32_t incx, const double* y, int32_t incy, int32_t n) {
  if (n <= 0) return 0.0;
  const int nn = n, ix = incx, iy = incy;
  const DdotFn ddot = blas().ddot;
  return blasFpGuard([&] { return ddot(&nn, x, &ix, y, &iy); });
}

static void guardedDaxpy(int32_t n, double a, const double* x, int32_t incx, double* y, int32_t incy) {
  const int nn = n, ix = incx, iy = incy;
  const DaxpyFn daxpy = blas().daxpy;
  blasFpGuard([&] {
    daxpy(&nn, &a, x, &ix, y, &iy);
    return 0;
  });
}

void vdaxpyz(double* z, const double* y, const double* x, int32_t n, double a) {
  if (n <= 0) return;
  if (z == y) {
    if (a == 0.0) return;
    if (n < 3) {
      for (int32_t i = 0; i < n; ++i) z[i] = x[i] * a + z[i];
      return;
    }
    guardedDaxpy(n, a, x, 1, z, 1);
    return;
  }
  if (a == 0.0) {
    std::memcpy(z, y, sizeof(double) * (size_t)n);
    return;
  }
  for (int32_t i = 0; i < n; ++i) z[i] = x[i] * a + y[i];
}

void vdaddz(double* z, const double* y, const double* x, int32_t n) {
  if (n <= 0) return;
  if (z == y && n >= 3) {
    guardedDaxpy(n, 1.0, x, 1, z, 1);
    return;
  }
  for (int32_t i = 0; i < n; ++i) z[i] = y[i] + x[i];
}

void vdaxpy(double* y, const double* x, int32_t n, double a) {
  if (n <= 0 || a == 0.0) return;
  if (n < 3) {
    for (int32_t i = 0; i < n; ++i) y[i] = x[i] * a + y[i];
    return;
  }
  guardedDaxpy(n, a, x, 1, y, 1);
}

void vdaxpys(double* y, int32_t incy, const double* x, int32_t incx, int32_t n, double a) {
  if (n <= 0 || a == 0.0) return;
  if (n < 3) {
    y[0] = x[0] * a + y[0];
    if (n == 2) y[incy] = x[incx] * a + y[incy];
    return;
  }
  guardedDaxpy(n, a, x, incx, y, incy);
}

int32_t vidamax(const double* x, int32_t n) {
  if (n <= 0) return 0;
  const int nn = n, one = 1;
  return blas().idamax(&nn, x, &one) - 1;
}

double vdamax(const double* x, int32_t n) {
  if (n <= 0) return 0.0;
  return std::fabs(x[vidamax(x, n)]);
}

double vdasum(const double* x, int32_t incx, int32_t n) {
  if (n <= 0) return 0.0;
  const int nn = n, ix = incx;
  const DasumFn dasum = blas().dasum;
  return blasFpGuard([&] { return dasum(&nn, x, &ix); });
}

void vdscalz(const double* x, double* y, double a, int32_t n) {
  for (int32_t i = 0; i < n; ++i) y[i] = a * x[i];
}

void vdscal(double* y, const double* x, int32_t n, double a) {
  for (int32_t i = 0; i < n; ++i) y[i] = a * x[i];
}

double vdamaxs(const double* x, int32_t stride, int32_t n) {
  double m = std::fabs(x[0]);
  for (int64_t i = 1; i < n; ++i) {
    const double v = std::fabs(x[i * stride]);
    if (v > m) m = v;
  }
  return m;
}

double vdnrm2(int32_t n, int32_t stride, const double* x) {
  if (n <= 0) return 0.0;
  double amax;
  if (stride == 1) {
    // A vector of numbers: its largest magnitude directly, without the
    // library call (whichever of equal magnitudes the library chose, the
    // magnitude is the same); a NaN leaves the choice of element to the
    // library.
    amax = 0.0;
    bool nan = false;
    for (int32_t i = 0; i < n; ++i) {
      const double a = std::fabs(x[i]);
      nan = nan || a != a;
      amax = a > amax ? a : amax;
    }
    if (nan) amax = vdamax(x, n);
  } else {
    amax = vdamaxs(x, stride, n);
  }
  if (amax == 0.0) return 0.0;
  const double r = amax > 1.0 ? std::sqrt(amax) : amax;
  double sum = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    const double xi = x[i * stride];
    if (r + std::fabs(xi) == r) continue;  // negligible against the largest
    const double t = xi / amax;
    if (1.0 + t != 1.0) sum += t * t;
  }
  return amax * std::sqrt(sum);
}

double vddotw(const double* x, const double* y, const double* w, int32_t n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  int32_t i = 0;
  for (; i + 3 < n; i += 4) {
    s0 += (x[i] * y[i]) * w[i];
    s1 += (x[i + 1] * y[i + 1]) * w[i + 1];
    s2 += (x[i + 2] * y[i + 2]) * w[i + 2];
    s3 += (x[i + 3] * y[i + 3]) * w[i + 3];
  }
  for (; i < n; ++i) s0 += (x[i] * y[i]) * w[i];
  return (s0 + s1) + (s2 + s3);
}

double vdsum(const double* x, int32_t n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  int32_t i = 0;
  for (; i + 3 < n; i += 4) {
    s0 += x[i];
    s1 += x[i + 1];
    s2 += x[i + 2];
    s3 += x[i + 3];
  }
  for (; i < n; ++i) s0 += x[i];
  return (s0 + s1) + (s2 + s3);
}

void vdrot(double* x, int32_t incx, double* y, int32_t incy, int32_t n, double c, double s) {
  for (int32_t i = 0; i < n; ++i) {
    const double xi = *x, yi = *y;
    *x = c * xi + s * yi;
    *y = c * yi - s * xi;
    x += incx;
    y += incy;
  }
}

namespace {

// The library maps a work buffer of this size (and a page) the first time a
// thread makes a matrix-matrix call while no buffer it holds is free, and
// when that mapping fails it tries again without end: under an address-space
// (or data) limit the call would never return. So under such a limit every
// level-3 call that may need a new buffer first maps that much itself (with
// some room over) and lets it go; when that fails the step ends with the
// out-of-memory error instead.
constexpr size_t kBlasBufferBytes = (size_t)128 << 20;
constexpr size_t kBlasBufferMargin = (size_t)2 << 20;

bool addressSpaceLimited() {
  static const bool limited = [] {
    rlimit as{}, data{};
    const bool a = ::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY;
    const bool d = ::getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY;
    return a || d;
  }();
  return limited;
}

bool bufferFits() {
  const size_t bytes = kBlasBufferBytes + kBlasBufferMargin;
  void* const p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  ::munmap(p, bytes);
  return true;
}

// The level-3 calls running now, the most that have run at once (the
// library holds at least that many buffers), and whether this thread has
// made one (a library that keeps its buffers per thread maps one for each).
std::atomic<int32_t> g_level3Running{0};
std::atomic<int32_t> g_level3Held{0};
thread_local bool t_level3Made = false;
thread_local bool t_level3Quiet = false;

// Around one level-3 call: throws std::bad_alloc, after the error, when the
// call may need a buffer that the address space has no room for.
class Level3Call {
 public:
  Level3Call() : now_(++g_level3Running) {
    if (!addressSpaceLimited() || (t_level3Made && now_ <= g_level3Held.load())) return;
    if (bufferFits()) return;
    --g_level3Running;
    if (!t_level3Quiet)
      qzMsgPut(msg235::kDomain, msg235::kBlasWorkBufferNoRoom, {MsgArg::I((int64_t)kBlasBufferBytes)},
               MsgSeverity::Error);
    throw std::bad_alloc();
  }
  ~Level3Call() {
    t_level3Made = true;
    int32_t held = g_level3Held.load();
    while (held < now_ && !g_level3Held.compare_exchange_weak(held, now_)) {
    }
    --g_level3Running;
  }
  Level3Call(const Level3Call&) = delete;
  Level3Call& operator=(const Level3Call&) = delete;

 private:
  int32_t now_;
};

}  // namespace

bool vdLevel3Room() {
  if (!addressSpaceLimited()) return true;
  if (g_level3Held.load() > g_level3Running.load()) return true;
  return bufferFits();
}

size_t vdLevel3BufferBytes() { return kBlasBufferBytes; }

bool vdLevel3Limited() { return addressSpaceLimited(); }

void vdLevel3Quiet(bool quiet) { t_level3Quiet = quiet; }

namespace {
bool level3Reserve(bool fresh);
}  // namespace

bool vdLevel3Reserve() { return level3Reserve(false); }

bool vdLevel3ReserveFresh() { return level3Reserve(true); }

namespace {

bool level3Reserve(bool fresh) {
  if (!addressSpaceLimited()) return true;
  if (t_level3Made && g_level3Held.load() > g_level3Running.load()) return true;
  if (fresh ? !bufferFits() : !vdLevel3Room()) return false;
  // A product large enough to pass over the library's path for small
  // matrices, which takes no buffer: the one it maps now stays its own.
  constexpr int32_t n = 128;
  void* const mem = ::mmap(nullptr, (size_t)3 * n * n * sizeof(double), PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return false;
  double* const a = static_cast<double*>(mem);
  const int nn = n;
  const double one = 1.0;
  const DgemmFn dgemm = blas().dgemm;
  // As a Level3Call counts it, with its room checked above.
  const int32_t now = ++g_level3Running;
  blasFpGuard([&] {
    dgemm("N", "T", &nn, &nn, &nn, &one, a, &nn, a + n * n, &nn, &one, a + 2 * n * n, &nn);
    return 0;
  });
  t_level3Made = true;
  int32_t held = g_level3Held.load();
  while (held < now && !g_level3Held.compare_exchange_weak(held, now)) {
  }
  --g_level3Running;
  ::munmap(mem, (size_t)3 * n * n * sizeof(double));
  return true;
}

}  // namespace

// The row-major arrays are the column-major transposes BLAS reads: A is the
// n x k matrix whose columns are the rows, and the row-major lower triangle
// of C is BLAS's upper one.
void vdsyrkRows(double* C, const double* A, int32_t n, int32_t k) {
  if (n <= 0 || k <= 0) return;
  const int nn = n, kk = k;
  const double one = 1.0;
  const DsyrkFn dsyrk = blas().dsyrk;
  const Level3Call room;
  blasFpGuard([&] {
    dsyrk("U", "N", &nn, &kk, &one, A, &nn, &one, C, &nn);
    return 0;
  });
}

void vdgemmRows(double* C, const double* A, const double* B, int32_t n, int32_t k) {
  if (n <= 0 || k <= 0) return;
  const int nn = n, kk = k;
  const double one = 1.0;
  const DgemmFn dgemm = blas().dgemm;
  const Level3Call room;
  blasFpGuard([&] {
    dgemm("N", "T", &nn, &nn, &kk, &one, B, &nn, A, &nn, &one, C, &nn);
    return 0;
  });
}
