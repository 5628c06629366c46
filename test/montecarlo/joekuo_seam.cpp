/*
 * Folds the whole direction-number table into one 64-bit value, so a single comparison covers
 * every record.
 */
#include "test/montecarlo/joekuo_seam.h"

#include "tarvelix/montecarlo/quasi.h"

uint64_t sobol_joekuo_hash() {
  uint64_t h = 0xcbf29ce484222325ull;
  for (int32_t k = 0; k < kSobolMaxDim; ++k) {
    const int32_t* rec = sobol_joekuo_record(k);
    if (!rec) return 0;
    for (int i = 0; i < 20; ++i) {
      // Going through unsigned keeps the shifts below free of sign bits.
      const uint32_t u = (uint32_t)rec[i];
      for (int byte = 0; byte < 4; ++byte) {
        h ^= (u >> (8 * byte)) & 0xffu;
        h *= 0x100000001b3ull;
      }
    }
  }
  return h;
}
