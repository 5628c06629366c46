// The Monte Carlo error-data driver (see errdata.h): the models' terms,
// normal scores, component reduction, the merge, the correlation matrix
// and its factor, or the principal components of the merged data.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/missing.h"
#include "host/msg.h"
#include "host/program.h"
#include "host/textcase.h"
#include "msg_codes.h"
#include "tarvelix/linalg/modcoveig.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/linalg/symeig.h"
#include "tarvelix/montecarlo/copula.h"
#include "tarvelix/montecarlo/errdata.h"

namespace {

constexpr int kDomain = 235;
McModelLoad g_load = nullptr;

std::string text(const CountedName& n) {
  return n.length < 1 || !n.text ? std::string() : std::string(n.text, (size_t)n.length);
}
CountedName counted(const std::string& s) { return {(int64_t)s.size(), (int64_t)s.size(), s.c_str()}; }
bool hasData(const ErrModelEntry& e) { return e.errorData.length > 0 && e.errorData.text; }

// Counted names over strings that live as long as the vector of strings.
std::vector<CountedName> countedAll(const std::vector<std::string>& v) {
  std::vector<CountedName> out;
  for (const std::string& s : v) out.push_back(counted(s));
  return out;
}

// The component names of a reduced model: the member part of its error
// data set (after the period) cut to 5 characters after an added
// underscore, or to 6 when it starts with one, then the position.
std::string componentName(const std::string& dataSet, int32_t position) {
  const size_t dot = dataSet.find('.');
  std::string stem = dot == std::string::npos ? dataSet : dataSet.substr(dot + 1);
  if (!stem.empty() && stem[0] == '_') stem = stem.substr(0, 6);
  else stem = "_" + stem.substr(0, 5);
  return stem + std::to_string(position);
}

// Empirical distributions with t tails for every member of a model.
int32_t empiricalDists(ErrModelEntry& e, double tailDf, McErrorData* out) {
  const int32_t m = e.memberCount;
  std::vector<CountedName> members(e.members, e.members + m);
  auto dists = std::make_unique<ErrDist[]>((size_t)m);
  for (int32_t j = 0; j < m; ++j) {
    std::vector<double> values;
    if (modmc_readcolumn(&e.errorData, &e.idVar, &members[(size_t)j], &values) != 0) return 1;
    ErrDist& d = dists[(size_t)j];
    if (moderrd_table(std::move(values), false, 10.0, tailDf, &d.table) != 0) {
      qzLogPrintf(MsgSeverity::Error, "Failed to create empirical CDF for error models.");
      return 1;
    }
    d.code = 4;
    d.cdf = moderrd_tailcdf;
    d.quantile = moderrd_tailquantile;
    if (j > 0) dists[(size_t)j - 1].next = &d;
  }
  e.dists = m > 0 ? &dists[0] : nullptr;
  out->distStore.push_back(std::move(dists));
  return 0;
}

// Reduces a model to the scores of its c leading components, written to a
// new temporary member. 0, or 1 after a message.
int32_t reduceModel(ErrModelEntry& e, int32_t c, const std::vector<std::string>& compNames, std::string* set,
                    McErrorData* out) {
  const int32_t m = e.memberCount;
  std::vector<double> C((size_t)m * (m + 1) / 2, 0.0);
  if (modmc_readcov(&e.errorData, &e.idVar, e.members, m, C.data(), e.paramCounts, 0) != 0) return 1;
  out->scaleStore.emplace_back((size_t)m);
  for (int32_t j = 0; j < m; ++j) out->scaleStore.back()[(size_t)j] = std::sqrt(std::max(0.0, C[packed_index(j, j)]));
  e.scales = out->scaleStore.back().data();
  std::vector<double> w((size_t)m), Z((size_t)m * c), W((size_t)9 * m);
  if (symeig_packed(m, C.data(), w.data(), c, Z.data(), W.data()) >= 97) {
    qzMsgPut(kDomain, msg235::kErrorDataComponentsFailed, {MsgArg::S(text(e.errorData).c_str()), MsgArg::I(3)},
             MsgSeverity::Error);
    return 1;
  }
  out->eigenStore.emplace_back(Z);
  out->eigenStore.back().insert(out->eigenStore.back().end(), w.begin(), w.end());
  e.eigen = out->eigenStore.back().data();
  return modmc_writescores(&e.errorData, &e.idVar, e.members, m, Z.data(), c, compNames, set);
}

void cov2corr(std::vector<double>& A, int32_t n, std::vector<double>* sd) {
  sd->assign((size_t)n, 0.0);
  for (int32_t i = 0; i < n; ++i) (*sd)[(size_t)i] = std::sqrt(std::max(0.0, A[packed_index(i, i)]));
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j <= i; ++j) {
      const double d = (*sd)[(size_t)i] * (*sd)[(size_t)j];
      double& a = A[packed_index(i, j)];
      // A term without variation has no random part: its row stays 0 (and
      // counts against the rank). Pairwise estimates may give correlations
      // beyond 1: they are kept, so the factorization sees the matrix as it
      // is and repairs it.
      if (i == j) a = d > 0 ? 1.0 : 0.0;
      else a = d > 0 ? a / d : 0.0;
    }
}

