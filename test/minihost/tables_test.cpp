// Members on disk: round trips, typing of plain CSV files, bad input,
// libraries, safe names and atomic output.
#include <cmath>
#include <cstring>
#include <limits>

#include "minihost/minihost.h"
#include "minihost/tables/commit.h"
#include "tables_fixture.h"

using namespace tvxtest;

namespace {
const double kInf = std::numeric_limits<double>::infinity();

// Opens a writer on t with one numeric column NAME whose value is *cell,
// and ends the definitions; null, the failure recorded, when a call fails.
HostWriter* oneColumnWriter(HostTable* t, const char* name, double* cell) {
  HostWriter* w = nullptr;
  const int opened = qzTableWriterOpen(t, 1, 32, &w);
  EXPECT_EQ(opened, 0);
  if (opened != 0) return nullptr;
  HostVarDesc d;
  qzTableVarDescInit(&d);
  d.name = name;
  d.nameLen = (decltype(d.nameLen))std::strlen(name);
  const int defined = qzTableVarDefine(w, &d, 0, cell);
  EXPECT_EQ(defined, 0);
  const int done = defined == 0 ? qzTableVarsDone(w) : -1;
  EXPECT_EQ(done, 0);
  return done == 0 ? w : nullptr;
}
}

TEST_F(TablesTest, NumbersRoundTripBitForBitWithAllMissingCodes) {
  std::vector<double> values = {0.1, 1.0 / 3.0, -0.0, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
                                -kInf, kInf, 123456789012345678.0, 1e-300, -2.5, 42};
  values.push_back(missingCode('.'));
  values.push_back(missingCode('_'));
  for (char c = 'A'; c <= 'Z'; ++c) values.push_back(missingCode(c));
  ASSERT_EQ(values.size(), 12u + 28u);
  std::vector<std::vector<double>> rows;
  for (double v : values) rows.push_back({v, (double)rows.size()});
  write("DATA", "nums", {{"x"}, {"i"}}, rows);
  // a member of names and numbers only has no description file
  EXPECT_TRUE(fs::exists(dir("DATA") / "nums.csv"));
  EXPECT_FALSE(fs::exists(dir("DATA") / "nums.meta.json"));
  const std::string text = slurp(dir("DATA") / "nums.csv");
  EXPECT_NE(text.find("\n0.1,0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n.Q,"), std::string::npos);
  EXPECT_NE(text.find("\n._,"), std::string::npos);
  auto back = readAll("DATA", "NUMS", {"x", "i"});
  ASSERT_EQ(back.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    // a numeric column holds finite numbers and missing values: an infinity
    // is stored as the ordinary missing value
    const double want = std::isinf(values[i]) ? missingCode('.') : values[i];
    EXPECT_EQ(bits(back[i][0]), bits(want)) << "row " << i;
    EXPECT_EQ(back[i][1], (double)i);
  }
  EXPECT_EQ(errorLines(), 0);
}

TEST_F(TablesTest, CharacterValuesLabelsFormatsAndTypeRoundTrip) {
  const std::vector<std::string> texts = {"plain", "with,comma", "say \"hi\"", "  lead", "12.5", ".", "", "line\nbreak"};
  std::vector<std::vector<double>> nums;
  std::vector<std::vector<std::string>> strs;
  for (size_t i = 0; i < texts.size(); ++i) {
    nums.push_back({(double)i});
    strs.push_back({texts[i]});
  }
  write("WORK", "Mixed", {{"id", 0, "Row number", "BEST12."}, {"name", 16, "A name", "$16."}}, nums, strs, "KYMMODEL",
        "Stored model");
  ASSERT_TRUE(fs::exists(dir("WORK") / "Mixed.meta.json"));
  HostTable* t = open("WORK", "mixed");
  ASSERT_NE(t, nullptr) << logText();
  char type[8];
  ASSERT_EQ(qzTableAttr(t, kAttrDsType, type), 0);
  EXPECT_EQ(std::string(type, 8), "KYMMODEL");
  char label[258] = {};
  ASSERT_EQ(qzTableAttr(t, kAttrLabel, label), 0);
  EXPECT_EQ(std::string(label + 2), "Stored model");
  char name[258] = {};
  ASSERT_EQ(qzTableAttr(t, kAttrName, name), 0);
  uint16_t nlen;
  std::memcpy(&nlen, name, 2);
  EXPECT_EQ(std::string(name + 2, nlen), "WORK.MIXED");
  HostVarDesc d;
  ASSERT_EQ(qzTableVarDesc(t, 2, &d), 0);
  EXPECT_EQ(d.type, kVarCharacter);
  EXPECT_EQ(d.length, 16);
  EXPECT_EQ(d.offset, 8);
  EXPECT_EQ(std::string(d.label, d.labelLen), "A name");
  EXPECT_EQ(std::string(d.format, d.formatLen), "$16.");
  EXPECT_EQ(d.formatWidth, 16);
  ASSERT_EQ(qzTableVarDesc(t, 1, &d), 0);
  EXPECT_EQ(std::string(d.format, d.formatLen), "BEST12.");
  EXPECT_EQ(d.formatWidth, 12);
  // values, read as 16-byte blank-padded cells
  HostBindList* l = nullptr;
  ASSERT_EQ(qzTableBindListOpen(t, 1, &l), 0);
  char cell[16];
  ASSERT_EQ(qzTableVarBind(l, 2, 0, cell, 16, kBindText, 0, 0), 0);
  HostCursor c{};
  c.table = t;
  c.request = 11;
  for (const std::string& want : texts) {
    ASSERT_EQ(qzCursorNext(&c), 0);
    ASSERT_EQ(qzTableRowUnpack(l, 0), 0);
    std::string padded = want;
    padded.resize(16, ' ');
    EXPECT_EQ(std::string(cell, 16), padded);
  }
  EXPECT_EQ(qzCursorNext(&c), kStatusEndOfData);
  EXPECT_EQ(errorLines(), 0);
}

