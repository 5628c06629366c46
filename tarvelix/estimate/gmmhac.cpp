// The moment covariance of the GMM methods: bandwidth, kernel weights,
// the per-observation accumulation and the VDATA= reader.
#include "tarvelix/estimate/gmmhac.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "host/missing.h"
#include "host/msg.h"
#include "host/tables.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/frame/runctx.h"

namespace {

constexpr int kDomain = 235;
constexpr double kBig = 1.3407807929942597e152;
constexpr double kSaturated = 1.3407807929942596e154;

}  // namespace

double gmmhac_bandwidth(const HacKernelSpec& k, double n, bool* tooLarge) {
  const double e = k.e < 0 ? 0.2 : k.e;
  double b;
  if (k.c >= 0) b = k.c * std::pow(n, e);
  else if (k.kernel == kHacBartlett) b = 0.5 * std::pow(n, 0.333333333);
  else if (k.kernel == kHacQs) b = 0.5 * std::pow(n, 0.2);
  else b = std::pow(n, 0.2);
  if (tooLarge) *tooLarge = std::trunc(b) > n;
  return b;
}

double gmmhac_weight(int32_t kernel, double x) {
  switch (kernel) {
    case kHacParzen:
      if (x <= 0.5) return 1 - 6 * x * x + 6 * x * x * x;
      if (x < 1) return 2 * (1 - x) * (1 - x) * (1 - x);
      return 0;
    case kHacBartlett: return x <= 1 ? 1 - x : 0;
    case kHacQs: {
      if (x == 0) return 0;
      const double z = 18.84955592153876 * x / 5;
      return 25 * (std::sin(z) / z - std::cos(z)) / (118.4352528130723 * x * x);
    }
    default: return 0;
  }
}

double gmmhac_guardedprod(double a, double b) {
  if (std::fabs(a) >= kBig || std::fabs(b) >= kBig)
    return (a > 0 && b > 0) || (a < 0 && b < 0) ? kSaturated : -kSaturated;
  return a * b;
}

void HacMoments::start(std::vector<std::pair<int32_t, int32_t>> layout, int32_t kernel, double bandwidth,
                       int32_t nLags) {
  layout_ = std::move(layout);
  q_ = (int32_t)layout_.size();
  kernel_ = kernel;
  bandwidth_ = bandwidth;
  nLags_ = kernel == kHacNone ? 0 : std::max(nLags, 0);
  t_ = 0;
  head_ = 0;
  weights_.assign((size_t)nLags_ + 1, 0.0);
  for (int32_t l = 1; l <= nLags_; ++l)
    weights_[(size_t)l] = gmmhac_weight(kernel, bandwidth_ > 0 ? l / bandwidth_ : 0.0);
  // Lags past the last nonzero weight add nothing: keep no rows for them
  // (QS keeps every lag; its weights never stay at zero).
  while (nLags_ > 0 && weights_[(size_t)nLags_] == 0) --nLags_;
  ring_.assign((size_t)nLags_ * q_, 0.0);
  m_.assign((size_t)q_, 0.0);
  outer_.assign((size_t)q_ * q_, 0.0);
  cross_.assign((size_t)q_ * q_, 0.0);
}

void HacMoments::add(const double* r, const double* z, double w) {
  const size_t q = (size_t)q_;
  if (w > 0) {
    const double sw = std::sqrt(w);
    for (size_t j = 0; j < q; ++j) m_[j] = (r[layout_[j].first] * sw) * (z[layout_[j].second] * sw);
  } else {
    std::fill(m_.begin(), m_.end(), 0.0);
  }
  for (size_t i = 0; i < q; ++i) {
    const double mi = m_[i];
    if (mi == 0) continue;
    double* row = outer_.data() + i * q;
    for (size_t j = 0; j <= i; ++j) row[j] += gmmhac_guardedprod(mi, m_[j]);
  }
  // Lag l is the moment vector l accepted observations back: ring slot
  // (head_ - l) mod nLags. Row i of the cross sum takes m_t[i] m_{t-l}'.
  const int64_t reach = std::min<int64_t>(nLags_, t_);
  for (int64_t l = 1; l <= reach; ++l) {
    const double k = weights_[(size_t)l];
    if (k == 0) continue;
    const int32_t slot = (int32_t)((head_ - l + 2 * (int64_t)nLags_) % nLags_);
    const double* lag = ring_.data() + (size_t)slot * q;
    for (size_t i = 0; i < q; ++i) {
      const double mi = m_[i];
      if (mi == 0) continue;
      double* row = cross_.data() + i * q;
      for (size_t j = 0; j < q; ++j) row[j] += k * gmmhac_guardedprod(mi, lag[j]);
    }
  }
  if (nLags_ > 0) {
    std::copy(m_.begin(), m_.end(), ring_.begin() + (ptrdiff_t)((size_t)head_ * q));
    head_ = (head_ + 1) % nLags_;
  }
  ++t_;
}

