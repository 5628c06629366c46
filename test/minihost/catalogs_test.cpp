// Utility files (in memory and spilled) and catalogs of entries.
#include "tables_fixture.h"

using namespace tvxtest;

namespace {

// Writes n records of w doubles (record i holds i*w .. i*w+w-1), reads them
// back in reverse order by seeking, and checks tell and the end of file.
void exercise(HostUtilFile* f, int n, int w) {
  // Needs n of at least 2, because record 1 is rewritten below. With n = 200 and w = 7 a record is
  // 56 bytes and the file 11200.
  std::vector<double> rec((size_t)w);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < w; ++j) rec[(size_t)j] = i * w + j;
    ASSERT_EQ(qzUtilFileWrite(f, rec.data(), 8 * w), 0);
  }
  int64_t pos = -1;
  ASSERT_EQ(qzUtilFileTell(f, &pos), 0);
  EXPECT_EQ(pos, 8LL * n * w);
  // Going backwards makes every read depend on its own seek. Record 199 starts at byte 11144 and
  // holds 1393 to 1399.
  for (int i = n - 1; i >= 0; --i) {
    ASSERT_EQ(qzUtilFileSeek(f, 8LL * i * w), 0);
    ASSERT_EQ(qzUtilFileRead(f, rec.data(), 8 * w), 0);
    ASSERT_EQ(rec[0], i * w);
    ASSERT_EQ(rec[(size_t)w - 1], i * w + w - 1);
  }
  // a record rewritten in place
  ASSERT_EQ(qzUtilFileSeek(f, 8LL * w), 0);
  std::fill(rec.begin(), rec.end(), -1.0);
  ASSERT_EQ(qzUtilFileWrite(f, rec.data(), 8 * w), 0);
  ASSERT_EQ(qzUtilFileSeek(f, 8LL * w), 0);
  // Cleared so that the -1 checked below can only have come from the file.
  std::fill(rec.begin(), rec.end(), 0.0);
  ASSERT_EQ(qzUtilFileRead(f, rec.data(), 8 * w), 0);
  EXPECT_EQ(rec[0], -1.0);
  // reading past the end fails and reads nothing
  ASSERT_EQ(qzUtilFileSeek(f, 8LL * (n - 1) * w + 8), 0);
  // The read starts 8 bytes into the last record, at 11152, and asks for 56 bytes where 48 remain.
  // It must fail as a whole and leave the position where it was.
  EXPECT_EQ(qzUtilFileRead(f, rec.data(), 8 * w), kStatusUtilEnd);
  ASSERT_EQ(qzUtilFileTell(f, &pos), 0);
  EXPECT_EQ(pos, 8LL * (n - 1) * w + 8);
  // beyond the end: a read fails, a write fills the gap with zeros
  const int64_t end = 8LL * n * w;
  // Seeking past the end succeeds by itself. The write then lands at 11216, so bytes 11200 to
  // 11215, two doubles, become the gap.
  ASSERT_EQ(qzUtilFileSeek(f, end + 16), 0);
  EXPECT_EQ(qzUtilFileRead(f, rec.data(), 8), kStatusUtilEnd);
  const double one = 1.0;
  ASSERT_EQ(qzUtilFileWrite(f, &one, 8), 0);
  // Filled with 9 so that the zeros must be read from the file.
  double gap[3] = {9, 9, 9};
  ASSERT_EQ(qzUtilFileSeek(f, end), 0);
  ASSERT_EQ(qzUtilFileRead(f, gap, 24), 0);
  EXPECT_EQ(gap[0], 0.0);
  EXPECT_EQ(gap[1], 0.0);
  EXPECT_EQ(gap[2], 1.0);
}

}  // namespace