TEST_F(TablesTest, PlainCsvColumnsAreNumericUnlessAValueIsNot) {
  fs::copy_file(TVX_DATA_DIR "/klein.csv", dir("DATA") / "klein.csv");
  HostTable* t = open("data", "KLEIN");
  ASSERT_NE(t, nullptr) << logText();
  int32_t nvars = 0;
  ASSERT_EQ(qzTableNameGet(t, &nvars), 0);
  EXPECT_EQ(nvars, 14);
  int64_t rows = 0;
  ASSERT_EQ(qzTableAttr(t, kAttrObs, &rows), 0);
  EXPECT_EQ(rows, 22);
  int32_t n = 0;
  ASSERT_EQ(qzTableVarFind(t, "CORPPROFLAG   ", 14, &n, 0), 0);  // blank-padded, any case
  EXPECT_EQ(n, 4);
  EXPECT_EQ(qzTableVarFind(t, "nosuch", 6, &n, 0), kStatusNoVariable);
  EXPECT_EQ(n, 0);
  qzTableClose(t, 0);
  auto v = readAll("DATA", "klein", {"year", "corpProfLag", "trend"});
  ASSERT_EQ(v.size(), 22u);
  EXPECT_EQ(v[0][0], 1920);
  EXPECT_EQ(bits(v[0][1]), kMissingBits);
  EXPECT_EQ(v[1][1], 12.7);
  EXPECT_EQ(v[21][2], 10);

  spit(dir("DATA") / "people.csv", "name,age,code\nAnn,31,7\n\"Bo, Jr\",.,x12\nCy,.B,8\n");
  t = open("DATA", "people");
  ASSERT_NE(t, nullptr) << logText();
  HostVarDesc d;
  const struct {
    int n;
    uint8_t type;
    int length;
  } want[] = {{1, kVarCharacter, 6}, {2, kVarNumeric, 8}, {3, kVarCharacter, 3}};
  for (auto w : want) {
    ASSERT_EQ(qzTableVarDesc(t, w.n, &d), 0);
    EXPECT_EQ(d.type, w.type) << w.n;
    EXPECT_EQ(d.length, w.length) << w.n;
  }
  EXPECT_EQ(qzTableVarDesc(t, 4, &d), kStatusBadArg);
  qzTableClose(t, 0);
  v = readAll("DATA", "people", {"age"});
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(bits(v[2][0]), missingLetterBits('B'));

  // A column with a text in it is character, its "inf" and "nan" texts like
  // any other; a number below the double range reads as the nearest double.
  spit(dir("DATA") / "words.csv", "w,u\ninf,1e-400\nabc,2\nnan,4.9e-324\n");
  t = open("DATA", "words");
  ASSERT_NE(t, nullptr) << logText();
  ASSERT_EQ(qzTableVarDesc(t, 1, &d), 0);
  EXPECT_EQ(d.type, kVarCharacter);
  EXPECT_EQ(d.length, 3);
  ASSERT_EQ(qzTableVarDesc(t, 2, &d), 0);
  EXPECT_EQ(d.type, kVarNumeric);
  qzTableClose(t, 0);
  v = readAll("DATA", "words", {"u"});
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0][0], 0.0);
  EXPECT_EQ(v[1][0], 2.0);
  EXPECT_EQ(v[2][0], 4.9e-324);
}

// Every malformed input gives exactly one ERROR line naming the member and,
// for data, the line and column; the open fails.
TEST_F(TablesTest, BadInputIsOneClearErrorLine) {
  const char* typed =
      "{\"variables\":[{\"name\":\"k\",\"type\":\"char\",\"length\":4},{\"name\":\"x\",\"type\":\"num\"}]}";
  const struct {
    const char* member;
    const char* csv;
    const char* meta;
    int32_t status;
    std::vector<std::string> mentions;
  } cases[] = {
      {"fields", "a,b\n1,2\n3\n", nullptr, kStatusBadData, {"DATA.FIELDS", "line 3", "1 values"}},
      {"quote", "a,b\n1,\"open\n2,3\n", nullptr, kStatusBadData, {"DATA.QUOTE", "line 2", "column 2", "not terminated"}},
      {"notnum", "k,x\nab,1\ncd,x7\n", typed, kStatusBadData, {"DATA.NOTNUM", "line 3", "column 2", "x7"}},
      {"mismatch", "k,y\nab,1\n", typed, kStatusBadData, {"DATA.MISMATCH", "column 2", "y"}},
      {"count", "k\nab\n", typed, kStatusBadData, {"DATA.COUNT", "2 variables"}},
      {"badjson", "k,x\nab,1\n", "{\"variables\":[", kStatusBadData, {"DATA.BADJSON", "JSON"}},
      {"badname", "a,1b\n1,2\n", nullptr, kStatusBadData, {"DATA.BADNAME", "line 1", "column 2", "1b"}},
      {"toolong", "k,x\nabcdef,1\n", typed, kStatusBadData, {"DATA.TOOLONG", "line 2", "column 1", "length 4"}},
      // blank lines are not rows: the line is the file's
      {"blanks", "k,x\n\nab,1\n\n\nabcdef,2\n", typed, kStatusBadData, {"DATA.BLANKS", "line 6", "column 1", "length 4"}},
      // numeric columns hold finite numbers and missing values only
      {"nanval", "a,b\n1,2\nnan,3\n", nullptr, kStatusBadData, {"DATA.NANVAL", "line 3", "column 1", "'nan'", "finite"}},
      {"infval", "a,b\n1,2\n4,-INF\n", nullptr, kStatusBadData, {"DATA.INFVAL", "line 3", "column 2", "'-INF'", "finite"}},
      {"fastinf", "a\n-inf\n2\n", nullptr, kStatusBadData, {"DATA.FASTINF", "line 2", "column 1", "finite"}},
      {"huge", "a,b\n1,2\n\n3,1e999\n", nullptr, kStatusBadData, {"DATA.HUGE", "line 4", "column 2", "'1e999'", "finite"}},
      {"typedinf", "k,x\nab,+infinity\n", typed, kStatusBadData, {"DATA.TYPEDINF", "line 2", "column 2", "finite"}},
      {"typednan", "k,x\nab,1\ncd,nan(0x7)\n", typed, kStatusBadData, {"DATA.TYPEDNAN", "line 3", "column 2", "finite"}},
      // a description nested beyond any use is refused before it is built
      {"deepjson", "k,x\nab,1\n", nullptr, kStatusBadData, {"DATA.DEEPJSON", "nested more than 64 levels"}},
  };
  const std::string deep = "{\"variables\":[{\"name\":\"k\"},{\"name\":\"x\"}],\"attributes\":" +
                           std::string(100000, '[') + std::string(100000, ']') + "}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    const int before = errorLines();
    spit(dir("DATA") / (std::string(c.member) + ".csv"), c.csv);
    if (c.meta) spit(dir("DATA") / (std::string(c.member) + ".meta.json"), c.meta);
    if (std::string(c.member) == "deepjson") spit(dir("DATA") / "deepjson.meta.json", deep);
    int status = 0;
    EXPECT_EQ(open("DATA", c.member, kModeRead, nullptr, &status), nullptr);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(errorLines(), before + 1) << logText();
    // the host's message for the status adds nothing more
    qzMsgPutRc((uint32_t)status);
    EXPECT_EQ(errorLines(), before + 1);
    const std::string log = logText();
    const std::string last = log.substr(log.rfind("ERROR:"));
    for (const std::string& m : c.mentions) EXPECT_NE(last.find(m), std::string::npos) << m << " in " << last;
  }
}

