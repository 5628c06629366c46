// The small-state methods: PCG32I and PCG64I (permuted congruential
// generators whose substream chooses the increment), SUBKEY32 and SUBKEY64
// (a counter stepping down by a key), RANUNI (the multiplicative
// congruential generator modulo 2^31 - 1) and RDRAND (the hardware source).
#include <cstring>

#include "tarvelix/rng/rngcommon.h"

namespace {

// ------------------------------------------------------------ PCG

template <typename T>
struct PcgState {
  T state;
  // Kept odd by pcgSeed and pcgSelect. With multipliers that leave 1 modulo 4, this gives the step
  // its full period of 2^32 or 2^64.
  T inc;
};

template <typename T>
T pcgNext(void* st) {
  PcgState<T>* s = static_cast<PcgState<T>*>(st);
  if constexpr (sizeof(T) == 4) {
    // The state advances first and the output is computed from the new state, so the seeded state
    // itself is never used for a draw.
    s->state = s->state * 747796405u + s->inc;
    const uint32_t x = s->state;
    // The top four bits choose a shift from 4 to 19, so the high bits decide how the rest is
    // scrambled. Each state gives a different output, and 0 is one of them.
    const uint32_t w = ((x >> ((x >> 28) + 4)) ^ x) * 277803737u;
    return w ^ (w >> 22);
  } else {
    s->state = s->state * 6364136223846793005ull + s->inc;
    const uint64_t x = s->state;
    // Here the top five bits choose a shift from 5 to 36.
    const uint64_t w = ((x >> ((x >> 59) + 5)) ^ x) * 12605985483714917081ull;
    return w ^ (w >> 43);
  }
}

// Starts with the state at seed plus increment. It also resets the increment, so a substream must
// be selected after seeding or it is lost.
template <typename T>
void pcgSeed(void* st, T seed) {
  PcgState<T>* s = static_cast<PcgState<T>*>(st);
  s->inc = 1;
  s->state = seed + 1;
}

// Selection on a freshly seeded state keeps the state equal to seed plus increment: seed 10 starts
// at 11 with increment 1, and k = 3 makes them 17 and 7. A k of 0 keeps the current increment.
template <typename T>
void pcgSelect(void* st, T k) {
  if (k == 0) return;
  PcgState<T>* s = static_cast<PcgState<T>*>(st);
  s->inc = 2 * k + 1;
  s->state += 2 * k;
}

int32_t pcg32Seed32(void* st, uint32_t v) {
  pcgSeed<uint32_t>(st, v ? v : rng_default_seed32());
  return 2;
}
int32_t pcg32Seed64(void* st, uint64_t v) {
  // The folded word goes in directly, without the test for 0 that the 32-bit seed has.
  pcgSeed<uint32_t>(st, rng_seed_word_fold(v));
  return 1;
}
int32_t pcg32SeedDouble(void* st, double d) {
  pcgSeed<uint32_t>(st, rng_seed_word_from_double32(d));
  return 1;
}
int32_t pcg32Substream32(void* st, uint32_t v) {
  pcgSelect<uint32_t>(st, v);
  return v ? 2 : 0;
}
int32_t pcg32Substream64(void* st, uint64_t v) {
  pcgSelect<uint32_t>(st, (uint32_t)v);
  return v ? 1 : 0;
}
int32_t pcg32SubstreamDouble(void* st, double d) {
  if (ismissing(d) || d == 0) return 0;
  pcgSelect<uint32_t>(st, rng_substream_word32(d));
  return 1;
}

int32_t pcg64Seed32(void* st, uint32_t v) {
  // The full 32-bit seed fits, so only 0 needs replacing; the code 1 marks it as narrower than the
  // state.
  pcgSeed<uint64_t>(st, v ? v : rng_default_seed64());
  return 1;
}
int32_t pcg64Seed64(void* st, uint64_t v) {
  pcgSeed<uint64_t>(st, v ? v : rng_default_seed64());
  return 2;
}
int32_t pcg64SeedDouble(void* st, double d) {
  pcgSeed<uint64_t>(st, rng_seed_word_from_double64(d, ~0ull));
  return 1;
}
int32_t pcg64Substream32(void* st, uint32_t v) {
  pcgSelect<uint64_t>(st, v);
  return v ? 1 : 0;
}
int32_t pcg64Substream64(void* st, uint64_t v) {
  pcgSelect<uint64_t>(st, v);
  return v ? 2 : 0;
}
int32_t pcg64SubstreamDouble(void* st, double d) {
  if (ismissing(d) || d == 0) return 0;
  pcgSelect<uint64_t>(st, rng_substream_word64(d));
  return 1;
}

// ------------------------------------------------------------ SUBKEY

template <typename T>
struct SubkeyState {
  T x;
  T k;
};

// The counter steps down by its key. A key of 0 (a fresh stream whose key
// and substream are both 0; the substream operations never set one) steps
// by 1, so that the counter still moves and no draw that rejects a value
// meets the same value for ever.
template <typename T>
T subkeyNext(void* st) {
  SubkeyState<T>* s = static_cast<SubkeyState<T>*>(st);
  // Unsigned subtraction wraps: from 5 with key 3 the draws are 2, then 4294967295 in the 32-bit
  // form. An odd key visits every value before repeating; each factor of 2 in the key halves the
  // period.
  s->x -= s->k != 0 ? s->k : T{1};
  return s->x;
}

// A key of 0 is refused and the old key stays in force. The caller supplies the code to report, as
// it knows whether its argument was converted.
template <typename T>
int32_t subkeySet(void* st, T k, int32_t code) {
  if (k == 0) return 0;
  static_cast<SubkeyState<T>*>(st)->k = k;
  return code;
}

int32_t subkey32Substream32(void* st, uint32_t v) { return subkeySet<uint32_t>(st, v, 2); }
int32_t subkey32Substream64(void* st, uint64_t v) {
  if (v == 0) return 0;
  subkeySet<uint32_t>(st, (uint32_t)v, 1);
  return 1;
}
int32_t subkey32SubstreamDouble(void* st, double d) {
  // Missing and 0 both mean that no substream is wanted, so the key is left alone.
  if (ismissing(d) || d == 0) return 0;
  subkeySet<uint32_t>(st, rng_substream_word32(d), 1);
  return 1;
}
int32_t subkey64Substream32(void* st, uint32_t v) { return subkeySet<uint64_t>(st, v, 1); }
int32_t subkey64Substream64(void* st, uint64_t v) { return subkeySet<uint64_t>(st, v, 2); }
int32_t subkey64SubstreamDouble(void* st, double d) {
  if (ismissing(d) || d == 0) return 0;
  subkeySet<uint64_t>(st, rng_substream_word64(d), 1);
  return 1;
}

// ------------------------------------------------------------ RANUNI

constexpr double kRanuniDivisor = 2147483647.0;

// A seed word congruent to 0 modulo 2^31 - 1 would be a fixed point of the
// step (every draw 0): the word is reduced and 0 becomes 1, as for the
// default seeds. The outputs of every other seed are unchanged by this.
void ranuniSet(void* st, uint32_t word) {
  // Example: 2147483648 becomes 1, and 2147483647 becomes 0 and is then raised to 1.
  uint32_t x = word % 2147483647u;
  if (x == 0) x = 1;
  // The whole state is this one 32-bit word; there is no room for a key or an increment.
  std::memcpy(st, &x, 4);
}

int32_t ranuniSeed32(void* st, uint32_t v) {
  ranuniSet(st, v ? v : rng_default_seed32());
  return 2;
}
int32_t ranuniSeed64(void* st, uint64_t v) {
  ranuniSet(st, rng_seed_word_fold(v));
  return 1;
}
int32_t ranuniSeedDouble(void* st, double d) {
  ranuniSet(st, rng_seed_word_from_double32(d));
  return 1;
}

// The step also returns a double, which is ignored here; the raw draw is the state it leaves
// behind.
uint32_t ranuniNext32(void* st) {
  ranuni_step(static_cast<uint32_t*>(st));
  return *static_cast<uint32_t*>(st);
}
double ranuniPreferred(void* st) { return ranuni_step(static_cast<uint32_t*>(st)); }
// The bound of 99 tries keeps a state stuck at 0 from looping for ever; the result is then 0.0,
// the one case in which this returns an end point.
double ranuniReject(void* st) {
  for (int i = 0; i < 99; ++i) {
    const uint32_t x = ranuniNext32(st);
    if (x != 0) return x / kRanuniDivisor;
  }
  return 0.0;
}
// For x from 0 to 2147483646 the added half keeps the result clear of both 0 and 1.
double ranuniOpen(void* st) { return (ranuniNext32(st) + 0.5) / kRanuniDivisor; }
// Adding 1 moves the range up by one step, so 0 cannot occur and x = 2147483646 gives exactly 1.
double ranuniOpenClosed(void* st) { return (ranuniNext32(st) + 1.0) / kRanuniDivisor; }
double ranuniClosedOpen(void* st) { return ranuniNext32(st) / kRanuniDivisor; }
double ranuniClosed(void* st) {
  const uint32_t x = ranuniNext32(st);
  // An even x stays as it is and an odd x moves up to the next even number: 4 stays 4, 5 becomes
  // 6.
  return (double)((x & ~1u) + 2u * (x & 1u)) / kRanuniDivisor;
}

// ------------------------------------------------------------ RDRAND

// Every draw asks the host afresh; without the instruction the raw value is 0.
uint32_t rdrandNext32(void*) { return rdrandAvailable() ? rdrand32() : 0; }
// A draw that fails after all retries also gives 0, so the two cases look the same to the caller.
uint64_t rdrandNext64(void*) { return rdrandAvailable() ? rdrand64() : 0; }

constexpr char kPcg32i[] = "PCG32I";
constexpr char kPcg64i[] = "PCG64I";
constexpr char kSubkey32[] = "SUBKEY32";
constexpr char kSubkey64[] = "SUBKEY64";
constexpr char kRanuni[] = "RANUNI";
constexpr char kRdrand[] = "RDRAND";

}  // namespace