std::vector<double> HacMoments::matrix() const {
  const size_t q = (size_t)q_;
  std::vector<double> v(q * q);
  for (size_t i = 0; i < q; ++i)
    for (size_t j = 0; j <= i; ++j) {
      const double x = outer_[i * q + j] + cross_[i * q + j] + cross_[j * q + i];
      v[i * q + j] = v[j * q + i] = x;
    }
  return v;
}

// ---------------------------------------------------------------- VDATA=

namespace {

std::string trimmedField(const char* s, size_t n) {
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == 0)) --n;
  size_t b = 0;
  while (b < n && s[b] == ' ') ++b;
  return std::string(s + b, n - b);
}

bool sameLabel(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper((unsigned char)a[i]) != std::toupper((unsigned char)b[i])) return false;
  return true;
}

int32_t findLabel(const std::vector<std::string>& labels, const std::string& l) {
  for (size_t i = 0; i < labels.size(); ++i)
    if (sameLabel(labels[i], l)) return (int32_t)i;
  return -1;
}

}  // namespace

bool gmmhac_readvdata(RunContext* run, const std::vector<std::string>& labels, const std::string& typeFilter,
                      std::vector<double>* out) {
  DataSetHolder& h = run->ds->holders[kHoldVData];
  auto* t = static_cast<HostTable*>(h.table);
  const std::string dsName = trimmedField(h.name, strnlen(h.name, sizeof h.name));
  if (!t) return false;
  const size_t n = labels.size();
  out->assign(n * n, 0.0);
  // Names are read with the length of the longest label part.
  int32_t w = 8;
  for (const std::string& l : labels) w = std::max<int32_t>(w, (int32_t)l.size());
  struct Var {
    const char* name;
    bool numeric;
    int32_t number = 0;
  };
  Var vars[] = {{"_TYPE_", false}, {"EQ_ROW", false}, {"EQ_COL", false},
                {"INST_ROW", false}, {"INST_COL", false}, {"VALUE", true}};
  bool bad = false;
  for (Var& v : vars) {
    HostVarDesc d{};
    if (qzTableVarFind(t, v.name, (int32_t)std::strlen(v.name), &v.number, 0) != 0 || v.number <= 0) {
      qzMsgPut(kDomain, 23, {MsgArg::S(dsName.c_str()), MsgArg::S(v.name)});
      bad = true;
    } else if (qzTableVarDesc(t, v.number, &d) != 0 || (d.type == kVarNumeric) != v.numeric) {
      qzMsgPut(kDomain, v.numeric ? 448 : 449, {MsgArg::S(v.name), MsgArg::S("VDATA"), MsgArg::S(dsName.c_str())});
      bad = true;
    }
  }
  if (bad) {
    run->ps->stop = 1;
    return false;
  }
  HostBindList* list = nullptr;
  std::vector<char> names[5];
  for (auto& b : names) b.assign((size_t)w + 1, ' ');
  double value = 0;
  if (qzTableBindListOpen(t, 6, &list) != 0 || !list) {
    run->ps->stop = 1;
    return false;
  }
  bool bound = qzTableVarBind(list, vars[0].number, 0, names[0].data(), 8, kBindText, 0, 0) == 0;
  for (int i = 1; i < 5; ++i)
    bound = bound && qzTableVarBind(list, vars[i].number, 0, names[i].data(), w, kBindText, 0, 0) == 0;
  bound = bound && qzTableVarBind(list, vars[5].number, 0, &value, 8, kBindNative, 0, 0) == 0;
  qzTableBindDone(t);
  qzTableBindListEnd(list);
  int32_t ready = 0;
  if (!bound || qzTableAttr(t, kAttrReady, &ready) != 0 || ready != 1) {
    qzTableReaderEnd(list);
    run->ps->stop = 1;
    return false;
  }
  HostCursor c{};
  c.table = t;
  c.request = 1;
  qzCursorStart(&c);
  c.request = 11;
  bool stored = false;
  for (;;) {
    int32_t st = qzCursorNext(&c);
    st = qzIoRcCheck(&c, st, 1);
    if (st != 0) break;
    if (qzTableRowUnpack(list, 0) != 0) break;
    if (!typeFilter.empty() && !sameLabel(trimmedField(names[0].data(), 8), typeFilter)) continue;
    const auto label = [&](int a, int b) {
      return trimmedField(names[a].data(), (size_t)w) + "," + trimmedField(names[b].data(), (size_t)w);
    };
    const int32_t r = findLabel(labels, label(1, 3));
    const int32_t col = findLabel(labels, label(2, 4));
    if (r < 0 || col < 0) continue;
    if (ismissing(value) || !std::isfinite(value) || std::fabs(value) > 1.3407807929942596e154) continue;
    (*out)[(size_t)r * n + (size_t)col] = (*out)[(size_t)col * n + (size_t)r] = value;
    stored = true;
  }
  qzTableReaderEnd(list);
  if (!stored) {
    qzMsgPut(kDomain, 1032, {MsgArg::S(dsName.c_str())});
    run->ps->stop = 1;
    return false;
  }
  return true;
}
