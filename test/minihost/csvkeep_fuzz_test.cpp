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
#include <memory>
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
           size_t block = size_t(1) << 20, bool park = false) {
    err.clear();
    return loadMemberColumns(base_ + ".csv", base_ + ".meta.json", "DATA.M", m, err, keep, block, -1, src, park);
  }
  // Appends to the data file where it is (its size and time change).
  void appendInPlace(const char* text) {
    std::FILE* f = std::fopen((base_ + ".csv").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 0, SEEK_END);
    std::fputs(text, f);
    std::fclose(f);
  }
  // The files in the member's directory: a parked file has no name.
  size_t filesInDir() const { return (size_t)std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}); }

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
      for (size_t block : {size_t(3), size_t(1) << 20})
      for (bool park : {false, true}) {
        const std::string what = text + " keep " + std::to_string(keep.size()) + " block " + std::to_string(block) +
                                 (park ? " parked" : "");
        Member part;
        std::string err;
        MemberSource src;
        ASSERT_EQ(kept(part, err, keep, &src, block, park), rc) << what;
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

// Parked columns come from what the first read parsed, not from the text
// again: a file changed in place after the read still gives them (where
// the text read again is refused), while a character column, which is not
// parked, is still read from the text and refused. The parked values lie
// in a file without a name.
TEST_F(CsvKeep, ParkedColumnsAreWhatTheFirstReadParsed) {
  struct Case {
    const char* what;
    const char* text;
    std::vector<uint8_t> want;   // asked for after the change
    int status;                  // of that load
  };
  const Case cases[] = {
      {"numbers only", "x,y,z\n1,10,100\n2,-2.5e-3,.\n3,1e300,0.1\n", {1, 1, 1}, 0},
      {"records across read blocks", "x,y,z\n1,10,100\n2,20,200\n3,30,300\n4,40,400\n5,50,500\n", {0, 1, 1}, 0},
      {"a text column", "x,y,z\n1,10,ab\n2,20,cd\n3,30,ef\n", {0, 1, 1}, kStatusIo},
      {"a column turned text", "x,y,z\n1,10,100\n2,20,q\n3,30,300\n", {0, 0, 1}, kStatusIo},
  };
  for (const Case& c : cases) {
    write(c.text);
    Member all;
    std::string err;
    ASSERT_EQ(whole(all, err), 0) << c.what << err;
    Member part;
    MemberSource src;
    ASSERT_EQ(kept(part, err, {1, 0, 0}, &src, 8, true), 0) << c.what << err;
    expectPartOf(part, all, {1, 0, 0}, c.what);
    EXPECT_EQ(filesInDir(), 1u) << c.what;   // the data file alone
    appendInPlace("9,90,900\n");
    err.clear();
    ASSERT_EQ(loadMoreColumns(src, part, err, c.want), c.status) << c.what << err;
    if (c.status == 0) {
      expectPartOf(part, all, {1, c.want[1], c.want[2]}, c.what);
    } else {
      EXPECT_EQ(err, "the file changed after it was opened") << c.what;
      // a failed load leaves the member as it was, parked columns too
      EXPECT_FALSE(part.vars[1].held) << c.what;
      EXPECT_FALSE(part.vars[2].held) << c.what;
      EXPECT_TRUE(part.vars[1].num.empty()) << c.what;
    }
  }
}

// A file whose first block foretells far fewer rows than it holds (long
// records first, then many short ones) outgrows the room its parked
// columns were given: every column still comes back whole, each value
// the whole read's, whichever column it sits beside in the parked file.
TEST_F(CsvKeep, ParkedColumnsOfAFileLongerThanItsFirstBlockForetold) {
  std::mt19937_64 g(20261217);
  std::string text = "x,y,z,w\n";
  int rows = 0;
  for (; text.size() < (size_t(3) << 20) / 2; ++rows) {
    std::string digits(1000, '0');
    for (char& c : digits) c = (char)('0' + g() % 10);
    text += std::to_string(rows) + "," + std::to_string(rows % 97) + ".25,-" + std::to_string(g() % 1000) + ",0." + digits + "\n";
  }
  for (int k = 0; k < 6000; ++k, ++rows)
    text += std::to_string(rows) + "," + std::to_string(g() % 1000) + "e-3," + std::to_string(k) + "," + std::to_string(k % 5) + "\n";
  write(text);
  Member all, part;
  std::string err;
  ASSERT_EQ(whole(all, err), 0) << err;
  ASSERT_EQ(all.nrows, rows);
  MemberSource src;
  ASSERT_EQ(kept(part, err, {1, 0, 0, 0}, &src, size_t(1) << 20, true), 0) << err;
  ASSERT_EQ(loadMoreColumns(src, part, err, {1, 1, 1, 1}), 0) << err;
  expectPartOf(part, all, {1, 1, 1, 1}, "long records, then short ones");
}

// A wide file parks its values in several blocks of rows: each column
// comes back whole and in order.
TEST_F(CsvKeep, ParkedBlocksOfAWideFileComeBackInOrder) {
  constexpr int kCols = 2001, kRows = 600;
  std::string text;
  for (int c = 0; c < kCols; ++c) text += (c ? ",v" : "v") + std::to_string(c);
  text += '\n';
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kCols; ++c) text += (c ? "," : "") + std::to_string(r * 10000 + c) + (r % 7 ? "" : ".5");
    text += '\n';
  }
  write(text);
  Member all, part;
  std::string err;
  ASSERT_EQ(whole(all, err), 0) << err;
  std::vector<uint8_t> keep(kCols, 0);
  keep[0] = 1;
  MemberSource src;
  ASSERT_EQ(kept(part, err, keep, &src, size_t(1) << 20, true), 0) << err;
  appendInPlace("1\n");   // read from the text again, this would be refused
  std::vector<uint8_t> want(kCols, 0);
  for (int c : {1, 2, 1000, kCols - 1}) want[(size_t)c] = 1;
  ASSERT_EQ(loadMoreColumns(src, part, err, want), 0) << err;
  for (int c : {1, 2, 1000, kCols - 1}) {
    ASSERT_TRUE(part.vars[(size_t)c].held);
    ASSERT_EQ(part.vars[(size_t)c].num.size(), (size_t)kRows);
    for (int r = 0; r < kRows; ++r)
      ASSERT_EQ(bits(part.vars[(size_t)c].num[(size_t)r]), bits(all.vars[(size_t)c].num[(size_t)r])) << c << " " << r;
  }
  EXPECT_FALSE(part.vars[3].held);
}