void rng_register_pcg32i(RngMethodDesc* d, uint64_t flags) {
  // The last limit is 2^31 - 1 because pcgSelect doubles the number: the top bit would be shifted
  // out, and k and k + 2^31 would select the same increment.
  rng_register_begin(d, flags, {kPcg32i, "32-bit PCG32i", 4, 32, 0x82F, 0xFFFFFFFFu, 2147483647u});
  d->reportName = rng_report<kPcg32i, 8>;
  d->printState32 = rng_print32<2>;
  d->printState64 = rng_print64<1>;
  d->seedBytes = rng_seed_bytes_n<4>;
  d->seed32 = pcg32Seed32;
  d->seed64 = pcg32Seed64;
  d->seedDouble = pcg32SeedDouble;
  d->substream32 = pcg32Substream32;
  d->substream64 = pcg32Substream64;
  d->substreamDouble = pcg32SubstreamDouble;
  // The state holds only a value and an increment, so there is nothing for a key to change and
  // both key operations are stubs.
  d->key32 = rng_retzero32;
  d->key64 = rng_retzero64;
  d->next32 = pcgNext<uint32_t>;
  d->next64 = rng_pair64<pcgNext<uint32_t>>;
  RngUniform32<pcgNext<uint32_t>>::install(d);
}