TEST_F(TablesTest, MissingMemberAndUnknownLibrary) {
  int status = 0;
  EXPECT_EQ(open("DATA", "nothere", kModeRead, nullptr, &status), nullptr);
  EXPECT_EQ(status, kStatusMemberMissing);
  EXPECT_EQ(errorLines(), 0);  // quiet: the caller decides (a store probes for members)
  qzMsgPutRc((uint32_t)status);
  EXPECT_EQ(errorLines(), 1);
  EXPECT_NE(logText().find("Data set DATA.NOTHERE does not exist."), std::string::npos);
  // the text is used once: a later report of the same status is not swallowed
  qzMsgPutRc((uint32_t)status);
  EXPECT_EQ(errorLines(), 2);
  minihost::resetCounters();
  std::fflush(log_);
  std::rewind(log_);
  ASSERT_EQ(ftruncate(fileno(log_), 0), 0);
  EXPECT_EQ(open("NOLIB", "x", kModeRead, nullptr, &status), nullptr);
  EXPECT_EQ(status, kStatusLibraryMissing);
  EXPECT_EQ(errorLines(), 1);
  EXPECT_NE(logText().find("NOLIB is not assigned"), std::string::npos);
  // an update of a missing member reports it missing too (the caller creates it)
  EXPECT_EQ(open("DATA", "nothere", 0x11000008, nullptr, &status), nullptr);
  EXPECT_EQ(status, kStatusMemberMissing);
}

TEST_F(TablesTest, FirstAndLastRowsOfTheRequestBoundReadingAndGroups) {
  write("DATA", "rows", {{"g"}, {"x"}}, {{1, 1}, {1, 2}, {2, 3}, {2, 4}, {3, 5}});
  HostMemberRequest r = request("DATA", "rows", kModeRead, "g");
  r.firstRow = 2;
  r.lastRow = 4;
  HostTable* t = nullptr;
  ASSERT_EQ(qzTableOpenRead(&t, &r), 0);
  EXPECT_EQ(readNums(t, {"x"}), (std::vector<std::vector<double>>{{2}, {3}, {4}}));
  int groups = 0;
  while (qzTableGroupNext(t) == 1) ++groups;
  EXPECT_EQ(groups, 2);
}

TEST_F(TablesTest, NamesThatWouldLeaveTheLibraryAreRefused) {
  spit(root_ / "secret.csv", "a\n1\n");
  const std::vector<std::string> members = {"../secret", "..", "a/b", "/etc/passwd", "x.csv", "a\\b", "", "1abc",
                                            std::string(33, 'a')};
  for (const std::string& m : members) {
    int status = 0;
    EXPECT_EQ(open("DATA", m, kModeRead, nullptr, &status), nullptr) << m;
    EXPECT_EQ(status, kStatusBadName) << m;
    EXPECT_EQ(open("DATA", m, kModeNew, nullptr, &status), nullptr) << m;
    EXPECT_EQ(status, kStatusBadName) << m;
  }
  for (const char* lib : {"..", "a/b", "1x"}) {
    int status = 0;
    EXPECT_EQ(open(lib, "x", kModeRead, nullptr, &status), nullptr) << lib;
    EXPECT_EQ(status, kStatusBadName) << lib;
  }
  EXPECT_EQ(minihost::libraryAssign("../x", root_.string()), kStatusBadName);
  char path[512];
  const std::string d = dir("DATA").string();
  EXPECT_EQ(qzMemberPathBuild(path, sizeof path, d.c_str(), -1, "../secret", 9, "QOR7BDAT"), kStatusBadName);
  EXPECT_EQ(qzMemberPathBuild(path, sizeof path, "/tmp", -1, "ok", 2, "QOR7BDAT"), kStatusLibraryMissing);
  ASSERT_EQ(qzMemberPathBuild(path, sizeof path, d.c_str(), -1, "ok", 2, "QOR7BDAT"), 0);
  EXPECT_EQ(fs::path(path), dir("DATA") / "ok.csv");
  const std::string outside = (root_ / "secret.csv").string();
  EXPECT_EQ(qzFileRename(outside.c_str(), path), kStatusBadName);
  EXPECT_EQ(qzFileRename(path, outside.c_str()), kStatusBadName);
  EXPECT_TRUE(fs::exists(root_ / "secret.csv"));
  HostMemberRequest r = request("DATA", "../secret", 0);
  EXPECT_EQ(qzMemberRequestInit(qzLibraries(), &r, 0, 0.0, kMemberRequestRemove), kStatusBadName);
  EXPECT_TRUE(fs::exists(root_ / "secret.csv"));
  // catalogs follow the same rule
  HostCatalogRequest cr{};
  std::memcpy(cr.library, "DATA    ", 8);
  cr.catalogLen = 5;
  std::memcpy(cr.catalog, "../ab", 5);
  cr.mode = kCatalogUpdate;
  HostCatalog* cat = nullptr;
  EXPECT_EQ(qzCatalogOpen(&cr, &cat), kStatusBadName);
  EXPECT_FALSE(fs::exists(root_ / "ab.cat"));
}

// A member file that is a link leading out of its library is not read; a
// link inside the library is. Writing never follows a link: not one planted
// at a temporary name, not the member's own.
TEST_F(TablesTest, LinksOutOfTheLibraryAreNeitherReadNorWrittenThrough) {
  spit(root_ / "secret.csv", "a\n42\n");
  spit(root_ / "secret.meta.json", "{\"variables\":[{\"name\":\"a\"}]}");
  spit(dir("DATA") / "real.csv", "a\n7\n");
  fs::create_symlink(root_ / "secret.csv", dir("DATA") / "leak.csv");
  spit(dir("DATA") / "side.csv", "a\n1\n");
  fs::create_symlink(root_ / "secret.meta.json", dir("DATA") / "side.meta.json");
  fs::create_symlink(dir("DATA") / "real.csv", dir("DATA") / "alias.csv");
  for (const char* m : {"leak", "side"}) {
    SCOPED_TRACE(m);
    const int before = errorLines();
    int status = 0;
    EXPECT_EQ(open("DATA", m, kModeRead, nullptr, &status), nullptr);
    EXPECT_EQ(status, kStatusBadName);
    EXPECT_EQ(errorLines(), before + 1);
    EXPECT_NE(logText().find("is a link to a file outside the library DATA"), std::string::npos) << logText();
    // an update reads the member first: refused the same way
    EXPECT_EQ(open("DATA", m, kModeUpdate, nullptr, &status), nullptr);
    EXPECT_EQ(status, kStatusBadName);
  }
  EXPECT_EQ(readAll("DATA", "alias", {"a"}), (std::vector<std::vector<double>>{{7}}));

  // Links at the names a writer of this process might once have foreseen,
  // and the member's own file a link out of the library.
  const std::string secret = slurp(root_ / "secret.csv");
  for (const char* ext : {".csv", ".meta.json"}) {
    const std::string base = (dir("DATA") / "leak").string() + ext + ".tmp" + std::to_string(::getpid());
    fs::create_symlink(root_ / "secret.csv", base);
  }
  write("DATA", "leak", {{"x"}, {"k", 3}}, {{1, 0}, {2, 0}}, {{"", "ab"}, {"", "cd"}});
  EXPECT_EQ(slurp(root_ / "secret.csv"), secret);
  EXPECT_FALSE(fs::is_symlink(dir("DATA") / "leak.csv"));
  EXPECT_EQ(readAll("DATA", "leak", {"x"}), (std::vector<std::vector<double>>{{1}, {2}}));
  for (const auto& e : fs::directory_iterator(dir("DATA"))) {
    if (e.path().filename().string().find(".tmp") != std::string::npos) {
      EXPECT_TRUE(fs::is_symlink(e.symlink_status())) << e.path() << " left behind";
    }
  }
}