// Factorizes in place; the rank, and whether a pivot was negative.
int32_t factorize(std::vector<double>& A, int32_t n, bool pivotRank, std::vector<int32_t>* pivot, bool* negative) {
  *negative = false;
  int32_t rank = 0;
  if (pivotRank) {
    pivot->assign((size_t)n, 0);
    rank = n - modmc_pivchol(n, 1e-9, pivot->data(), A.data());
    for (int32_t t = 0; t < n; ++t) *negative |= A[packed_index(t, t)] < -1e-9;
  } else {
    for (int32_t t = 0; t < n; ++t) {
      const double p = chol_row_packed(t, A.data(), 1e-9);
      rank += p > 1e-9;
      *negative |= p < -1e-9;
    }
  }
  return rank;
}

// What the stages of modmc_munge share: the options as the copula sets
// them, the models, the answer being built, the temporary data sets made
// on the way, and the sizes and names that the later stages read.
struct MungeRun {
  McErrorOptions opt;
  CopulaSpec* cop = nullptr;
  bool wantSkew = false;
  const CountedName* modelNames = nullptr;
  std::vector<ErrModelEntry>* models = nullptr;
  std::unique_ptr<McErrorData> out;
  std::vector<std::string> temporaries;
  int32_t nd = 0;       // positions of the models with error data
  int32_t n = 0;        // all positions
  int32_t maxParm = 0;  // the largest parameter total of a model
  size_t sets = 0;      // data sets merged
  std::string merged, idName;
  std::vector<CountedName> terms;  // over out->termNames
  CountedName md{}, mid{};         // over merged and idName

  explicit MungeRun(const McErrorOptions& given) : opt(given), cop(opt.copula) {}
  std::vector<ErrModelEntry>& ms() { return *models; }
  // The name of model i in messages: its stored name, else its number.
  std::string modelName(size_t i) const { return modelNames ? text(modelNames[i]) : std::to_string(i + 1); }
  void dropTemporaries() const {
    if (opt.keepTemporary) return;
    for (const std::string& t : temporaries) {
      const CountedName nm = counted(t);
      modmc_dsdelete(&nm);
    }
  }
  std::unique_ptr<McErrorData> fail() const {
    dropTemporaries();
    return nullptr;
  }
  std::unique_ptr<McErrorData> finish() {
    dropTemporaries();
    out->work.assign((size_t)std::max(n, maxParm), 0.0);
    return std::move(out);
  }
};