void rng_register_pcg64i(RngMethodDesc* d, uint64_t flags) {
  // The limit 2^63 - 1 has the same reason as in the 32-bit method: doubling loses the top bit.
  rng_register_begin(d, flags, {kPcg64i, "64-bit PCG64i", 8, 64, 0x1057, ~0ull, 9223372036854775807ull});
  d->reportName = rng_report<kPcg64i, 16>;
  d->printState32 = rng_print32<4>;
  d->printState64 = rng_print64<2>;
  d->seedBytes = rng_seed_bytes_n<8>;
  d->seed32 = pcg64Seed32;
  d->seed64 = pcg64Seed64;
  d->seedDouble = pcg64SeedDouble;
  d->substream32 = pcg64Substream32;
  d->substream64 = pcg64Substream64;
  d->substreamDouble = pcg64SubstreamDouble;
  d->key32 = rng_retzero32;
  d->key64 = rng_retzero64;
  rng_install_outputs64<pcgNext<uint64_t>>(d);
}

void rng_register_subkey32(RngMethodDesc* d, uint64_t flags) {
  // The substream number is used whole as the step, not doubled as in PCG, so the full 32-bit
  // range is allowed.
  rng_register_begin(d, flags, {kSubkey32, "32-bit Subtract Key", 4, 32, 0x82F, 0xFFFFFFFFu, 0xFFFFFFFFu});
  d->reportName = rng_report<kSubkey32, 8>;
  d->printState32 = rng_print32<2>;
  d->printState64 = rng_print64<1>;
  d->seedBytes = rng_seed_bytes_n<4>;
  // Seeding uses the shared plain routines, whereas the substream operations are local because
  // they must refuse a zero key.
  d->seed32 = rng_seed32_plain;
  d->seed64 = rng_seed64_into32;
  d->seedDouble = rng_seed_double_32;
  d->substream32 = subkey32Substream32;
  d->substream64 = subkey32Substream64;
  d->substreamDouble = subkey32SubstreamDouble;
  d->key32 = rng_retzero32;
  d->key64 = rng_retzero64;
  d->next32 = subkeyNext<uint32_t>;
  d->next64 = rng_pair64<subkeyNext<uint32_t>>;
  RngUniform32<subkeyNext<uint32_t>>::install(d);
}

