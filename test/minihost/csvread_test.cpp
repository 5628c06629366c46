// Reading members from CSV in blocks: the numbers are the correctly rounded
// doubles of their texts (the values strtod gives), the missing codes are
// the host's, and neither the values nor the errors depend on where the
// blocks of the file end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "host/tables.h"
#include "minihost/tables/member.h"

namespace {

namespace fs = std::filesystem;
using minihost::tables::loadMember;
using minihost::tables::Member;

class CsvRead : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / ("tvx-csvread-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& text, const std::string& meta = "") {
    const std::string base = (dir_ / "m").string();
    std::ofstream(base + ".csv", std::ios::binary) << text;
    if (meta.empty())
      fs::remove(base + ".meta.json");
    else
      std::ofstream(base + ".meta.json", std::ios::binary) << meta;
    return base;
  }
  int load(const std::string& base, Member& m, std::string& err, size_t block) {
    err.clear();
    return loadMember(base + ".csv", base + ".meta.json", "DATA.M", m, err, block);
  }

  fs::path dir_;
};

uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }

// Block sizes that put the ends of blocks inside numbers, quotes, "\r\n"
// pairs and records longer than the block, and one block for the file.
const size_t kBlocks[] = {1, 2, 3, 5, 7, 16, 61, size_t(1) << 20};

// The value a text stands for, independently of the reader: a missing
// code, or the correctly rounded double.
double expected(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == ' ') t.pop_back();
  while (!t.empty() && t.front() == ' ') t.erase(0, 1);
  if (t.empty() || t == ".") return std::bit_cast<double>(kMissingBits);
  if (t == "._") return std::bit_cast<double>(kMissingUnderscoreBits);
  if (t.size() == 2 && t[0] == '.') return std::bit_cast<double>(missingLetterBits((char)std::toupper(t[1])));
  return std::strtod(t.c_str(), nullptr);
}

// Both members hold the same variables, rows and values, bit for bit.
void expectSameMember(const Member& a, const Member& b, const std::string& what) {
  ASSERT_EQ(a.nrows, b.nrows) << what;
  ASSERT_EQ(a.vars.size(), b.vars.size()) << what;
  for (size_t i = 0; i < a.vars.size(); ++i) {
    const auto& x = a.vars[i];
    const auto& y = b.vars[i];
    EXPECT_EQ(x.name, y.name) << what;
    EXPECT_EQ(x.type, y.type) << what;
    EXPECT_EQ(x.length, y.length) << what;
    EXPECT_EQ(x.chr, y.chr) << what;
    ASSERT_EQ(x.num.size(), y.num.size()) << what;
    for (size_t r = 0; r < x.num.size(); ++r) ASSERT_EQ(bits(x.num[r]), bits(y.num[r])) << what << " row " << r;
  }
}