// The copula's flags choose the correlation and the normal scores; its
// skew is read with the covariance data set (applyCovTable), and without
// one the errors carry none.
void applyCopulaFlags(MungeRun& run) {
  McErrorOptions& opt = run.opt;
  CopulaSpec* cop = run.cop;
  if (!cop) return;
  if (cop->spearman) opt.method = 'S';
  else if (cop->kendall) opt.method = 'K';
  if (cop->normalScores) opt.normalScores = 1;
  if (cop->skewed) {
    run.wantSkew = !opt.covTable.empty() && !opt.components;
    cop->skewed = 0;  // set again when the table gives the values
    cop->skew = nullptr;
    cop->skewCount = 0;
    if (opt.covTable.empty())
      qzLogPrintf(MsgSeverity::Warning,
                  "The %s copula asks for skew values, but no covariance data set gives them: the simulated errors "
                  "carry no skew.",
                  cop->type);
  }
}

// The models named, through the loader the host set. False after a message
// (or the loader's own).
bool loadModels(const CountedName* modelNames, int32_t modelCount, void* loadArg, std::vector<ErrModelEntry>* models) {
  if (!g_load) {
    qzMsgPut(kDomain, msg235::kErrorDataModelLoadMissing, {}, MsgSeverity::Error);
    return false;
  }
  return g_load(modelNames, modelCount, loadArg, models) == 0;
}

// Each model's component count within its terms, and every term a variable
// of the caller's program. False after a message.
bool checkModels(MungeRun& run) {
  std::vector<ErrModelEntry>& ms = run.ms();
  for (size_t i = 0; i < ms.size(); ++i) {
    ErrModelEntry& e = ms[i];
    if (run.opt.noReduction && e.componentCount < e.memberCount) {
      e.componentCount = e.memberCount;
      run.out->reductionAsked = true;
    }
    if (e.componentCount <= 0 || e.componentCount > e.memberCount) e.componentCount = e.memberCount;
    for (int32_t j = 0; run.opt.program && j < e.memberCount; ++j) {
      const CountedName& t = e.members[j];
      if (t.length < 1 || !t.text || !qzSymFind(t.text, (int32_t)t.length, run.opt.program)) {
        qzMsgPut(kDomain, msg235::kErrorTermNotProgramSymbol,
                 {MsgArg::S(text(t).c_str()), MsgArg::S(run.modelName(i).c_str())}, MsgSeverity::Error);
        return false;
      }
    }
  }
  return true;
}

// The number of terms, each once in one model and no more of them than the
// caller's endogenous variables; -1 after a message.
int32_t countTerms(const MungeRun& run) {
  const std::vector<ErrModelEntry>& ms = *run.models;
  std::set<std::string> seen;
  int32_t k = 0;
  for (size_t i = 0; i < ms.size(); ++i) {
    const ErrModelEntry& e = ms[i];
    for (int32_t j = 0; j < e.memberCount; ++j) {
      const std::string t = text(e.members[j]);
      if (!seen.insert(asciiUpper(t)).second) {
        qzMsgPut(kDomain, msg235::kErrorTermInTwoModels, {MsgArg::S(t.c_str()), MsgArg::S(run.modelName(i).c_str())},
                 MsgSeverity::Error);
        return -1;
      }
      ++k;
    }
  }
  if (run.opt.endogenousCount >= 0 && k > run.opt.endogenousCount) {
    qzMsgPut(kDomain, msg235::kErrorTermsExceedEndogenous, {MsgArg::I(run.opt.endogenousCount), MsgArg::I(k)},
             MsgSeverity::Error);
    return -1;
  }
  return k;
}

// The positions of a model reduced to c components, from p on: the scores
// of its leading components, written to a temporary data set that becomes
// the model's data set (*set). False after a message.
bool addReducedModel(MungeRun& run, ErrModelEntry& e, std::string* set, int32_t* p) {
  McErrorData* out = run.out.get();
  const int32_t m = e.memberCount, c = e.componentCount;
  double w = 1.0;
  if (e.paramCounts) {
    w = 0;
    for (int32_t j = 0; j < m; ++j) w += e.paramCounts[j];
    w /= c;
  }
  std::vector<std::string> names;
  for (int32_t t = 0; t < c; ++t) names.push_back(componentName(text(e.errorData), *p + t));
  ErrModelEntry source = e;
  const std::string setCopy = *set;
  source.errorData = counted(setCopy);
  std::string scores;
  if (reduceModel(source, c, names, &scores, out) != 0) return false;
  e.scales = source.scales;
  e.eigen = source.eigen;
  run.temporaries.push_back(scores);
  *set = scores;
  for (int32_t t = 0; t < c; ++t) {
    out->varDf[(size_t)*p] = w;
    out->termNames[(size_t)(*p)++] = names[(size_t)t];
  }
  return true;
}