void rng_register_subkey64(RngMethodDesc* d, uint64_t flags) {
  // The state is two 64-bit words, 16 bytes, which is why it prints as four 32-bit or two 64-bit
  // values.
  rng_register_begin(d, flags, {kSubkey64, "64-bit Subtract Key", 8, 64, 0x1057, ~0ull, ~0ull});
  d->reportName = rng_report<kSubkey64, 16>;
  d->printState32 = rng_print32<4>;
  d->printState64 = rng_print64<2>;
  d->seedBytes = rng_seed_bytes_n<8>;
  d->seed32 = rng_seed32_into64;
  d->seed64 = rng_seed64_plain;
  d->seedDouble = rng_seed_double_64;
  d->substream32 = subkey64Substream32;
  d->substream64 = subkey64Substream64;
  d->substreamDouble = subkey64SubstreamDouble;
  d->key32 = rng_retzero32;
  d->key64 = rng_retzero64;
  rng_install_outputs64<subkeyNext<uint64_t>>(d);
}

void rng_register_ranuni(RngMethodDesc* d, uint64_t flags) {
  // A draw has 31 bits, since the modulus is 2^31 - 1.
  rng_register_begin(d, flags, {kRanuni, "", 0, 31, 0x80A, 0xFFFFFFFFu, 0});
  d->reportName = rng_report<kRanuni, 4>;
  d->printState32 = rng_print32<1>;
  // The state of 4 bytes does not fill a single 64-bit word, hence the count of 0.
  d->printState64 = rng_print64<0>;
  d->seedBytes = rng_seed_bytes_unsupported;
  d->seed32 = ranuniSeed32;
  d->seed64 = ranuniSeed64;
  d->seedDouble = ranuniSeedDouble;
  rng_install_no_substreams(d);
  d->next32 = ranuniNext32;
  d->next64 = rng_pair64<ranuniNext32>;
  // The uniforms are assigned one by one from the functions above, because they divide by the
  // modulus 2^31 - 1 and not by a power of two.
  d->uniformPreferred = ranuniPreferred;
  // The general uniform and the rejecting one share a function, so a change to ranuniReject alters
  // both.
  d->uniform = d->uniform32OpenReject = ranuniReject;
  d->uniform32Open = ranuniOpen;
  d->uniform32OpenClosed = ranuniOpenClosed;
  d->uniformScaled = d->uniform32ClosedOpen = ranuniClosedOpen;
  d->uniform32Closed = ranuniClosed;
}

void rng_register_rdrand(RngMethodDesc* d, uint64_t flags) {
  rng_register_begin(d, flags, {kRdrand, "Intel RDRAND", 0, 0, 0x3801, 0, 0});
  d->reportName = rng_report<kRdrand, 0>;
  // The source keeps no state, so printing does nothing and the seed operations are stubs; a
  // sequence cannot be repeated.
  d->printState32 = rng_nop;
  d->printState64 = rng_nop;
  d->seedBytes = rng_retzero_bytes;
  d->seed32 = rng_retzero32;
  d->seed64 = rng_retzero64;
  d->seedDouble = rng_substream_double_none;
  rng_install_no_substreams(d);
  d->next32 = rdrandNext32;
  d->next64 = rdrandNext64;
  RngUniform32<rdrandNext32>::install(d);
  // Runs second, so any member that both installs set ends up with the 64-bit version.
  RngUniform64<rdrandNext64>::install(d);
}
