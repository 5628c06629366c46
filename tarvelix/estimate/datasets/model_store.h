// The model store that follows the last method of a FIT with OUTCAT=: the
// companion data set of the model's observations, then the model itself.
#pragma once
#include <string>

struct RunContext;

// The companion data set of a stored model: "<MODNAME=>_<member of the
// OUTCAT= name>" (at most 32 characters), in the OUTCAT= name's library or
// in WORK.
struct CompanionName {
  std::string library;
  std::string member;
  std::string full;   // LIBRARY.MEMBER
};
CompanionName zeltest_companionname(const char* storeName, const char* prefix);

// Runs the store when the FIT's options name a model to store, and clears
// the name afterwards, whatever the outcome, so later BY groups do not
// store again. `rows` writes the OUT= rows at the current estimates
// through the OUT= holder, which holds the companion data set meanwhile.
// With a fit (the XML storage forms) the model goes to its model
// description data set and companion data set (store/xml/writerecords.h).
void zeltest_storemodel(RunContext* run, void (*rows)(RunContext*), const struct StoredFit* fit);