// Description files made of random JSON pieces, some nested far beyond any
// use, either open or are refused with one ERROR line; nothing crashes.
TEST_F(TablesTest, RandomDescriptionFilesOpenOrAreRefused) {
  const char* pieces[] = {"{", "}", "[", "]", ":", ",", "\"variables\"", "\"name\"", "\"k\"", "\"x\"",
                          "\"type\"", "\"char\"", "\"num\"", "\"length\"", "3", "-1", "null", "true",
                          "\"attributes\"", "\"label\"", "\"indexes\"", "\"sortedby\"", "\"vars\"", " ", "\"",
                          // lengths past the range of an int, fractions, and texts that are not UTF-8
                          "4294967298", "18446744073709551617", "2.5", "32768", "0", "\"caf\xe9\"", "\"\xc3\"", "\xff"};
  uint64_t state = 7;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (size_t)(state >> 33);
  };
  spit(dir("DATA") / "fz.csv", "k,x\nab,1\n");
  const std::string head = "{\"variables\":[{\"name\":\"k\",\"type\":\"char\"},{\"name\":\"x\"}],\"attributes\":";
  int opened = 0;
  for (int i = 0; i < 300; ++i) {
    std::string text;
    const size_t kind = next() % 4;
    if (kind == 0) {
      const size_t depth = next() % 2 ? 1 + next() % 120 : next() % 200000;   // around the limit and far past it
      const char* open = next() % 2 ? "[" : "{\"a\":";
      text = head;
      for (size_t k = 0; k < depth; ++k) text += open;
      text += "1";
      for (size_t k = 0; k < depth; ++k) text += open[0] == '[' ? "]" : "}";
      text += "}";
    } else {
      text = kind == 1 ? head : "";
      const size_t n = next() % 40;
      for (size_t j = 0; j < n; ++j) text += pieces[next() % std::size(pieces)];
      if (kind == 1) text += "null}";
    }
    spit(dir("DATA") / "fz.meta.json", text);
    const int before = errorLines();
    int status = 0;
    HostTable* t = open("DATA", "fz", kModeRead, nullptr, &status);
    if (!t) {
      ASSERT_EQ(status, kStatusBadData) << text.substr(0, 200);
      ASSERT_EQ(errorLines(), before + 1) << text.substr(0, 200);
      continue;
    }
    ++opened;
    qzTableClose(t, 0);
  }
  EXPECT_GT(opened, 10);
}

TEST_F(TablesTest, AnAbandonedOrFailedWriteLeavesTheOldMember) {
  write("DATA", "keep", {{"x"}}, {{1}, {2}});
  const std::string before = slurp(dir("DATA") / "keep.csv");
  // abandoned: a new version written but never closed
  {
    HostTable* t = open("DATA", "keep", kModeNew);
    ASSERT_NE(t, nullptr);
    double cell = 99;
    HostWriter* w = oneColumnWriter(t, "y", &cell);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(qzTableRowWrite(w, 0), 0);
    EXPECT_EQ(minihost::tablesEndStep(), 1);  // the step ends (an abort unwound it)
  }
  EXPECT_EQ(slurp(dir("DATA") / "keep.csv"), before);
  // closed with flag 2: what was written is dropped
  {
    HostTable* t = open("DATA", "keep", kModeNew);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(qzTableClose(t, 2), 0);
  }
  EXPECT_EQ(slurp(dir("DATA") / "keep.csv"), before);
  // a write that failed (a row before the definitions ended) is not committed
  {
    HostTable* t = open("DATA", "keep", kModeNew);
    HostWriter* w = nullptr;
    ASSERT_EQ(qzTableWriterOpen(t, 1, 32, &w), 0);
    EXPECT_EQ(qzTableRowWrite(w, 0), kStatusBadArg);
    EXPECT_EQ(qzTableClose(t, 0), kStatusIo);
  }
  EXPECT_EQ(slurp(dir("DATA") / "keep.csv"), before);
  // a step that logged an error does not replace its output
  minihost::tablesStepBegin();
  {
    HostTable* t = open("DATA", "keep", kModeNew);
    double cell = 5;
    HostWriter* w = oneColumnWriter(t, "x", &cell);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(qzTableRowWrite(w, 0), 0);
    minihost::logLine(MsgSeverity::Error, "Something went wrong in this step.");
    EXPECT_EQ(qzTableClose(t, 0), kStatusNotReplaced);
  }
  EXPECT_NE(logText().find("WARNING: Data set DATA.KEEP was not replaced because the step ended with errors."),
            std::string::npos);
  EXPECT_EQ(slurp(dir("DATA") / "keep.csv"), before);
  minihost::tablesEndStep();
  EXPECT_EQ(readAll("DATA", "keep", {"x"}).size(), 2u);
  // no temporary files are left behind
  for (const auto& e : fs::directory_iterator(dir("DATA")))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(TablesTest, AReaderSeesTheMemberAsItWasWhenOpened) {
  write("DATA", "snap", {{"x"}}, {{1}, {2}, {3}});
  HostTable* reader = open("DATA", "snap");
  ASSERT_NE(reader, nullptr);
  write("DATA", "snap", {{"x"}}, {{10}});
  auto old = readNums(reader, {"x"});
  ASSERT_EQ(old.size(), 3u);
  EXPECT_EQ(old[2][0], 3);
  qzTableClose(reader, 0);
  auto now = readAll("DATA", "snap", {"x"});
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0][0], 10);
  // a second writer of a member being written is refused
  HostTable* w1 = open("DATA", "snap", kModeNew);
  ASSERT_NE(w1, nullptr);
  int status = 0;
  EXPECT_EQ(open("DATA", "snap", kModeNew, nullptr, &status), nullptr);
  EXPECT_EQ(status, kStatusMemberLocked);
  qzTableClose(w1, 2);
}

