// The host's math-programming solver extension "qzeormp", loaded with
// qzExtensionLoad (host/ext.h): it minimises a smooth objective over n
// variables subject to simple bounds and to m restrictions
// cLower <= c(x) <= cUpper, calling back into the module for the values and
// derivatives. The algorithm is chosen by the integer option
// kOrOptAlgorithm: kOrAlgInterior (an interior-point method) or
// kOrAlgActiveSet (an active-set sequential quadratic method).
//
// The solver writes its log through an OrLogHandler when one is attached
// (none: the solver is silent).
//
// The Hessian structure is the upper triangle of the symmetric n x n matrix
// by columns: column c owns rows rowIndex[colStart[c] .. colStart[c+1]-1],
// each at most c and ascending; the Hessian callback fills one value per
// entry in that order. The restriction Jacobian is dense and row-major
// (m * n values).
#pragma once
#include <cstdint>

struct OrInstance;

// Option and result codes.
enum : int32_t {
  kOrOptIterations = 110,   // integer: iteration limit
  kOrOptAlgorithm = 160,    // integer: kOrAlgInterior or kOrAlgActiveSet
  kOrOptTolerance = 170,    // real: convergence criterion
  kOrStartPoint = 3180,     // set start point
  kOrResStatus = 130,       // integer: the solve status (kOrStatus...)
  kOrResIterations = 140,   // integer: iterations made
  kOrResObjective = 150,    // real: objective at the solution
  kOrResSolution = 200,     // vector: the solution point
  kOrAlgInterior = 10,
  kOrAlgActiveSet = 11,
};

// Solve statuses. 10, 12 and 102 are solutions; the others are not.
enum : int32_t {
  kOrStatusOptimal = 10,          // the optimality conditions hold to the tolerance
  kOrStatusAcceptable = 12,       // they hold to the solver's looser acceptance level
  kOrStatusSmallStep = 102,       // the steps (or the objective's changes) fell below the tolerance
  kOrStatusIterLimit = 20,        // the iteration limit was reached
  kOrStatusInfeasible = 30,       // the bounds and restrictions admit no point
  kOrStatusNumerical = 40,        // a numerical failure (unusable values, a restoration failure)
  kOrStatusFailed = 50,           // any other failure
};

// Restriction kinds of define: 1 linear in the variables, 3 nonlinear.
enum : int32_t { kOrRestrLinear = 1, kOrRestrNonlinear = 3 };

// Callbacks. Each receives the context given to setCallbacks and returns 0.
using OrObjectiveFn = int32_t (*)(void* ctx, const double* x, double* f, double* g);
using OrRestrictFn = int32_t (*)(void* ctx, const double* x, double* c, double* J);
using OrHessianFn = int32_t (*)(void* ctx, const double* x, double objFactor, const double* multipliers, double* H);

// The log handler the solver writes through: an object whose first word is
// its table of methods. Texts are 8-bit and not NUL-terminated. Line kinds:
// 0 plain text, 1 a line that may begin with an output directive, 100 and
// 101 messages the handler formats itself, others a line whose prefix up to
// the first ": " is dropped on output.
struct OrLogHandler;
struct OrLogMethods {
  int32_t (*putMessage)(OrLogHandler* h, int32_t kind, int32_t number, const char* text, int32_t len);
  int32_t (*putFormatted)(OrLogHandler* h, int32_t kind, const char* text, int32_t len);
  // Merges the lines of another log (count lines, each with its kind).
  int32_t (*absorb)(OrLogHandler* h, int32_t count, const int32_t* kinds, const char* const* lines, const int32_t* lens);
  void* (*getJournal)(OrLogHandler* h);
  void (*destroy)(OrLogHandler* h);
};
struct OrLogHandler {
  const OrLogMethods* methods;
};

struct OrSolverExtension {
  // status: 0 on success.
  OrInstance* (*create)(const OrSolverExtension* ext, int32_t* status);
  int32_t (*attachLog)(OrInstance* inst, OrLogHandler* handler);
  OrLogHandler* (*getLog)(OrInstance* inst);
  // lower/upper: n bounds each or null (no bounds); names: n NUL-terminated
  // names or null; kinds, cLower, cUpper: m each. jacCount must be m * n.
  int32_t (*define)(OrInstance* inst, int32_t n, const double* lower, const double* upper, char* const* names,
                    int32_t m, const int32_t* kinds, const double* cLower, const double* cUpper, int32_t jacCount,
                    int32_t hessCount, const int32_t* colStart, const int32_t* rowIndex);
  int32_t (*setCallbacks)(OrInstance* inst, void* ctx, OrObjectiveFn objective, OrRestrictFn restrictions,
                          OrHessianFn hessian);
  int32_t (*setInt)(OrInstance* inst, int32_t code, int32_t value);
  int32_t (*setReal)(OrInstance* inst, int32_t code, double value);
  // order[k]: the position in values of variable k.
  int32_t (*setStart)(OrInstance* inst, int32_t code, int32_t n, const double* values, const int32_t* order);
  int32_t (*solve)(OrInstance* inst);
  int32_t (*getInt)(OrInstance* inst, int32_t code, int32_t* value);
  int32_t (*getReal)(OrInstance* inst, int32_t code, double* value);
  int32_t (*getVector)(OrInstance* inst, int32_t code, int32_t n, double* dest, const int32_t* order);
  // The solver's own words for the last status (NUL-terminated; never null).
  const char* (*reason)(OrInstance* inst);
  void (*destroy)(OrInstance* inst);
};
