// The instrumental-variables methods: the pass sums turned into the
// objective, gradient and cross-products, with instruments common to all
// equations or each equation's own; first-stage R-squares and the rank of
// the instruments.
//
// The estimator. The pass sums the instruments' cross-products Z'WZ (k x k),
// Z'W r_e and Z'W J_e for each equation e. With P = Z (Z'WZ)^-1 Z' W the
// projection on the instruments and S the residual covariance of the
// method (the identity for 2SLS, S of the first stage for 3SLS, renewed
// each step for IT2SLS and IT3SLS),
//
//     objective  Q(b) = sum_e,d s^ed (Z'W r_e)' (Z'WZ)^-1 (Z'W r_d)
//     gradient   g    = sum_e,d s^ed (Z'W J_e)' (Z'WZ)^-1 (Z'W r_d)
//     matrix     H    = sum_e,d s^ed (Z'W J_e)' (Z'WZ)^-1 (Z'W J_d)
//
// with s^ed the elements of S^-1: that is r'(S^-1 (x) P) r and its
// Gauss-Newton pieces, formed from k-sized sums only, never the n x n P.
// The covariance of the estimates is H^-1 at the solution. With each
// equation's own instrument list (`finishOwn`) the moments are the stacked
// Z_e' r_e, and Z'WZ becomes the block matrix Q with blocks s_ed Z_e'WZ_d
// (S itself, not its inverse), whose inverse weights them: the same
// estimator when every list is the same.
#include "tarvelix/estimate/methods/engine.h"
#include "tarvelix/obsloop/notes.h"
#include "msg_codes.h"

#include <algorithm>
#include <cmath>

