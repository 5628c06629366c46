// The table of SOLVE's random sources.
#include "tarvelix/frame/randomsource.h"

namespace {

constexpr const char* kOnePoint = "QUASI= draws one point sequence for all replicates";

// In kind order: row i holds kind i.
constexpr RandomSourceDef kRandomSources[] = {
    {RandomSource::Seed, "", nullptr, false, false, nullptr},
    {RandomSource::Faure, "FAURE", "Faure", true, false, kOnePoint},
    {RandomSource::Sobol, "SOBOL", "Sobol", true, false, kOnePoint},
    {RandomSource::Twister, "TWISTER", nullptr, false, true, "PSEUDO=TWISTER draws one stream for all replicates"},
};
constexpr int32_t kCount = (int32_t)(sizeof kRandomSources / sizeof kRandomSources[0]);
static_assert(kCount == static_cast<int32_t>(RandomSource::Twister) + 1, "one row per kind");

// Evaluated during compilation: a row out of place stops the build, because randomsource_def would
// return another kind's row for it.
constexpr bool inKindOrder() {
  for (int32_t i = 0; i < kCount; ++i)
    if (static_cast<int32_t>(kRandomSources[i].kind) != i) return false;
  return true;
}
static_assert(inKindOrder(), "the rows are in kind order, row i holding kind i");

}  // namespace

// Indexes without a range check, so kind must be one of the enumerators; a raw grammar number goes
// through randomsource_of first.
const RandomSourceDef& randomsource_def(RandomSource kind) { return kRandomSources[static_cast<int32_t>(kind)]; }

RandomSource randomsource_of(int32_t code) {
  // With four rows, codes 1 to 3 select their own row, while 0, -1 or 4 gives Seed.
  return code > 0 && code < kCount ? kRandomSources[code].kind : RandomSource::Seed;
}
