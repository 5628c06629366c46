/*
 * Builds the parts of a method descriptor that several generators have in common, supplies
 * seeding, listing and do-nothing operations for its slots, and registers the XOR64 generator. A
 * registration calls rng_register_begin first, because that clears the descriptor and would wipe
 * slots installed earlier. The slot functions get the state as an untyped buffer and access it
 * through byte copies, so it needs no alignment. The number seedings return 2 when the seed has
 * the state's own width and 1 when it was converted; byte seeding has its own codes.
 */
#include <cmath>
#include <cstring>

#include "host/kernel.h"
#include "host/missing.h"
#include "tarvelix/frame/msgsink.h"
#include "tarvelix/rng/rngcommon.h"

void rng_register_begin(RngMethodDesc* d, uint64_t flags, const RngMethodInfo& info) {
  std::memset(d, 0, sizeof *d);
  d->shortNameCapacity = 16;
  d->descriptionCapacity = 64;
  d->flags |= info.flags;
  (void)flags;  // the stream's flags; no registration uses them
  // A name longer than 15 characters is cut. The byte after it is already 0 from the memset, so
  // shortName is terminated when the message below uses it.
  const size_t n = std::min<size_t>(std::strlen(info.name), 15);
  std::memcpy(d->shortName, info.name, n);
  rng_widen_name(info.name, d->wideName, (int64_t)n);
  d->wideName[n] = 0;
  // strncpy adds no terminator to a longer text; stopping at 63 leaves the last of the 64 cleared
  // bytes as one.
  std::strncpy(d->description, info.description, 63);
  rng_message(1, kRngMsgRegistered, info.description[0] ? d->description : d->shortName);
  d->seedMaterialBytes = info.seedMaterialBytes;
  d->seedMaterialBits = (uint32_t)(8 * info.seedMaterialBytes);
  d->outputBits = info.outputBits;
  d->maxSeed = info.maxSeed;
  d->maxSubstream = info.maxSubstream;
}

// ------------------------------------------------------------ stand-bys

int32_t rng_retzero32(void*, uint32_t) { return 0; }
int32_t rng_retzero64(void*, uint64_t) { return 0; }
int32_t rng_retzero_bytes(void*, const uint8_t*, int64_t, uint32_t) { return 0; }
int32_t rng_substream_double_none(void*, double) { return 0; }
// Unlike the other stand-bys this one refuses data: -1 as soon as one byte is supplied, 0 for an
// empty seed.
int32_t rng_seed_bytes_unsupported(void*, const uint8_t*, int64_t n, uint32_t) { return n >= 1 ? -1 : 0; }

void rng_install_no_substreams(RngMethodDesc* d) {
  d->substream32 = rng_retzero32;
  d->substream64 = rng_retzero64;
  d->substreamDouble = rng_substream_double_none;
  d->key32 = rng_retzero32;
  d->key64 = rng_retzero64;
}

// ------------------------------------------------------------ seeding

int32_t rng_seed_bytes(void* material, uint64_t S, const uint8_t* bytes, int64_t n, uint32_t mode) {
  unsigned char* m = static_cast<unsigned char*>(material);
  if (n < 1) return 0;
  if ((uint64_t)n >= S) {
    std::memcpy(m, bytes, S);
    return 2;
  }
  if (mode & 2) {
    // Repeats the seed until the material is full and cuts the last copy: with n = 3 and S = 8 the
    // copies start at 0, 3 and 6 and take 3, 3 and 2 bytes.
    for (uint64_t at = 0; at < S; at += (uint64_t)n) std::memcpy(m + at, bytes, std::min<uint64_t>((uint64_t)n, S - at));
    return 3;
  }
  std::memcpy(m, bytes, (size_t)n);
  // The bytes after the first n keep what the state held before, so the result depends on that
  // earlier content.
  if (mode & 1) return 1;
  // Pads a short seed with zeros to one full word, because the loop below hashes whole words.
  if (n < 8)
    for (uint64_t i = (uint64_t)n; i < std::min<uint64_t>(8, S); ++i) m[i] = 0;
  const uint64_t w = n / 8 ? (uint64_t)n / 8 : 1;
  // Each further word is the hash of the word w places before it. With n = 16 and S = 32, w is 2:
  // word 2 comes from word 0 and word 3 from word 1.
  for (uint64_t j = w; j < S / 8; ++j) {
    uint64_t prev;
    std::memcpy(&prev, m + 8 * (j - w), 8);
    const uint64_t next = fmix64(prev);
    std::memcpy(m + 8 * j, &next, 8);
  }
  return 4;
}

// The XOR lets the upper half count as well: 0x0000000500000003 gives 5 ^ 3 = 6.
uint32_t rng_seed_word_fold(uint64_t v) {
  return v == 0 ? rng_default_seed32() : (uint32_t)(v ^ (v >> 32));
}

uint32_t rng_seed_word_from_double32(double d) {
  if (ismissing(d)) d = 0;
  // The negated test sends a NaN to the default seed along with zero and negative values.
  if (!(d > 0)) return rng_default_seed32();
  return rng_double_to_u32(rng_seed_from_double(d, 0xFFFFFFFFu));
}

uint64_t rng_seed_word_from_double64(double d, uint64_t maxSeed) {
  if (ismissing(d)) d = 0;
  // The default passes through a double here, so a value above 2^53 can lose low bits that
  // rng_seed64_plain would keep.
  if (!(d > 0)) return rng_double_to_u64((double)rng_default_seed64());
  return rng_double_to_u64(rng_seed_from_double(d, maxSeed));
}

