// Shared set-up of the data-set tests: a WORK and a DATA library in a fresh
// directory, the log captured, and small helpers that write and read
// members through the host's table services (the qz wrappers, as the
// module calls them).
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/catalogs.h"
#include "host/tables.h"
#include "minihost/catalogs/catalogs.h"
#include "minihost/core/host.h"
#include "minihost/tables/tables.h"

namespace tvxtest {

namespace fs = std::filesystem;

// Gives each data-set test its own directory with two libraries and a captured log, and moves rows
// between vectors and members on disk. Writing goes from a request to an open table, then through
// a writer that picks up each row from cells bound beforehand; reading binds cells in the same way
// and steps a cursor over the rows. The host's log setting and libraries are shared by the
// process, so SetUp installs them and TearDown must put them back.
inline double missingCode(char c) {
  if (c == '.') return std::bit_cast<double>(kMissingBits);
  if (c == '_') return std::bit_cast<double>(kMissingUnderscoreBits);
  return std::bit_cast<double>(missingLetterBits(c));
}
// For exact comparison: == takes -0.0 and 0.0 for equal, and a NaN as different even from itself.
inline uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }

// Binary mode keeps line ends as they are. A file that cannot be opened reads as an empty string,
// just like an empty one.
inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
inline void spit(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

// One output variable: numeric (len 0) or character of `len` bytes.
struct Col {
  // Not explicit, so a braced list such as {"name", 16} in a call to write makes a column.
  Col(const char* n, int l = 0, std::string lab = {}, std::string fmt = {})
      : name(n), len(l), label(std::move(lab)), format(std::move(fmt)) {}
  std::string name;
  int len = 0;
  std::string label, format;
};

class TablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() /
            ("tvx-tables-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    // Clears what an earlier process with the same id may have left.
    fs::remove_all(root_);
    fs::create_directories(root_ / "work");
    fs::create_directories(root_ / "data");
    ASSERT_EQ(minihost::workCreate((root_ / "work").string()), 0);
    ASSERT_EQ(minihost::libraryAssign("data", (root_ / "data").string()), 0);
    log_ = std::tmpfile();
    oldLog_ = minihost::config().log;
    minihost::config().log = log_;
    minihost::resetCounters();
  }
  void TearDown() override {
    // Tables a test left open are dropped while their libraries and the log still exist. The old
    // log goes back before log_ is closed, so the host never holds a closed stream.
    minihost::tablesEndStep();
    minihost::catalogsEndStep();
    minihost::librariesClear();
    minihost::config().log = oldLog_;
    std::fclose(log_);
    fs::remove_all(root_);
  }

  // Returns the whole log since SetUp. Reading to the end of the file leaves the position there,
  // so the host's next line is added after the old ones.
  std::string logText() {
    std::fflush(log_);
    std::rewind(log_);
    std::string s;
    char buf[1024];
    while (std::fgets(buf, sizeof buf, log_)) s += buf;
    return s;
  }
  // Counts from the start of the test, so a test that checks one step compares with an earlier
  // count.
  int errorLines() {
    const std::string s = logText();
    int n = 0;
    for (size_t p = 0; (p = s.find("ERROR:", p)) != std::string::npos; ++p) ++n;
    return n;
  }

  // Only the exact spelling "WORK" gives the work directory; every other text, "work" included,
  // gives data.
  fs::path dir(const char* lib) const { return root_ / (std::string(lib) == "WORK" ? "work" : "data"); }

  static HostMemberRequest request(const std::string& lib, const std::string& mem, uint32_t mode,
                                   const char* by = nullptr) {
    HostMemberRequest r{};
    std::memset(r.library, ' ', 8);
    std::memcpy(r.library, lib.data(), std::min<size_t>(8, lib.size()));
    // Keeps the full length although at most 32 bytes are copied: a name of 33 characters arrives
    // as 33 and can be refused instead of being cut.
    r.memberLen = (uint16_t)mem.size();
    std::memcpy(r.member, mem.data(), std::min<size_t>(32, mem.size()));
    r.mode = mode;
    // Only the pointer is kept, so the text must outlive the request.
    r.by = by;
    qzMemberRequestInit(qzLibraries(), &r, 0, 0.0, kMemberRequestDefaults);
    return r;
  }

  HostTable* open(const std::string& lib, const std::string& mem, uint32_t mode = kModeRead, const char* by = nullptr,
                  int* status = nullptr) {
    HostMemberRequest r = request(lib, mem, mode, by);
    HostTable* t = nullptr;
    // Serves new and updated members too; the mode in the request decides.
    const int rc = qzTableOpenRead(&t, &r);
    if (status) *status = rc;
    return rc == 0 ? t : nullptr;
  }

  // Writes a new member: numbers for numeric columns, texts for character ones.
  void write(const std::string& lib, const std::string& mem, const std::vector<Col>& cols,
             const std::vector<std::vector<double>>& nums, const std::vector<std::vector<std::string>>& texts = {},
             const char* dsType = nullptr, const char* label = nullptr) {
    HostTable* t = open(lib, mem, kModeNew);
    ASSERT_NE(t, nullptr) << logText();
    if (dsType) {
      ASSERT_EQ(qzTableAttrSet(t, kAttrDsType, dsType), 0);
    }
    if (label) {
      char buf[258] = {};
      const uint16_t n = (uint16_t)std::strlen(label);
      // The label is passed as a two-byte length followed by its text: "Stored model" gives 12 and
      // then 12 bytes. The buffer has room for 256.
      std::memcpy(buf, &n, 2);
      std::memcpy(buf + 2, label, n);
      ASSERT_EQ(qzTableAttrSet(t, kAttrLabel, buf), 0);
    }
    HostWriter* w = nullptr;
    ASSERT_EQ(qzTableWriterOpen(t, (int32_t)cols.size(), 32, &w), 0);
    // The writer is given the addresses of these cells, so neither vector may grow once the
    // variables are defined.
    std::vector<double> cellsN(cols.size());
    std::vector<std::string> cellsC(cols.size());
    for (size_t i = 0; i < cols.size(); ++i) {
      HostVarDesc d;
      qzTableVarDescInit(&d);
      d.name = cols[i].name.c_str();
      d.nameLen = (uint16_t)cols[i].name.size();
      if (cols[i].len > 0) {
        d.type = kVarCharacter;
        d.length = cols[i].len;
        cellsC[i].assign((size_t)cols[i].len, ' ');
      }
      d.label = cols[i].label.c_str();
      d.labelLen = (uint16_t)cols[i].label.size();
      d.format = cols[i].format.c_str();
      d.formatLen = (uint16_t)cols[i].format.size();
      ASSERT_EQ(qzTableVarDefine(w, &d, 0, cols[i].len > 0 ? (void*)cellsC[i].data() : (void*)&cellsN[i]), 0);
    }
    ASSERT_EQ(qzTableVarsDone(w), 0);
    // A member with columns of one kind leaves the other list empty. With both kinds, each list
    // needs an entry for every row.
    const size_t rows = std::max(nums.size(), texts.size());
    for (size_t r = 0; r < rows; ++r) {
      // Each list counts its own columns: with k as text and x as a number, row 0 takes
      // texts[0][0] and nums[0][0].
      size_t kn = 0, kc = 0;
      for (size_t i = 0; i < cols.size(); ++i) {
        if (cols[i].len > 0) {
          std::string& c = cellsC[i];
          // Blanks first, or a short value would keep the tail of the row before; "ab" in a column
          // of 4 becomes "ab" and two blanks.
          c.assign((size_t)cols[i].len, ' ');
          const std::string& v = texts[r][kc++];
          std::memcpy(c.data(), v.data(), std::min(v.size(), c.size()));
        } else {
          cellsN[i] = nums[r][kn++];
        }
      }
      ASSERT_EQ(qzTableRowWrite(w, 0), 0);
    }
    ASSERT_EQ(qzTableWriterEnd(w), 0);
    ASSERT_EQ(qzTableOutputEnd(t), 0);
    ASSERT_EQ(qzTableClose(t, 0), 0) << logText();
  }

  // Reads every selected row: numeric values of the named variables.
  std::vector<std::vector<double>> readNums(HostTable* t, const std::vector<std::string>& names) {
    HostBindList* l = nullptr;
    EXPECT_EQ(qzTableBindListOpen(t, (int32_t)names.size(), &l), 0);
    std::vector<double> cells(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      int32_t n = 0;
      EXPECT_EQ(qzTableVarFind(t, names[i].c_str(), (int32_t)names[i].size(), &n, 0), 0) << names[i];
      EXPECT_EQ(qzTableVarBind(l, n, 0, &cells[i], 8, kBindDouble, 0, 0), 0);
    }
    // Ends the binding only; the list goes on serving the rows until qzTableReaderEnd.
    qzTableBindListEnd(l);
    qzTableBindDone(t);
    HostCursor c{};
    c.table = t;
    c.request = 11;
    std::vector<std::vector<double>> out;
    while (qzCursorNext(&c) == 0) {
      EXPECT_EQ(qzTableRowUnpack(l, 0), 0);
      out.push_back(cells);
    }
    qzTableReaderEnd(l);
    return out;
  }
  std::vector<std::vector<double>> readAll(const std::string& lib, const std::string& mem,
                                           const std::vector<std::string>& names) {
    HostTable* t = open(lib, mem);
    // A fatal assertion needs a void function, so the failure is recorded here and the null table
    // handled below.
    EXPECT_NE(t, nullptr) << logText();
    if (!t) return {};
    auto rows = readNums(t, names);
    qzTableClose(t, 0);
    return rows;
  }

  fs::path root_;
  std::FILE* log_ = nullptr;
  std::FILE* oldLog_ = nullptr;
};

}  // namespace tvxtest