TEST_F(TablesTest, LibrariesWorkAndMemberRemoval) {
  std::vector<std::string> names;
  HostLibInfo info;
  int64_t it = 0;
  while (qzLibMemberNext(qzLibraries(), &it, &info) == 0) {
    names.push_back(std::string(info.name, 8));
    EXPECT_TRUE(fs::is_directory(std::string(info.path, (size_t)info.pathLen)));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"WORK    ", "DATA    "}));
  EXPECT_EQ(qzLibMemberNext(qzLibraries(), &it, &info), kStatusEndOfData);
  HostLibAttr a{};
  std::memcpy(a.name, "data    ", 8);
  EXPECT_EQ(qzLibAttrGet(qzLibraries(), &a), 0);
  std::memcpy(a.name, "other   ", 8);
  EXPECT_EQ(qzLibAttrGet(qzLibraries(), &a), kStatusLibraryMissing);

  // a blank library means WORK
  write("", "onelevel", {{"x"}}, {{1}});
  EXPECT_TRUE(fs::exists(dir("WORK") / "onelevel.csv"));
  HostMemberRequest r = request("WORK", "ONELEVEL", 0);
  EXPECT_EQ(qzMemberRequestInit(qzLibraries(), &r, 0, 0.0, kMemberRequestRemove), 0);
  EXPECT_FALSE(fs::exists(dir("WORK") / "onelevel.csv"));
  EXPECT_EQ(qzMemberRequestInit(qzLibraries(), &r, 0, 0.0, kMemberRequestRemove), 0);  // already gone: fine
  // close with flag 1 removes the member
  write("DATA", "gone", {{"x"}}, {{1}});
  HostTable* t = open("DATA", "gone");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(qzTableClose(t, 1), 0);
  EXPECT_FALSE(fs::exists(dir("DATA") / "gone.csv"));
}

TEST(TablesLibraries, AFreshWorkIsRemovedAndAGivenOneKept) {
  std::FILE* logf = std::tmpfile();
  std::FILE* oldLog = minihost::config().log;
  minihost::config().log = logf;
  ASSERT_EQ(minihost::workCreate(""), 0);
  const std::string fresh = minihost::libraryDir("work");
  ASSERT_FALSE(fresh.empty());
  EXPECT_TRUE(std::filesystem::is_directory(fresh));
  minihost::librariesClear();
  EXPECT_FALSE(std::filesystem::exists(fresh));
  const auto kept = std::filesystem::temp_directory_path() / ("tvx-kept-" + std::to_string(::getpid()));
  ASSERT_EQ(minihost::workCreate(kept.string()), 0);
  // The host's temporary library is a fresh directory of its own, even
  // beside a kept WORK; a user cannot assign its name; it always goes.
  const std::string temp = minihost::libraryDir(kTempLibrary);
  ASSERT_FALSE(temp.empty());
  EXPECT_NE(temp, minihost::libraryDir("work"));
  EXPECT_TRUE(std::filesystem::is_empty(temp));
  EXPECT_EQ(minihost::libraryAssign("_temp", kept.string()), kStatusBadName);
  EXPECT_EQ(minihost::libraryDir(kTempLibrary), temp);
  minihost::librariesClear();
  EXPECT_TRUE(std::filesystem::is_directory(kept));
  EXPECT_FALSE(std::filesystem::exists(temp));
  // WORK is not a library name to assign: a fresh WORK is removed, never a user's directory
  ASSERT_EQ(minihost::workCreate(""), 0);
  EXPECT_EQ(minihost::libraryAssign("work", kept.string()), kStatusBadName);
  minihost::librariesClear();
  EXPECT_TRUE(std::filesystem::is_directory(kept));
  std::filesystem::remove_all(kept);
  minihost::config().log = oldLog;
  std::fclose(logf);
}

// Only the directories the run made for itself (a fresh WORK, the
// temporary library) skip the flushes to the disk; a given WORK and every
// assigned library keep them, and nothing does once the libraries go.
TEST(TablesLibraries, OnlyTheRunsOwnDirectoriesSkipTheDiskFlush) {
  using minihost::tables::inScratchDir;
  std::FILE* logf = std::tmpfile();
  std::FILE* oldLog = minihost::config().log;
  minihost::config().log = logf;
  const auto kept = std::filesystem::temp_directory_path() / ("tvx-kept-sync-" + std::to_string(::getpid()));
  const auto user = std::filesystem::temp_directory_path() / ("tvx-user-sync-" + std::to_string(::getpid()));
  std::filesystem::create_directories(user);
  ASSERT_EQ(minihost::workCreate(""), 0);
  ASSERT_EQ(minihost::libraryAssign("mine", user.string()), 0);
  const std::string work = minihost::libraryDir("work"), temp = minihost::libraryDir(kTempLibrary);
  struct Case {
    std::string path;
    bool scratch;
  } cases[] = {
      {work + "/OUT.csv", true},
      {work + "/OUT.meta.json", true},
      {temp + "/T1.csv", true},
      {minihost::libraryDir("mine") + "/OUT.csv", false},
      {work + "/sub/OUT.csv", false},   // only files directly inside
      {work, false},
  };
  for (const Case& c : cases) EXPECT_EQ(inScratchDir(c.path), c.scratch) << c.path;
  minihost::librariesClear();
  EXPECT_FALSE(inScratchDir(work + "/OUT.csv"));
  ASSERT_EQ(minihost::workCreate(kept.string()), 0);
  EXPECT_FALSE(inScratchDir(minihost::libraryDir("work") + "/OUT.csv"));
  EXPECT_TRUE(inScratchDir(minihost::libraryDir(kTempLibrary) + "/T1.csv"));
  minihost::librariesClear();
  std::filesystem::remove_all(kept);
  std::filesystem::remove_all(user);
  minihost::config().log = oldLog;
  std::fclose(logf);
}

