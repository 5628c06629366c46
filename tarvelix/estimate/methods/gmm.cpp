// The generalized method of moments: the moments' layout and sums, the
// weight from the moment covariance (VDATA=, the kernel, the draws).
#include "tarvelix/estimate/methods/engine.h"

#include <cmath>
#include <cstdio>
#include "tarvelix/estimate/datasets/fitdata.h"
#include "tarvelix/obsloop/readers.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/linalg/packed.h"
#include "msg_codes.h"

namespace fitmethod {

void MethodRun::gmmSetLayout() {
  gmmLayout.clear();
  for (int32_t e = 0; e < neq; ++e)
    if (ownLists)
      for (int32_t i : inst[(size_t)e]) gmmLayout.emplace_back(e, i);
    else
      for (int32_t i = 0; i < k; ++i) gmmLayout.emplace_back(e, i);
}

void MethodRun::finishGmm(bool full) {
  const size_t q = gmmLayout.size();
  obj = 0;
  // The pass that counts the observations for the first weight has none.
  if (gmmVinv.size() != q * q) return;
  std::vector<double> gm(q), c(q, 0.0);
  for (size_t j = 0; j < q; ++j) gm[j] = zr[momentRow(j)];
  for (size_t i = 0; i < q; ++i) {
    double s = 0;
    for (size_t j = 0; j < q; ++j) s += gmmVinv[i * q + j] * gm[j];
    c[i] = s;
    obj += gm[i] * s;
  }
  if (!full) return;
  std::vector<double> D(q * np, 0.0);  // V^-1 G
  for (size_t i = 0; i < q; ++i)
    for (size_t j = 0; j < q; ++j) {
      const double v = gmmVinv[i * q + j];
      if (v == 0) continue;
      const double* in = zj.data() + momentRow(j) * np;
      double* out = D.data() + i * np;
      for (int32_t a = 0; a < np; ++a) out[a] += v * in[a];
    }
  for (size_t i = 0; i < q; ++i) {
    const double* gi = zj.data() + momentRow(i) * np;
    const double* di = D.data() + i * np;
    for (int32_t a = 0; a < np; ++a) {
      if (gi[a] == 0) continue;
      g[(size_t)a] += gi[a] * c[i];
      for (int32_t b = 0; b < np; ++b) H[(size_t)a * np + b] += gi[a] * di[b];
    }
  }
}

void MethodRun::drawMoments() {
  const double* S = f->replEqMat;
  double* D = f->replMomMat;
  const int32_t q = (int32_t)gmmLayout.size();
  for (int32_t a = 0; a < q; ++a) {
    const auto [ea, ia] = gmmLayout[(size_t)a];
    const double wz = w * z[(size_t)ia];
    for (int32_t b = 0; b <= a; ++b) {
      const auto [eb, ib] = gmmLayout[(size_t)b];
      D[packed_index(a, b)] += wz * S[packed_index(std::max(ea, eb), std::min(ea, eb))] * z[(size_t)ib];
    }
  }
}

std::vector<std::string> MethodRun::gmmLabels() const {
  std::vector<std::string> l;
  for (const auto& [e, i] : gmmLayout) {
    const SymbolRecord* nm = e < p->nameSyms.count ? p->nameSyms.items[e] : p->eqSyms.items[e];
    const SymbolRecord* in = f->instList.items[i];
    l.push_back(std::string(nm->name, nm->nameLen) + "," + std::string(in->name, in->nameLen));
  }
  return l;
}

bool MethodRun::vdataCov(std::vector<double>* V) const {
  int32_t n = 0;
  const double* m = modvdat_matrix(run, &n);
  if (!m) return false;
  const std::vector<std::string> labels = modvdat_labels(run), mine = gmmLabels();
  const size_t q = gmmLayout.size();
  std::vector<int32_t> at(q, -1);
  for (size_t j = 0; j < q; ++j) {
    const std::string& l = mine[j];
    for (size_t i = 0; i < labels.size() && (int32_t)i < n; ++i)
      if (labels[i] == l) {
        at[j] = (int32_t)i;
        break;
      }
  }
  V->assign(q * q, 0.0);
  for (size_t i = 0; i < q; ++i)
    for (size_t j = 0; j < q; ++j)
      if (at[i] >= 0 && at[j] >= 0) (*V)[i * q + j] = m[packed_index(std::max(at[i], at[j]), std::min(at[i], at[j]))];
  return true;
}

bool MethodRun::gmmWeight(bool fromVdata, int32_t iteration) {
  gmmSetLayout();
  // The moment sums and derivatives of the last full pass; forming the
  // covariance runs passes of its own.
  std::vector<double> sums, derivs;
  if (run->opts && run->opts->itAll) {
    sums = zr;
    derivs = zj;
  }
  if (!momentCov(fromVdata, &gmmV)) return false;
  augmentedTable(iteration, sums, derivs);
  gmmVinv = gmmV;
  const int32_t q = (int32_t)gmmLayout.size();
  const int32_t rank = invertSym(gmmVinv, q, f->pool);
  gmmRankShort = rank >= 0 && rank < q;
  if (gmmRankShort && gmmRankWarned != methodId) {
    gmmRankWarned = methodId;
    qzMsgPut(kDomain, msg235::kMomentCovarianceRankDeficient, {MsgArg::I(q), MsgArg::S(name.c_str()), MsgArg::I(rank)});
    ++run->ps->fitWarnings;
  }
  cacheValid = false;
  return true;
}

void MethodRun::augmentedTable(int32_t iteration, const std::vector<double>& zr, const std::vector<double>& zj) {
  const StmtOptions* so = run->opts;
  void* mgr = run->ps->outputManager;
  if (!so || !so->itAll || run->ps->print.noPrint || !mgr) return;
  const size_t q = gmmLayout.size(), n = q + (size_t)np + 1;
  if (gmmV.size() != q * q) return;
  for (size_t j = 0; j < q; ++j)
    if (momentRow(j) >= zr.size() || (momentRow(j) + 1) * (size_t)np > zj.size()) return;
  std::vector<double> A(n * (n + 1) / 2, 0.0);
  for (size_t i = 0; i < q; ++i)
    for (size_t j = 0; j <= i; ++j) A[(size_t)packed_index((int64_t)i, (int64_t)j)] = gmmV[i * q + j];
  for (size_t b = 0; b < (size_t)np; ++b)
    for (size_t j = 0; j < q; ++j)
      A[(size_t)packed_index((int64_t)(q + b), (int64_t)j)] = zj[momentRow(j) * (size_t)np + b];
  for (size_t j = 0; j < q; ++j) A[(size_t)packed_index((int64_t)(n - 1), (int64_t)j)] = zr[momentRow(j)];
  std::vector<std::string> names = gmmLabels();
  for (int32_t b = 0; b < np; ++b) names.emplace_back(p->parms.items[b]->name, p->parms.items[b]->nameLen);
  char resid[64] = "";
  qzMsgFormat(kDomain, msg235::kAugmentedMatrixResidualLabel, {}, resid, sizeof resid);
  names.emplace_back(resid);
  std::vector<const char*> labels;
  for (const std::string& l : names) labels.push_back(l.c_str());
  std::vector<HostString*> work(n + 1, nullptr);
  char iter[16];
  std::snprintf(iter, sizeof iter, "%d", iteration);
  wyrmatrix(mgr, qzStringFromC("kym.model.SSCP"), work.data(), A.data(), (int32_t)n, labels.data(),
            run->ps->matWidth > 0 ? run->ps->matWidth : 12, 0, qzStringFromC(""),
            qzStringFromMsgFmt(kDomain, msg235::kAugmentedGmmCovarianceMatrixIteration, {MsgArg::S(iter)}), qzStringFromC("AugGMMCovariance"));
}

bool MethodRun::momentCov(bool fromVdata, std::vector<double>* V) {
  cacheValid = false;
  if (fromVdata && vdataCov(V)) return true;
  if (fromVdata && modindata_supplied(run, kHoldVData)) {
    // Given but not read: the reader has said why.
    run->ps->stop = 1;
    return false;
  }
  const StmtOptions* so = run->opts;
  HacKernelSpec ks;
  ks.kernel = so->kernelParzen ? kHacParzen : so->kernelBartlett ? kHacBartlett : so->kernelQs ? kHacQs : kHacNone;
  ks.c = so->kernelC;
  ks.e = so->kernelE;
  double bw = 0;
  int32_t lags = 0;
  if (ks.kernel != kHacNone) {
    // The bandwidth follows the observations the estimation uses here.
    runPass(kPassObjective);
    bool tooLarge = false;
    bw = gmmhac_bandwidth(ks, (double)nobs, &tooLarge);
    if (tooLarge) {
      qzMsgPut(kDomain, msg235::kKernelBandwidthLargerNumberObservations, {MsgArg::D(bw), MsgArg::I(nobs)});
      run->ps->stop = 1;
      return false;
    }
    lags = ks.kernel == kHacQs ? nobs : (int32_t)std::min<double>(std::trunc(bw) + 1, (double)nobs);
    // A bandwidth above the cube root of the observations gives weight
    // to lags too long for the estimate to be consistent: say so once.
    if (!bandwidthNoted && (double)nobs < bw * bw * bw) {
      bandwidthNoted = true;
      qzMsgPut(kDomain, msg235::kKernelBandwidthExceedsCubeRoot, {MsgArg::D(bw), MsgArg::D(std::pow((double)nobs, 0.33333))}, MsgSeverity::Note);
    }
    if (so->itAll) qzMsgPut(kDomain, msg235::kKernelBandwidthObservations, {MsgArg::I(nobs), MsgArg::D(bw)}, MsgSeverity::Note);
  }
  bandwidth = bw;
  hac.start(gmmLayout, ks.kernel, bw, lags);
  // Simulated moments: this pass takes the draw count of its own.
  const bool draws = run->opts->nDrawGiven && f->replCount > 0;
  if (draws) std::swap(f->replCount, f->replSCount);
  runPass(kPassMoment);
  if (draws) std::swap(f->replCount, f->replSCount);
  *V = hac.matrix();
  vardefScale(*V);
  return true;
}

std::vector<double> MethodRun::gmmFactor(const std::vector<double>& C) const {
  const size_t q = gmmLayout.size(), n = (size_t)np;
  std::vector<double> D(q * n, 0.0);  // V1^-1 G
  for (size_t i = 0; i < q; ++i)
    for (size_t j = 0; j < q; ++j) {
      const double v = gmmVinv[i * q + j];
      if (v == 0) continue;
      const double* in = zj.data() + momentRow(j) * n;
      for (size_t a = 0; a < n; ++a) D[i * n + a] += v * in[a];
    }
  std::vector<double> A(n * q, 0.0);
  for (size_t a = 0; a < n; ++a)
    for (size_t i = 0; i < q; ++i) {
      double s = 0;
      for (size_t b = 0; b < n; ++b) s += C[a * n + b] * D[i * n + b];
      A[a * q + i] = s;
    }
  return A;
}

bool MethodRun::drawMomentCov(std::vector<double>* D) {
  const int32_t q = (int32_t)gmmLayout.size();
  if (!f->replEqMat || !f->replMomMat || f->replCount < 2 || 8LL * q * (q + 1) / 2 > f->replMomBytes) return false;
  // The pass must not change what the later reports read.
  const double keepObj = obj, keepSumw = sumw;
  const int32_t keepNobs = nobs;
  const std::vector<double> keepRr = rr, keepH = H, keepG = g, keepZz = zz, keepZr = zr;
  std::fill(f->replMomMat, f->replMomMat + (size_t)q * (q + 1) / 2, 0.0);
  hac.start(gmmLayout, kHacNone, 0, 0);
  f->replWantCov = 1;
  drawCovOn = true;
  runPass(kPassMoment);
  drawCovOn = false;
  f->replWantCov = 0;
  D->assign((size_t)q * q, 0.0);
  for (int32_t a = 0; a < q; ++a)
    for (int32_t b = 0; b <= a; ++b)
      (*D)[(size_t)a * q + b] = (*D)[(size_t)b * q + a] = f->replMomMat[packed_index(a, b)];
  obj = keepObj;
  sumw = keepSumw;
  nobs = keepNobs;
  rr = keepRr;
  H = keepH;
  g = keepG;
  zz = keepZz;
  zr = keepZr;
  cacheValid = false;
  return true;
}

}  // namespace fitmethod
