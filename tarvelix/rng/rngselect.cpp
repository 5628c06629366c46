// Method selection by name: the nineteen method names and thirteen aliases,
// case-blind and exact in length; OSENV.QOR_RNG_METHOD when no name is
// given (taken as it stands: neither trimmed nor upper-cased); MTHYBRID by
// default and as the fallback.
#include <cstring>

#include "tarvelix/frame/wstr.h"
#include "tarvelix/rng/rngcommon.h"

namespace {

struct NameRow {
  const char* name;
  RngRegisterFn reg;
};

// In the order of the name groups (first letter), each group in its order.
const NameRow kNames[] = {
    {"FRY2X32", rng_register_fry2x32},       {"FRY2X64", rng_register_fry2x64},
    {"FRY4X64", rng_register_fry4x64},       {"HARD", rng_register_rdrand},
    {"HARDWARE", rng_register_rdrand},       {"MH3", rng_register_mh3},
    {"MT", rng_register_mt64},               {"MT1998", rng_register_mt1998},
    {"MT2002", rng_register_mt32},           {"MT32", rng_register_mt32},
    {"MT64", rng_register_mt64},             {"MTHYBRID", rng_register_mthybrid},
    {"PCG", rng_register_pcg64i},            {"PCG32I", rng_register_pcg32i},
    {"PCG64I", rng_register_pcg64i},         {"RANUNI", rng_register_ranuni},
    {"RDRAND", rng_register_rdrand},         {"SUBKEY32", rng_register_subkey32},
    {"SUBKEY64", rng_register_subkey64},     {"TF", rng_register_fry4x64},
    {"TF2", rng_register_fry2x64},           {"TF4", rng_register_fry4x64},
    {"THREEFRY", rng_register_fry4x64},      {"THREEFRY2X32", rng_register_fry2x32},
    {"THREEFRY2X64", rng_register_fry2x64},  {"THREEFRY4X64", rng_register_fry4x64},
    {"TRNG", rng_register_rdrand},           {"XOR64", rng_register_xor64},
    {"XOR128", rng_register_xor128},         {"XOR1024", rng_register_xor1024},
    {"XOR4096", rng_register_xor4096},       {"XORGENS", rng_register_xorgens},
};

// Returns null when no name matches. The text needs no terminator, as n alone sets its length.
RngRegisterFn lookup(const uint16_t* text, int64_t n) {
  uint16_t candidate[16];
  for (const NameRow& r : kNames) {
    const int64_t len = (int64_t)std::strlen(r.name);
    // Besides making the match exact, this bounds the copy below: the longest name has 12
    // characters and the buffer holds 16. A longer name in the table needs a larger buffer.
    if (len != n) continue;
    rng_widen_name(r.name, candidate, len);
    if (wcsieq(text, n, candidate, len)) return r.reg;
  }
  return nullptr;
}

}  // namespace

int64_t rng_widen_name(const char* text, uint16_t* out, int64_t n) {
  // Method names are ASCII; any other byte keeps its value and can match nothing.
  for (int64_t i = 0; i < n; ++i) out[i] = (unsigned char)text[i];
  return n;
}

// Leaves d registered on every path where it is not null: when the wanted method is unknown or
// cannot run, MTHYBRID is installed and the status tells why.
uint32_t rng_select_method(const void* name, int64_t length, RngMethodDesc* d, uint64_t flags) {
  if (!d) return 0;
  int64_t n = 0;
  bool tooLong = false;
  if (name && length != 0) {
    if (flags & RNG_STREAM_WIDE_NAME) {
      const uint16_t* w = static_cast<const uint16_t*>(name);
      // A negative length means NUL-terminated text, while length 0 counts as no name given.
      int64_t len = length < 0 ? (int64_t)zwcslen(w) : length;
      while (len > 0 && w[len - 1] == u' ') --len;
      int64_t from = 0;
      while (from < len && w[from] == u' ') ++from;
      // A name made up of blanks ends with n = 0 and so falls through to the setting, just like a
      // missing name.
      n = len - from;
      // Nothing is copied for a longer name, which could match no row anyway.
      if (n > 15) tooLong = true;
      else {
        std::memcpy(d->wideName, w + from, (size_t)n * 2);
        d->wideName[n] = 0;
      }
    } else {
      const char* t = static_cast<const char*>(name);
      int64_t len = length < 0 ? (int64_t)std::strlen(t) : length;
      while (len > 0 && t[len - 1] == ' ') --len;
      int64_t from = 0;
      while (from < len && t[from] == ' ') ++from;
      n = len - from;
      if (n > 15) tooLong = true;
      else {
        // Narrow names are widened here, so both kinds of input reach lookup in the same form.
        n = rng_widen_name(t + from, d->wideName, n);
        d->wideName[n] = 0;
      }
    }
  }
  if (!tooLong && n == 0) {
    // A capacity of 15 leaves room for 14 units and the terminator, enough for the longest name.
    n = qznrtget("OSENV.QOR_RNG_METHOD", 0, d->wideName, 15);
    if (n == 0) {
      rng_register_mthybrid(d, flags);
      return 0;
    }
  }
  // An overlong name must skip the lookup because wideName was never filled for it.
  const RngRegisterFn reg = tooLong ? nullptr : lookup(d->wideName, n);
  if (!reg) {
    rng_register_mthybrid(d, flags);
    return kRngUnknownMethod;
  }
  // Comparing the function covers all four names of the hardware source at once. The check comes
  // before registration so that the fallback starts from an untouched d.
  if (reg == rng_register_rdrand && !rdrandAvailable()) {
    rng_register_mthybrid(d, flags);
    return kRngNoRdrand;
  }
  reg(d, flags);
  return 0;
}