TEST_F(TablesTest, NameServices) {
  HostNamePart p[4];
  int32_t n = 0;
  ASSERT_EQ(qzNameSplit(3, "data.mymodel.m1", -1, &n, 3, p), 0);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(std::string(p[0].text, p[0].len), "data");
  EXPECT_EQ(std::string(p[2].text, p[2].len), "m1");
  EXPECT_EQ(p[1].text[7], ' ');
  ASSERT_EQ(qzNameSplit(0, "  onlyone ", -1, &n, 2, p), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(p[0].len, 0);
  EXPECT_EQ(std::string(p[1].text, p[1].len), "onlyone");
  EXPECT_EQ(qzNameSplit(0, "a.b.c", -1, &n, 2, p), kStatusBadName);
  EXPECT_EQ(qzNameSplit(0, "a..b", -1, &n, 3, p), kStatusBadName);
  // Parts are validated whole and never cut: a library of at most 8
  // characters, members, models, catalogs and entries of at most 32, each
  // a name.
  const std::string m32(32, 'm'), m33(33, 'm');
  struct SplitCase {
    int kind;
    std::string text;
    int32_t maxParts;
    bool ok;
  } cases[] = {
      {3, "lib." + m32 + ".k1", 3, true},
      {3, "lib." + m33 + ".k1", 3, false},
      {3, "lib.kstore." + m33, 3, false},
      {3, "lib.kstore." + m32, 3, true},
      {3, "mlib8chr.kstore.k1", 3, true},
      {3, "mlib9char.kstore.k1", 3, false},
      {3, m32, 3, true},            // one part: the member, not the library
      {3, m33, 3, false},
      {3, "_temp._x1.k_2", 3, true},
      {3, "lib.k store.k1", 3, false},
      {3, "lib.k\"s.k1", 3, false},
      {3, "lib.1abc.k1", 3, false},
      {3, "lib.kstore.k-1", 3, false},
      {4, "lib.cat.entry.modparms", 4, true},
      {4, "lib.cat.entry." + m33, 4, false},
  };
  for (const SplitCase& c : cases) {
    std::memset(p, 0, sizeof p);
    const int rc = qzNameSplit(c.kind, c.text.c_str(), -1, &n, c.maxParts, p);
    EXPECT_EQ(rc == 0, c.ok) << c.text;
    if (c.ok) {
      // Every part whole: the lengths add up to the text.
      int32_t total = n - 1;
      for (int32_t i = 0; i < c.maxParts; ++i) total += p[i].len;
      EXPECT_EQ(total, (int32_t)c.text.size()) << c.text;
    } else {
      EXPECT_EQ(rc, kStatusBadName) << c.text;
    }
  }
  ASSERT_EQ(qzNameSplit(3, ("lib." + m32 + ".k1").c_str(), -1, &n, 3, p), 0);
  EXPECT_EQ(std::string(p[1].text, 32), m32);
  char nm[] = "resid.y 1  ";
  EXPECT_EQ(qzNameNormalize(0, nm, 11), 9);
  EXPECT_EQ(std::string(nm, 9), "resid_y_1");
  char digit[] = "9lives";
  qzNameNormalize(0, digit, 6);
  EXPECT_EQ(std::string(digit), "_lives");
  char s1[9] = {}, s2[9] = {};
  ASSERT_EQ(qzNameSuffixFormat(1, 8, nullptr, s1), 0);
  ASSERT_EQ(qzNameSuffixFormat(2, 8, nullptr, s2), 0);
  EXPECT_NE(std::string(s1), std::string(s2));
  for (char c : std::string(s1)) EXPECT_TRUE(std::isalnum((unsigned char)c));
}

TEST_F(TablesTest, ExtendedAttributesTravelWithTheMember) {
  HostTable* t = open("WORK", "ext", kModeNew);
  ASSERT_NE(t, nullptr);
  std::string attrs = R"({"x":{"unit":"USD","note":"a, \"b\""}})";
  HostTextBuf in{attrs.data(), 0, (int64_t)attrs.size()};
  ASSERT_EQ(qzTableAttrSet(t, kAttrExtended, &in), 0);
  double x = 1;
  HostWriter* w = oneColumnWriter(t, "x", &x);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(qzTableRowWrite(w, 0), 0);
  ASSERT_EQ(qzTableClose(t, 0), 0);
  t = open("WORK", "ext");
  ASSERT_NE(t, nullptr);
  char buf[256];
  HostTextBuf out{buf, sizeof buf, 0};
  ASSERT_EQ(qzTableAttr(t, kAttrExtended, &out), 0);
  EXPECT_EQ(std::string(buf, (size_t)out.len), attrs);
  HostTable* u = open("WORK", "ext2", kModeNew);
  std::string bad = "[1,2]";
  in = HostTextBuf{bad.data(), 0, (int64_t)bad.size()};
  EXPECT_EQ(qzTableAttrSet(u, kAttrExtended, &in), kStatusBadArg);
}

TEST(TablesSession, RunProgramsAssignsLibrariesAndRefusesAMissingOne) {
  const auto base = std::filesystem::temp_directory_path() / ("tvx-session-" + std::to_string(::getpid()));
  std::filesystem::create_directories(base / "lib");
  std::FILE* logf = std::tmpfile();
  std::FILE* old = minihost::config().log;
  minihost::config().log = logf;
  minihost::LoadedModule mod;
  minihost::SessionConfig cfg;
  cfg.work = (base / "work").string();
  cfg.libs = {{"MYLIB", (base / "lib").string()}, {"GONE", (base / "nothere").string()}};
  EXPECT_EQ(minihost::runPrograms(mod, cfg, {}), 2);
  EXPECT_TRUE(minihost::libraryDir("MYLIB").empty());  // nothing stays assigned
  EXPECT_TRUE(std::filesystem::is_directory(base / "work"));  // a given WORK is kept
  minihost::config().log = old;
  std::fclose(logf);
  std::filesystem::remove_all(base);
}

// Misuse by the caller is refused with a status (and an ERROR line where it
// is a data error), and a refused definition keeps the member unchanged.
TEST_F(TablesTest, BindingAndDefinitionErrors) {
  write("DATA", "e", {{"x"}, {"c", 4}}, {{1}}, {{"ab"}});
  const std::string before = slurp(dir("DATA") / "e.csv");
  HostTable* t = open("DATA", "e");
  HostBindList* l = nullptr;
  ASSERT_EQ(qzTableBindListOpen(t, 4, &l), 0);
  char text[8];
  double num;
  EXPECT_EQ(qzTableVarBind(l, 1, 0, text, 8, kBindText, 0, 0), kStatusBadArg);  // numeric as text
  EXPECT_EQ(qzTableVarBind(l, 2, 0, &num, 8, kBindDouble, 0, 0), kStatusBadArg);  // text as a number
  EXPECT_EQ(qzTableVarBind(l, 3, 0, &num, 8, kBindDouble, 0, 0), kStatusBadArg);  // no such variable
  EXPECT_EQ(qzTableVarBind(l, 1, 0, &num, 4, kBindNative, 0, 0), kStatusBadArg);  // a number needs 8 bytes
  EXPECT_EQ(qzTableRowUnpack(l, 0), kStatusBadArg);                             // no current row yet
  EXPECT_EQ(qzTableRowDelete(t), kStatusBadArg);                                // not open for update
  HostWriter* w = nullptr;
  EXPECT_EQ(qzTableWriterOpen(t, 1, 32, &w), kStatusBadArg);                    // not open for output
  qzTableClose(t, 0);
  // an update that defines a variable with another type is not committed
  t = open("DATA", "e", 0x11000008);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(qzTableWriterOpen(t, 2, 32, &w), 0);
  HostVarDesc d;
  qzTableVarDescInit(&d);
  d.name = "c";
  d.nameLen = 1;
  EXPECT_EQ(qzTableVarDefine(w, &d, 0, &num), kStatusBadArg);
  d.name = "zz";
  d.nameLen = 2;
  EXPECT_EQ(qzTableVarDefine(w, &d, 0, &num), kStatusNoVariable);
  EXPECT_EQ(qzTableClose(t, 0), kStatusIo);
  EXPECT_EQ(slurp(dir("DATA") / "e.csv"), before);
  // definitions after the end of the definitions, and bad names
  t = open("WORK", "e2", kModeNew);
  ASSERT_EQ(qzTableWriterOpen(t, 2, 8, &w), 0);
  d.name = "a_name_too_long";
  d.nameLen = 15;
  EXPECT_EQ(qzTableVarDefine(w, &d, 0, &num), kStatusBadName);  // longer than the writer's 8
  d.name = "x";
  d.nameLen = 1;
  ASSERT_EQ(qzTableVarDefine(w, &d, 0, &num), 0);
  EXPECT_EQ(qzTableVarDefine(w, &d, 0, &num), kStatusBadArg);  // twice
  d.name = "y";
  ASSERT_EQ(qzTableVarDefine(w, &d, 0, &num), 0);
  d.name = "X";
  EXPECT_EQ(qzTableVarDefine(w, &d, 0, &num), kStatusBadArg);  // twice, in other case, not the last defined
  ASSERT_EQ(qzTableVarsDone(w), 0);
  d.name = "z";
  EXPECT_EQ(qzTableVarDefine(w, &d, 0, &num), kStatusBadArg);
  qzTableClose(t, 2);
  EXPECT_FALSE(fs::exists(dir("WORK") / "e2.csv"));
}