// A model with error data: its distributions, its normal scores, its
// reduction to components, then its positions from p on and the data set
// that holds them. False after a message.
bool addDataModel(MungeRun& run, ErrModelEntry& e, int32_t* p) {
  const McErrorOptions& opt = run.opt;
  McErrorData* out = run.out.get();
  const int32_t m = e.memberCount, c = e.componentCount;
  if (opt.distMode == 1) e.dists = nullptr;
  else if (opt.distMode > 2 && empiricalDists(e, (double)opt.distMode, out) != 0) return false;
  std::string set = text(e.errorData);
  if (opt.normalScores) {
    std::string sub;
    if (modmrg(&e.errorData, &e.idVar, &sub, e.dists, e.members, m) != 0) return false;
    if (!sub.empty()) {
      run.temporaries.push_back(sub);
      set = sub;
    }
  }
  if (c == m || opt.components) {
    for (int32_t j = 0; j < m; ++j) {
      if (e.paramCounts) out->varDf[(size_t)*p] = e.paramCounts[j];
      out->termNames[(size_t)(*p)++] = text(e.members[j]);
    }
  } else if (!addReducedModel(run, e, &set, p)) {
    return false;
  }
  out->setNames.push_back(set);
  out->idNames.push_back(text(e.idVar));
  out->setDists.push_back(opt.distMode == 1 ? nullptr : e.dists);
  return true;
}

// Every model's index room, and the positions of the models with error
// data (run.nd of them). False after a message.
bool addDataModels(MungeRun& run) {
  int32_t p = 0;
  for (ErrModelEntry& e : run.ms()) {
    run.maxParm = std::max(run.maxParm, e.paramTotal);
    run.out->indexStore.emplace_back((size_t)e.memberCount, -1);
    e.eqIndex = run.out->indexStore.back().data();
    if (!hasData(e)) continue;
    if (!addDataModel(run, e, &p)) return false;
  }
  run.nd = p;
  return true;
}

// Positions: the models with error data in order, then the others (run.n
// in all), one name per position: a component name that equals a term of
// another model would make two positions one variable of the caller. False
// after a message.
bool assignPositions(MungeRun& run) {
  McErrorData* out = run.out.get();
  int32_t r = 0;
  for (ErrModelEntry& e : run.ms())
    if (hasData(e))
      for (int32_t j = 0; j < e.memberCount; ++j) e.eqIndex[j] = r++;
  int32_t q = run.nd;
  for (ErrModelEntry& e : run.ms())
    if (!hasData(e))
      for (int32_t j = 0; j < e.memberCount; ++j) {
        out->termNames[(size_t)q++] = text(e.members[j]);
        e.eqIndex[j] = r++;
      }
  const int32_t n = q;
  run.n = n;
  out->order = n;
  std::set<std::string> listed;
  for (int32_t t = 0; t < n; ++t)
    if (!listed.insert(asciiUpper(out->termNames[(size_t)t])).second) {
      qzMsgPut(kDomain, msg235::kErrorTermListedTwice, {MsgArg::S(out->termNames[(size_t)t].c_str())},
               MsgSeverity::Error);
      return false;
    }
  return true;
}

// The caller's symbols: each position's, and every term's scratch index at
// its position in the full term order.
void bindSymbols(MungeRun& run) {
  ProgramHandle* program = run.opt.program;
  if (!program) return;
  McErrorData* out = run.out.get();
  out->symbols.assign((size_t)run.n, nullptr);
  for (int32_t t = 0; t < run.n; ++t) {
    const std::string& nm = out->termNames[(size_t)t];
    out->symbols[(size_t)t] = qzSymFind(nm.c_str(), (int32_t)nm.size(), program);
  }
  for (const ErrModelEntry& e : run.ms())
    for (int32_t j = 0; j < e.memberCount; ++j)
      if (SymbolRecord* sym = qzSymFind(e.members[j].text, (int32_t)e.members[j].length, program))
        sym->index = e.eqIndex[j];
}

