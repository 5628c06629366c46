// Sobol and Faure sequences (see quasi.h).
#include "tarvelix/montecarlo/quasi.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "host/msg.h"
#include "tarvelix/frame/names.h"
#include "msg_codes.h"

namespace {

constexpr int kFields = 20;  // s, a, m_1 .. m_18
constexpr int kMaxDegree = 18;

// The direction-number table unpacked from kSobolPacked once per process.
struct JoeKuoTable {
  std::vector<int32_t> rec;  // kSobolMaxDim records of kFields
  bool ok = false;

  JoeKuoTable() : rec((size_t)kSobolMaxDim * kFields, 0) {
    int64_t pos = 0;  // bit position in the stream
    const int64_t nchars = (int64_t)std::strlen(kSobolPacked);
    if (kSobolPackedBits < 0 || (kSobolPackedBits + 5) / 6 != nchars) return;
    bool bad = false;
    // The characters as 6-bit values.
    std::vector<uint8_t> six((size_t)nchars);
    for (int64_t i = 0; i < nchars; ++i) {
      const char c = kSobolPacked[i];
      if (c >= 'A' && c <= 'Z') six[(size_t)i] = (uint8_t)(c - 'A');
      else if (c >= 'a' && c <= 'z') six[(size_t)i] = (uint8_t)(c - 'a' + 26);
      else if (c >= '0' && c <= '9') six[(size_t)i] = (uint8_t)(c - '0' + 52);
      else if (c == '+') six[(size_t)i] = 62;
      else if (c == '/') six[(size_t)i] = 63;
      else return;
    }
    // The next `width` bits (at most 18), most significant first.
    uint64_t buf = 0;  // bits read ahead, the next one highest of the `have` lowest
    int have = 0;
    int64_t next = 0;  // next character
    auto get = [&](int width) -> uint32_t {
      if (pos + width > kSobolPackedBits) {
        bad = true;
        return 0;
      }
      while (have < width) {
        buf = (buf << 6) | six[(size_t)next++];
        have += 6;
      }
      have -= width;
      pos += width;
      return (uint32_t)((buf >> have) & ((1ull << width) - 1));
    };
    for (int k = 0; k < kSobolMaxDim && !bad; ++k) {
      int32_t* r = &rec[(size_t)k * kFields];
      const int s = (int)get(5);
      if (s < 1 || s > kMaxDegree) {
        bad = true;
        break;
      }
      r[0] = s;
      r[1] = (int32_t)get(s - 1);
      for (int i = 1; i <= s; ++i) r[1 + i] = (int32_t)((get(i - 1) << 1) | 1u);
    }
    if (bad || pos != kSobolPackedBits) return;
    uint64_t h = 0xcbf29ce484222325ull;
    for (int32_t v : rec) {
      const uint32_t u = (uint32_t)v;
      for (int byte = 0; byte < 4; ++byte) {
        h ^= (u >> (8 * byte)) & 0xffu;
        h *= 0x100000001b3ull;
      }
    }
    ok = h == kSobolRecordHash;
  }
};

const JoeKuoTable& joekuo() {
  static const JoeKuoTable table;
  return table;
}

// Memory of a state: the host pool when given, else the allocator. The
// block is cleared here whatever the memory source promises.
void* quasialloc(HostPool* pool, QuasiAllocator* allocator, size_t bytes) {
  void* p = nullptr;
  if (pool)
    p = qzPoolAlloc(pool, bytes, kPoolZeroFill);
  else if (allocator && allocator->allocate)
    p = allocator->allocate(allocator, bytes, 0x80000000u);
  if (p) std::memset(p, 0, bytes);
  return p;
}

void outofmemory() { qzMsgPut(msg235::kDomain, msg235::kOutOfMemoryProcedureNotAllocateStorage); }

// Primality as the Faure base needs it: 2 and the odd numbers without an odd
// divisor d, 3 <= d, d * d <= p.
bool isprime(uint64_t p) {
  if (p < 2) return false;
  if (p % 2 == 0) return p == 2;
  for (uint64_t q = 3; q * q <= p; q += 2)
    if (p % q == 0) return false;
  return true;
}

}  // namespace