TEST_F(CsvRead, TrickyNumbersReadAsTheirCorrectlyRoundedDoubles) {
  std::vector<std::string> texts = {
      "0", "-0", "0.000", "-0.0e5", "1", "-1.5", "0.1", "0.30000000000000004", "1.", "00012", "1E5", "1e+5", "1e-5",
      "12345.678e-3", "9007199254740992", "9007199254740993", "9007199254740995", "123456789012345678",
      "12345678901234567890123", "3.14159265358979323846264338327950288", "1e22", "1e23", "7e-22", "7e-23",
      "1.7976931348623157e308", "2.2250738585072014e-308", "2.2250738585072011e-308", "4.9e-324", "2.4703282292062328e-324",
      "1e-400", "-5e-324", "0.000000000000000000000000123", "8.98846567431158e307", "179769313486231570000000000",
      "1.000000000000000111", "1.0000000000000001110223024625156540423631668090820312500001",
      // missing values and blanks around a number
      "", ".", ".A", ".z", "._", " 3.25 ", " -7e-3"};
  // Random numbers of 1 to 20 significant digits and exponents across the
  // range where the shortcut and the general reading meet.
  std::mt19937_64 g(7);
  for (int i = 0; i < 3000; ++i) {
    std::string t = g() % 2 ? "-" : "";
    const int digits = 1 + (int)(g() % 20), point = (int)(g() % (digits + 1));
    for (int d = 0; d < digits; ++d) {
      if (d == point && d) t += '.';
      t += (char)('0' + g() % 10);
    }
    if (g() % 3) t += "e" + std::to_string((int)(g() % 61) - 30);
    texts.push_back(t);
  }
  // 15 to 19 significant digits with exponents near the ends of the
  // exact powers of ten, where a shortcut would round twice.
  for (int i = 0; i < 2000; ++i) {
    std::string t;
    const int digits = 15 + (int)(g() % 5);
    for (int d = 0; d < digits; ++d) t += (char)('1' + g() % 9);
    texts.push_back(t + "e" + std::to_string((int)(g() % 51) - 25));
  }
  // Four numeric columns, "\r\n" on every third line; all numeric (the
  // common form) and with a quoted text column among them.
  const size_t rows = (texts.size() + 3) / 4;
  auto at = [&](size_t k) { return k < texts.size() ? texts[k] : std::string("1"); };
  for (bool withText : {false, true}) {
    std::string csv = withText ? "a,b,s,c,d\n" : "a,b,c,d\n";
    for (size_t r = 0; r < rows; ++r) {
      csv += at(4 * r) + "," + at(4 * r + 1) + ",";
      if (withText) csv += "\"t,\"\"" + std::to_string(r) + "\"\"\n\",";
      csv += at(4 * r + 2) + "," + at(4 * r + 3) + (r % 3 == 0 ? "\r\n" : "\n");
    }
    const std::string base = write(csv);
    const std::vector<size_t> numeric = withText ? std::vector<size_t>{0, 1, 3, 4} : std::vector<size_t>{0, 1, 2, 3};
    for (size_t block : kBlocks) {
      SCOPED_TRACE("block " + std::to_string(block) + (withText ? " with text" : ""));
      Member m;
      std::string err;
      ASSERT_EQ(load(base, m, err, block), 0) << err;
      ASSERT_EQ(m.nrows, (int64_t)rows);
      ASSERT_EQ(m.vars.size(), withText ? 5u : 4u);
      for (size_t c : numeric) ASSERT_EQ(m.vars[c].type, kVarNumeric);
      for (size_t r = 0; r < rows; ++r) {
        for (size_t c = 0; c < 4; ++c) {
          const std::string t = at(4 * r + c);
          ASSERT_EQ(bits(m.vars[numeric[c]].num[r]), bits(expected(t))) << "'" << t << "'";
        }
        if (!withText) continue;
        const std::string s = "t,\"" + std::to_string(r) + "\"\n";
        ASSERT_EQ(m.vars[2].chr.substr(r * (size_t)m.vars[2].length, s.size()), s);
      }
    }
  }
}

// Every malformed file gives the same error whatever the block size.
TEST_F(CsvRead, ErrorsDoNotDependOnTheBlockSize) {
  const std::string typed =
      "{\"variables\":[{\"name\":\"k\",\"type\":\"char\",\"length\":4},{\"name\":\"x\",\"type\":\"num\"}]}";
  const struct {
    const char* csv;
    bool typed;
    const char* error;
  } cases[] = {
      {"a,b\n1,2\n3\n", false, "line 3: 1 values where the header has 2 variables"},
      {"a,b\n1,\"open\n2,3\n", false, "line 2, column 2: a quoted value is not terminated"},
      {"a,b\n1,\"x\"y\n", false, "line 2, column 2: text follows the closing quote of a value"},
      {"a,b\n1,\"two\nlines\" z\n", false, "line 3, column 2: text follows the closing quote of a value"},
      {"k,x\nab,1\ncd,x7\n", true, "line 3, column 2: 'x7' is not a number, but x is numeric"},
      {"k,x\n\nab,1\n\n\nabcdef,2\n", true, "line 6, column 1: the value of k is longer than its length 4"},
      {"a,b\n1,2\n4,-INF\n", false,
       "line 3, column 2: '-INF' in the numeric column b is not a finite number (numeric values are finite numbers or "
       "missing values)"},
      {"a\n-inf\n2", false,
       "line 2, column 1: '-inf' in the numeric column a is not a finite number (numeric values are finite numbers or "
       "missing values)"},
      {"a,1b\n1,2\n", false, "line 1, column 2: '1b' is not a valid variable name"},
      {"a,A\n1,2\n", false, "line 1, column 2: the variable name A appears twice"},
  };
  for (const auto& c : cases) {
    const std::string base = write(c.csv, c.typed ? typed : "");
    for (size_t block : kBlocks) {
      Member m;
      std::string err;
      EXPECT_EQ(load(base, m, err, block), kStatusBadData) << c.csv << " block " << block;
      EXPECT_EQ(err, c.error) << " block " << block;
    }
  }
}