// The merged data set: the one data set as it is, or a temporary merge of
// them all by the merge identifier. False after a message.
bool mergeDataSets(MungeRun& run, const CountedName* mergeId) {
  const McErrorData* out = run.out.get();
  const size_t s = out->setNames.size();
  run.sets = s;
  if (s == 1) {
    run.merged = out->setNames[0];
    run.idName = out->idNames[0];
  } else if (s >= 2) {
    run.merged = errdata_tempname("MERGE");
    run.idName = mergeId && mergeId->length > 0 ? text(*mergeId) : out->idNames[0];
    const std::vector<CountedName> sn = countedAll(out->setNames), in = countedAll(out->idNames);
    std::vector<const CountedName*> sp, ip;
    for (size_t i = 0; i < s; ++i) {
      sp.push_back(&sn[i]);
      ip.push_back(&in[i]);
    }
    const CountedName mo = counted(run.merged), mi = counted(run.idName);
    if (modmc_merge(sp.data(), ip.data(), (int32_t)s, &mo, &mi) != 0) return false;
    run.temporaries.push_back(run.merged);
  }
  return true;
}

// The covariance the kept components imply, in the units of the data,
// written to the caller's data set. False after a message.
bool writeComponentCov(const MungeRun& run) {
  const McErrorOptions& opt = run.opt;
  const int32_t nd = run.nd;
  const PcaLoadings& pl = run.out->pca;
  std::vector<double> C((size_t)nd * (nd + 1) / 2, 0.0);
  for (int32_t i = 0; i < nd && i < pl.nvars; ++i)
    for (int32_t j = 0; j <= i; ++j) {
      double v = 0;
      for (int32_t c = 0; c < pl.ncomp; ++c)
        v += pl.loadings[(size_t)c * pl.nvars + i] * pl.loadings[(size_t)c * pl.nvars + j];
      C[packed_index(i, j)] = v * pl.scales[(size_t)i] * pl.scales[(size_t)j];
    }
  const CountedName oc = counted(opt.outCov);
  if (modmc_writecov(&oc, run.terms.data(), nd, C.data()) != 0) {
    qzMsgPut(kDomain, msg235::kErrorDataCovNotWritten, {MsgArg::S(opt.outCov.c_str())}, MsgSeverity::Error);
    return false;
  }
  return true;
}

// The principal components of the merged data in place of correlations,
// with the scales of the terms they give. False after a message.
bool principalComponents(MungeRun& run) {
  const McErrorOptions& opt = run.opt;
  McErrorData* out = run.out.get();
  if (run.sets == 0) {
    qzMsgPut(kDomain, msg235::kErrorDataTooFewRows, {MsgArg::S("(none)")}, MsgSeverity::Error);
    return false;
  }
  if (modmc_pca(&run.md, &run.mid, run.terms.data(), run.nd, opt.threshold, opt.decay, &out->pca) != 0) return false;
  out->havePca = true;
  int32_t t = 0;
  for (ErrModelEntry& e : run.ms()) {
    if (!hasData(e)) continue;
    out->scaleStore.emplace_back((size_t)e.memberCount);
    for (int32_t j = 0; j < e.memberCount; ++j) {
      const double sc = out->pca.scales[(size_t)t++];
      out->scaleStore.back()[(size_t)j] = sc == 0 ? 1.0 : sc;
    }
    e.scales = out->scaleStore.back().data();
  }
  out->rank = out->pca.ncomp;
  if (!opt.covTable.empty())
    qzMsgPut(kDomain, msg235::kErrorDataCovTableNotUsed, {MsgArg::S(opt.covTable.c_str())}, MsgSeverity::Warning);
  return opt.outCov.empty() || writeComponentCov(run);
}

