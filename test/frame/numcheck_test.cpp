/*
 * Checks numeric helpers against fixed expected results, with doubles built from exact bit
 * patterns where the kind of NaN decides the answer. The divisor tests go from a VARDEF text to a
 * kind and from the kind to a number. A bad text or kind is reported through the host, so these
 * tests install a RecordingSink as the default sink before the first call. Afterwards sink.lines
 * shows what was reported, and an empty list means the input was accepted silently.
 */
#include "tarvelix/frame/numcheck.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdarg>
#include <limits>
#include <string>
#include <vector>

#include "host/msg.h"
#include "tarvelix/frame/hostrc.h"
#include "tarvelix/frame/offered.h"
#include "test/support/fakehost.h"

namespace {

double bits(uint64_t b) { return std::bit_cast<double>(b); }
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(NumCheck, MissingAndNaNTests) {
  // The second element has 0xFFFF in its top 16 bits, which makes it count as a host missing
  // value. A count of 1 ends before it, so the same array then gives 0.
  const double hostMiss[] = {1.0, bits(0xFFFFD10000000000ull)};
  const double special[] = {bits(0xFFFF000000000001ull)};
  const double quiet[] = {2.0, bits(0x7FF8000000000000ull)};
  const double negNaN[] = {bits(0xFFF8000000000000ull)};
  EXPECT_EQ(anyhostmissing(hostMiss, 2), 1);
  EXPECT_EQ(anyhostmissing(hostMiss, 1), 0);
  EXPECT_EQ(anyhostmissing(special, 1), 1);
  EXPECT_EQ(anyhostmissing(quiet, 2), 0);
  EXPECT_EQ(anyhostmissing(negNaN, 1), 0);  // top bits 0xFFF8, not 0xFFFF
  EXPECT_EQ(anyhostmissing(hostMiss, 0), 0);
  EXPECT_EQ(anymissing(quiet, 2), 1);
  EXPECT_EQ(anymissing(hostMiss, 2), 1);
  EXPECT_EQ(anymissing(negNaN, 1), 1);
  EXPECT_EQ(anymissing(quiet, 1), 0);
  EXPECT_EQ(anymissing(quiet, -1), 0);
  const double inf[] = {kInf};
  EXPECT_EQ(anymissing(inf, 1), 0);
}

TEST(NumCheck, MagnitudeChecks) {
  // Starts at 5 so that adding to the counter can be told from setting it: the two oversized
  // values take it to 7, while the bound itself and the missing values leave it there.
  int32_t c = 5;
  EXPECT_EQ(magcheck(1e300, 1e10, &c), -1);
  EXPECT_EQ(c, 6);
  EXPECT_EQ(magcheck(-1e300, 1e10, &c), -1);
  EXPECT_EQ(c, 7);
  EXPECT_EQ(magcheck(1e10, 1e10, &c), 0);  // the bound itself passes
  EXPECT_EQ(c, 7);
  // Infinity gives 1, the same answer as a NaN, although anymissing does not count it as missing.
  // The counter may be null here and on the too-large path below.
  EXPECT_EQ(magcheck(kInf, 1, nullptr), 1);
  EXPECT_EQ(magcheck(bits(0x7FF8000000000000ull), 1, &c), 1);
  EXPECT_EQ(magcheck(kMissing, 1, &c), 1);
  EXPECT_EQ(c, 7);
  EXPECT_EQ(magcheck(2, 1, nullptr), -1);

  const double v[] = {1, 1e20, kNaN};
  c = 0;
  EXPECT_EQ(magcheckv(v, 3, 1e10, &c), -1);  // the large value comes first
  EXPECT_EQ(c, 1);
  const double w[] = {1, kNaN, 1e20};
  // The scan stops at the NaN in position 1, so the 1e20 after it is not counted and c keeps the 1
  // from the call before.
  EXPECT_EQ(magcheckv(w, 3, 1e10, &c), 1);
  EXPECT_EQ(c, 1);
  EXPECT_EQ(magcheckv(w, 1, 1e10, &c), 0);
  EXPECT_EQ(magcheckv(w, 0, 1e10, &c), 0);
}

TEST(NumCheck, RelativeDifference) {
  // For b > 0 the tolerance is relative: a gap of 5e-11 passes and one of 2e-6 does not. For b =
  // -1 even a gap of 1e-11 counts as different, and NaN differs from itself.
  struct Case {
    double a, b;
    int32_t want;
  } cases[] = {
      {0.05, 0.05, 0}, {0.0500001, 0.05, 1}, {0.05 * (1 + 5e-11), 0.05, 0}, {0.05 * (1 - 5e-11), 0.05, 0},
      // equal values are never different, also for b <= 0
      {0, 0, 0},       {-1, -1, 0},         {-3.5, -3.5, 0},
      // unequal values with b <= 0 stay different
      {-1.00000000001, -1, 1}, {1e-300, 0, 1},
      {kNaN, 1, 1},    {1, kNaN, 1},        {kNaN, kNaN, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(reldiffers(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(NumCheck, OrderedIndexLists) {
  const double x[] = {3, kMissing, 1, 2};
  int32_t idx[4] = {-1, -1, -1, -1};
  EXPECT_EQ(nonmissing_index(x, 4, idx, 1), 3);
  EXPECT_EQ(std::vector<int32_t>(idx, idx + 3), (std::vector<int32_t>{2, 3, 0}));
  EXPECT_EQ(nonmissing_index(x, 4, idx, 0), 4);
  // the missing value takes part in no exchange and stays between 1 and 2
  EXPECT_EQ(std::vector<int32_t>(idx, idx + 4), (std::vector<int32_t>{2, 1, 3, 0}));
  // For a count of zero or less the count itself comes back, -2 included, and the 99 shows that
  // nothing was written.
  int32_t none[1] = {99};
  EXPECT_EQ(nonmissing_index(x, 0, none, 1), 0);
  EXPECT_EQ(nonmissing_index(x, -2, none, 0), -2);
  EXPECT_EQ(none[0], 99);

  // larger input: the finite values come out ascending
  std::vector<double> y;
  // i % 7 == 3 holds for 3, 10, 17, 24, 31, 38 and 45, so seven infinities go in. They are left
  // out like missing values, and 43 indices remain.
  for (int i = 0; i < 50; ++i) y.push_back(i % 7 == 3 ? kInf : std::sin(i * 1.7) * 100);
  std::vector<int32_t> id(50);
  const int32_t k = nonmissing_index(y.data(), 50, id.data(), 1);
  EXPECT_EQ(k, 50 - 7);
  for (int32_t i = 1; i < k; ++i) EXPECT_LE(y[id[i - 1]], y[id[i]]);
}

// A sink that records what it is given; enough format for "%.8hS".
struct RecordingSink : MsgSink {
  // ops points into this same object, so a copied sink would still use the table of the one it was
  // copied from.
  MsgSinkOps table{};
  std::vector<std::string> lines;
  // Arguments must be taken from ap in format order and with their exact types. An unsupported
  // conversion takes none: "%d" renders as "?d", and a later conversion would then read the wrong
  // argument.
  static std::string render(const char16_t* f, va_list ap) {
    std::string out;
    for (; *f; ++f) {
      if (*f != u'%') {
        out += (char)*f;
        continue;
      }
      if (f[1] == u'.' && f[2] == u'*' && f[3] == u'S') {
        const int n = va_arg(ap, int);
        const char16_t* s = va_arg(ap, const char16_t*);
        for (int i = 0; i < n; ++i) out += (char)s[i];
        f += 3;
        continue;
      }
      int prec = -1;
      if (f[1] == u'.') {
        prec = 0;
        // For "%.8hS", f moves from the percent sign to the 8, the loop leaves it on the h, and
        // the step back puts h at f[1] and S at f[2], where the test below looks for them.
        f += 2;
        while (*f >= u'0' && *f <= u'9') prec = prec * 10 + (*f++ - u'0');
        --f;
      }
      if (f[1] == u'h' && f[2] == u'S') {
        const char* s = va_arg(ap, const char*);
        std::string t(s);
        out += prec >= 0 ? t.substr(0, (size_t)prec) : t;
        f += 2;
      } else {
        out += '?';
      }
    }
    return out;
  }
  RecordingSink() {
    ops = &table;
    // needed counts the terminator, so a three-letter text gives 4 even when the copy is cut. The
    // terminator is written in every case, so size must be at least 1.
    table.format = [](MsgSink*, const char16_t* fmt, uint32_t, char16_t* buf, int64_t size, int64_t* needed,
                      va_list ap) -> int32_t {
      const std::string t = render(fmt, ap);
      *needed = (int64_t)t.size() + 1;
      size_t n = 0;
      for (; n < t.size() && (int64_t)n < size - 1; ++n) buf[n] = (char16_t)t[n];
      buf[n] = 0;
      return 0;
    };
    // A lambda stored as a plain function pointer cannot capture, so the recorder is recovered
    // from the sink argument by a cast.
    table.putf = [](MsgSink* s, int32_t, const char16_t* fmt, int64_t, va_list ap) -> int32_t {
      static_cast<RecordingSink*>(s)->lines.push_back(render(fmt, ap));
      return 0;
    };
    table.putCode = [](MsgSink*, int32_t, uint32_t, va_list) -> int32_t { return 0; };
  }
};

// The divisor straight from a VARDEF= text, reporting a text it cannot
// read with the text itself. The module decodes the text once, in the
// option decoder, and divides by the kind; the cases keep the text form
// to hold the two together.
double vardef_divisor(const char* vardef, double nobs, double nparm, double sumwgt) {
  VarDivisor kind = vardef_kind(vardef);
  if (kind == VarDivisor::Unknown) {
    bug_report(nullptr, u"ERROR: invalid VARDEF=%.8hS.", vardef ? vardef : "");
    // Replacing the kind keeps the overload below from reporting the same text a second time.
    kind = VarDivisor::Df;
  }
  return vardef_divisor(kind, nobs, nparm, sumwgt);
}

TEST(NumCheck, VardefDivisor) {
  FakeHost host;
  RecordingSink sink;
  host.setDefaultSink(&sink);
  // Negative results are raised to 0: DF with 2 - 5 = -3 gives 0, and so does WDF with 1 - 3 = -2.
  // With a weight sum of 7.5, WDF gives 7.5 - 3 = 4.5.
  struct Case {
    const char* vardef;
    double nobs, nparm, sumwgt, want;
  } cases[] = {
      {"DF", 10, 3, 7.5, 7},  {"N", 10, 3, 7.5, 10},   {"N ", 10, 3, 7.5, 10}, {"WGT", 10, 3, 7.5, 7.5},
      {"WEIGHT", 10, 3, 7.5, 7.5}, {"WDF", 10, 3, 7.5, 4.5}, {"WDF", 10, 3, 3, 0}, {"DF", 2, 5, 0, 0},
      {"N", -4, 0, 0, 0},     {"WGT", 1, 1, -2, 0},    {"WDF", 10, 3, 1, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vardef_divisor(c.vardef, c.nobs, c.nparm, c.sumwgt), c.want) << c.vardef << " " << c.sumwgt;
  // a NaN comes back unchanged
  EXPECT_TRUE(std::isnan(vardef_divisor("DF", kNaN, 3, 0)));
  EXPECT_TRUE(sink.lines.empty());

  EXPECT_EQ(vardef_divisor("XXLONGVARDEF", 10, 3, 7.5), 7);
  ASSERT_EQ(sink.lines.size(), 2u);  // banner, then the report
  EXPECT_EQ(sink.lines[1], "ERROR: invalid VARDEF=XXLONGVA.");
}

}  // namespace

TEST(NumCheck, VardefKindDecodesOnceAndGivesTheTextsDivisor) {
  FakeHost host;
  RecordingSink sink;
  host.setDefaultSink(&sink);
  const struct {
    const char* text;
    VarDivisor kind;
  } kinds[] = {
      {"DF      ", VarDivisor::Df},     {"N       ", VarDivisor::N},   {"N", VarDivisor::N},
      {"", VarDivisor::N},              {"WEIGHT  ", VarDivisor::Weight}, {"WGT     ", VarDivisor::Weight},
      {"WDF     ", VarDivisor::Wdf},    {"XXLONG", VarDivisor::Unknown},
  };
  for (const auto& k : kinds) EXPECT_EQ(vardef_kind(k.text), k.kind) << k.text;
  EXPECT_EQ(vardef_kind(nullptr), VarDivisor::N);
  // the decoded kind gives the divisor of its text, at the edges too
  const double values[][3] = {{10, 3, 7.5}, {10, 3, 3}, {2, 5, 0}, {-4, 0, 0}, {1, 1, -2}, {10, 3, 1}};
  for (const auto& k : kinds) {
    // Both routes report an unknown kind, which would break the check below that the sink is still
    // empty.
    if (k.kind == VarDivisor::Unknown) continue;
    for (const auto& v : values)
      EXPECT_EQ(vardef_divisor(k.kind, v[0], v[1], v[2]), vardef_divisor(k.text, v[0], v[1], v[2]))
          << k.text << " " << v[0] << " " << v[1] << " " << v[2];
  }
  EXPECT_TRUE(sink.lines.empty());
  // an unknown kind is reported and divides by the degrees of freedom
  EXPECT_EQ(vardef_divisor(VarDivisor::Unknown, 10, 3, 7.5), 7);
  ASSERT_EQ(sink.lines.size(), 2u);
  EXPECT_EQ(sink.lines[1], "ERROR: invalid VARDEF=.");
}
