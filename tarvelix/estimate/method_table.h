// The estimation methods as the whole FIT reads them: one row per method
// with its name, its family, its shape and the options that ask for it.
// The set-up, the method sequence and the split of a FIT with variance
// equations all read a method's request through its row, so a new method's
// request flag is named once, in its row (methods/plan.cpp).
#pragma once
#include <cstdint>

#include "tarvelix/frame/options.h"

struct MethodFamily;  // methods/family.h
// The families, as identities the stages outside methods/ may compare.
extern const MethodFamily kLeastSquares, kInstrumental, kGmm, kFiml, kLikelihood;

// The methods in the order they run.
enum EstMethodId : int32_t {
  kEstOls = 0, kEst2sls, kEstItOls, kEstIt2sls, kEstSur, kEst3sls, kEstItSur, kEstIt3sls,
  kEstGmm, kEstItGmm, kEstFiml, kEstLike, kEstMethodCount
};

struct EstRequests;

struct EstMethodDef {
  const char* name;   // 8 characters, blank-padded
  const MethodFamily* family;  // what the method drive asks of it (family.h)
  int32_t single;     // equations one at a time
  int32_t iterated;   // S re-estimated until it settles
  // Its TEST statements' likelihood ratio and its profile limits' target
  // are scaled by the error degrees of freedom (the single-equation
  // methods that estimate S once: OLS and 2SLS).
  int32_t scaledRatio;
  // The iteration history shows the change of S when the FIT asks for it.
  int32_t historyS;
  // Of the methods a FIT asks for, the one of the lowest rank is its final
  // method (what OUTCAT= stores and the embedded interface delivers).
  int32_t finalRank;
  // The option that asks for the method (null: no option does; the error
  // model asks for the likelihood), and the one that turns it off (NOOLS,
  // ...; null when there is none).
  uint8_t StmtOptions::*request;
  uint8_t StmtOptions::*off;
  // The same two as the method sequence reads them.
  bool EstRequests::*asked;
  bool EstRequests::*askedOff;
};
const EstMethodDef& estmethod_def(int32_t id);

// What the FIT asks for, as the sequence reads it.
struct EstRequests {
  bool ols, olsOff, n2sls, n2slsOff, n3sls, n3slsOff, sur, surOff;
  bool itOls, it2sls, it3sls, itSur, gmm, itGmm, fiml;
  bool sdata, vdata, needInst, likeFiml;
  bool like;          // an error model other than the normal one: the likelihood method
};

// Whether the options ask for method `id` (its off option not read).
bool estmethod_requested(const StmtOptions& o, int32_t id);
// Whether the options ask for any method of `family` (of any family when
// it is null) whose `column` is set (any such method when it is null).
bool estmethod_familyrequested(const StmtOptions& o, const MethodFamily* family,
                               int32_t EstMethodDef::*column = nullptr);
// Every method request is withdrawn (the off options stay).
void estmethod_clearrequests(StmtOptions* o);
