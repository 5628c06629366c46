// The marks a FIT sets in flag byte D of a symbol while it is set up: the
// estimation reads them, and so do the checks of its output data sets.
#pragma once
#include <cstdint>

// The procedure's marks in flag byte D of a symbol while a FIT is set up.
enum : uint8_t {
  kSymDEstimated = 0x01,    // parameter: estimated in this task; equation symbol: admitted
  kSymDEqName = 0x02,       // the symbol names an equation
  kSymDDiffName = 0x04,     // the name of a differential equation
  kSymDRowAssigned = 0x08,  // derivative symbol: has a cross-products row
  kSymDUsedByEst = 0x10,    // PRED. or ACTUAL. symbol read by the estimation
  kSymDSepResid = 0x20,     // equation symbol whose RESID. symbol is another symbol
};