// Files of a few hundred columns over several blocks of rows park each
// column as one run of the parked file (a column wanted later is mapped or
// read whole): every column comes back whole and bit for bit, in columns
// asked for one group after another, from what the first read parsed (the
// file is changed in place before they are asked for), and a value changed
// in a column that came back reaches no column asked for after it.
TEST_F(CsvKeep, ParkedColumnsOfFilesOfHundredsOfColumnsComeBackWhole) {
  struct Case {
    int cols, rows;
  };
  // 150 columns: 3,495 rows a block, the last block short; 300: 1,747 a
  // block; 500: 1,048 a block; 40: the whole file in one block.
  for (const Case c : {Case{150, 8000}, Case{300, 3600}, Case{500, 2200}, Case{40, 9000}}) {
    SCOPED_TRACE(std::to_string(c.cols) + " columns, " + std::to_string(c.rows) + " rows");
    std::mt19937_64 g(20261218 + (uint64_t)c.cols);
    std::string text;
    for (int k = 0; k < c.cols; ++k) text += (k ? ",v" : "v") + std::to_string(k);
    text += '\n';
    for (int r = 0; r < c.rows; ++r) {
      for (int k = 0; k < c.cols; ++k) {
        if (k) text += ',';
        switch (g() % 4) {
          case 0: text += std::to_string((int64_t)(g() % 2000000) - 1000000); break;
          case 1: text += "0." + std::to_string(g() % 100000000); break;
          case 2: text += "-" + std::to_string(g() % 1000) + "." + std::to_string(g() % 1000) + "e-" + std::to_string(g() % 40); break;
          default: text += std::to_string(g() % 100) + ".0000000000000000001"; break;
        }
      }
      text += '\n';
    }
    write(text);
    Member all, part;
    std::string err;
    ASSERT_EQ(whole(all, err), 0) << err;
    std::vector<uint8_t> keep((size_t)c.cols, 0);
    keep[0] = 1;
    MemberSource src;
    ASSERT_EQ(kept(part, err, keep, &src, size_t(1) << 20, true), 0) << err;
    ASSERT_GT(src.parkedDiskBytes(), 0);
    appendInPlace("1\n");   // read from the text again, this would be refused
    // the even columns first, one of them then changed, then the rest
    std::vector<uint8_t> even((size_t)c.cols, 0), every((size_t)c.cols, 1);
    for (int k = 0; k < c.cols; k += 2) even[(size_t)k] = 1;
    ASSERT_EQ(loadMoreColumns(src, part, err, even), 0) << err;
    expectPartOf(part, all, even, "the even columns");
    const double before = part.vars[2].num[(size_t)c.rows / 2];
    part.vars[2].num[(size_t)c.rows / 2] = -12345.5;
    ASSERT_EQ(loadMoreColumns(src, part, err, every), 0) << err;
    part.vars[2].num[(size_t)c.rows / 2] = before;
    expectPartOf(part, all, every, "every column");
  }
}

}  // namespace