// The covariance of all terms: the merged data, then the stored blocks.
// False when the data cannot be read.
bool covariance(const MungeRun& run, std::vector<double>* A) {
  const McErrorOptions& opt = run.opt;
  const int32_t n = run.n, nd = run.nd;
  A->assign((size_t)n * (n + 1) / 2, 0.0);
  if (run.sets > 0) {
    const int32_t rc = opt.method == 'K' || opt.method == 'S'
                           ? modmc_rankcorr(&run.md, &run.mid, run.terms.data(), nd, A->data(), opt.method)
                           : modmc_readcov(&run.md, &run.mid, run.terms.data(), nd, A->data(),
                                           run.out->varDf.data(), opt.decay);
    if (rc != 0) return false;
  }
  int32_t base = nd;
  for (const ErrModelEntry& e : *run.models) {
    if (hasData(e)) continue;
    const int32_t m = e.memberCount;
    if (e.storedCov)
      for (int32_t i = 0; i < m; ++i)
        for (int32_t j = 0; j <= i; ++j) (*A)[packed_index(base + i, base + j)] = e.storedCov[packed_index(i, j)];
    base += m;  // a model without a stored matrix keeps its own (zero) block
  }
  return true;
}

// Covariances the caller gives replace the computed ones; a data set that
// cannot be read leaves them as computed (after a warning). With a skewed
// copula its ASYM rows give the skew values.
void applyCovTable(MungeRun& run, std::vector<double>& A) {
  const McErrorOptions& opt = run.opt;
  if (opt.covTable.empty()) return;
  const int32_t n = run.n;
  CopulaSpec* cop = run.cop;
  const CountedName ct = counted(opt.covTable);
  const bool skewed = run.wantSkew;
  std::vector<double> skew(skewed ? (size_t)n : 0, 0.0);
  int32_t skewRows = 0;
  const int32_t rc =
      modmc_readcovtable(&ct, run.terms.data(), n, A.data(), nullptr, skewed ? skew.data() : nullptr, &skewRows);
  if (skewed && rc != 0) {
    qzLogPrintf(MsgSeverity::Warning,
                "The covariance data set %s cannot be read: the simulated errors of the %s copula carry no skew.",
                opt.covTable.c_str(), cop->type);
  } else if (skewed) {
    if (skewRows == 0)
      qzLogPrintf(MsgSeverity::Warning,
                  "The covariance data set %s has no row with _TYPE_ ASYM: the skew of every error of the %s "
                  "copula is 0.",
                  opt.covTable.c_str(), cop->type);
    McErrorData* out = run.out.get();
    out->skew = std::move(skew);
    out->skewCopula = cop;
    cop->skewed = 1;
    cop->skew = out->skew.data();
    cop->skewCount = n;
  }
}

// The covariance of all terms to the caller's data set, when asked. False
// after a message.
bool writeTermCov(const MungeRun& run, const std::vector<double>& A) {
  const McErrorOptions& opt = run.opt;
  if (opt.outCov.empty()) return true;
  const CountedName oc = counted(opt.outCov);
  if (modmc_writecov(&oc, run.terms.data(), run.n, A.data()) != 0) {
    qzMsgPut(kDomain, msg235::kErrorDataCovNotWritten, {MsgArg::S(opt.outCov.c_str())}, MsgSeverity::Error);
    return false;
  }
  return true;
}

// The scales of the terms from the covariance: a reduced model's came with
// its components.
void termScales(MungeRun& run, const std::vector<double>& A) {
  McErrorData* out = run.out.get();
  int32_t t = 0;
  for (ErrModelEntry& e : run.ms()) {
    const bool reduced = hasData(e) && e.componentCount < e.memberCount;
    if (reduced) {
      t += e.componentCount;
      continue;
    }
    out->scaleStore.emplace_back((size_t)e.memberCount);
    for (int32_t j = 0; j < e.memberCount; ++j, ++t) {
      const double v = std::sqrt(std::max(0.0, A[packed_index(t, t)]));
      // A term without variation keeps the scale 0: its simulated error
      // is 0, as its data are; it is reported.
      if (!(v > 0)) {
        qzMsgPut(kDomain, msg235::kErrorDataConstantTerm, {MsgArg::S(out->termNames[(size_t)t].c_str())},
                 MsgSeverity::Warning);
      }
      out->scaleStore.back()[(size_t)j] = v;
    }
    e.scales = out->scaleStore.back().data();
  }
}

