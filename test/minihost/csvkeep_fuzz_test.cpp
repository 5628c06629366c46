// Reading a member with some of its columns left out: the columns kept
// hold the values the whole read gives, bit for bit; every other column is
// checked all the same, so the status, the error text, the types, the
// lengths and the rows are the whole read's; and the columns left out come
// later from the file as it was when it was first read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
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
using minihost::tables::heldBytes;
using minihost::tables::loadMember;
using minihost::tables::loadMemberColumns;
using minihost::tables::loadMoreColumns;
using minihost::tables::Member;
using minihost::tables::MemberSource;

class CsvKeep : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / ("tvx-csvkeep-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    base_ = (dir_ / "m").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& text, const std::string& meta = "") {
    std::ofstream(base_ + ".csv", std::ios::binary) << text;
    if (meta.empty())
      fs::remove(base_ + ".meta.json");
    else
      std::ofstream(base_ + ".meta.json", std::ios::binary) << meta;
  }
  int whole(Member& m, std::string& err) {
    err.clear();
    return loadMember(base_ + ".csv", base_ + ".meta.json", "DATA.M", m, err);
  }
  int kept(Member& m, std::string& err, const std::vector<uint8_t>& keep, MemberSource* src = nullptr,
           size_t block = size_t(1) << 20) {
    err.clear();
    return loadMemberColumns(base_ + ".csv", base_ + ".meta.json", "DATA.M", m, err, keep, block, -1, src);
  }

  fs::path dir_;
  std::string base_;
};

uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }

// `part` has the variables, types, lengths and rows of `all`; a column it
// holds has all's values bit for bit, one it does not hold has none.
void expectPartOf(const Member& part, const Member& all, const std::vector<uint8_t>& keep, const std::string& what) {
  ASSERT_EQ(part.nrows, all.nrows) << what;
  ASSERT_EQ(part.vars.size(), all.vars.size()) << what;
  for (size_t i = 0; i < all.vars.size(); ++i) {
    const auto& x = part.vars[i];
    const auto& y = all.vars[i];
    EXPECT_EQ(x.name, y.name) << what;
    EXPECT_EQ(x.type, y.type) << what << " column " << i;
    EXPECT_EQ(x.length, y.length) << what << " column " << i;
    EXPECT_EQ(x.offset, y.offset) << what << " column " << i;
    const bool want = keep.empty() || (i < keep.size() && keep[i]);
    ASSERT_EQ(x.held, want) << what << " column " << i;
    if (!want) {
      EXPECT_TRUE(x.num.empty() && x.chr.empty()) << what << " column " << i;
      continue;
    }
    EXPECT_EQ(x.chr, y.chr) << what << " column " << i;
    ASSERT_EQ(x.num.size(), y.num.size()) << what << " column " << i;
    for (size_t r = 0; r < x.num.size(); ++r) ASSERT_EQ(bits(x.num[r]), bits(y.num[r])) << what << " row " << r;
  }
}

// Random files of CSV pieces (numbers in every form the readers treat
// apart, missing codes, texts, quotes, broken records) and random keep
// lists: the same outcome as the whole read, and the columns left out come
// in later equal to the whole read's.
TEST_F(CsvKeep, RandomFilesAndKeepListsAgreeWithTheWholeRead) {
  const char* pieces[] = {"1", "-2.5", "1e9", "0.30000000000000004", "123456789012345678901", "4.9e-324", "1e-400",
                          "1e300", "1e301", "9.99e300", "1e309", "-1e-250", "1e-251", "0.000001e-299", ".", ".A",
                          "._", "", "\"\"", "a", "\"x,y\"", "\"p\nq\"", " 4 ", "nan", "-inf", "+3", "1e", "-", "7.",
                          "-.5", "00012", "1.0000000000000001110223024625156540423631668090820312500001"};
  const char* noise[] = {",", "\n", "\"", " "};
  const char* typedMeta =
      "{\"variables\":[{\"name\":\"a\",\"type\":\"num\"},{\"name\":\"b\",\"type\":\"char\",\"length\":3},"
      "{\"name\":\"c\",\"type\":\"num\"},{\"name\":\"d\",\"type\":\"num\"}]}";
  std::mt19937_64 g(23);
  int opened = 0, failed = 0;
  for (int i = 0; i < 600; ++i) {
    std::string text = "a,b,c,d\n";
    const size_t rows = g() % 10;
    // mostly numbers, so that most files open and the numeric paths run
    for (size_t r = 0; r < rows; ++r) {
      for (int c = 0; c < 4; ++c) {
        if (c) text += ',';
        text += g() % 3 ? pieces[g() % 14] : pieces[g() % std::size(pieces)];
        if (g() % 60 == 0) text += noise[g() % std::size(noise)];
      }
      text += "\n";
    }
    write(text, g() % 4 == 0 ? typedMeta : "");
    Member all;
    std::string allErr;
    const int rc = whole(all, allErr);
    (rc == 0 ? opened : failed) += 1;
    std::vector<std::vector<uint8_t>> keeps = {{0}, {1, 0, 0, 0}, {0, 1, 0, 1}, {1, 1, 1, 1}};
    keeps.push_back({(uint8_t)(g() % 2), (uint8_t)(g() % 2), (uint8_t)(g() % 2), (uint8_t)(g() % 2)});
    for (const auto& keep : keeps) {
      for (size_t block : {size_t(3), size_t(1) << 20}) {
        const std::string what = text + " keep " + std::to_string(keep.size()) + " block " + std::to_string(block);
        Member part;
        std::string err;
        MemberSource src;
        ASSERT_EQ(kept(part, err, keep, &src, block), rc) << what;
        ASSERT_EQ(err, allErr) << what;
        if (rc != 0) continue;
        expectPartOf(part, all, keep, what);
        ASSERT_EQ(loadMoreColumns(src, part, err, {1, 1, 1, 1}), 0) << what << err;
        expectPartOf(part, all, {}, what);
        EXPECT_EQ(heldBytes(part), heldBytes(all)) << what;
      }
    }
  }
  EXPECT_GT(opened, 200);
  EXPECT_GT(failed, 30);
}

