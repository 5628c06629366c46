// Error distributions: one record per error term of an ERRORMODEL
// statement, each with a distribution code, a CDF and a quantile function.
//
// The codes are the rows of tarvelix/frame/distkind.h, whose build says
// what stands behind a record: own formulas for the normal (kDistNormal;
// kErrDistNoScale when the statement names no scale, the error is then
// already a standard score) and the t (kDistT); the empirical distribution
// of a term's residuals (kDistGeneral, a plain step table or a table whose
// tails are scaled t tails); every host-bound row through the host's CDF
// and QUANTILE functions bound by the row's host name (one record for the
// statement's single term). A compound Poisson wrapper can replace the
// first record's quantile by the sum of a Poisson number of draws.
//
// Record functions are called as f(value, record); the normal, t and
// empirical ones give the missing value for an argument that is not
// finite. A quantile at u = 0 or u = 1 (or beyond) gives the bound of the
// distribution's support (an infinity where the support is unbounded),
// never a garbage value.
//
// Parameters are read at every call from the parameter symbols' value
// storage, so a parameter the program changes takes effect at once. An
// unusable parameter or a failing host call warns at most 10 times a
// record, then once (235, 30), and gives the documented fallback.
//
// Records and their tables live in the run pool when a RunContext builds
// them (SOLVE, the chain form); the FIT normal scores keep a vector of
// records of their own (heap). Nothing is freed one by one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "host/pool.h"
#include "host/program.h"
#include "tarvelix/frame/distkind.h"

struct RunContext;
struct ErrorModelRecord;
struct RngStream;
struct DataSetHolder;
struct HostMemberRequest;

// Vectors of a table: from a host pool when one is given (never freed one
// by one: the pool goes as a whole), else from the heap.
template <class T>
struct ErrPoolAlloc {
  using value_type = T;
  // A table keeps the pool of the table it takes over.
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  HostPool* pool = nullptr;
  ErrPoolAlloc() = default;
  explicit ErrPoolAlloc(HostPool* p) : pool(p) {}
  template <class U>
  ErrPoolAlloc(const ErrPoolAlloc<U>& o) : pool(o.pool) {}  // NOLINT: rebinding keeps the pool
  T* allocate(size_t n) {
    if (!pool) return static_cast<T*>(::operator new(n * sizeof(T)));
    void* b = qzPoolAlloc(pool, n * sizeof(T), 0);
    if (!b) throw std::bad_alloc();
    return static_cast<T*>(b);
  }
  void deallocate(T* b, size_t) {
    if (!pool) ::operator delete(b);
  }
  template <class U>
  bool operator==(const ErrPoolAlloc<U>& o) const { return pool == o.pool; }
};
using ErrVec = std::vector<double, ErrPoolAlloc<double>>;

struct EmpiricalTable {
  ErrVec x, p;  // ascending abscissae and their probabilities
  bool plain = false;
  double alpha = 0, upperStart = 1;
  double lowerEdge = 0, upperEdge = 0, median = 0;
  double tailDf = 300, lowerScale = 0, upperScale = 0;
  EmpiricalTable() = default;
  explicit EmpiricalTable(HostPool* pool) : x(ErrPoolAlloc<double>(pool)), p(ErrPoolAlloc<double>(pool)) {}
};

struct ErrDist;
using ErrDistFn = double (*)(double, ErrDist*);

// A host-bound record's frame (72 + 16 p bytes: the name, x or u, the p
// parameters) and the bound CDF and QUANTILE entries.
struct HostDistFns {
  HostCallFrame* frame;
  HostRoutineEntry cdf;
  HostRoutineEntry quantile;
};

// The compound Poisson wrapper of a chain's first record.
struct CompoundSpec {
  ErrDistFn quantile;    // the record's own quantile before wrapping
  SymbolRecord* mean;    // the Poisson mean
  RngStream* stream;     // the run's compound stream
};

struct ErrDist {
  ErrDist* next = nullptr;        // chain of a statement's records
  int32_t code = 0;               // the code of its row (frame/distkind.h)
  ErrDistFn cdf = nullptr;
  ErrDistFn quantile = nullptr;
  SymbolRecord* scale = nullptr;  // normal: sigma; t: the variance the residual is scaled by
  SymbolRecord* df = nullptr;     // t
  EmpiricalTable table;           // empirical
  HostDistFns* host = nullptr;    // host-bound
  int32_t warnings = 0;
  CompoundSpec* compound = nullptr;
  uint8_t unitScale = 0;          // the normal CDF takes the scale 1
};

// The residuals of equation (or term) e, for the empirical records.
using ResidualSource = std::function<std::vector<double>(int32_t e)>;

