// The intermediate form packed and made again (Program::releaseIr and
// needIr): every kind of node comes back with its fields, so that the
// listing of the form is the same text and code emitted again from the
// unpacked form computes what the first code computed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "minihost/program/program.h"
#include "test/minihost/program_support.h"

using minihost::program::Decl;
using progtest::Model;

namespace {

struct FormCase {
  const char* name;
  const char* text;
  std::vector<const char*> outputs;
};

// The outputs over a few observations of x, as bit patterns (missing
// values compare by their pattern too).
std::vector<uint64_t> outputs(Model& m, const FormCase& c) {
  std::vector<uint64_t> v;
  for (double x : {1.5, -2.0, 0.0, 4.25, 3.0}) {
    m.set("X", x);
    EXPECT_EQ(m.obs(), 0) << c.name;
    for (const char* o : c.outputs) {
      const double d = m.get(o);
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      v.push_back(bits);
    }
  }
  return v;
}

const std::vector<FormCase>& cases() {
  static const std::vector<FormCase> c = {
      {"numbers and functions", "y = 2.5*x + sin(x) - -0.0 + max(x, 3, .) + 1e300*0; z = -x ** 2 / (x + 7);",
       {"Y", "Z"}},
      {"lags", "l2 = lag2(x); d1 = dif(x); z2 = zlag2(x); l1 = lag(x * 10); y = l2 + d1;", {"L2", "D1", "Z2", "L1", "Y"}},
      {"arrays and loops",
       "array v[3] v1 v2 v3;\narray w[3] _temporary_ (1 2 3);\ndo i = 1 to 3; v[i] = i * x + w[i]; end;\n"
       "tot = sum(of v[*]);\n",
       {"V1", "V3", "TOT"}},
      {"character values",
       "length s $ 12 t $ 4;\ns = 'ab' || put(x, 8.2);\nt = substr(s, 2, 3);\nn = length(trim(s)) + (t = 'b  ');\n",
       {"N"}},
      {"routines and branches",
       "function f(u, v); return(u * v + 1); endsub;\n"
       "function fac(n); if n <= 1 then return(1); return(n * fac(n - 1)); endsub;\n"
       "if x > 0 then r = f(x, 3); else r = fac(4);\n"
       "select; when (x = 0) g = 1; otherwise g = f(2, x); end;\n",
       {"R", "G"}},
  };
  return c;
}

}  // namespace

TEST(IrPack, EveryKindOfNodeComesBackAsItWas) {
  for (const FormCase& c : cases()) {
    SCOPED_TRACE(c.name);
    Model m;
    m.P().bindData({"x"});
    ASSERT_EQ(m.compile(c.text), 0);
    const std::string listing = m.P().listing(0);
    const size_t nodes = m.P().irNodes.size();
    ASSERT_GT(nodes, 0u);
    const std::vector<uint64_t> first = outputs(m, c);
    // Where each instruction came from (run-time messages name it).
    auto places = [&] {
      std::vector<std::pair<int, int>> v;
      for (const minihost::program::InsSrc& s : m.P().sections[0].src) v.emplace_back(s.line, s.column);
      return v;
    };
    const auto from = places();

    m.P().irReleaseFrom = 0;
    m.P().releaseIr();
    ASSERT_TRUE(m.P().irReleased());
    EXPECT_EQ(m.P().irNodes.size(), 0u);
    // The code stands while the form is packed.
    m.S.execReset(1, 0, 1, &m.h);
    EXPECT_EQ(outputs(m, c), first);

    m.P().needIr();
    EXPECT_FALSE(m.P().irReleased());
    EXPECT_EQ(m.P().irNodes.size(), nodes);
    EXPECT_EQ(m.P().listing(0), listing);
    // Code made again from the unpacked form computes the same.
    m.P().reemit(0);
    EXPECT_EQ(places(), from);
    m.S.execReset(1, 0, 1, &m.h);
    EXPECT_EQ(outputs(m, c), first);
  }
}

TEST(IrPack, SmallFormsStayAndALaterCompilationUnpacksFirst) {
  Model m;
  m.P().bindData({"x"});
  ASSERT_EQ(m.compile("y = 3 * x + 1;"), 0);
  // Under the default size a form is kept.
  m.P().releaseIr();
  EXPECT_FALSE(m.P().irReleased());

  m.P().irReleaseFrom = 0;
  m.P().releaseIr();
  ASSERT_TRUE(m.P().irReleased());
  // More statements: the compilation unpacks the form it extends.
  ASSERT_EQ(m.compile("y = 3 * x + 1;\nz = y * y;"), 0);
  EXPECT_FALSE(m.P().irReleased());
  m.set("X", 2);
  ASSERT_EQ(m.obs(), 0);
  EXPECT_DOUBLE_EQ(m.get("Y"), 7);
  EXPECT_DOUBLE_EQ(m.get("Z"), 49);
  EXPECT_NE(m.P().listing(0).find("Z = "), std::string::npos);
}