// Files made of random CSV pieces either open (and read to the end) or are
// refused with one ERROR line; nothing crashes.
TEST_F(TablesTest, RandomCsvFilesOpenOrAreRefused) {
  const char* pieces[] = {"a", "b1", "_c", "1", "-2.5", "1e9", ".", ".A", "._", ",", ",", "\n", "\r\n", "\"", "\"\"",
                          "\"x,y\"", " ", "nan", "inf", "+3", "0x1"};
  uint64_t state = 99;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (size_t)(state >> 33);
  };
  int opened = 0;
  for (int i = 0; i < 250; ++i) {
    std::string text = next() % 2 ? "a,b\n" : "";
    const size_t n = next() % 24;
    for (size_t j = 0; j < n; ++j) text += pieces[next() % std::size(pieces)];
    spit(dir("DATA") / "fz.csv", text);
    const int before = errorLines();
    int status = 0;
    HostTable* t = open("DATA", "fz", kModeRead, nullptr, &status);
    if (!t) {
      ASSERT_EQ(status, kStatusBadData) << text;
      ASSERT_EQ(errorLines(), before + 1) << text;
      continue;
    }
    ++opened;
    int32_t nv = 0;
    qzTableNameGet(t, &nv);
    std::vector<char> row(4096);
    HostCursor c{};
    c.table = t;
    c.request = 11;
    c.row = row.data();
    int64_t rows = 0, want = 0;
    while (qzCursorNext(&c) == 0) ++rows;
    qzTableAttr(t, kAttrObs, &want);
    EXPECT_EQ(rows, want) << text;
    qzTableClose(t, 0);
  }
  EXPECT_GT(opened, 10);
}

TEST_F(TablesTest, AttributeCodesAndMemberRename) {
  write("DATA", "old", {{"k", 3}, {"x"}}, {{1}, {2}}, {{"a"}, {"b"}}, "KYMMDATA");
  HostTable* t = open("DATA", "old");
  int64_t i64 = 0;
  int32_t i32 = 0;
  double when = 0;
  ASSERT_EQ(qzTableAttr(t, kAttrRows, &i64), 0);
  EXPECT_EQ(i64, 2);
  ASSERT_EQ(qzTableAttr(t, kAttrReady, &i32), 0);
  EXPECT_EQ(i32, 1);
  ASSERT_EQ(qzTableAttr(t, kAttrVarCount, &i32), 0);
  EXPECT_EQ(i32, 2);
  ASSERT_EQ(qzTableAttr(t, kAttrRowLength, &i32), 0);
  EXPECT_EQ(i32, 11);
  ASSERT_EQ(qzTableAttr(t, kAttrHasBy, &i32), 0);
  EXPECT_EQ(i32, 0);
  ASSERT_EQ(qzTableAttr(t, kAttrTimestamp, &when), 0);
  EXPECT_GT(when, 1.6e9);
  EXPECT_EQ(qzTableAttr(t, 4711, &i32), kStatusBadArg);
  qzTableClose(t, 0);
  // rename the member's files through their physical paths (description included)
  HostLibInfo info;
  int64_t it = 0;
  do {
    ASSERT_EQ(qzLibMemberNext(qzLibraries(), &it, &info), 0);
  } while (std::string(info.name, 8) != "DATA    ");
  char from[1024], to[1024], fromIdx[1024], toIdx[1024];
  ASSERT_EQ(qzMemberPathBuild(from, sizeof from, info.path, info.pathLen, "old", 3, "QOR7BDAT"), 0);
  ASSERT_EQ(qzMemberPathBuild(to, sizeof to, info.path, info.pathLen, "new", 3, "QOR7BDAT"), 0);
  ASSERT_EQ(qzMemberPathBuild(fromIdx, sizeof fromIdx, info.path, info.pathLen, "old", 3, "QOR7BNDX"), 0);
  ASSERT_EQ(qzMemberPathBuild(toIdx, sizeof toIdx, info.path, info.pathLen, "new", 3, "QOR7BNDX"), 0);
  EXPECT_EQ(qzMemberPathBuild(to, 8, info.path, info.pathLen, "new", 3, "QOR7BDAT"), kStatusBadArg);  // no room
  ASSERT_EQ(qzFileRename(from, to), 0);
  EXPECT_EQ(qzFileRename(fromIdx, toIdx), 0);
  EXPECT_FALSE(fs::exists(dir("DATA") / "old.csv"));
  EXPECT_FALSE(fs::exists(dir("DATA") / "old.meta.json"));
  t = open("DATA", "new");
  ASSERT_NE(t, nullptr);
  char type[8];
  qzTableAttr(t, kAttrDsType, type);
  EXPECT_EQ(std::string(type, 8), "KYMMDATA");
  EXPECT_EQ(qzFileRename(from, to), kStatusMemberMissing);
}