uint32_t rng_substream_word32(double d) {
  if (ismissing(d) || d == 0) return 0;
  // fmod is exact and keeps the sign, so the conversion gets a value strictly between -2^32 and
  // 2^32: 4294967301.0 arrives as 5.0.
  return rng_double_to_u32(std::fmod(d, 4294967296.0));
}

uint64_t rng_substream_word64(double d) {
  if (ismissing(d) || d == 0) return 0;
  return rng_double_to_u64(std::fmod(d, 18446744073709551616.0));
}

int32_t rng_seed32_plain(void* state, uint32_t seed) {
  const uint32_t v = seed ? seed : rng_default_seed32();
  std::memcpy(state, &v, 4);
  return 2;
}

int32_t rng_seed64_into32(void* state, uint64_t seed) {
  const uint32_t v = rng_seed_word_fold(seed);
  std::memcpy(state, &v, 4);
  return 1;
}

int32_t rng_seed32_into64(void* state, uint32_t seed) {
  const uint64_t v = seed ? seed : rng_default_seed64();
  std::memcpy(state, &v, 8);
  return 1;
}

int32_t rng_seed64_plain(void* state, uint64_t seed) {
  // Zero would be a fixed point of xor64Next, so the default takes its place.
  const uint64_t v = seed ? seed : rng_default_seed64();
  std::memcpy(state, &v, 8);
  return 2;
}

int32_t rng_seed_double_32(void* state, double seed) {
  const uint32_t v = rng_seed_word_from_double32(seed);
  std::memcpy(state, &v, 4);
  return 1;
}

int32_t rng_seed_double_64(void* state, double seed) {
  const uint64_t v = rng_seed_word_from_double64(seed, ~0ull);
  std::memcpy(state, &v, 8);
  return 1;
}

// ------------------------------------------------------------ listings

namespace {

MsgSink* listingSink() {
  const HostKernel* k = qzKernel();
  return k ? k->defaultSink : nullptr;
}

constexpr char16_t kOmitted[] = u"        Further elements omitted.";
const char16_t* const kFormats32[4] = {u"   %3i: %8x", u"   %3i: %8x  %3i: %8x", u"   %3i: %8x  %3i: %8x  %3i: %8x",
                                       u"   %3i: %8x  %3i: %8x  %3i: %8x  %3i: %8x"};
const char16_t* const kFormats64[4] = {u"   %3i: %16llx", u"   %3i: %16llx  %3i: %16llx",
                                       u"   %3i: %16llx  %3i: %16llx  %3i: %16llx",
                                       u"   %3i: %16llx  %3i: %16llx  %3i: %16llx  %3i: %16llx"};

// Prints the state in rows of four words. Arg must match the conversions in formats, since the
// values travel through a variable argument list. With words = 7 and count = 5 the rows start at 0
// and 4, hold 4 and 1 words, and the line about omitted elements follows.
template <typename W, typename Arg>
void printWords(const void* state, int64_t words, int64_t count, const char16_t* const* formats) {
  MsgSink* sink = listingSink();
  if (!sink) return;
  const int64_t c = std::min(count, words);
  for (int64_t at = 0; at < c; at += 4) {
    Arg v[4] = {};
    const int64_t k = std::min<int64_t>(4, c - at);
    for (int64_t j = 0; j < k; ++j) v[j] = (Arg)rng_load<W>(state, (size_t)(at + j));
    const int i = (int)at;
    // All four pairs are passed, but the format chosen by k consumes only the first k of them; the
    // unused values are the zeros set above.
    zsinkputf(sink, kRngListingLevel, formats[k - 1], -1, i, v[0], i + 1, v[1], i + 2, v[2], i + 3, v[3]);
  }
  if (c < words) zsinkputf(sink, kRngListingLevel, kOmitted, -1);
}

}  // namespace

void rng_print_words32(const void* state, int64_t words, int64_t count) {
  printWords<uint32_t, unsigned>(state, words, count, kFormats32);
}

void rng_print_words64(const void* state, int64_t words, int64_t count) {
  printWords<uint64_t, unsigned long long>(state, words, count, kFormats64);
}

uint64_t rng_report_name(const char* name, uint64_t size) {
  rng_message(1, kRngMsgStateSize, name, (unsigned long long)size);
  return size;
}

// ------------------------------------------------------------ XOR64

namespace {

// Advances the state by three xorshifts and returns it times an odd constant, modulo 2^64. The
// state is stored before the multiplication, so the next step starts from the unmultiplied value.
// Zero maps to zero, and from there every output is 0.
uint64_t xor64Next(void* st) {
  uint64_t s;
  std::memcpy(&s, st, 8);
  s ^= s >> 12;
  s ^= s << 25;
  s ^= s >> 27;
  std::memcpy(st, &s, 8);
  return s * 0x2545F4914F6CDD1Dull;
}

constexpr char kXor64[] = "XOR64";

}  // namespace

void rng_register_xor64(RngMethodDesc* d, uint64_t flags) {
  rng_register_begin(d, flags, {kXor64, "64-bit XORSHIFT64*", 8, 64, 0x1017, ~0ull, 0});
  d->reportName = rng_report<kXor64, 8>;
  d->printState32 = rng_print32<2>;
  d->printState64 = rng_print64<1>;
  d->seedBytes = rng_seed_bytes_n<8>;
  d->seed32 = rng_seed32_into64;
  d->seed64 = rng_seed64_plain;
  d->seedDouble = rng_seed_double_64;
  rng_install_no_substreams(d);
  rng_install_outputs64<xor64Next>(d);
}