namespace fitmethod {

void MethodRun::symmetricZz() {
  for (int32_t i = 0; i < k; ++i)
    for (int32_t j = 0; j < i; ++j) zz[(size_t)j * k + i] = zz[(size_t)i * k + j];
}

void MethodRun::finishIv(bool full) {
  symmetricZz();
  if (ownLists) {
    finishOwn(full);
    return;
  }
  A = zz;
  invertSym(A, k, f->pool);
  std::vector<double> c((size_t)neq * k, 0.0);
  for (int32_t e = 0; e < neq; ++e)
    for (int32_t i = 0; i < k; ++i) {
      double s = 0;
      for (int32_t j = 0; j < k; ++j) s += A[(size_t)i * k + j] * zr[(size_t)e * k + j];
      c[(size_t)e * k + i] = s;
    }
  obj = 0;
  for (int32_t e = 0; e < neq; ++e)
    for (int32_t d = 0; d < neq; ++d) {
      const double s = sInv[(size_t)e * neq + d];
      if (s == 0) continue;
      double t = 0;
      for (int32_t i = 0; i < k; ++i) t += zr[(size_t)e * k + i] * c[(size_t)d * k + i];
      obj += s * t;
    }
  if (!full) return;
  B.assign((size_t)neq * k * np, 0.0);
  for (int32_t e = 0; e < neq; ++e)
    for (int32_t i = 0; i < k; ++i) {
      double* out = B.data() + ((size_t)e * k + i) * np;
      for (int32_t j = 0; j < k; ++j) {
        const double a = A[(size_t)i * k + j];
        if (a == 0) continue;
        const double* in = zj.data() + ((size_t)e * k + j) * np;
        for (int32_t q = 0; q < np; ++q) out[q] += a * in[q];
      }
    }
  for (int32_t e = 0; e < neq; ++e)
    for (int32_t d = 0; d < neq; ++d) {
      const double s = sInv[(size_t)e * neq + d];
      if (s == 0) continue;
      for (int32_t i = 0; i < k; ++i) {
        const double* je = zj.data() + ((size_t)e * k + i) * np;
        const double* bd = B.data() + ((size_t)d * k + i) * np;
        const double cd = c[(size_t)d * k + i];
        for (int32_t a = 0; a < np; ++a) {
          if (je[a] == 0) continue;
          const double x = s * je[a];
          g[(size_t)a] += x * cd;
          for (int32_t b = 0; b < np; ++b) H[(size_t)a * np + b] += x * bd[b];
        }
      }
    }
}

void MethodRun::finishOwn(bool full) {
  const int32_t N = nMom;
  std::vector<double> Q((size_t)N * N, 0.0);
  for (int32_t e = 0; e < neq; ++e)
    for (int32_t d = 0; d < neq; ++d) {
      const double s = sW[(size_t)e * neq + d];
      if (s == 0) continue;
      for (size_t a = 0; a < inst[(size_t)e].size(); ++a)
        for (size_t b = 0; b < inst[(size_t)d].size(); ++b)
          Q[(size_t)(instOff[(size_t)e] + (int32_t)a) * N + (size_t)(instOff[(size_t)d] + (int32_t)b)] =
              s * zz[(size_t)inst[(size_t)e][a] * k + (size_t)inst[(size_t)d][b]];
    }
  invertSym(Q, N, f->pool);
  std::vector<double> gm((size_t)N, 0.0), c((size_t)N, 0.0);
  for (int32_t e = 0; e < neq; ++e)
    for (size_t a = 0; a < inst[(size_t)e].size(); ++a)
      gm[(size_t)instOff[(size_t)e] + a] = zr[(size_t)e * k + (size_t)inst[(size_t)e][a]];
  obj = 0;
  for (int32_t i = 0; i < N; ++i) {
    double t = 0;
    for (int32_t j = 0; j < N; ++j) t += Q[(size_t)i * N + j] * gm[(size_t)j];
    c[(size_t)i] = t;
    obj += gm[(size_t)i] * t;
  }
  if (!full) return;
  // G, then K = G' Q^-1 (Q^-1 is symmetric).
  std::vector<double> G((size_t)N * np, 0.0);
  for (int32_t e = 0; e < neq; ++e)
    for (size_t a = 0; a < inst[(size_t)e].size(); ++a)
      std::copy_n(zj.data() + ((size_t)e * k + (size_t)inst[(size_t)e][a]) * np, np,
                  G.data() + ((size_t)instOff[(size_t)e] + a) * np);
  K.assign((size_t)np * N, 0.0);
  for (int32_t i = 0; i < N; ++i)
    for (int32_t j = 0; j < N; ++j) {
      const double q = Q[(size_t)i * N + j];
      if (q == 0) continue;
      const double* gj = G.data() + (size_t)j * np;
      for (int32_t a = 0; a < np; ++a) K[(size_t)a * N + i] += gj[a] * q;
    }
  for (int32_t a = 0; a < np; ++a) {
    const double* ka = K.data() + (size_t)a * N;
    for (int32_t i = 0; i < N; ++i) g[(size_t)a] += ka[i] * gm[(size_t)i];
    for (int32_t b = 0; b < np; ++b) {
      double t = 0;
      for (int32_t i = 0; i < N; ++i) t += ka[i] * G[(size_t)i * np + b];
      H[(size_t)a * np + b] += t;
    }
  }
  // The projection of each equation's derivatives on its own
  // instruments: its effective rows for the leverage values.
  B.assign((size_t)neq * k * np, 0.0);
  Aown.assign((size_t)neq, {});
  for (int32_t e = 0; e < neq; ++e) {
    const std::vector<int32_t>& I = inst[(size_t)e];
    const int32_t ke = (int32_t)I.size();
    std::vector<double> Ae = ownInstrumentBlock(e);
    invertSym(Ae, ke, f->pool);
    Aown[(size_t)e] = Ae;
    for (int32_t a = 0; a < ke; ++a) {
      double* out = B.data() + ((size_t)e * k + (size_t)I[(size_t)a]) * np;
      for (int32_t b = 0; b < ke; ++b) {
        const double x = Ae[(size_t)a * ke + b];
        if (x == 0) continue;
        const double* in = zj.data() + ((size_t)e * k + (size_t)I[(size_t)b]) * np;
        for (int32_t q = 0; q < np; ++q) out[q] += x * in[q];
      }
    }
  }
}

std::vector<double> MethodRun::firstStageRsq() const {
  std::vector<double> out((size_t)np, kMissing);
  if (jj.empty() || k == 0 || zz.size() != (size_t)k * k || zj.size() != (size_t)neq * k * np) return out;
  std::vector<double> Ainv;
  std::vector<std::vector<double>> own;
  if (ownLists) {
    own.assign((size_t)neq, {});
    for (int32_t e = 0; e < neq; ++e) {
      const std::vector<int32_t>& I = inst[(size_t)e];
      const int32_t ke = (int32_t)I.size();
      std::vector<double>& Ae = own[(size_t)e];
      Ae.assign((size_t)ke * ke, 0.0);
      for (int32_t a = 0; a < ke; ++a)
        for (int32_t b = 0; b < ke; ++b) Ae[(size_t)a * ke + b] = zz[(size_t)I[(size_t)a] * k + (size_t)I[(size_t)b]];
      invertSym(Ae, ke, f->pool);
    }
  } else {
    Ainv = zz;
    invertSym(Ainv, k, f->pool);
  }
  for (int32_t a = 0; a < np; ++a) {
    double left = 0, total = 0;
    for (int32_t e = 0; e < neq; ++e) {
      const EqRecord& q = p->eqs[e];
      bool uses = false;
      for (int32_t t = 0; t < q.nDerivs; ++t) uses = uses || q.derivs[t].parmIndex == a;
      if (!uses) continue;
      const double s = sInv[(size_t)e * neq + e];
      const double xx = jj[(size_t)e * np + a];
      auto zx = [&](int32_t i) { return zj[((size_t)e * k + i) * np + a]; };
      double fit = 0, z00 = zz[0];
      int32_t first = 0;
      if (ownLists) {
        // The equation's own instruments.
        const std::vector<int32_t>& I = inst[(size_t)e];
        const size_t ke = I.size();
        if (ke == 0) continue;
        for (size_t i = 0; i < ke; ++i)
          for (size_t j = 0; j < ke; ++j) fit += zx(I[i]) * own[(size_t)e][i * ke + j] * zx(I[j]);
        first = I[0];
        z00 = zz[(size_t)first * k + (size_t)first];
      } else {
        for (int32_t i = 0; i < k; ++i)
          for (int32_t j = 0; j < k; ++j) fit += zx(i) * Ainv[(size_t)i * k + j] * zx(j);
      }
      left += s * (xx - fit);
      total += s * (z00 > 0 ? xx - zx(first) * zx(first) / z00 : xx);
    }
    out[(size_t)a] = total <= 1e-12 ? 1.0 : 1 - left / total;
  }
  return out;
}

// The largest variance inflation of the scaled cross-products below
// which the data's basis is kept: their inverse then holds some 12 digits.
constexpr double kBasisInflation = 1e4;

bool MethodRun::instrumentBasisStep() {
  if (k < 2 || zz.size() != (size_t)k * k) return false;
  symmetricZz();
  std::vector<double> d((size_t)k), C(zz);
  for (int32_t i = 0; i < k; ++i) {
    const double v = zz[(size_t)i * k + i];
    if (!(v > 0) || !std::isfinite(v)) return false;
    d[(size_t)i] = 1 / std::sqrt(v);
  }
  for (int32_t i = 0; i < k; ++i)
    for (int32_t j = 0; j < k; ++j) C[(size_t)i * k + j] *= d[(size_t)i] * d[(size_t)j];
  std::vector<double> inv(C);
  if (invertSym(inv, k, f->pool) < k) return false;
  double inflation = 0;
  for (int32_t j = 0; j < k; ++j) inflation = std::max(inflation, C[(size_t)j * k + j] * inv[(size_t)j * k + j]);
  if (!(inflation >= kBasisInflation) || !std::isfinite(inflation)) return false;
  bool failed = false;
  if (!sweepDependencies(zz, k, f->pool, &failed).empty() || failed) return false;
  // The Cholesky factor of the scaled cross-products, then unscaled.
  std::vector<double> L((size_t)k * k, 0.0);
  for (int32_t j = 0; j < k; ++j) {
    double s = C[(size_t)j * k + j];
    for (int32_t t = 0; t < j; ++t) s -= L[(size_t)j * k + t] * L[(size_t)j * k + t];
    if (!(s > 0)) return false;
    const double ljj = std::sqrt(s);
    L[(size_t)j * k + j] = ljj;
    for (int32_t i = j + 1; i < k; ++i) {
      double v = C[(size_t)i * k + j];
      for (int32_t t = 0; t < j; ++t) v -= L[(size_t)i * k + t] * L[(size_t)j * k + t];
      L[(size_t)i * k + j] = v / ljj;
    }
  }
  for (int32_t i = 0; i < k; ++i)
    for (int32_t j = 0; j <= i; ++j) L[(size_t)i * k + j] /= d[(size_t)i];
  if (instL.empty()) {
    instL = L;
    return true;
  }
  // The bases compose: z_data = L0 z0 and z0 = L z.
  std::vector<double> P((size_t)k * k, 0.0);
  for (int32_t i = 0; i < k; ++i)
    for (int32_t j = 0; j <= i; ++j) {
      double v = 0;
      for (int32_t t = j; t <= i; ++t) v += instL[(size_t)i * k + t] * L[(size_t)t * k + j];
      P[(size_t)i * k + j] = v;
    }
  instL = P;
  return true;
}

void MethodRun::toInstrumentBasis() {
  if (instL.empty()) return;
  for (int32_t i = 0; i < k; ++i) {
    const double* li = instL.data() + (size_t)i * k;
    double v = z[(size_t)i];
    for (int32_t j = 0; j < i; ++j) v -= li[j] * z[(size_t)j];
    z[(size_t)i] = v / li[i];
  }
}

void MethodRun::instrumentRows(std::vector<double>& v, size_t cols, bool toData) const {
  if (instL.empty() || k <= 0) return;
  const size_t K = (size_t)k, blocks = v.size() / (K * cols);
  std::vector<double> in(K);
  for (size_t b = 0; b < blocks; ++b)
    for (size_t c = 0; c < cols; ++c) {
      double* x = v.data() + b * K * cols + c;
      for (size_t i = 0; i < K; ++i) in[i] = x[i * cols];
      for (size_t i = 0; i < K; ++i) {
        const double* li = instL.data() + i * K;
        double s = 0;
        if (toData) {
          for (size_t j = 0; j <= i; ++j) s += li[j] * in[j];
        } else {
          s = in[i];
          for (size_t j = 0; j < i; ++j) s -= li[j] * x[j * cols];
          s /= li[i];
        }
        x[i * cols] = s;
      }
    }
}

std::vector<double> MethodRun::ownInstrumentBlock(int32_t e) const {
  const std::vector<int32_t>& I = inst[(size_t)e];
  const size_t ke = I.size();
  std::vector<double> Z(ke * ke);
  for (size_t a = 0; a < ke; ++a)
    for (size_t b = 0; b < ke; ++b) Z[a * ke + b] = zz[(size_t)I[a] * k + (size_t)I[b]];
  return Z;
}

void MethodRun::instrumentRank() {
  if (instChecked || k == 0 || zz.size() != (size_t)k * k) return;
  instChecked = true;
  std::vector<char> bad((size_t)k, 0);
  bool failed = false;
  if (ownLists) {
    for (int32_t e = 0; e < neq; ++e) {
      const std::vector<int32_t>& I = inst[(size_t)e];
      const std::vector<double> Ze = ownInstrumentBlock(e);
      for (const RowDependency& d : sweepDependencies(Ze, (int32_t)I.size(), f->pool, &failed))
        bad[(size_t)I[(size_t)d.row]] = 1;
    }
  } else {
    for (const RowDependency& d : sweepDependencies(zz, k, f->pool, &failed)) bad[(size_t)d.row] = 1;
  }
  int32_t count = 0;
  for (int32_t i = 0; i < k; ++i) {
    if (!bad[(size_t)i]) continue;
    ++count;
    const char* label = f->instList.items[i]->name;
    if (label[0] != '@' || run->opts->itAll) passnote_both(run, msg235::kInstrumentLinearlyDependentOtherInstruments, {MsgArg::S(label)});
  }
  // With BY groups the warning names the group it is about.
  const DataSetState* ds = run->ds;
  if (count > 0 && ds && ds->byCount > 0)
    qzMsgPut(kDomain, msg235::kInstrumentsDependentByGroup, {MsgArg::I(count), MsgArg::I(k), MsgArg::S(name.c_str()), MsgArg::I(ds->pass.byGroup)});
  else if (count > 0)
    qzMsgPut(kDomain, msg235::kInstrumentsEstimationLinearlyDependentOthers, {MsgArg::I(count), MsgArg::I(k), MsgArg::S(name.c_str())});
}

}  // namespace fitmethod