// Files of random CSV pieces read the same (or fail the same) in any
// blocks as in one.
TEST_F(CsvRead, RandomFilesReadAlikeInAnyBlocks) {
  const char* fieldPieces[] = {"a", "b1", "1", "-2.5", "1e9", ".", ".A", "._", "", "\"\"", "\"x,y\"", "\"p\nq\"",
                               " 4 ", "nan", "-inf", "+3", "0x1", "1e", "-", "7.", "123456789012345678901", "4.9e-324",
                               "1e-400", "0.1234567890123e-7"};
  const char* noise[] = {",", "\n", "\r", "\"", "\xEF\xBB\xBF", " "};
  const char* ends[] = {"\n", "\r\n", "\n\n"};
  std::mt19937_64 g(11);
  int opened = 0;
  for (int i = 0; i < 400; ++i) {
    std::string text = g() % 8 ? "a,b,c\n" : "";
    const size_t rows = g() % 12;
    for (size_t r = 0; r < rows; ++r) {
      for (int c = 0; c < 3; ++c) {
        if (c) text += ',';
        text += fieldPieces[g() % std::size(fieldPieces)];
        if (g() % 40 == 0) text += noise[g() % std::size(noise)];
      }
      if (r + 1 < rows || g() % 2) text += ends[g() % std::size(ends)];
    }
    const std::string base = write(text);
    Member whole;
    std::string wholeErr;
    const int rc = load(base, whole, wholeErr, size_t(1) << 20);
    opened += rc == 0;
    for (size_t block : {size_t(1), size_t(2), size_t(3), size_t(8)}) {
      Member m;
      std::string err;
      ASSERT_EQ(load(base, m, err, block), rc) << text;
      ASSERT_EQ(err, wholeErr) << text;
      if (rc == 0) expectSameMember(m, whole, text);
    }
  }
  EXPECT_GT(opened, 100);
}

}  // namespace

// Random headers of a few names in varied case: a header is refused exactly
// when some name repeats (in any case), with the column of the first repeat,
// and every name of an accepted member is found, in any case, at its column.
TEST_F(CsvRead, RandomHeadersRepeatNamesOnlyWhereTheyAreRefused) {
  std::mt19937 g(45);
  static const char* stems[] = {"a", "b", "x1", "x_2", "Y", "long_name_of_a_variable", "_c"};
  for (int trial = 0; trial < 300; ++trial) {
    const int n = 1 + (int)(g() % 12);
    std::vector<std::string> names;
    std::string head, row;
    for (int i = 0; i < n; ++i) {
      std::string nm = std::string(stems[g() % 7]) + (g() % 3 ? std::to_string(g() % 4) : "");
      for (char& c : nm)
        if (g() % 2) c = (char)std::toupper((unsigned char)c);
      names.push_back(nm);
      head += (i ? "," : "") + std::string(g() % 5 == 0 ? " " : "") + nm;
      row += (i ? "," : "") + std::to_string(i);
    }
    int firstRepeat = -1;
    for (int i = 0; i < n && firstRepeat < 0; ++i)
      for (int j = 0; j < i; ++j)
        if (minihost::tables::upperName(names[(size_t)i]) == minihost::tables::upperName(names[(size_t)j])) {
          firstRepeat = i;
          break;
        }
    Member m;
    std::string err;
    const int rc = load(write(head + "\n" + row + "\n"), m, err, 1 << 20);
    SCOPED_TRACE(head);
    if (firstRepeat >= 0) {
      EXPECT_NE(rc, 0);
      EXPECT_NE(err.find("column " + std::to_string(firstRepeat + 1) + ": the variable name"), std::string::npos) << err;
      EXPECT_NE(err.find("appears twice"), std::string::npos) << err;
      continue;
    }
    ASSERT_EQ(rc, 0) << err;
    for (int i = 0; i < n; ++i) {
      std::string other = names[(size_t)i];
      for (char& c : other) c = std::islower((unsigned char)c) ? (char)std::toupper((unsigned char)c) : (char)std::tolower((unsigned char)c);
      EXPECT_EQ(m.find(names[(size_t)i]), i);
      EXPECT_EQ(m.find(other + "  "), i);   // trailing blanks do not count
    }
    EXPECT_EQ(m.find("not_there"), -1);
  }
}

// A member's name look-ups follow its variables as they grow, shrink or are
// replaced.
TEST(MemberFind, FollowsTheVariables) {
  Member m;
  m.vars.resize(2);
  m.vars[0].name = "A";
  m.vars[1].name = "b";
  EXPECT_EQ(m.find("B"), 1);
  m.vars.emplace_back();
  m.vars.back().name = "C";
  EXPECT_EQ(m.find("c"), 2);
  m.vars.erase(m.vars.begin());   // B and C move up
  EXPECT_EQ(m.find("C"), 1);
  EXPECT_EQ(m.find("b"), 0);
  EXPECT_EQ(m.find("a"), -1);
  Member other;
  other.vars.resize(2);
  other.vars[0].name = "X";
  other.vars[1].name = "Y";
  m = other;
  EXPECT_EQ(m.find("y"), 1);
  EXPECT_EQ(m.find("b"), -1);
}