// The correlations from the covariance A and their factor, repaired when
// the matrix is not positive semidefinite. False after a message.
bool factorCorrelation(MungeRun& run, std::vector<double>& A) {
  const McErrorOptions& opt = run.opt;
  McErrorData* out = run.out.get();
  const int32_t n = run.n;
  std::vector<double> sd;
  cov2corr(A, n, &sd);
  const std::vector<double> corr = A;
  bool negative = false;
  out->rank = factorize(A, n, opt.pivotRank != 0, &out->pivot, &negative);
  if (negative) {
    qzMsgPut(kDomain, msg235::kCovarianceMatrixNotPositiveSemi, {}, MsgSeverity::Warning);
    A = corr;
    int32_t keep = std::min(out->rank + 10, n);
    if (modcoveig_timed(n, &keep, A.data(), opt.eigenRepairMode) != 0) {
      qzMsgPut(kDomain, msg235::kErrorDataRepairFailed, {}, MsgSeverity::Error);
      return false;
    }
    out->repaired = true;
    out->rank = factorize(A, n, opt.pivotRank != 0, &out->pivot, &negative);
  }
  if (!opt.pivotRank) out->pivot.clear();
  out->factor = std::move(A);
  return true;
}

}  // namespace

void modmc_setmodelload(McModelLoad load) { g_load = load; }

std::unique_ptr<McErrorData> modmc_munge(const CountedName* modelNames, int32_t modelCount, void* loadArg,
                                         std::vector<ErrModelEntry>* models, const CountedName* mergeId,
                                         const McErrorOptions& given) {
  MungeRun run(given);
  applyCopulaFlags(run);
  if (modelCount == 0 || !models) return nullptr;
  if (modelNames && !loadModels(modelNames, modelCount, loadArg, models)) return nullptr;
  if (models->empty()) return nullptr;
  // Models with error data first, each group in its order.
  std::stable_partition(models->begin(), models->end(), [](const ErrModelEntry& e) { return hasData(e); });
  run.models = models;
  run.modelNames = modelNames;
  run.out = std::make_unique<McErrorData>();
  if (!checkModels(run)) return nullptr;
  const int32_t k = countTerms(run);
  if (k < 0) return nullptr;
  run.out->termCount = k;
  run.out->varDf.assign((size_t)k, 1.0);
  run.out->termNames.assign((size_t)k, std::string());

  if (!addDataModels(run) || !assignPositions(run)) return run.fail();
  bindSymbols(run);
  if (!mergeDataSets(run, mergeId)) return run.fail();
  run.terms = countedAll(run.out->termNames);
  run.md = counted(run.merged);
  run.mid = counted(run.idName);
  if (run.opt.components) return principalComponents(run) ? run.finish() : run.fail();

  std::vector<double> A;
  if (!covariance(run, &A)) return run.fail();
  applyCovTable(run, A);
  if (!writeTermCov(run, A)) return run.fail();
  termScales(run, A);
  if (!factorCorrelation(run, A)) return run.fail();
  return run.finish();
}

McErrorData* modmc_mungeslot(const McErrorRequest* req) {
  if (!req) return nullptr;
  return modmc_munge(req->modelNames, req->modelCount, req->loadArg, req->models, req->mergeId, req->options)
      .release();
}

McErrorData::~McErrorData() {
  // The copula must not keep pointing at skew values released here.
  if (skewCopula && skewCopula->skew == skew.data()) {
    skewCopula->skew = nullptr;
    skewCopula->skewCount = 0;
  }
}
