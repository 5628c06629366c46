// Requests, record files and the reference fixture of the diagnostic tests.
#pragma once
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/catalogs.h"
#include "host/ext.h"
#include "minihost/ext/dists.h"
#include "minihost/catalogs/catalogs.h"
#include "tarvelix/difftests/diagtest.h"
#include "host/missing.h"
#include "test/support/fakehost.h"

namespace diagfix {

// A recording host whose utility files are the stand-in's real ones.
struct Host {
  FakeHost fake;
  Host() { fake.setCatalogs(&minihost::kCatalogs); }
  ~Host() { minihost::catalogsEndStep(); }
  std::vector<RecordedMessage> diag() const {
    std::vector<RecordedMessage> v;
    for (const auto& m : fake.messages)
      if (m.domain == kDiagMsgDomain) v.push_back(m);
    return v;
  }
  bool saw(int number) const {
    for (const auto& m : diag())
      if (m.number == number) return true;
    return false;
  }
};

// Writes the records into a new utility file; a small memory limit makes
// it spill to a temporary file on disk.
inline HostUtilFile* writeFile(const std::vector<double>& recs, int width, bool spill = true) {
  HostUtilFile* f = nullptr;
  HostUtilFileAttr attr{8 * width, spill ? 64 : 0};
  EXPECT_EQ(qzUtilFileCreate(&f, &attr), 0);
  EXPECT_EQ(qzUtilFileWrite(f, recs.data(), 8 * (int64_t)recs.size()), 0);
  if (spill) { EXPECT_TRUE(minihost::utilFileSpilled(f)); }
  return f;
}

inline std::vector<double> readFile(HostUtilFile* f, size_t count) {
  std::vector<double> v(count);
  qzUtilFileSeek(f, 0);
  EXPECT_EQ(qzUtilFileRead(f, v.data(), 8 * (int64_t)count), 0);
  return v;
}

// A request over records in memory (k regressors + dependent value each).
inline DiagTestRequest request(uint8_t kind, const std::vector<double>& recs, int k) {
  DiagTestRequest q{};
  q.testKind = kind;
  q.depCount = 1;
  q.regCount = k;
  q.dataInMemory = 1;
  q.data = recs.data();
  q.obsCount = (int32_t)(recs.size() / (k + 1));
  q.usedCount = q.obsCount;
  q.tol = kMissing;
  q.variant = 1;
  return q;
}

// Points the request at the caller's list of lags or break points.
inline void useList(DiagTestRequest& q, int32_t* list, int32_t count) {
  q.lagListGiven = 1;
  q.lag.list = list;
  q.lagCount = count;
}

// Points the request at the caller's result arrays, `n` entries each; the
// degrees of freedom of the F forms where given.
inline void useResults(DiagTestRequest& q, int32_t n, double* stat, double* pValue, double* numDf = nullptr,
                       double* denDf = nullptr) {
  q.stat.arr = stat;
  q.pValue.arr = pValue;
  if (numDf) q.numDf.arr = numDf;
  if (denDf) q.denDf.arr = denDf;
  q.resultCap = n;
  q.resultCount = n;
}

// Deterministic records: intercept, two regressors and y.
inline std::vector<double> synthetic(int n, double noise = 1.0) {
  std::vector<double> r;
  for (int t = 0; t < n; ++t) {
    const double x2 = std::sin(0.9 * t) * 3 + t * 0.1, x3 = std::cos(1.7 * t + 0.3) * 2;
    r.insert(r.end(), {1.0, x2, x3, 2 + 0.5 * x2 - x3 + noise * std::sin(2.3 * t * t + 0.7)});
  }
  return r;
}

struct Reference {
  std::map<std::string, double> v;
  std::vector<double> records;  // [1, x2, x3, y] per row
  int n = 0;
  Reference() {
    const std::string dir = std::string(TVX_SOURCE_DIR) + "/test/difftests/data/";
    std::ifstream ref(dir + "reference.txt");
    std::string name;
    double value;
    while (ref >> name >> value) v[name] = value;
    std::ifstream csv(dir + "regression40.csv");
    std::string line;
    std::getline(csv, line);
    while (std::getline(csv, line)) {
      std::stringstream ss(line);
      std::string a, b, c;
      std::getline(ss, a, ',');
      std::getline(ss, b, ',');
      std::getline(ss, c, ',');
      records.insert(records.end(), {1.0, std::stod(a), std::stod(b), std::stod(c)});
      ++n;
    }
  }
  double operator[](const std::string& key) const {
    auto it = v.find(key);
    EXPECT_NE(it, v.end()) << key;
    return it == v.end() ? NAN : it->second;
  }
};

// The series of unitroot100.csv (x, y, z) and the values of
// make_unitroot.py, make_unitroot.R, make_bds.py and make_bds.R.
struct UnitRootRef {
  std::map<std::string, double> v;
  std::vector<double> x, y, z;
  UnitRootRef() {
    const std::string dir = std::string(TVX_SOURCE_DIR) + "/test/difftests/data/";
    for (const char* f : {"reference_py.txt", "reference_r.txt", "reference_bds.txt", "reference_bds_r.txt"}) {
      std::ifstream in(dir + f);
      std::string name;
      double value;
      while (in >> name >> value) v[name] = value;
    }
    std::ifstream csv(dir + "unitroot100.csv");
    std::string line;
    std::getline(csv, line);
    while (std::getline(csv, line)) {
      double a, b, c;
      if (std::sscanf(line.c_str(), "%lf,%lf,%lf", &a, &b, &c) != 3) continue;
      x.push_back(a);
      y.push_back(b);
      z.push_back(c);
    }
  }
  double operator[](const std::string& key) const {
    auto it = v.find(key);
    EXPECT_NE(it, v.end()) << key;
    return it == v.end() ? NAN : it->second;
  }
};

inline const UnitRootRef& unitRootRef() {
  static const UnitRootRef r;
  return r;
}

// The stand-in host's distribution extensions, for a fake host's setExt;
// releases are counted.
inline int distReleases = 0;
inline const void* loadDistExt(const char16_t* name, int32_t len, int32_t) {
  std::string n;
  for (int32_t i = 0; i < len && name[i]; ++i) n += (char)std::toupper((int)name[i]);
  return minihost::distExtension(n);
}
inline void countDistRelease(const void*) { ++distReleases; }
inline const HostExt kDistExt = {loadDistExt, countDistRelease, nullptr, nullptr, nullptr, nullptr};

}  // namespace diagfix