namespace {

// Writing a member larger than the writer's 1 MB block, with deleted rows
// and character values among the numbers: read back, it is the member
// without its deleted rows, value for value and bit for bit.
TEST_F(CsvRead, AWrittenMemberLargerThanABlockReadsBackWithoutItsDeletedRows) {
  Member m;
  minihost::tables::Var x, y, c;
  x.name = "X";
  y.name = "Y";
  c.name = "C";
  c.type = kVarCharacter;
  c.length = 6;
  const int64_t n = 60000;
  std::mt19937_64 g(7);
  std::uniform_real_distribution<double> u(-1e6, 1e6);
  m.deleted.assign((size_t)n, 0);
  for (int64_t r = 0; r < n; ++r) {
    x.num.push_back(u(g) / 3.0);
    y.num.push_back(r % 97 == 0 ? std::nan("") : std::ldexp(u(g), -40));
    std::string t = "r" + std::to_string(r % 10000);
    t.resize(6, ' ');
    c.chr += t;
    if (r % 13 == 5) {
      m.deleted[(size_t)r] = 1;
      ++m.ndeleted;
    }
  }
  m.vars = {x, y, c};
  m.nrows = n;
  m.layout();
  const std::string base = (dir_ / "big").string();
  std::string err;
  ASSERT_EQ(minihost::tables::saveMember(m, base + ".csv", base + ".meta.json", err), 0) << err;
  ASSERT_GT(fs::file_size(base + ".csv"), size_t(2) << 20);
  Member back;
  ASSERT_EQ(load(base, back, err, size_t(1) << 20), 0) << err;
  ASSERT_EQ(back.nrows, n - m.ndeleted);
  ASSERT_EQ(back.vars.size(), 3u);
  int64_t w = 0;
  for (int64_t r = 0; r < n; ++r) {
    if (m.deleted[(size_t)r]) continue;
    ASSERT_EQ(bits(back.vars[0].num[(size_t)w]), bits(m.vars[0].num[(size_t)r])) << "row " << r;
    const double yv = m.vars[1].num[(size_t)r];
    if (std::isnan(yv))
      EXPECT_TRUE(std::isnan(back.vars[1].num[(size_t)w])) << "row " << r;
    else
      ASSERT_EQ(bits(back.vars[1].num[(size_t)w]), bits(yv)) << "row " << r;
    const auto& bc = back.vars[2];
    std::string got = bc.chr.substr((size_t)(w * bc.length), (size_t)bc.length);
    got.erase(got.find_last_not_of(' ') + 1);
    ASSERT_EQ(got, "r" + std::to_string(r % 10000)) << "row " << r;
    ++w;
  }
}

// The writer remembers the texts of numbers it formatted and whether a
// character value needed quotes. Values that repeat, values whose bit
// patterns differ only a little (0 and -0, neighbours), far more distinct
// values than it remembers, and a character column that moves between a
// text, a text that reads as a number and an empty text must still be
// written exactly as each value on its own is: the shortest round-trip form,
// and quotes where a reader would otherwise take the text for a number or a
// missing value.
TEST_F(CsvRead, RepeatedAndCollidingValuesAreWrittenAsEachValueAlone) {
  Member m;
  minihost::tables::Var x, c;
  x.name = "X";
  c.name = "C";
  c.type = kVarCharacter;
  c.length = 4;
  std::mt19937_64 g(11);
  std::uniform_real_distribution<double> u(-1e3, 1e3);
  const double fixed[] = {0.0, -0.0, 1.0, std::nextafter(1.0, 2.0), 12.7, -10, 1e5, 123456.0, 1e-300, 5e-324};
  const char* const texts[] = {"ab", "12", "", "ab", "ab", "-3", "x,y", "ab"};
  const int64_t n = 50000;
  std::string expected = "X,C\n";
  for (int64_t r = 0; r < n; ++r) {
    // Every third value repeats one of a few fixed ones; the rest are
    // distinct, so the remembered texts keep being replaced.
    const double v = r % 3 == 0 ? fixed[(r / 3) % 10] : u(g);
    x.num.push_back(v);
    std::string t = texts[r % 8];
    char buf[40];
    expected.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    expected += ',';
    if (t.empty() || t == "12" || t == "-3" || t == "x,y") expected += '"' + t + '"';
    else expected += t;
    expected += '\n';
    t.resize(4, ' ');
    c.chr += t;
  }
  m.vars = {x, c};
  m.nrows = n;
  m.layout();
  const std::string base = (dir_ / "repeats").string();
  std::string err;
  ASSERT_EQ(minihost::tables::saveMember(m, base + ".csv", base + ".meta.json", err), 0) << err;
  std::ifstream in(base + ".csv", std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != expected[i]) {
      const size_t line = (size_t)std::count(expected.begin(), expected.begin() + (std::ptrdiff_t)i, '\n');
      FAIL() << "line " << line << " differs at byte " << i;
    }
}

}  // namespace
