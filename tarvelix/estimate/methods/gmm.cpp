// The generalized method of moments: the moments' layout and sums, the
// weight from the moment covariance (VDATA=, the kernel, the draws).
//
// The estimator. The q moments are m(b) = sum_t w_t r_t(b) (x) z_t (every
// equation with every instrument, or with its own list: `gmmLayout` says
// which equation and instrument each moment is), their derivatives
// G = dm/db' (q x p), and V the moments' covariance:
//
//     objective  Q(b) = m' V^-1 m                    (printed as Q / n)
//     gradient   g    = G' V^-1 m
//     matrix     H    = G' V^-1 G
//     covariance (G' V^-1 G)^-1 at the solution, or A V A' with
//                A = (G'V^-1 G)^-1 G' V^-1 and V rebuilt at the estimates
//
// V is sum_t (r_t (x) z_t)(r_t (x) z_t)' at the first stage's residuals
// (2SLS), with the autocovariances of a kernel added under KERNEL=
// (`gmm_hac.cpp`), or read from VDATA=, or the expectation over simulated
// errors when the equations take draws. GMM keeps that V for the whole
// fit; ITGMM forms it again at each iterate and reweights, so its fixed
// point solves the same moment equations with V at the estimates. A V of
// short rank is inverted on its independent part and said in a WARNING.
#include "tarvelix/estimate/methods/gmm.h"

#include <cmath>
#include <cstdio>
#include "tarvelix/estimate/datasets/fitdata.h"
#include "tarvelix/obsloop/readers.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/linalg/packed.h"
#include "msg_codes.h"