const int32_t* sobol_joekuo_record(int32_t k) {
  const JoeKuoTable& t = joekuo();
  if (!t.ok || k < 0 || k >= kSobolMaxDim) return nullptr;
  return &t.rec[(size_t)k * kFields];
}

void zsobol_report_dimension(int32_t d) {
  qzMsgPut(msg235::kDomain, msg235::kSobolTooManyCoordinates, {MsgArg::I(d), MsgArg::I(kSobolMaxDim)});
}

SobolState* zsobolinit(int32_t d, HostPool* pool, QuasiAllocator* allocator) {
  if (d > kSobolMaxDim) {
    zsobol_report_dimension(d);
    return nullptr;
  }
  if (d < 0) {
    qzInternalError("zsobolinit: negative dimension");
    return nullptr;
  }
  if (!pool && !(allocator && allocator->allocate)) {
    qzInternalError("zsobolinit: no memory source");
    return nullptr;
  }
  if (!sobol_joekuo_record(0)) {
    qzInternalError("zsobolinit: the direction-number table fails its checks");
    return nullptr;
  }
  const size_t head = (sizeof(SobolState) + 15) / 16 * 16;
  const size_t bytes = head + sizeof(uint32_t) * (size_t)kSobolBits * kSobolMaxDim;
  auto* st = static_cast<SobolState*>(quasialloc(pool, allocator, bytes));
  if (!st) {
    outofmemory();
    return nullptr;
  }
  st->directions = reinterpret_cast<uint32_t*>(reinterpret_cast<unsigned char*>(st) + head);
  for (int b = 0; b < kSobolBits; ++b) st->rows[b] = st->directions + (size_t)b * kSobolMaxDim;
  for (int k = 0; k < kSobolMaxDim; ++k) {
    const int32_t* r = sobol_joekuo_record(k);
    const int s = r[0];
    const uint32_t a = (uint32_t)r[1];
    uint32_t v[kSobolBits];  // the direction numbers of coordinate k by bit
    for (int b = 0; b < s; ++b) v[b] = (uint32_t)r[2 + b] << (29 - b);
    // V_b = V_(b-s) ^ (V_(b-s) >> s) ^ the interior terms of the polynomial.
    for (int b = s; b < kSobolBits; ++b) {
      uint32_t w = v[b - s];
      w ^= w >> s;
      for (int l = 0; l <= s - 2; ++l)
        if ((a >> l) & 1u) w ^= v[b - s + 1 + l];
      v[b] = w;
    }
    for (int b = 0; b < kSobolBits; ++b) st->rows[b][k] = v[b];
  }
  st->scale = 1.0 / 1073741824.0;
  st->count = 0;
  st->dim = d;
  return st;
}

int32_t zsobol(double* out, SobolState* st) {
  // Gray-code order: the bit that changes is the lowest zero bit of count.
  int j = 0;
  for (uint32_t c = st->count; c & 1u; c >>= 1) ++j;
  if (j >= kSobolBits) {
    qzInternalError("zsobol: MAXBIT too small");
    return 1;
  }
  const uint32_t* v = st->rows[j];
  const int n = imin(st->dim, kSobolMaxDim);
  for (int k = 0; k < n; ++k) {
    st->x[k] ^= v[k];
    out[k] = (double)st->x[k] * st->scale;
  }
  st->count += 1;
  return 0;
}