// The errors of a file are found with every column left out, with the
// whole read's text.
TEST_F(CsvKeep, ErrorsAreFoundInColumnsLeftOut) {
  const std::string typed =
      "{\"variables\":[{\"name\":\"k\",\"type\":\"char\",\"length\":4},{\"name\":\"x\",\"type\":\"num\"}]}";
  const struct {
    const char* csv;
    bool typed;
    const char* error;
  } cases[] = {
      {"a,b\n1,2\n3\n", false, "line 3: 1 values where the header has 2 variables"},
      {"k,x\nab,1\ncd,x7\n", true, "line 3, column 2: 'x7' is not a number, but x is numeric"},
      {"k,x\n\nab,1\n\n\nabcdef,2\n", true, "line 6, column 1: the value of k is longer than its length 4"},
      // the numbers are checked before the texts' lengths
      {"k,x\nabcdefg,1\nabcdef,1e999\n", true, "line 3, column 2: '1e999' is not a finite number, but x is numeric"},
      {"a,b\n1,2\n4,1e309\n", false,
       "line 3, column 2: '1e309' in the numeric column b is not a finite number (numeric values are finite numbers or "
       "missing values)"},
      {"a,b\n1,2\n4,-INF\n", false,
       "line 3, column 2: '-INF' in the numeric column b is not a finite number (numeric values are finite numbers or "
       "missing values)"},
  };
  for (const auto& c : cases) {
    write(c.csv, c.typed ? typed : "");
    Member all;
    std::string allErr;
    EXPECT_EQ(whole(all, allErr), kStatusBadData) << c.csv;
    EXPECT_EQ(allErr, c.error) << c.csv;
    for (const std::vector<uint8_t>& keep : {std::vector<uint8_t>{0}, std::vector<uint8_t>{1, 0}}) {
      Member m;
      std::string err;
      EXPECT_EQ(kept(m, err, keep), kStatusBadData) << c.csv;
      EXPECT_EQ(err, c.error) << c.csv;
    }
  }
}

// The columns of the values that decide a column's type: a number beyond
// the range, or a text after numbers, are seen in a column left out and
// give it the type and length the whole read gives.
TEST_F(CsvKeep, TypesAndLengthsOfColumnsLeftOutAreTheWholeReads) {
  write("n,t,u\n1,2,x\n3,abcde,1e-400\n5,7,\n");
  Member all, part;
  std::string err;
  ASSERT_EQ(whole(all, err), 0) << err;
  ASSERT_EQ(kept(part, err, {1, 0, 0}), 0) << err;
  expectPartOf(part, all, {1, 0, 0}, "");
  EXPECT_EQ(part.vars[1].type, kVarCharacter);
  EXPECT_EQ(part.vars[1].length, 5);
  EXPECT_EQ(part.rowLength(), all.rowLength());
  EXPECT_EQ(heldBytes(part), 3 * 8);
  EXPECT_EQ(heldBytes(all), 3 * 8 + 3 * 5 + 3 * all.vars[2].length);
}

// The columns left out are read from the file the member was read from,
// even when a writer replaced the member since (a reader sees the member
// as it was when it opened it); a file changed in place is refused.
TEST_F(CsvKeep, ColumnsLeftOutComeFromTheFileAsItWasRead) {
  write("x,y\n1,10\n2,20\n");
  Member part;
  std::string err;
  MemberSource src;
  ASSERT_EQ(kept(part, err, {1, 0}, &src), 0) << err;
  // a writer puts a new member in place by renaming a new file over it
  {
    std::ofstream(base_ + ".new", std::ios::binary) << "x,y\n7,70\n8,80\n9,90\n";
    fs::rename(base_ + ".new", base_ + ".csv");
  }
  ASSERT_EQ(loadMoreColumns(src, part, err, {0, 1}), 0) << err;
  ASSERT_TRUE(part.vars[1].held);
  EXPECT_EQ(part.vars[1].num, (minihost::tables::NumColumn{10, 20}));

  // the same file changed where it is
  write("x,y\n1,10\n2,20\n");
  Member other;
  MemberSource src2;
  ASSERT_EQ(kept(other, err, {1, 0}, &src2), 0) << err;
  {
    std::FILE* f = std::fopen((base_ + ".csv").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 0, SEEK_END);
    std::fputs("3,30\n", f);
    std::fclose(f);
  }
  EXPECT_EQ(loadMoreColumns(src2, other, err, {0, 1}), kStatusIo);
  EXPECT_EQ(err, "the file changed after it was opened");
  EXPECT_FALSE(other.vars[1].held);
  EXPECT_TRUE(other.vars[1].num.empty());
}

}  // namespace