namespace fitmethod {

GmmState& gmmState(MethodRun& E) { return static_cast<GmmState&>(E.stateOf(kGmm)); }

void gmmSetLayout(MethodRun& E) {
  GmmState& G = gmmState(E);
  G.gmmLayout.clear();
  for (int32_t e = 0; e < E.neq; ++e)
    if (E.ownLists)
      for (int32_t i : E.inst[(size_t)e]) G.gmmLayout.emplace_back(e, i);
    else
      for (int32_t i = 0; i < E.k; ++i) G.gmmLayout.emplace_back(e, i);
}

bool gmmBindWeight(MethodRun& E, bool on) {
  if (on || gmmOn(E)) gmmState(E).gmm = on;
  return !on || gmmWeight(E, true);
}

void finishGmm(MethodRun& E, bool full) {
  GmmState& G = gmmState(E);
  const size_t q = G.gmmLayout.size();
  E.obj = 0;
  // The pass that counts the observations for the first weight has none.
  if (G.gmmVinv.size() != q * q) return;
  std::vector<double> gm(q), c(q, 0.0);
  for (size_t j = 0; j < q; ++j) gm[j] = E.zr[G.momentRow(j, E.k)];
  for (size_t i = 0; i < q; ++i) {
    double s = 0;
    for (size_t j = 0; j < q; ++j) s += G.gmmVinv[i * q + j] * gm[j];
    c[i] = s;
    E.obj += gm[i] * s;
  }
  if (!full) return;
  std::vector<double> D(q * E.np, 0.0);  // V^-1 G
  for (size_t i = 0; i < q; ++i)
    for (size_t j = 0; j < q; ++j) {
      const double v = G.gmmVinv[i * q + j];
      if (v == 0) continue;
      const double* in = E.zj.data() + G.momentRow(j, E.k) * E.np;
      double* out = D.data() + i * E.np;
      for (int32_t a = 0; a < E.np; ++a) out[a] += v * in[a];
    }
  for (size_t i = 0; i < q; ++i) {
    const double* gi = E.zj.data() + G.momentRow(i, E.k) * E.np;
    const double* di = D.data() + i * E.np;
    for (int32_t a = 0; a < E.np; ++a) {
      if (gi[a] == 0) continue;
      E.g[(size_t)a] += gi[a] * c[i];
      for (int32_t b = 0; b < E.np; ++b) E.H[(size_t)a * E.np + b] += gi[a] * di[b];
    }
  }
}

void drawMoments(MethodRun& E) {
  GmmState& G = gmmState(E);
  const double* S = E.f->replEqMat;
  double* D = E.f->replMomMat;
  const int32_t q = (int32_t)G.gmmLayout.size();
  for (int32_t a = 0; a < q; ++a) {
    const auto [ea, ia] = G.gmmLayout[(size_t)a];
    const double wz = E.w * E.z[(size_t)ia];
    for (int32_t b = 0; b <= a; ++b) {
      const auto [eb, ib] = G.gmmLayout[(size_t)b];
      D[packed_index(a, b)] += wz * S[packed_index(std::max(ea, eb), std::min(ea, eb))] * E.z[(size_t)ib];
    }
  }
}

std::vector<std::string> gmmLabels(MethodRun& E) {
  GmmState& G = gmmState(E);
  std::vector<std::string> l;
  for (const auto& [e, i] : G.gmmLayout) {
    const SymbolRecord* nm = e < E.p->nameSyms.count ? E.p->nameSyms.items[e] : E.p->eqSyms.items[e];
    const SymbolRecord* in = E.f->instList.items[i];
    l.push_back(std::string(nm->name, nm->nameLen) + "," + std::string(in->name, in->nameLen));
  }
  return l;
}

// A moment covariance (q x q, equation-major over one list for all
// equations) between the data's instrument basis and the working one.
void momentCovBasis(MethodRun& E, std::vector<double>& V, bool toData) {
  const size_t q = gmmState(E).gmmLayout.size();
  if (E.instL.empty() || E.ownLists || V.size() != q * q || q != (size_t)E.neq * E.k) return;
  E.instrumentRows(V, q, toData);
  for (size_t i = 0; i < q; ++i)
    for (size_t j = 0; j < i; ++j) std::swap(V[i * q + j], V[j * q + i]);
  E.instrumentRows(V, q, toData);
  for (size_t i = 0; i < q; ++i)
    for (size_t j = 0; j < i; ++j) V[i * q + j] = V[j * q + i] = 0.5 * (V[i * q + j] + V[j * q + i]);
}

bool vdataCov(MethodRun& E, std::vector<double>* V) {
  GmmState& G = gmmState(E);
  int32_t n = 0;
  const double* m = modvdat_matrix(E.run, &n);
  if (!m) return false;
  const std::vector<std::string> labels = zeltest_vdatlabels(E.run), mine = gmmLabels(E);
  const size_t q = G.gmmLayout.size();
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
  // The given covariance is of the data's instruments.
  momentCovBasis(E, *V, false);
  return true;
}

bool gmmWeight(MethodRun& E, bool fromVdata, int32_t iteration) {
  GmmState& G = gmmState(E);
  gmmSetLayout(E);
  // The moment sums and derivatives of the last full pass; forming the
  // covariance runs passes of its own.
  std::vector<double> sums, derivs;
  if (E.run->opts && E.run->opts->itAll) {
    sums = E.zr;
    derivs = E.zj;
  }
  if (!momentCov(E, fromVdata, &G.gmmV)) return false;
  augmentedTable(E, iteration, sums, derivs);
  G.gmmVinv = G.gmmV;
  const int32_t q = (int32_t)G.gmmLayout.size();
  const int32_t rank = invertSym(G.gmmVinv, q, E.f->pool);
  G.gmmRankShort = rank >= 0 && rank < q;
  if (G.gmmRankShort && G.gmmRankWarned != E.methodId) {
    G.gmmRankWarned = E.methodId;
    qzMsgPut(kDomain, msg235::kMomentCovarianceRankDeficient, {MsgArg::I(q), MsgArg::S(E.name.c_str()), MsgArg::I(rank)});
    ++E.run->ps->fitWarnings;
  }
  E.cacheValid = false;
  return true;
}

void augmentedTable(MethodRun& E, int32_t iteration, const std::vector<double>& zr, const std::vector<double>& zj) {
  GmmState& G = gmmState(E);
  const StmtOptions* so = E.run->opts;
  void* mgr = E.run->ps->outputManager;
  if (!so || !so->itAll || E.run->ps->print.noPrint || !mgr) return;
  const size_t q = G.gmmLayout.size(), n = q + (size_t)E.np + 1;
  if (G.gmmV.size() != q * q) return;
  for (size_t j = 0; j < q; ++j)
    if (G.momentRow(j, E.k) >= zr.size() || (G.momentRow(j, E.k) + 1) * (size_t)E.np > zj.size()) return;
  // Shown in the data's instrument basis.
  std::vector<double> V = G.gmmV, zrData = zr, zjData = zj;
  if (!E.ownLists && zrData.size() == (size_t)E.neq * E.k && zjData.size() == (size_t)E.neq * E.k * E.np) {
    momentCovBasis(E, V, true);
    E.instrumentRows(zrData, 1, true);
    E.instrumentRows(zjData, (size_t)E.np, true);
  }
  std::vector<double> A(n * (n + 1) / 2, 0.0);
  for (size_t i = 0; i < q; ++i)
    for (size_t j = 0; j <= i; ++j) A[(size_t)packed_index((int64_t)i, (int64_t)j)] = V[i * q + j];
  for (size_t b = 0; b < (size_t)E.np; ++b)
    for (size_t j = 0; j < q; ++j)
      A[(size_t)packed_index((int64_t)(q + b), (int64_t)j)] = zjData[G.momentRow(j, E.k) * (size_t)E.np + b];
  for (size_t j = 0; j < q; ++j) A[(size_t)packed_index((int64_t)(n - 1), (int64_t)j)] = zrData[G.momentRow(j, E.k)];
  std::vector<std::string> names = gmmLabels(E);
  for (int32_t b = 0; b < E.np; ++b) names.emplace_back(E.p->parms.items[b]->name, E.p->parms.items[b]->nameLen);
  char resid[64] = "";
  qzMsgFormat(kDomain, msg235::kAugmentedMatrixResidualLabel, {}, resid, sizeof resid);
  names.emplace_back(resid);
  std::vector<const char*> labels;
  for (const std::string& l : names) labels.push_back(l.c_str());
  std::vector<HostString*> work(n + 1, nullptr);
  char iter[16];
  std::snprintf(iter, sizeof iter, "%d", iteration);
  wyrmatrix(mgr, qzStringFromC("kym.model.SSCP"), work.data(), A.data(), (int32_t)n, labels.data(),
            E.run->ps->matWidth > 0 ? E.run->ps->matWidth : 12, 0, qzStringFromC(""),
            qzStringFromMsgFmt(kDomain, msg235::kAugmentedGmmCovarianceMatrixIteration, {MsgArg::S(iter)}), qzStringFromC("AugGMMCovariance"));
}

bool momentCov(MethodRun& E, bool fromVdata, std::vector<double>* V) {
  GmmState& G = gmmState(E);
  E.cacheValid = false;
  if (fromVdata && vdataCov(E, V)) return true;
  if (fromVdata && modindata_supplied(E.run, kHoldVData)) {
    // Given but not read: the reader has said why.
    E.run->ps->stop = 1;
    return false;
  }
  const StmtOptions* so = E.run->opts;
  HacKernelSpec ks;
  ks.kernel = so->kernelParzen ? kHacParzen : so->kernelBartlett ? kHacBartlett : so->kernelQs ? kHacQs : kHacNone;
  ks.c = so->kernelC;
  ks.e = so->kernelE;
  double bw = 0;
  int32_t lags = 0;
  if (ks.kernel != kHacNone) {
    // The bandwidth follows the observations the estimation uses here.
    E.runPass(PassKind::Objective);
    bool tooLarge = false;
    bw = gmmhac_bandwidth(ks, (double)E.nobs, &tooLarge);
    if (tooLarge) {
      qzMsgPut(kDomain, msg235::kKernelBandwidthLargerNumberObservations, {MsgArg::D(bw), MsgArg::I(E.nobs)});
      E.run->ps->stop = 1;
      return false;
    }
    lags = ks.kernel == kHacQs ? E.nobs : (int32_t)std::min<double>(std::trunc(bw) + 1, (double)E.nobs);
    // A bandwidth above the cube root of the observations gives weight
    // to lags too long for the estimate to be consistent: say so once.
    if (!G.bandwidthNoted && (double)E.nobs < bw * bw * bw) {
      G.bandwidthNoted = true;
      qzMsgPut(kDomain, msg235::kKernelBandwidthExceedsCubeRoot, {MsgArg::D(bw), MsgArg::D(std::pow((double)E.nobs, 0.33333))}, MsgSeverity::Note);
    }
    if (so->itAll) qzMsgPut(kDomain, msg235::kKernelBandwidthObservations, {MsgArg::I(E.nobs), MsgArg::D(bw)}, MsgSeverity::Note);
  }
  G.bandwidth = bw;
  G.hac.start(G.gmmLayout, ks.kernel, bw, lags);
  // Simulated moments: this pass takes the draw count of its own.
  const bool draws = E.run->opts->nDrawGiven && E.f->replCount > 0;
  if (draws) std::swap(E.f->replCount, E.f->replSCount);
  E.runPass(PassKind::Moment);
  if (draws) std::swap(E.f->replCount, E.f->replSCount);
  *V = G.hac.matrix();
  vardefScale(E, *V);
  return true;
}

std::vector<double> gmmFactor(MethodRun& E, const std::vector<double>& C) {
  GmmState& G = gmmState(E);
  const size_t q = G.gmmLayout.size(), n = (size_t)E.np;
  std::vector<double> D(q * n, 0.0);  // V1^-1 G
  for (size_t i = 0; i < q; ++i)
    for (size_t j = 0; j < q; ++j) {
      const double v = G.gmmVinv[i * q + j];
      if (v == 0) continue;
      const double* in = E.zj.data() + G.momentRow(j, E.k) * n;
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

bool drawMomentCov(MethodRun& E, std::vector<double>* D) {
  GmmState& G = gmmState(E);
  const int32_t q = (int32_t)G.gmmLayout.size();
  if (!E.f->replEqMat || !E.f->replMomMat || E.f->replCount < 2 || 8LL * q * (q + 1) / 2 > E.f->replMomBytes) return false;
  // The pass must not change what the later reports read.
  const double keepObj = E.obj, keepSumw = E.sumw;
  const int32_t keepNobs = E.nobs;
  const std::vector<double> keepRr = E.rr, keepH = E.H, keepG = E.g, keepZz = E.zz, keepZr = E.zr;
  std::fill(E.f->replMomMat, E.f->replMomMat + (size_t)q * (q + 1) / 2, 0.0);
  G.hac.start(G.gmmLayout, kHacNone, 0, 0);
  E.f->replWantCov = 1;
  G.drawCovOn = true;
  E.runPass(PassKind::Moment);
  G.drawCovOn = false;
  E.f->replWantCov = 0;
  D->assign((size_t)q * q, 0.0);
  for (int32_t a = 0; a < q; ++a)
    for (int32_t b = 0; b <= a; ++b)
      (*D)[(size_t)a * q + b] = (*D)[(size_t)b * q + a] = E.f->replMomMat[packed_index(a, b)];
  E.obj = keepObj;
  E.sumw = keepSumw;
  E.nobs = keepNobs;
  E.rr = keepRr;
  E.H = keepH;
  E.g = keepG;
  E.zz = keepZz;
  E.zr = keepZr;
  E.cacheValid = false;
  return true;
}

void vardefScale(MethodRun& E, std::vector<double>& V) {
  GmmState& G = gmmState(E);
  const VarDivisor vd = E.run->opts->varDivisor;
  if (vd == VarDivisor::N) return;
  const size_t q = G.gmmLayout.size();
  std::vector<double> d(q);
  for (size_t i = 0; i < q; ++i)
    d[i] = std::sqrt(vardef_divisor(vd, (double)E.nobs, E.eqDf(G.gmmLayout[i].first), E.sumw));
  for (size_t i = 0; i < q; ++i)
    for (size_t j = 0; j < q; ++j) {
      const double dd = d[i] * d[j];
      V[i * q + j] = dd > 1.053671212772351e-8 ? V[i * q + j] * E.nobs / dd : 0.0;
    }
}

void sandwich(MethodRun& E, const std::vector<double>& A, const std::vector<double>& V, std::vector<double>& C) {
  GmmState& G = gmmState(E);
  const size_t q = G.gmmLayout.size(), n = (size_t)E.np;
  std::vector<double> AV(n * q, 0.0);
  for (size_t a = 0; a < n; ++a)
    for (size_t i = 0; i < q; ++i) {
      const double x = A[a * q + i];
      if (x == 0) continue;
      for (size_t j = 0; j < q; ++j) AV[a * q + j] += x * V[i * q + j];
    }
  for (size_t a = 0; a < n; ++a)
    for (size_t b = 0; b <= a; ++b) {
      double s = 0;
      for (size_t j = 0; j < q; ++j) s += AV[a * q + j] * A[b * q + j];
      C[a * n + b] = C[b * n + a] = s;
    }
}

void momentRowSums(MethodRun& E) {
  GmmState& G = gmmState(E);
  if (G.drawCovOn) drawMoments(E);
  G.hac.add(E.r.data(), E.z.data(), E.w);
}

}  // namespace fitmethod
