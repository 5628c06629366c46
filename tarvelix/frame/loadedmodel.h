// The models a MODEL= load brought into the run: one record per model, in
// the order named, rebuilt by every load (the table of the last load stays
// until the run ends). Everything lives in the run pool; the symbols are
// the program's.
#pragma once
#include <cstdint>

#include "host/program.h"

struct ErrorModelRecord;

struct LoadedModel {
  const char* name;             // the model's name, NUL-terminated
  const char* descName;         // its model description data set
  const char* label;            // its label ("" without)
  int32_t eqCount;              // the equations of its S matrix
  SymbolRecord** equations;     // [eqCount]
  double* eqDf;                 // [eqCount] model degrees of freedom, or null
  int32_t principalComps;       // the stored number, else eqCount
  int32_t parmCount;
  SymbolRecord** parms;         // [parmCount]
  int32_t covbCount;            // stored parameter covariance values
  double* covb;                 // packed lower triangle over parms, or null
  int32_t sCount;               // stored S-matrix values
  double* s;                    // packed lower triangle over the equations, or null
  int32_t nobs;                 // observations of the fit (-1 not stored)
  int32_t useSMatrix;           // the fit used an S matrix given to it
  SymbolRecord* firstId;        // the first ID variable, or null
  int32_t errorModelCount;      // its ERRORMODEL statements, in the order written
  ErrorModelRecord** errorModels;
  // The data set holding the model's residual series ("" until the
  // residual series are brought back).
  char residualData[42];
  // What the model was stored with that the load does not apply, said in
  // one NOTE once the step's first run group is built (modtask_saynotapplied):
  // the WEIGHT and RANGE variables and the BREUSCH= request, each unless
  // the step gives its own, and the rest as text ("" or null for none).
  const char* notWeight;
  const char* notRange;
  int32_t notBreusch;
  const char* notOther;
  int32_t notSaid;
};

struct LoadedModelTable {
  int32_t count;
  LoadedModel* models;
};