// A new output table that is only appended to keeps at most a block of rows
// in memory and the rest in a temporary file; any other use of the table
// brings them back. Either way the member holds every row, in order, and
// nothing is left behind.
TEST_F(TablesTest, LongOutputsKeepEveryRowInOrderWhetherOrNotTheyLeaveMemory) {
  struct Case {
    int rows;
    int askAt;  // a row count after which the table is asked its row count (0: never)
  };
  const Case cases[] = {{8191, 0}, {8192, 0}, {8193, 0}, {3 * 8192 + 5, 0}, {20000, 9000}, {20000, 16384}};
  auto xOf = [](int r) { return r % 1000 == 999 ? missingCode('.') : r * 0.25 - 7; };
  auto cOf = [](int r) { return "a" + std::to_string(r % 997); };
  for (const Case& k : cases) {
    SCOPED_TRACE("rows " + std::to_string(k.rows) + ", asked at " + std::to_string(k.askAt));
    HostTable* t = open("DATA", "long", kModeNew);
    ASSERT_NE(t, nullptr) << logText();
    HostWriter* w = nullptr;
    ASSERT_EQ(qzTableWriterOpen(t, 2, 32, &w), 0);
    double x = 0;
    char c[6];
    HostVarDesc d;
    qzTableVarDescInit(&d);
    d.name = "x";
    d.nameLen = 1;
    ASSERT_EQ(qzTableVarDefine(w, &d, 0, &x), 0);
    qzTableVarDescInit(&d);
    d.name = "c";
    d.nameLen = 1;
    d.type = kVarCharacter;
    d.length = 6;
    ASSERT_EQ(qzTableVarDefine(w, &d, 0, c), 0);
    ASSERT_EQ(qzTableVarsDone(w), 0);
    for (int r = 0; r < k.rows; ++r) {
      x = xOf(r);
      const std::string s = cOf(r);
      std::memset(c, ' ', sizeof c);
      std::memcpy(c, s.data(), s.size());
      ASSERT_EQ(qzTableRowWrite(w, 0), 0);
      if (r + 1 == k.askAt) {
        int64_t n = 0;
        ASSERT_EQ(qzTableAttr(t, kAttrRows, &n), 0);
        EXPECT_EQ(n, k.askAt);
      }
    }
    ASSERT_EQ(qzTableWriterEnd(w), 0);
    ASSERT_EQ(qzTableOutputEnd(t), 0);
    ASSERT_EQ(qzTableClose(t, 0), 0) << logText();
    const auto back = readAll("DATA", "long", {"x"});
    ASSERT_EQ(back.size(), (size_t)k.rows);
    int wrong = 0;
    for (int r = 0; r < k.rows; ++r) wrong += bits(back[(size_t)r][0]) != bits(xOf(r));
    EXPECT_EQ(wrong, 0);
    std::ifstream in(dir("DATA") / "long.csv");
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "x,c");
    int r = 0;
    wrong = 0;
    while (std::getline(in, line)) wrong += line.substr(line.find(',') + 1) != cOf(r++);
    EXPECT_EQ(r, k.rows);
    EXPECT_EQ(wrong, 0);
  }
  // A long output of a step that logged an error does not replace the
  // member; no temporary file stays in either case.
  const std::string before = slurp(dir("DATA") / "long.csv");
  minihost::tablesStepBegin();
  {
    HostTable* t = open("DATA", "long", kModeNew);
    ASSERT_NE(t, nullptr);
    double x = 1;
    HostWriter* w = oneColumnWriter(t, "x", &x);
    ASSERT_NE(w, nullptr);
    for (int r = 0; r < 20000; ++r) ASSERT_EQ(qzTableRowWrite(w, 0), 0);
    minihost::logLine(MsgSeverity::Error, "Something went wrong in this step.");
    EXPECT_EQ(qzTableClose(t, 0), kStatusNotReplaced);
  }
  minihost::tablesEndStep();
  EXPECT_EQ(slurp(dir("DATA") / "long.csv"), before);
  for (const auto& e : fs::directory_iterator(dir("DATA")))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

namespace {


// Several members closed as one are replaced together or not at all: a
// failed write in one of them, or a step with errors, leaves every member
// as it was and no temporary file behind; all written, all are replaced.
TEST_F(TablesTest, AGroupOfMembersIsReplacedTogetherOrNotAtAll) {
  write("DATA", "desc", {{"x"}}, {{1}, {2}});
  write("DATA", "desc_mdata", {{"v"}}, {{10}});
  const std::string desc = slurp(dir("DATA") / "desc.csv");
  const std::string comp = slurp(dir("DATA") / "desc_mdata.csv");
  auto openWith = [&](const char* mem, const char* var, double* cell) {
    HostTable* t = open("DATA", mem, kModeNew);
    EXPECT_NE(t, nullptr) << logText();
    HostWriter* w = oneColumnWriter(t, var, cell);
    EXPECT_NE(w, nullptr);
    EXPECT_EQ(qzTableRowWrite(w, 0), 0);
    return t;
  };
  auto unchanged = [&] {
    EXPECT_EQ(slurp(dir("DATA") / "desc.csv"), desc);
    EXPECT_EQ(slurp(dir("DATA") / "desc_mdata.csv"), comp);
    for (const auto& e : fs::directory_iterator(dir("DATA")))
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  };
  double a = 5, b = 50;
  // the second member's write failed: the first, already written to its
  // temporary files, is not put in place either
  {
    HostTable* t2 = open("DATA", "desc_mdata", kModeNew);
    HostWriter* w = nullptr;
    ASSERT_EQ(qzTableWriterOpen(t2, 1, 32, &w), 0);
    EXPECT_EQ(qzTableRowWrite(w, 0), kStatusBadArg);
    HostTable* t1 = openWith("desc", "x", &a);
    HostTable* group[] = {t1, t2};
    EXPECT_EQ(qzTableCloseGroup(group, 2, 0), kStatusIo);
    EXPECT_NE(logText().find("are replaced together or not at all: each is unchanged"), std::string::npos) << logText();
  }
  unchanged();
  EXPECT_EQ(minihost::tablesOpenCount(), 0);
  // discarded as a group
  {
    HostTable* group[] = {openWith("desc", "x", &a), openWith("desc_mdata", "v", &b)};
    EXPECT_EQ(qzTableCloseGroup(group, 2, 2), 0);
  }
  unchanged();
  // a step with errors replaces neither
  minihost::tablesStepBegin();
  {
    HostTable* group[] = {openWith("desc", "x", &a), openWith("desc_mdata", "v", &b)};
    minihost::logLine(MsgSeverity::Error, "Something went wrong in this step.");
    EXPECT_EQ(qzTableCloseGroup(group, 2, 0), kStatusNotReplaced);
  }
  unchanged();
  minihost::tablesEndStep();
  minihost::resetCounters();
  // refused arguments touch nothing: a table named twice, a bad flag
  {
    HostTable* t = openWith("desc", "x", &a);
    HostTable* twice[] = {t, t};
    EXPECT_NE(qzTableCloseGroup(twice, 2, 0), 0);
    EXPECT_NE(qzTableCloseGroup(twice, 1, 1), 0);
    EXPECT_EQ(qzTableClose(t, 2), 0);
  }
  unchanged();
  // all written: both replaced
  {
    HostTable* group[] = {openWith("desc", "x", &a), openWith("desc_mdata", "v", &b)};
    EXPECT_EQ(qzTableCloseGroup(group, 2, 0), 0) << logText();
  }
  EXPECT_EQ(readAll("DATA", "desc", {"x"}), (std::vector<std::vector<double>>{{5}}));
  EXPECT_EQ(readAll("DATA", "desc_mdata", {"v"}), (std::vector<std::vector<double>>{{50}}));
}

}  // namespace