namespace {

// Sets an environment variable for the life of the object.
class EnvSet {
 public:
  EnvSet(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~EnvSet() { ::unsetenv(name_); }
  EnvSet(const EnvSet&) = delete;
  EnvSet& operator=(const EnvSet&) = delete;

 private:
  const char* name_;
};

}  // namespace

// The parked values take at most a quarter of the space free beside the
// member (the free space told through TARVELIX_TEST_FREE_BYTES): a file
// whose values would take more parks nothing, and one that outgrows that
// room part-way gives the space back; either way every column still comes
// back whole from the text, and the space the read takes on the disk stays
// within the room. (They once took whatever the disk had, so that the
// step's own output found it full.) Whether a column was parked shows in a
// file changed in place after the read: a parked column still comes back,
// one read from the text again is refused.
TEST_F(CsvKeep, ParkedColumnsStayWithinTheFreeSpace) {
  // 4,000 rows of three numeric columns, two parked: 64,000 bytes
  std::string narrow = "x,y,z\n";
  for (int r = 0; r < 4000; ++r)
    narrow += std::to_string(r) + "," + std::to_string(r % 13) + ".5," + std::to_string(-r) + "\n";
  // 71 columns, 70 parked in blocks of rows: 1,000 long records, then
  // 40,000 short ones, so that the first block foretells about 10,000 rows
  // (5.5 MB parked) where the file has 41,000 (23 MB)
  std::string wide = "x";
  for (int c = 1; c <= 70; ++c) wide += ",v" + std::to_string(c);
  wide += "\n";
  for (int r = 0; r < 1000; ++r) {
    wide += std::to_string(r);
    for (int c = 1; c <= 70; ++c) wide += ",0." + std::to_string(100000 + (r * 71 + c) % 900000);
    wide += "\n";
  }
  for (int r = 0; r < 40000; ++r) {
    wide += std::to_string(r % 10);
    for (int c = 1; c <= 70; ++c) wide += "," + std::to_string((r + c) % 10);
    wide += "\n";
  }
  struct Case {
    const char* what;
    const std::string* text;
    size_t columns;
    const char* freeBytes;   // "" the file system's own
    bool parked;
  };
  const Case cases[] = {
      {"the disk's own free space", &narrow, 3, "", true},
      {"room for the values", &narrow, 3, "1000000", true},
      {"too little room for the values", &narrow, 3, "200000", false},
      {"no free space", &narrow, 3, "0", false},
      {"room for the values foretold, not for the file's", &wide, 71, "40000000", false},
      {"room for the file's values", &wide, 71, "200000000", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write(*c.text);
    Member all, part;
    std::string err;
    ASSERT_EQ(whole(all, err), 0) << err;
    std::vector<uint8_t> first(c.columns, 0), every(c.columns, 1);
    first[0] = 1;
    const auto read = [&](Member& m, MemberSource& src) {
      std::unique_ptr<EnvSet> seam;
      if (*c.freeBytes) seam = std::make_unique<EnvSet>("TARVELIX_TEST_FREE_BYTES", c.freeBytes);
      err.clear();
      return kept(m, err, first, &src, size_t(1) << 16, true);
    };
    MemberSource src;
    ASSERT_EQ(read(part, src), 0) << err;
    const int64_t free = *c.freeBytes ? std::stoll(c.freeBytes) : INT64_MAX;
    EXPECT_LE(src.parkedDiskBytes(), free / 4);
    EXPECT_EQ(src.parkedDiskBytes() > 0, c.parked) << src.parkedDiskBytes();
    EXPECT_EQ(filesInDir(), 1u);   // the data file alone
    // the values come back whole, parked or read from the text
    Member again;
    MemberSource src2;
    ASSERT_EQ(read(again, src2), 0) << err;
    ASSERT_EQ(loadMoreColumns(src2, again, err, every), 0) << err;
    expectPartOf(again, all, every, c.what);
    // a change in place after the read: only parked columns still come
    appendInPlace("1\n");
    err.clear();
    EXPECT_EQ(loadMoreColumns(src, part, err, every), c.parked ? 0 : kStatusIo) << err;
    if (c.parked) expectPartOf(part, all, every, c.what);
  }
}