TEST_F(TablesTest, UtilityFilesInMemoryAndSpilled) {
  // A limit of 0 keeps even 11200 bytes in memory, while 4096 is exceeded during the writes, so
  // the same exercise covers both kinds of storage.
  const struct {
    int64_t limit;
    bool spilled;
  } cases[] = {{0, false}, {4096, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    HostUtilFileAttr attr{8 * 7, c.limit};
    HostUtilFile* f = nullptr;
    ASSERT_EQ(qzUtilFileCreate(&f, &attr), 0);
    exercise(f, 200, 7);  // 11200 bytes
    EXPECT_EQ(minihost::utilFileSpilled(f), c.spilled);
    EXPECT_EQ(minihost::utilFilesOpenCount(), 1);
    ASSERT_EQ(qzUtilFileClose(f, 1), 0);
    EXPECT_EQ(minihost::utilFilesOpenCount(), 0);
    EXPECT_EQ(qzUtilFileClose(f, 1), kStatusTableGone);  // a stale handle is refused, not followed
  }
  HostUtilFile* f = nullptr;
  ASSERT_EQ(qzUtilFileCreate(&f, nullptr), 0);
  // The return value counts the files that had to be removed, here just the one created above.
  EXPECT_EQ(minihost::catalogsEndStep(), 1);  // left open: removed at the end of the step
  EXPECT_EQ(minihost::utilFilesOpenCount(), 0);
}

TEST_F(TablesTest, CatalogEntriesAreWrittenWholeOrNotAtAll) {
  HostCatalogRequest cr{};
  // The library name is padded with blanks to 8 characters and has no terminator; the catalog name
  // carries a length instead.
  std::memcpy(cr.library, "DATA    ", 8);
  cr.catalogLen = 6;
  std::memcpy(cr.catalog, "models", 6);
  // Opening for reading does not create a missing catalog; opening for update, below, does.
  cr.mode = kCatalogRead;
  HostCatalog* cat = nullptr;
  EXPECT_EQ(qzCatalogOpen(&cr, &cat), kStatusMemberMissing);
  cr.mode = kCatalogUpdate;
  ASSERT_EQ(qzCatalogOpen(&cr, &cat), 0);
  // Captures cat by reference, so requests built after the catalog is reopened use the new handle.
  // The type is blank-padded to 8, the name counted.
  auto entry = [&](const char* name, const char* type, uint32_t mode) {
    HostEntryRequest er{};
    er.catalog = cat;
    er.entryLen = (uint16_t)std::strlen(name);
    std::memcpy(er.entry, name, er.entryLen);
    std::memset(er.type, ' ', 8);
    std::memcpy(er.type, type, std::strlen(type));
    er.mode = mode;
    er.reserved = -1;
    return er;
  };
  // A closeFlag of 0 keeps the entry, 1 drops it, and a negative value leaves it open without any
  // close.
  auto put = [&](const char* name, const char* type, const std::string& bytes, int closeFlag) {
    HostEntryRequest er = entry(name, type, kEntryWrite);
    HostEntry* e = nullptr;
    ASSERT_EQ(qzMemberOpen(&er, &e), 0);
    ASSERT_EQ(qzEntryWrite(e, bytes.data(), (int64_t)bytes.size()), 0);
    if (closeFlag >= 0) {
      ASSERT_EQ(qzEntryClose(e, closeFlag), 0);
    }
  };
  // Takes the size from the entry's info, reads exactly that much, then checks that one more byte
  // reports the end of the data.
  auto get = [&](const char* name, const char* type) {
    HostEntryRequest er = entry(name, type, kEntryRead);
    HostEntry* e = nullptr;
    if (qzMemberOpen(&er, &e)) return std::string("<missing>");
    HostEntryInfo info;
    EXPECT_EQ(qzMemberInfoGet(0, e, 2, &info), 0);
    std::string s(info.size, '\0');
    int64_t got = 0;
    EXPECT_EQ(qzEntryRead(e, s.data(), (int64_t)s.size(), &got), 0);
    EXPECT_EQ(got, (int64_t)s.size());
    EXPECT_EQ(qzEntryRead(e, s.data(), 1, &got), kStatusEndOfData);
    qzEntryClose(e, 0);
    return s;
  };
  put("m1", "MODEL", "first", 0);
  // a link planted at a temporary name this process might once have used
  spit(root_ / "secret", "secret");
  // The links carry the entry name in three spellings plus the process id. A write that followed
  // one would change the contents of "secret".
  std::vector<fs::path> planted;
  for (const char* n : {"m2.MODEL", "m2.model", "M2.MODEL"}) {
    planted.push_back(dir("DATA") / "models.cat" / (std::string(n) + ".tmp" + std::to_string(::getpid())));
    fs::create_symlink(root_ / "secret", planted.back());
  }
  put("m2", "MODEL", "second", 0);
  EXPECT_EQ(slurp(root_ / "secret"), "secret");
  // Removed here because the scan at the end of the test fails on any name containing ".tmp".
  for (const fs::path& p : planted) fs::remove(p);
  // Same name but another type, hence a separate entry: m1 of type MODEL must keep "first".
  put("m1", "MODPARMS", "parms", 0);
  EXPECT_EQ(get("M1", "model"), "first");
  put("m1", "MODEL", "replaced-but-dropped", 1);  // closed with flag 1: dropped
  put("m1", "MODEL", "never-closed", -1);         // abandoned
  // The last write is still open at this point. After reopening, neither it nor the dropped one
  // may have replaced "first".
  ASSERT_EQ(qzCatalogClose(cat, 0), 0);
  ASSERT_EQ(qzCatalogOpen(&cr, &cat), 0);
  EXPECT_EQ(get("m1", "MODEL"), "first");
  // the directory of one type, in name order
  HostCatDir* d = nullptr;
  ASSERT_EQ(qzCatDirOpen(cat, "MODEL   ", 0, &d), 0);
  std::vector<std::string> names;
  HostEntryInfo info;
  while (qzCatDirNext(d, 0, &info) == 0) names.push_back(std::string(info.name, info.nameLen));
  // Names come back in capitals though written in lower case, and M1 appears once because its
  // MODPARMS entry is filtered out.
  EXPECT_EQ(names, (std::vector<std::string>{"M1", "M2"}));
  ASSERT_EQ(qzCatDirClose(d), 0);
  HostEntryRequest er = entry("m2", "MODEL", 0);
  EXPECT_EQ(qzEntryDelete(&er, 0), 0);
  EXPECT_EQ(qzEntryDelete(&er, 0), kStatusMemberMissing);
  EXPECT_EQ(get("m2", "MODEL"), "<missing>");
  // A path separator is refused in the name and, below, in the type as well.
  er = entry("../x", "MODEL", kEntryWrite);
  HostEntry* e = nullptr;
  EXPECT_EQ(qzMemberOpen(&er, &e), kStatusBadName);
  er = entry("x", "a/b", kEntryWrite);
  EXPECT_EQ(qzMemberOpen(&er, &e), kStatusBadName);
  for (const auto& f : fs::directory_iterator(dir("DATA") / "models.cat"))
    EXPECT_EQ(f.path().filename().string().find(".tmp"), std::string::npos) << f.path();
}
