// The data-set options a fitted model keeps with its fit options, in the
// order both storage forms write them: the catalog form's item name, the
// XML form's element name, and the run's holder of the data set.
#pragma once

#include "tarvelix/frame/runctx.h"

struct StoredDataSet {
  const char* catalogItem;
  const char* xmlName;
  int holder;
};

inline constexpr StoredDataSet kStoredDataSets[] = {
    {"data=", "Data", kHoldData},          {"parmsdata=", "ParmsData", kHoldParmsData},
    {"estdata=", "EstData", kHoldEstData}, {"sdata=", "SData", kHoldSData},
    {"vdata=", "VData", kHoldVData},       {"out=", "Out", kHoldOut},
    {"outparms=", "OutParms", kHoldOutParms}, {"outest=", "OutEst", kHoldOutEst},
    {"outs=", "OutS", kHoldOutS},          {"outv=", "OutV", kHoldOutV},
    {"outsused=", "OutSUsed", kHoldOutSUsed}};