FaureState* zfaureinit(int32_t d, HostPool* pool, QuasiAllocator* allocator) {
  if (d < 0) {
    qzInternalError("zfaureinit: negative dimension");
    return nullptr;
  }
  if (!pool && !(allocator && allocator->allocate)) {
    qzInternalError("zfaureinit: no memory source");
    return nullptr;
  }
  auto* st = static_cast<FaureState*>(quasialloc(pool, allocator, sizeof(FaureState)));
  if (!st) {
    outofmemory();
    return nullptr;
  }
  uint64_t p = (uint64_t)d;
  while (!isprime(p)) ++p;
  st->base = (uint32_t)p;
  st->start = p < 256 ? (uint32_t)(p * p * p * p - 2) : 4294967293u;
  int nd = (int)(45.0 / std::log((double)p) - 1.0);
  if (nd < 1) nd = 1;  // not reached: a base below 2^31 keeps at least one digit
  st->digits = static_cast<uint32_t*>(quasialloc(pool, allocator, sizeof(uint32_t) * (size_t)nd));
  st->counter = static_cast<uint32_t*>(quasialloc(pool, allocator, sizeof(uint32_t) * (size_t)nd));
  st->binomials =
      static_cast<uint32_t*>(quasialloc(pool, allocator, sizeof(uint32_t) * (size_t)nd * (size_t)(nd + 1) / 2));
  st->powers = static_cast<double*>(quasialloc(pool, allocator, sizeof(double) * (size_t)nd));
  if (!st->digits || !st->counter || !st->binomials || !st->powers) {
    outofmemory();
    return nullptr;
  }
  const double inv = 1.0 / (double)p;
  st->powers[0] = inv;
  for (int k = 1; k < nd; ++k) st->powers[k] = st->powers[k - 1] * inv;
  // Digits of the start index, in exact integer arithmetic. An index with
  // more digits than are kept (only for bases above about 3.3 million)
  // keeps its low digits.
  uint64_t n = st->start;
  for (int k = 0; k < nd; ++k) {
    st->counter[k] = (uint32_t)(n % p);
    st->digits[k] = st->counter[k];
    n /= p;
  }
  // Binomial coefficients modulo p by Pascal's rule, C(c, r) for
  // r <= c < nd; row r of the triangle starts at r (2 nd - r + 1) / 2.
  std::vector<uint64_t> prev((size_t)nd + 1, 0), cur((size_t)nd + 1, 0);
  for (int c = 0; c < nd; ++c) {
    cur[0] = 1 % p;
    for (int r = 1; r <= c; ++r) cur[(size_t)r] = (prev[(size_t)r - 1] + prev[(size_t)r]) % p;
    for (int r = 0; r <= c; ++r) {
      const size_t row = (size_t)r * (size_t)(2 * nd - r + 1) / 2;
      st->binomials[row + (size_t)(c - r)] = (uint32_t)cur[(size_t)r];
    }
    std::swap(prev, cur);
  }
  st->digitCount = nd;
  st->dim = d;
  return st;
}

int32_t zfaurenext(double* out, FaureState* st) {
  const int nd = st->digitCount;
  const uint64_t p = st->base;
  for (int k = 0; k < nd; ++k) {
    st->counter[k] = (uint32_t)(((uint64_t)st->counter[k] + 1) % p);
    if (st->counter[k] != 0) break;
  }
  std::memcpy(st->digits, st->counter, sizeof(uint32_t) * (size_t)nd);
  for (int j = 0; j < st->dim; ++j) {
    double sum = 0.0;
    for (int k = 0; k < nd; ++k) {
      sum += (double)st->digits[k] * st->powers[k];
      // digit k <- sum over c >= k of C(c, k) digit c, modulo p, from the
      // digits c >= k not yet replaced.
      const uint32_t* row = st->binomials + (size_t)k * (size_t)(2 * nd - k + 1) / 2;
      uint64_t acc = 0;
      for (int c = k; c < nd; ++c) acc = (acc + (uint64_t)row[c - k] * st->digits[c]) % p;
      st->digits[k] = (uint32_t)acc;
    }
    out[j] = sum;
  }
  return 0;
}