// The chain of one ERRORMODEL statement: one record per term (one for a
// host-bound statement) from the run pool, linked in the order of the
// terms; *out is set as soon as the first record exists. The empirical
// records take each term's residuals from `residuals`, or (when it is
// empty) from the residual data set that the data-set state's residual
// holder names or holds open. 0 when the chain is complete, 1 on failure
// (its message issued).
int32_t moderrd_setdist(RunContext* run, ErrorModelRecord* em, ErrDist** out, const ResidualSource& residuals = {});

// The FIT normal scores: one record per equation (neq of them) from the
// error model in force, each built as the chain builds the record of the
// equation's term (an equation the statement does not name gets a record
// as if it had no parameter). false, with its message, when one cannot be
// built; a host-bound distribution has no record here ((235, 903)).
bool moderrd_setdist(RunContext* run, const ErrorModelRecord* em, int32_t neq, const SymbolList& eqNames,
                     const ResidualSource& residuals, std::vector<ErrDist>* out);

// The empirical table of `values` (the finite ones; at least 3): tailed
// with the tail share `tailPercent` / 100 and t tails of `tailDf` degrees
// of freedom, or plain. 0, or the message number of the failure (790
// too few values, 793 no t quantile for the tail share).
int32_t moderrd_table(std::vector<double> values, bool plain, double tailPercent, double tailDf, EmpiricalTable* t);

// F(x) by the record's code; the missing value when x is not finite or the
// probability cannot be had. A scale or df that is not usable warns (at
// most 10 times a record) and gives 1.
double moderrd_cdf(ErrDist& d, double x);

// The record functions.
double moderrd_normalcdf(double x, ErrDist* d);
double moderrd_normalquantile(double u, ErrDist* d);  // probit(u): the caller applies the scale
double moderrd_tcdf(double x, ErrDist* d);
double moderrd_tquantile(double u, ErrDist* d);
double moderrd_ecdf(double x, ErrDist* d);
double moderrd_equantile(double u, ErrDist* d);
double moderrd_tailcdf(double x, ErrDist* d);
double moderrd_tailquantile(double u, ErrDist* d);
double moderrd_hostcdf(double x, ErrDist* d);
double moderrd_hostquantile(double u, ErrDist* d);
double moderrd_compound(double u, ErrDist* d);

// The mean of the record's distribution, or the missing value where none
// is defined; computed for the rows whose meanKnown is set (POISSON,
// CAUCHY, CHISQUARED, F, UNIFORM), missing for every other.
double moderrd_mean(const ErrDist* d);

// Function-vector slot 41: every parameter argument of a host-bound
// record's frame that still points at its symbol (flag 2) is re-pointed
// at the symbol's value storage when it has some now (flag 0). Other
// codes are left alone.
void moderrd_rebindparms(ErrDist* d);

// The run's compound stream (seed 15495), made on first use and shared by
// every compound wrapper of the run; null when it cannot be made.
RngStream* moderrd_compoundstream(RunContext* run);

// Opens the data set named by the counted name {capacity, length, text}
// into the holder's table: for reading when `input` is nonzero, for
// writing otherwise. 0, or 1 when the name is empty or the open fails (the
// host's message for the status issued, the table cleared).
struct CountedName {
  int64_t capacity;
  int64_t length;
  const char* text;
};
int32_t modmc_dsopen(const CountedName* name, DataSetHolder* holder, int32_t input);
// A member request for the data set "library.member" (or "member": WORK),
// set to the defaults; false when a part is empty or longer than its field.
bool modmc_memberrequest(const std::string& full, HostMemberRequest* req);

// One error-distribution group: in SOLVE the members of one ERRORMODEL
// statement (or the default normal group of one equation no statement
// names) that are bound equations; on the Monte Carlo error-data path one
// stored model. Fields marked MC stay zero in SOLVE. Run pool, zero-filled.
struct ErrModelEntry {
  double* eigen;              // MC: eigenvectors, then eigenvalues
  double* storedCov;          // MC: packed covariance of the stored model
  CountedName errorData;      // MC: residual data set of the model
  CountedName idVar;          // MC: its ID variable
  CountedName* substitute;    // MC: a data set replacing the error data in the merge
  CountedName* members;       // [k] the member terms' names, in statement order
  CountedName* components;    // MC: component names of a reduced model
  int32_t memberCount;        // k
  int32_t componentCount;     // k in SOLVE
  double* paramCounts;        // [t] per statement term: parameters its equation depends on (members only)
  int32_t paramTotal;         // MC
  ErrDist* dists;             // the members' records, in member order (null: every member is normal)
  int32_t obsCount;           // MC
  double* scales;             // [k] SOLVE: the standard deviation of each member's error term
  int32_t* eqIndex;           // [t] SOLVE: each statement term's index among the bound equations (-1 none)
  // SOLVE: each member's index among the bound equations, member order.
  int32_t* memberEq;          // [k]
  int32_t termCount;          // t
  int32_t meanNoted;          // SOLVE: the note that the distribution has no mean is out
};
