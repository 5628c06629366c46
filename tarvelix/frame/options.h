// Decoded statement options. PrintSettings holds the print, listing,
// output-variable and integration settings of a statement; StmtOptions the
// fitting options of a FIT; SolveOptions the simulation options of a SOLVE.
// The procedure statement and RESET set the defaults; every FIT and SOLVE
// starts from them and keeps its own copy in its TaskRecord.
//
// Every field starts at zero in a fresh run context except where
// kOptionDefaults (optdefaults.h) gives another "not given" value (kernelC,
// kernelE, alpha, StmtOptions::maxIter, SolveOptions::maxSubIter). The decoder
// (modopts_apply) writes these blocks; nothing here allocates. Flags are one
// byte, 0 or 1.
#pragma once
#include "tarvelix/frame/intspec.h"
#include <cstdint>

#include "host/program.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/frame/randomsource.h"

struct SymbolRecord;

struct PrintSettings {
  uint8_t listProgram;      // LIST, LISTALL, PRINTALL of the procedure
  uint8_t listXref;         // XREF
  uint8_t listDep;          // LISTDEP
  uint8_t blockAnalysis;    // BLOCK; set by GRAPH
  uint8_t blockGraph;       // GRAPH
  uint8_t listDer;          // LISTDER; set by LISTCODE
  uint8_t listCode;         // LISTCODE
  uint8_t storeModel;       // STORE (1) / NOSTORE (0)
  uint8_t noStore;          // NOSTORE
  uint8_t memoryUse;        // MEMORYUSE; also set after a failed allocation
  uint8_t roleIsDependent;  // DEPENDENT/INDEPENDENT (1), ENDOGENOUS/EXOGENOUS (0)
  char roleLabel[33];       // "Dependent" or "Endogenous", NUL-terminated
  uint8_t missingPairwise;  // MISSING=PAIRWISE
  uint8_t noPrint;          // NOPRINT; cleared by every option that asks for output
  uint8_t printDetails;     // DETAILS
  uint8_t pad0[3];
  double singular;          // SINGULAR=
  int32_t maxErrors;        // MAXERRORS=
  uint8_t reportMissings;   // REPORTMISSINGS
  uint8_t pad1[3];
  int32_t nDec;             // NDEC=
  char typeName[8];         // TYPE=, upper case, blank-padded
  uint8_t outPredict;
  uint8_t outResid;
  uint8_t outActual;
  uint8_t outErrors;
  uint8_t outLags;
  uint8_t outCov;           // OUTCOV
  uint8_t outUnwgtResid;
  uint8_t outObjVals;
  uint8_t outViolations;
  uint8_t debugProgram;     // DEBUG; set by DEBUGD
  uint8_t debugDeriv;       // DEBUGD; cleared by NODEBUG
  uint8_t debugParse;       // DEBUGP
  uint8_t intgPrint;        // INTGPRINT
  uint8_t fastSolve;        // FASTSOLVE
  uint8_t dynamicMode;      // 1 DYNAMIC, 0 STATIC
  uint8_t pad2[1];
  double minTimeStep;       // MINTIMESTEP=
  SymbolRecord* timeSymbol; // TIME=
  double absLte;            // ABSLTE=
  double lteBound;          // LTEBOUND=
  double lteLimit;          // LIMIT=, absolute value
  double lteLimit2;         // no option sets it
  uint8_t printNotes;       // 0 QUIET, 1 NOQUIET
  uint8_t lagByProgram;     // LAGLENGTH=PGM (1) / TASK (0)
  uint8_t lagLengthGiven;   // LAGLENGTH=n written
  uint8_t pad3[1];
  int32_t lagLength;        // LAGLENGTH=n
};

// Capacity of the OUTCAT= names (40 characters and a NUL).
inline constexpr int kCatNameBytes = 41;


