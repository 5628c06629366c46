// Private interface of the residual tests: the gathered observations of
// the pass at the final estimates, the output tables, and the tests that
// the driver esttests_run (residual_tests.cpp) calls, each in a file of its
// own (godfrey.cpp, durbin_watson.cpp, chow.cpp).
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/catalogs.h"
#include "host/msg.h"
#include "host/output.h"
#include "host/program.h"
#include "tarvelix/estimate/fitstate.h"
#include "tarvelix/estimate/passes/passes.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/runctx.h"
#include "msg_codes.h"

namespace residtest {

using msg235::kDomain;

// One observation of the pass: its number in the pass, and per equation
// the residual (NaN when unusable), the equation's own derivatives and its
// row over all parameters, all scaled by sqrt(w).
struct Obs {
  int32_t number = 0;
  std::vector<double> r;
  std::vector<std::vector<double>> x;
  std::vector<std::vector<double>> J;
  // Under constraints: the parameter rows in the directions the constraints
  // leave free (J N); empty without constraints.
  std::vector<std::vector<double>> Jf;
  std::vector<double> z;  // the instruments (instrumental methods)
  bool zOk = true;
};

// The observations of the pass go to a utility file, one fixed-width
// record each: number, instruments usable, the residuals, every
// equation's derivatives, the parameter rows (Chow), the instruments
// (Chow after an instrumental method). The tests read it back in blocks,
// so memory does not grow with the number of observations.
struct Gather {
  FitProblem* p = nullptr;
  FitState* f = nullptr;
  bool wantJ = false;
  bool wantZ = false;
  HostUtilFile* file = nullptr;
  int64_t count = 0;
  int32_t lastNumber = 0;
  int32_t width = 0;
  int32_t status = 0;  // the first failed write
  std::vector<double> rec;
  // The constraints in force at the estimates: an orthonormal basis N of
  // the directions they leave free (np rows of nFree, by rows); empty
  // without constraints. The tests regress on the design in those
  // directions, the design of the model that was fitted.
  bool constrained = false;
  std::vector<double> N;
  int32_t nFree = 0;
  ~Gather() { modetst_utilclose(&file); }
  int32_t neq() const { return p->eqSyms.count; }
  int32_t np() const { return p->parms.count; }
  int32_t nz() const { return wantZ ? f->instList.count : 0; }
  void layout() {
    width = 2 + neq() + (wantJ ? neq() * np() : 0) + nz();
    for (int32_t e = 0; e < neq(); ++e) width += p->eqs[e].nDerivs;
  }
  void unpack(const double* v, Obs* o) const {
    const int32_t n = neq(), k = np();
    o->number = (int32_t)v[0];
    o->zOk = v[1] != 0;
    o->r.assign(v + 2, v + 2 + n);
    v += 2 + n;
    o->x.resize((size_t)n);
    for (int32_t e = 0; e < n; ++e) {
      o->x[(size_t)e].assign(v, v + p->eqs[e].nDerivs);
      v += p->eqs[e].nDerivs;
    }
    o->J.resize(wantJ ? (size_t)n : 0);
    for (size_t e = 0; e < o->J.size(); ++e, v += k) o->J[e].assign(v, v + k);
    o->Jf.resize(constrained ? o->J.size() : 0);
    for (size_t e = 0; e < o->Jf.size(); ++e) {
      std::vector<double>& f = o->Jf[e];
      f.assign((size_t)nFree, 0.0);
      for (int32_t j = 0; j < k; ++j) {
        const double x = o->J[e][(size_t)j];
        if (x != 0)
          for (int32_t c = 0; c < nFree; ++c) f[(size_t)c] += x * N[(size_t)j * nFree + c];
      }
    }
    o->z.assign(v, v + nz());
  }
  // Calls fn on every observation in order; false when a read fails.
  template <class Fn>
  bool each(Fn&& fn) const {
    constexpr int64_t kBlock = 256;
    std::vector<double> buf((size_t)(kBlock * width));
    Obs o;
    for (int64_t at = 0; at < count; at += kBlock) {
      const int64_t m = std::min(kBlock, count - at);
      if (qzUtilFileSeek(file, at * 8 * width) != 0 || qzUtilFileRead(file, buf.data(), m * 8 * width) != 0) return false;
      for (int64_t i = 0; i < m; ++i) {
        unpack(&buf[(size_t)(i * width)], &o);
        fn(o);
      }
    }
    return true;
  }
};

// An orthonormal basis (n rows of the returned count, by rows) of the
// directions that the m rows of length n leave free: the null space of the
// rows.
int32_t freeDirections(const std::vector<std::vector<double>>& rows, int32_t n, std::vector<double>* basis);
// An orthonormal basis (rows of the returned count, by rows) of the column
// space of the rows x cols matrix a (by rows), whose entries are at most 1
// in size.
int32_t columnSpace(const std::vector<double>& a, int32_t rows, int32_t cols, std::vector<double>* basis);

// The position of the equation's constant derivative, -1 without one.
int32_t constDeriv(const EqRecord& q);
// The equation's name as printed.
std::string eqName(const FitProblem* p, int32_t e);
// Copies s into a text cell of cap bytes, cut to fit.
void putText(char* cell, size_t cap, const std::string& s);
// The text of a message of the domain, empty when it has none.
std::string msgText(int number);

// One output table of the tests: create, columns, template end, publish,
// rows, close, release. A failed message reports the host's status and
// sets the stop flag; later calls then do nothing.
class TableOut {
 public:
  TableOut(RunContext* run, const char* name, int label, bool chow = false, int domain = kDomain,
           const char* path = nullptr)
      : run_(run), name_(name), path_(path ? path : std::string("kym.model.") + name) {
    mgr_ = run->ps->outputManager;
    ObjAttr c[] = {ObjAttr::Text(kOaSystem, "wyr", 3),          ObjAttr::Text(kOaObjectKind, "data", 4),
                   ObjAttr::Obj(kOaNewObject, nullptr),            ObjAttr::Int(kOaParentLevel, -1),
                   ObjAttr::Int(kOaColumnSet, 1),                  ObjAttr::Str(kOaLabel, qzStringFromMsg(domain, label)),
                   ObjAttr::Str(kOaName, qzStringFromC(name))};
    ObjAttr plain[] = {c[0], c[1], c[2], c[3], c[5], c[6]};
    ObjAttr* a = chow ? c : plain;
    if (fail(objsend(mgr_, nullptr, kMsgCreate, chow ? 7 : 6, a))) return;
    t_ = a[2].value.p;
  }
  bool ok() const { return t_ && !run_->ps->stop; }
  void col(int label, const char* name, const char* kind, void* cell, int domain = kDomain) {
    if (ok()) wyrdefcol(t_, qzStringFromMsg(domain, label), name, kind, cell);
  }
  // A column labelled by its own name.
  void namedCol(const char* name, const char* kind, void* cell) {
    if (ok()) wyrdefcol(t_, qzStringFromC(name), name, kind, cell);
  }
  // Ends the template; with the name width variable unless told not to.
  void endTemplate(bool maxnaml = true) {
    if (!ok()) return;
    if (maxnaml) {
      const FitState* f = run_->fit;
      int32_t w = std::max(12, f ? f->maxNameLen : 0);
      if (f && f->prob[kProbVar].eqSyms.count > 0) w += 6;
      ObjAttr a[] = {ObjAttr::Str(kOaDynamicName, qzStringFromC("maxnaml")), ObjAttr::Int13(kOaValue, (uint32_t)w)};
      objsend(t_, nullptr, kMsgDynamic, 2, a);
    }
    if (fail(objsend(t_, nullptr, kMsgEndTemplate, 0, nullptr))) t_ = nullptr;
  }
  void publish() {
    if (!ok()) return;
    ObjAttr pub[] = {ObjAttr::Obj(kOaUncoded, nullptr), ObjAttr::Obj(kOaUncoded, t_), ObjAttr::Str(kOaPath, qzStringFromC(path_.c_str()))};
    if (fail(objsend(mgr_, nullptr, kMsgPublish, 3, pub))) return;
    pub_ = pub[0].value.p;
  }
  void row() {
    if (ok()) fail(objsend(t_, nullptr, kMsgAddRow, 0, nullptr));
  }
  void close() {
    if (!ok()) return;
    if (fail(objsend(t_, nullptr, kMsgClose, 0, nullptr))) return;
    if (pub_) {
      ObjAttr rel[] = {ObjAttr::Obj(kOaUncoded, pub_)};
      objsend(mgr_, nullptr, kMsgDeliver, 1, rel);
    }
    t_ = nullptr;
  }

 private:
  bool fail(int32_t rc) {
    if (rc >= 0) return false;
    qzMsgPutRc((uint32_t)rc);
    run_->ps->stop = 1;
    return true;
  }
  RunContext* run_;
  const char* name_;
  std::string path_;
  void* mgr_ = nullptr;
  void* t_ = nullptr;
  void* pub_ = nullptr;
};

// The tests on the gathered observations; each prints its table.
void godfreyStep(RunContext* run, FitProblem* p, const Gather& g);
void dwStep(RunContext* run, FitProblem* p, const Gather& g, const std::vector<std::vector<double>>* active);
void chowStep(RunContext* run, FitProblem* p, const Gather& g);

}  // namespace residtest