struct StmtOptions {
  // Filled by the task builder from the statement's lists.
  SymbolList eqList;        // the equations to fit
  SymbolList parmList;      // PARMS= and KEEP= items
  SymbolList dropList;      // DROP= items
  SymbolList startList;     // START= items
  SymbolList initList;      // INITIAL= items
  SymbolRecord* weightVar;  // WEIGHT
  SymbolList instList;      // the task's instruments
  SymbolList excludeList;   // EXCLUDE= parameters
  uint8_t exogRequest, noInt, intOnly, exog;
  uint8_t olsRequested, olsOff;
  uint8_t n2slsRequested, n2slsOff;
  uint8_t n3slsRequested, n3slsOff;
  uint8_t surRequested, surOff;
  uint8_t itOls, it2sls, it3sls, itSur, gmm, itGmm, fiml;
  uint8_t nDrawGiven;
  uint8_t instElsewhere;    // another family of methods of the same FIT, on a set-up of
                            // its own, uses the instruments
  char varDef[8];           // VARDEF= keyword, blank-padded
  VarDivisor varDivisor;    // VARDEF= decoded with it (Df when none is given)
  double hccme;             // HCCME= kind plus 1; 0 none
  double converge;          // first CONVERGE= value of fitting
  double converge2;         // second CONVERGE= value
  double kernelC, kernelE;  // KERNEL= c and e; -1.0 not given
  uint8_t kernelParzen, kernelBartlett, kernelQs;
  uint8_t covbCross, covbGls, covbFda;
  char hessian;             // 'c' crossproducts, 'g' GLS, 'h' exact or finite-difference
  uint8_t nestIt;
  char method;              // 'G' Gauss, 'M' Marquardt
  uint8_t pad0;
  int16_t maxIter;          // -1 not given (kOptionDefaults); 0 a valid limit
  int16_t maxSubIter;
  int16_t startIter;
  double epsilon;
  double alpha;             // -1.0 not given
  uint8_t hide;
  uint8_t fsrsq, covb, corrb, covs, corrs, dwProb;
  uint8_t pad1;
  int32_t dw;               // Durbin-Watson order; 0 none
  uint8_t collin, normalTest, outGrad, gof, prl, prlWald, prlLr, printAll;
  uint8_t itPrint, itDetails, xpx, iMatrix, itAll;
  uint8_t white, ginvG4, breuschPagan;
  int16_t godfreyLags;      // Godfrey test order; 0 none
  uint8_t hausman;
  uint8_t pad2;
  int32_t chow;             // 1 when given; the task builder puts the number of points
  int32_t* chowPoints;
  int32_t pchow;
  int32_t* pchowPoints;
  int32_t nDraw, nPreObs, nvDraw;
  uint8_t adjSmmv, genGmmv, noGenGmmv;
  char catName[kCatNameBytes];
  char catModName[kCatNameBytes];
  char catLabel[kCatNameBytes];
  char catGroup[kCatNameBytes];
  // Read by the estimation subsystems; no option sets them.
  int32_t covRepairMode;    // repair of an indefinite covariance matrix: 0 the default repair
  int32_t pivotRank;        // rank found by the pivoted factorization: 0 until computed
  uint8_t keepStart;        // keep the start values between tasks: 0 no
  IntervalSpec interval;    // INTERVAL=
};

// One ANALYZEDEP= request, in the order written.
struct AnalysisRequest {
  int32_t kind;             // 0 BLOCK, 1 DETAILS
  int32_t withPair;         // 1 when it names a pair of variable lists
  AnalysisRequest* next;
};

struct SolveOptions {
  SymbolList solveVars;     // the variables after SOLVE or in ENDOGENOUS=
  SymbolList satisfyEqs;    // SATISFY= equations
  uint8_t forecast;         // 1 FORECAST, 0 SIMULATE
  uint8_t solveMethod;      // a SolveMethod code (frame/solvemethod.h): 1 NEWTON .. 6 active set; 0 none chosen
  uint8_t staticMode;       // 1 static, 0 dynamic
  uint8_t pad0[5];
  double converge;
  int32_t maxIter;
  int32_t maxSubIter;       // -1 not given
  int32_t start;            // START=
  int32_t nAhead;           // NAHEAD=
  int32_t random;           // RANDOM=
  int32_t seed;             // SEED=
  int32_t wishart;          // WISHART=
  uint8_t solvePrint, itPrint, stats, theil;
  RandomSource randomSource;  // QUASI=, PSEUDO= (randomsource.h); Seed when none chosen
  uint8_t pad1[3];
  int32_t minNorm;          // 0 identity, 1 sigmoid
  double sigmoidScale;
  int32_t analysisKind;     // of the request being read: 0 BLOCK, 1 DETAILS
  int32_t analysisPair;
  AnalysisRequest* analysisList;
  uint8_t analyzeDep;       // LISTBLOCKS or ANALYZEDEP=
  uint8_t pad2[3];
  int32_t threadSim;        // THREADSIM=
  // Read by the simulation subsystems; no option sets them.
  int32_t singleObs;        // solve one observation only: 0 all
  int32_t stepNumber;       // step counter of a stepwise solve: 0 none
  void* operation;          // operation object (first word its function table), or null
  // COPULA=, completed by the task builder.
  char copulaName[16];      // "Normal", "NormalMix", "t", "Clayton", "Gumbel", "Frank"; NUL-padded
  int32_t mixCount;         // NORMALMIX k
  double* mixProb;          // its k probabilities (the statement's list, run storage)
  double* mixValue;         // its k component values
  double theta;             // parameter of t, Clayton, Gumbel and Frank
  int32_t asym;             // ASYM given
  int32_t copulaChoice[3];  // set by slot 8's value 2, 1 and 3
  uint8_t seedGiven;        // SEED= was given
  double seedWritten;       // its value as written (seed holds it as an integer, 0 when out of range)
};
