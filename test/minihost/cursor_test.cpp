// Reading: BY groups, RANGE windows, WHERE selections, keyed update, sorting,
// indexes and the pairing of BY groups.
#include "tables_fixture.h"

using namespace tvxtest;

namespace {

// Rows of the current group (or table) as values of one numeric variable.
std::vector<double> column(HostTable* t, const char* name) {
  // Binds one variable to a local cell and reads with a new cursor until a status other than 0.
  // The table's own state decides which rows come: the current BY group, a WHERE selection or a
  // key range all narrow the result. An error ends the loop just as the end of the data does, so a
  // caller that must tell them apart checks the log or a status.
  HostBindList* l = nullptr;
  EXPECT_EQ(qzTableBindListOpen(t, 1, &l), 0);
  int32_t n = 0;
  EXPECT_EQ(qzTableVarFind(t, name, -1, &n, 0), 0);
  double cell = 0;
  EXPECT_EQ(qzTableVarBind(l, n, 0, &cell, 8, kBindNative, 0, 0), 0);
  HostCursor c{};
  c.table = t;
  // Request 11 makes each qzCursorNext deliver the following row; no qzCursorStart is needed
  // before it.
  c.request = 11;
  std::vector<double> out;
  while (qzCursorNext(&c) == 0) {
    // The cell changes only when the row is unpacked. Without this call the vector would repeat
    // the value the cell held before.
    qzTableRowUnpack(l, 0);
    out.push_back(cell);
  }
  // The list lives for one call only, so column can be called again and again on the same open
  // table.
  qzTableReaderEnd(l);
  return out;
}

using Groups = std::vector<std::vector<double>>;

Groups groups(HostTable* t, const char* name) {
  // qzTableGroupNext has to come before each read, since column stops at the end of the group it
  // is in. Any result but 1 ends the loop, be it the last group or an ordering error.
  Groups g;
  while (qzTableGroupNext(t) == 1) g.push_back(column(t, name));
  return g;
}

}  // namespace

TEST_F(TablesTest, ByGroupsOverSortedAndUnsortedTables) {
  // grunfeld is sorted by firm and year: 10 firms of 20 years
  fs::copy_file(TVX_DATA_DIR "/grunfeld.csv", dir("DATA") / "grunfeld.csv");
  HostTable* t = open("DATA", "grunfeld", kModeRead, "firm");
  ASSERT_NE(t, nullptr) << logText();
  int32_t hasBy = 0;
  qzTableAttr(t, kAttrHasBy, &hasBy);
  EXPECT_EQ(hasBy, 1);
  Groups g = groups(t, "year");
  ASSERT_EQ(g.size(), 10u);
  for (const auto& grp : g) {
    ASSERT_EQ(grp.size(), 20u);
    // 20 yearly rows from 1935 end at 1935 + 19 = 1954. A group that lost or borrowed a row at its
    // border would show another first or last year.
    EXPECT_EQ(grp.front(), 1935);
    EXPECT_EQ(grp.back(), 1954);
  }
  // 'F' starts over, and the groups come again
  ASSERT_EQ(qzTablePositionSet(t, 'F'), 0);
  EXPECT_EQ(groups(t, "firm").size(), 10u);
  qzTableClose(t, 0);

  // k runs 3, 3, 2, 1, 1 and x runs 1 to 5, so each order asked for below either holds for the
  // whole table or is broken by it. With notsorted, only neighbouring rows with equal k form a
  // group.
  write("DATA", "g", {{"k"}, {"x"}}, {{3, 1}, {3, 2}, {2, 3}, {1, 4}, {1, 5}});
  const struct {
    const char* by;
    Groups want;
    bool error;
  } cases[] = {
      {"descending k", {{1, 2}, {3}, {4, 5}}, false},
      {"k notsorted", {{1, 2}, {3}, {4, 5}}, false},
      {"k", {}, true},
      {"x", {{1}, {2}, {3}, {4}, {5}}, false},
      {"descending x", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.by);
    // Counted before the open, so that an error line logged by an earlier case is not charged to
    // this one.
    const int before = errorLines();
    HostTable* u = open("DATA", "g", kModeRead, c.by);
    ASSERT_NE(u, nullptr);
    // For an order the table does not have, the expected list is empty: the error comes before a
    // first group is delivered, not after some groups have been read.
    EXPECT_EQ(groups(u, "x"), c.want);
    EXPECT_EQ(errorLines(), before + (c.error ? 1 : 0));
    if (c.error) {
      EXPECT_NE(logText().find("Data set DATA.G is not sorted by"), std::string::npos);
    }
    int32_t n = 0, notSorted = 0;
    const int32_t* dirs = nullptr;
    ASSERT_EQ(qzTableCountsGet(u, &n, &dirs, &notSorted), 0);
    EXPECT_EQ(n, 1);
    // Direction is -1 for descending and 1 otherwise, one entry for each BY variable. The array is
    // read while the table is still open.
    EXPECT_EQ(dirs[0], std::string(c.by).find("descending") == 0 ? -1 : 1);
    EXPECT_EQ(notSorted, std::string(c.by).find("notsorted") != std::string::npos ? 1 : 0);
    qzTableClose(u, 0);
  }
  // An unknown BY variable fails the open itself, with a null handle and a status, unlike a wrong
  // order, which shows only when the groups are read.
  int status = 0;
  EXPECT_EQ(open("DATA", "g", kModeRead, "nosuch", &status), nullptr);
  EXPECT_EQ(status, kStatusNoVariable);
  // a table without BY variables is one group
  HostTable* w = open("DATA", "g");
  EXPECT_EQ(groups(w, "x").size(), 1u);
  qzTableClose(w, 0);
}

// A RANGE window as the pass positions it: read to the range start by the
// ID variable, then step back over the rows the lags need.
TEST_F(TablesTest, RangeWindowPositioningWithStepBack) {
  fs::copy_file(TVX_DATA_DIR "/klein.csv", dir("DATA") / "klein.csv");
  HostTable* t = open("DATA", "klein");
  ASSERT_NE(t, nullptr);
  int32_t id = 0, rowLen = 0;
  ASSERT_EQ(qzTableVarFind(t, "year", 4, &id, 0), 0);
  ASSERT_EQ(qzTableAttr(t, kAttrRowLength, &rowLen), 0);
  // 14 variables of 8 bytes each. The year is the first of them, which is why the copies below are
  // taken from offset 0 of the row.
  EXPECT_EQ(rowLen, 14 * 8);
  std::vector<char> obs((size_t)rowLen);
  HostCursor c{};
  c.table = t;
  c.request = 2;
  // With a buffer set here, each row read is also copied into it, so it must hold the full row
  // length.
  c.row = obs.data();
  ASSERT_EQ(qzTableGroupNext(t), 1);
  // With request 2 the start only prepares the cursor and delivers no row: reaching 1925 from 1920
  // takes six reads. It also fills in the read function of the zeroed cursor, so c.read must not
  // be called before it.
  ASSERT_EQ(qzCursorStart(&c), 0);
  double year = 0;
  int rows = 0;
  while (c.read(&c) == 0) {
    ++rows;
    ASSERT_EQ(qzTableValueGet(t, id, &year), 0);
    if (year >= 1925) break;
  }
  EXPECT_EQ(year, 1925);
  EXPECT_EQ(rows, 6);
  double inRow;
  std::memcpy(&inRow, obs.data(), 8);  // the row was copied into our buffer
  EXPECT_EQ(inRow, 1925);
  // two start-up rows before the window: step back twice
  c.request = 5;
  // The changed request takes effect on the next call, with no new start. From 1925 the two steps
  // give 1924 and 1923.
  for (int k = 0; k < 2; ++k) ASSERT_EQ(qzCursorNext(&c), 0);
  ASSERT_EQ(qzTableValueGet(t, id, &year), 0);
  EXPECT_EQ(year, 1923);
  ASSERT_EQ(qzCursorClose(&c), 0);
  // reading goes on from there, forward
  c.request = 2;
  // Closing the cursor keeps the position at 1923, so the same cursor goes on with 1924.
  ASSERT_EQ(qzCursorNext(&c), 0);
  qzTableValueGet(t, id, &year);
  EXPECT_EQ(year, 1924);
  // the read-again flag delivers the current row once more
  c.flags |= kCursorReadAgain;
  // The flag works once: this call delivers 1924 again, and the next one moves on to 1925 although
  // the test does not clear the flag.
  ASSERT_EQ(qzCursorRowDone(&c), 0);
  qzTableValueGet(t, id, &year);
  EXPECT_EQ(year, 1924);
  ASSERT_EQ(qzCursorRowDone(&c), 0);
  qzTableValueGet(t, id, &year);
  EXPECT_EQ(year, 1925);
  // stepping back before the first row ends; 'B' restarts the group
  c.request = 5;
  while (qzCursorNext(&c) == 0) {
  }
  // The end is a lasting state: asking again after the loop has met it gives the same status.
  EXPECT_EQ(qzCursorNext(&c), kStatusEndOfData);
  ASSERT_EQ(qzTablePositionSet(t, 'B'), 0);
  c.request = 11;
  ASSERT_EQ(qzCursorNext(&c), 0);
  qzTableValueGet(t, id, &year);
  EXPECT_EQ(year, 1920);
  // row positioning by number and at the last row
  c.request = 4;
  c.rowNumber = 10;
  // Unlike request 2, this start delivers the row itself. Row numbers begin at 1, so row 10 is
  // 1920 + 9 = 1929.
  ASSERT_EQ(qzCursorStart(&c), 0);
  qzTableValueGet(t, id, &year);
  EXPECT_EQ(year, 1929);
  c.request = 3;
  ASSERT_EQ(qzCursorStart(&c), 0);
  qzTableValueGet(t, id, &year);
  EXPECT_EQ(year, 1941);
  // a buffer pointed at after the read gets the row when the read ends
  HostCursor p{};
  p.table = t;
  p.request = 1;
  // The other cursor has just read the last row, 1941. The 1920 found below shows that request 1
  // takes this one back to the first row.
  ASSERT_EQ(qzCursorStart(&p), 0);
  p.request = 11;
  ASSERT_EQ(qzCursorNext(&p), 0);
  std::vector<char> later((size_t)rowLen, 0);
  p.row = later.data();
  // The row was read while p.row was still null, so the copy can only be made now. The buffer must
  // stay alive until the close.
  ASSERT_EQ(qzCursorClose(&p), 0);
  std::memcpy(&inRow, later.data(), 8);
  EXPECT_EQ(inRow, 1920);
}

TEST_F(TablesTest, WhereSelectionsWithAlsoAndFunctions) {
  // The first list of rows fills the numeric variables id and v, the second the character variable
  // key. The fifth key is empty, which makes it a missing character value.
  write("DATA", "w", {{"id"}, {"key", 8}, {"v"}},
        {{1, 10}, {2, 20}, {3, 30}, {4, 40}, {5, -1}},
        {{"alpha"}, {"Alpha"}, {"BETA"}, {"beta"}, {""}});
  HostTable* t = open("DATA", "w");
  ASSERT_NE(t, nullptr);
  const struct {
    const char* text;
    int mode;
    std::vector<double> ids;
  } steps[] = {
      {"upcase(key) eq \"ALPHA\"", 1, {1, 2}},
      {"ALSO v > 15", 1, {2}},           // ALSO keeps the first selection
      {"v in (10, 30, 40)", 1, {1, 3, 4}},  // without ALSO it replaces them
      {"also not (key = 'beta')", 2, {1, 3}},
      {"id >= 2 and id <= 4 or missing(key)", 1, {2, 3, 4, 5}},
      {"key is missing", 1, {5}},
      {"substr(key, 2, 3) = 'eta' & v ^= 30", 1, {4}},
      {"-v < -15 AND v BETWEEN 20 and 40", 1, {2, 3, 4}},
      {"v = . or v < 0", 1, {5}},
      {"lowcase(trim(key)) || 'x' eq 'betax'", 1, {3, 4}},
  };
  // The steps build on each other, so their order matters. Step 3 leaves ids 1, 3 and 4; step 4,
  // with ALSO, takes away id 4 and leaves 1 and 3; step 5 has no ALSO and starts again from all
  // rows.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.text);
    HostWhere* w = nullptr;
    ASSERT_EQ(qzWhereCompile(s.text, -1, &w), 0) << logText();
    ASSERT_EQ(qzWhereApply(t, w, s.mode), 0) << logText();
    // The previous step read the table to its end, yet after an apply the rows must come from the
    // first one again. The ids also fix the precedence: in the fifth step "and" binds before "or",
    // so ids 2 to 4 are joined by id 5 with its empty key.
    EXPECT_EQ(column(t, "id"), s.ids);
  }
  // removing the most recent selection restores what was there before it
  ASSERT_EQ(qzWhereRemove(t, 1), 0);
  EXPECT_EQ(qzWhereRemove(t, 2), 1);  // none left
  EXPECT_EQ(column(t, "id").size(), 5u);
  HostWhere* a = nullptr;
  HostWhere* b = nullptr;
  ASSERT_EQ(qzWhereCompile("id > 1", -1, &a), 0);
  ASSERT_EQ(qzWhereCompile("ALSO id < 5", -1, &b), 0);
  ASSERT_EQ(qzWhereApply(t, a, 2), 0);
  ASSERT_EQ(qzWhereApply(t, b, 2), 0);
  // a leaves ids 2 to 5 and b cuts off 5. Removing one selection then takes back b alone, and a
  // stays in force.
  EXPECT_EQ(column(t, "id"), (std::vector<double>{2, 3, 4}));
  ASSERT_EQ(qzWhereRemove(t, 2), 0);
  EXPECT_EQ(column(t, "id"), (std::vector<double>{2, 3, 4, 5}));
  // texts that do not compile or do not fit the table
  for (const char* bad : {"id >", "id = 'x", "foo(id)", "id in (1,", "(id = 1", "id = 1 2", "id ; drop"}) {
    HostWhere* w = nullptr;
    // Syntax is judged without a table. On a refusal the handle stays null, so there is nothing to
    // apply.
    EXPECT_EQ(qzWhereCompile(bad, -1, &w), kStatusWhereSyntax) << bad;
    EXPECT_EQ(w, nullptr);
  }
  for (const char* bad : {"nosuch = 1", "key = 1", "v = 'a'", "upcase(v) = 'A'"}) {
    HostWhere* w = nullptr;
    // These texts are well formed, so they compile. Whether a name exists and whether the types
    // agree can only be decided against a table, so the refusal comes from qzWhereApply.
    ASSERT_EQ(qzWhereCompile(bad, -1, &w), 0) << bad;
    EXPECT_EQ(qzWhereApply(t, w, 2), kStatusWhereSyntax) << bad;
  }
  // The message quotes the text refused last, which is the final entry of the list above.
  qzMsgPutRc((uint32_t)kStatusWhereSyntax);
  EXPECT_NE(logText().find("upcase(v) = 'A'"), std::string::npos);
  // a selection given with the open request
  qzTableClose(t, 0);
  HostWhere* w = nullptr;
  // ALSO with no earlier selection acts as a plain one. The variable is found in any case, but the
  // value is compared exactly, so "BETA" selects id 3 and not id 4 with "beta".
  ASSERT_EQ(qzWhereCompile("ALSO KEY EQ \"BETA\" ", -1, &w), 0);
  HostMemberRequest r = request("DATA", "w", kModeRead);
  r.where = w;
  ASSERT_EQ(qzTableOpenRead(&t, &r), 0);
  EXPECT_EQ(column(t, "id"), (std::vector<double>{3}));
}

// An update open deletes the rows of one key and appends new ones; the rows
// of the other keys stay.
TEST_F(TablesTest, KeyedUpdateReplacesOneKeysRowsAndKeepsTheOthers) {
  write("DATA", "store", {{"_key_", 8}, {"seq"}, {"val"}},
        {{1, 11}, {2, 12}, {1, 21}, {2, 22}, {3, 23}, {1, 31}},
        {{"A"}, {"A"}, {"B"}, {"B"}, {"B"}, {"C"}}, "KYMMODEL");
  HostTable* t = open("DATA", "store", 0x19000008);
  ASSERT_NE(t, nullptr) << logText();
  // the key index, created when missing
  HostIndexEntry* list = nullptr;
  ASSERT_EQ(qzTableIndexNext(t, &list), 0);
  // A status of 0 with a null entry means that the table has no index; it is not an error.
  EXPECT_EQ(list, nullptr);
  int32_t keyVar = 1;
  // Variable numbers start at 1, so keyVar names _key_. The definition holds a pointer to it, so
  // keyVar must outlive the calls that use def. A successful create puts the new index's handle in
  // def.created.
  HostIndexDef def{"_key_", nullptr, &keyVar, 0, 1, 5};
  ASSERT_EQ(qzTableIndexCreate(t, &def, 0), 0);
  ASSERT_NE(def.created, nullptr);
  EXPECT_EQ(qzTableIndexCreate(t, &def, 0), kStatusIndexExists);
  ASSERT_EQ(qzTableIndexNext(t, &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(std::string(list->name, list->nameLen), "_key_");
  EXPECT_EQ(list->nvars, 1);
  EXPECT_EQ(list->varNums[0], 1);
  // purge the rows of B through an equal-key range
  char key[256];
  // Character values are padded with blanks to their length, so the key is too. Other bytes after
  // the 'B' would make it a different key.
  std::memset(key, ' ', sizeof key);
  key[0] = 'B';
  ASSERT_EQ(qzTableIndexSelect(t, list->index), 0);
  // The same key as both ends, each with 'E', gives the range of rows equal to it.
  ASSERT_EQ(qzTableKeySet(t, list->index, key, 'E', key, 'E'), 0);
  HostBindList* l = nullptr;
  ASSERT_EQ(qzTableBindListOpen(t, 3, &l), 0);
  char kcell[8];
  double seq = 0, val = 0;
  ASSERT_EQ(qzTableVarBind(l, 1, 0, kcell, 8, kBindNative, 0, 0), 0);
  ASSERT_EQ(qzTableVarBind(l, 2, 0, &seq, 8, kBindNative, 0, 0), 0);
  ASSERT_EQ(qzTableVarBind(l, 3, 0, &val, 8, kBindNative, 0, 0), 0);
  HostCursor c{};
  c.table = t;
  c.request = 11;
  int deleted = 0;
  while (qzCursorNext(&c) == 0) {
    qzTableRowUnpack(l, 0);
    ASSERT_EQ(kcell[0], 'B');
    // Deletes the row the cursor stands on while the range is being read. The reading must still
    // reach the rows after it: all three rows of B are counted.
    ASSERT_EQ(qzTableRowDelete(t), 0);
    ++deleted;
  }
  EXPECT_EQ(deleted, 3);
  // Null keys lift the range, so that what follows works on the whole table again.
  ASSERT_EQ(qzTableKeySet(t, nullptr, nullptr, 0, nullptr, 0), 0);
  HostTableAttrRecord rec;
  ASSERT_EQ(qzTableAttr(t, kAttrRecord, &rec), 0);
  // Deleted rows leave the row count at once but are counted apart while the table is open: 6 rows
  // become 3 and 3.
  EXPECT_EQ(rec.rows, 3);
  EXPECT_EQ(rec.deletedRows, 3);
  EXPECT_EQ(std::string(rec.dsType, 8), "KYMMODEL");
  // append the new rows of B through a writer on the same table
  HostWriter* w = nullptr;
  ASSERT_EQ(qzTableWriterOpen(t, 3, 32, &w), 0);
  HostVarDesc d;
  for (int v = 1; v <= 3; ++v) {
    // The descriptions come from the table itself, so the appended rows have its variables in
    // their order. The cells are those the bind list filled; no row is unpacked after this point,
    // so nothing overwrites the new values.
    ASSERT_EQ(qzTableVarDesc(t, v, &d), 0);
    void* cell = v == 1 ? (void*)kcell : v == 2 ? (void*)&seq : (void*)&val;
    ASSERT_EQ(qzTableVarDefine(w, &d, 0, cell), 0);
  }
  ASSERT_EQ(qzTableVarsDone(w), 0);
  // The cell is exactly 8 characters, blanks included, with no room for a terminating null.
  std::memcpy(kcell, "B       ", 8);
  for (int k = 1; k <= 2; ++k) {
    seq = k;
    val = 100 + k;
    // The writer was given the addresses of the cells once and takes their present values at each
    // write.
    ASSERT_EQ(qzTableRowWrite(w, 0), 0);
  }
  qzTableWriterEnd(w);
  ASSERT_EQ(qzTableClose(t, 0), 0) << logText();
  auto rows = readAll("DATA", "store", {"seq", "val"});
  // The rows that stayed keep their order and the new ones follow them, so B moves behind C.
  EXPECT_EQ(rows, (std::vector<std::vector<double>>{{1, 11}, {2, 12}, {1, 31}, {1, 101}, {2, 102}}));
  // the index and the member type are kept with the member
  t = open("DATA", "store");
  ASSERT_EQ(qzTableIndexNext(t, &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(std::string(list->name, list->nameLen), "_key_");
  std::memset(key, ' ', sizeof key);
  key[0] = 'A';
  // A range can be set on an index without selecting it first. It now limits column to the two
  // rows of A.
  ASSERT_EQ(qzTableKeySet(t, list->index, key, 'E', key, 'E'), 0);
  EXPECT_EQ(column(t, "val"), (std::vector<double>{11, 12}));
  ASSERT_EQ(qzTableIndexDrop(t, list->index), 0);
  ASSERT_EQ(qzTableIndexNext(t, &list), 0);
  EXPECT_EQ(list, nullptr);
}

TEST_F(TablesTest, SortIntoANewMemberAndInPlace) {
  write("DATA", "uns", {{"a"}, {"b", 4}}, {{3}, {1}, {2}, {1}}, {{"x"}, {"y"}, {"z"}, {"w"}});
  HostTable* in = open("DATA", "uns", 1);
  HostTable* out = open("WORK", "_uns_", kModeNew);
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  int32_t vars[] = {1, -2};  // a ascending, b descending
  HostSortRequest req{in, out, 2, vars, 0, 1};
  // The rows (3,x), (1,y), (2,z), (1,w) become (1,y), (1,w), (2,z), (3,x): the equal values of a
  // are ordered by b downwards.
  ASSERT_EQ(qzTableSort(&req), 0);
  EXPECT_EQ(req.rowsWritten, 4);
  EXPECT_EQ(req.output, out);
  // Both tables are closed before the files are read, because the checks below look at the member
  // as it is stored.
  ASSERT_EQ(qzTableClose(in, 0), 0);
  ASSERT_EQ(qzTableClose(out, 0), 0);
  EXPECT_EQ(readAll("WORK", "_uns_", {"a"}), (std::vector<std::vector<double>>{{1}, {1}, {2}, {3}}));
  const std::string sorted = slurp(dir("WORK") / "_uns_.csv");
  EXPECT_NE(sorted.find("1,y\n1,w\n"), std::string::npos) << sorted;
  EXPECT_NE(slurp(dir("WORK") / "_uns_.meta.json").find("\"descending\": true"), std::string::npos);
  // the sorted member then serves BY groups
  HostTable* s = open("WORK", "_uns_", kModeRead, "a");
  EXPECT_EQ(groups(s, "a").size(), 3u);
  qzTableClose(s, 0);
  // in place: the member is rewritten when the table is closed
  in = open("DATA", "uns", 1);
  int32_t byA[] = {-1};
  HostSortRequest req2{in, nullptr, 1, byA, 0, 1};
  // With no output table the open input itself is sorted: column sees the new order at once,
  // before the close rewrites the member.
  ASSERT_EQ(qzTableSort(&req2), 0);
  EXPECT_EQ(req2.output, nullptr);
  EXPECT_EQ(column(in, "a"), (std::vector<double>{3, 2, 1, 1}));
  ASSERT_EQ(qzTableClose(in, 0), 0);
  EXPECT_EQ(readAll("DATA", "uns", {"a"}), (std::vector<std::vector<double>>{{3}, {2}, {1}, {1}}));
}

// A second data set read BY group by BY group with the input data set.
TEST_F(TablesTest, PairedTablesFollowTheInputsByGroups) {
  write("DATA", "in", {{"g"}, {"x"}}, {{1, 1}, {1, 2}, {2, 3}, {3, 4}});
  write("DATA", "est", {{"g"}, {"b"}}, {{1, 10}, {1, 11}, {3, 30}});
  write("DATA", "nog", {{"h"}}, {{1}});
  HostTable* in = open("DATA", "in", kModeRead, "g");
  HostTable* est = open("DATA", "est");
  HostTable* nog = open("DATA", "nog");
  // nog has no variable g, so it cannot take over the BY variables of in and the pairing is
  // refused.
  EXPECT_NE(qzTableCopyAttr(in, nog), 0);
  ASSERT_EQ(qzTableCopyAttr(in, est), 0);
  std::vector<std::vector<double>> seen;
  std::vector<int> same;
  while (qzTableGroupNext(in) == 1) {
    // 0 means that est has rows for the input's group, 1 that it has none. For g = 2 est already
    // stands before g = 3; those rows are held back, so the read below gives nothing now and {30}
    // in the next round.
    same.push_back(qzTableSameCheck(in, est));
    seen.push_back(column(est, "b"));
  }
  EXPECT_EQ(same, (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(seen, (std::vector<std::vector<double>>{{10, 11}, {}, {30}}));
  // starting over, both sides
  ASSERT_EQ(qzTablePositionSet(in, 'F'), 0);
  ASSERT_EQ(qzTablePositionSet(est, 'F'), 0);
  ASSERT_EQ(qzTableGroupNext(in), 1);
  // Without qzTableSameCheck the read itself finds the group that matches the input's.
  EXPECT_EQ(column(est, "b"), (std::vector<double>{10, 11}));
  ASSERT_EQ(qzTablePositionSet(est, 'F'), 0);  // the paired side alone starts over: still the same group
  EXPECT_EQ(column(est, "b"), (std::vector<double>{10, 11}));
}

TEST_F(TablesTest, VariablesCopiedFromTheInputRow) {
  write("DATA", "src", {{"firm"}, {"name", 6}, {"x"}}, {{7, 1.5}, {8, 2.5}}, {{"acme"}, {"bolt"}});
  HostTable* in = open("DATA", "src", kModeRead, "firm");
  HostTable* out = open("WORK", "o", kModeNew);
  HostWriter* w = nullptr;
  // The 4 need not match the number of variables defined: two are marked and one is defined, and
  // the file has three columns.
  ASSERT_EQ(qzTableWriterOpen(out, 4, 32, &w), 0);
  const int32_t by[] = {1, -2};
  // The marked variables are taken by number, whatever the sign: -2 still brings name into the
  // output. They come before est because they are marked before it is defined.
  ASSERT_EQ(qzTableVarsMark(w, in, by, 2, 0), 0);
  double est = 0;
  HostVarDesc d;
  qzTableVarDescInit(&d);
  d.name = "est";
  d.nameLen = 3;
  ASSERT_EQ(qzTableVarDefine(w, &d, 0, &est), 0);
  ASSERT_EQ(qzTableVarsDone(w), 0);
  HostCursor c{};
  c.table = in;
  c.request = 11;
  while (qzTableGroupNext(in) == 1) {
    // The marked variables take their values from the input's current row, so a row must be read
    // before each write. Only est comes from a cell of the test.
    ASSERT_EQ(qzCursorNext(&c), 0);
    est += 100;
    ASSERT_EQ(qzTableRowWrite(w, 0), 0);
  }
  // The writer is not ended on its own here; closing its table completes the file.
  ASSERT_EQ(qzTableClose(out, 0), 0);
  EXPECT_EQ(slurp(dir("WORK") / "o.csv"), "firm,name,est\n7,acme,100\n8,bolt,200\n");
}

TEST_F(TablesTest, HandlesOfAClosedTableAreRefused) {
  write("DATA", "h", {{"x"}}, {{1}, {2}});
  HostTable* in = open("DATA", "h");
  HostBindList* l = nullptr;
  ASSERT_EQ(qzTableBindListOpen(in, 1, &l), 0);
  double cell;
  ASSERT_EQ(qzTableVarBind(l, 1, 0, &cell, 8, kBindNative, 0, 0), 0);
  int32_t one = 1;
  HostIndexDef def{"x", nullptr, &one, 0, 1, 1};
  ASSERT_EQ(qzTableIndexCreate(in, &def, 0), 0);
  HostTable* out = open("WORK", "h2", kModeNew);
  HostWriter* w = nullptr;
  ASSERT_EQ(qzTableWriterOpen(out, 1, 32, &w), 0);
  // The tables are closed while a bind list, a writer and an index handle still refer to them.
  // Each later use must give a status instead of reaching into the closed table.
  ASSERT_EQ(qzTableClose(in, 2), 0);
  ASSERT_EQ(qzTableClose(out, 2), 0);
  EXPECT_EQ(qzTableRowUnpack(l, 0), kStatusTableGone);
  EXPECT_EQ(qzTableReaderEnd(l), kStatusTableGone);
  EXPECT_EQ(qzTableRowWrite(w, 0), kStatusTableGone);
  EXPECT_EQ(qzTableClose(in, 0), kStatusTableGone);
  HostCursor c{};
  c.table = in;
  c.request = 11;
  EXPECT_NE(qzCursorNext(&c), 0);
  // an index handle of another table is not followed either
  HostTable* again = open("DATA", "h");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(qzTableIndexSelect(again, def.created), kStatusBadArg);
}

TEST_F(TablesTest, WhereOrdersSpecialMissingValuesBelowNumbers) {
  // The order is ._, then ., then .A to .Z, then all numbers, so even -1e300 lies above .Z. The
  // rows are not stored in that order, which makes "x < .A" pick ids 1 and 2 by value.
  write("DATA", "m", {{"id"}, {"x"}},
        {{1, missingCode('_')}, {2, missingCode('.')}, {3, missingCode('A')}, {4, missingCode('Z')}, {5, -1e300}});
  HostTable* t = open("DATA", "m");
  const struct {
    const char* text;
    std::vector<double> ids;
  } cases[] = {
      {"x < .A", {1, 2}},
      {"x = .Z", {4}},
      {"x > .Z", {5}},
      {"x = .", {2}},
      {"x is missing", {1, 2, 3, 4}},
      {"missing(x) and x ne ._", {2, 3, 4}},
      {"x in (._, .z)", {1, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    HostWhere* w = nullptr;
    ASSERT_EQ(qzWhereCompile(c.text, -1, &w), 0);
    ASSERT_EQ(qzWhereApply(t, w, 1), 0);
    // "x = ." finds only the plain missing value, while "is missing" finds all four codes. The
    // letter of a code may be written in either case: .z matches .Z.
    EXPECT_EQ(column(t, "id"), c.ids);
  }
}

// Random texts made of the language's own pieces never crash the parser or
// the evaluation: they compile and apply, or they are refused with a status.
TEST_F(TablesTest, WhereTextsFromRandomPiecesAreParsedOrRefused) {
  write("DATA", "f", {{"id"}, {"k", 4}}, {{1}, {2}, {3}}, {{"a"}, {"b"}, {""}});
  HostTable* t = open("DATA", "f");
  const char* pieces[] = {"id", "k", "1", "'a'", "\"b\"", ".", ".A", "._", "(", ")", ",", "=", "^=", "<", ">=",
                          "eq", "NE", "and", "or", "not", "in", "is", "missing", "between", "also", "upcase",
                          "substr", "min", "+", "-", "*", "/", "||", "&", "|", "~", "1e3", "-2.5", "zz", "'"};
  // A fixed start value gives the same 3000 texts in each run, so a failure can be repeated.
  uint64_t state = 12345;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The low bits of such a generator repeat after short periods, so only the upper ones are
    // used.
    return (size_t)(state >> 33);
  };
  int compiled = 0, applied = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const size_t n = 1 + next() % 9;
    // The blank after each piece keeps neighbours from joining into another token, such as "<" and
    // "=" into "<=".
    for (size_t j = 0; j < n; ++j) text += std::string(pieces[next() % std::size(pieces)]) + " ";
    HostWhere* w = nullptr;
    const int rc = qzWhereCompile(text.c_str(), -1, &w);
    ASSERT_TRUE(rc == 0 || rc == kStatusWhereSyntax) << text;
    if (rc) continue;
    ++compiled;
    const int ap = qzWhereApply(t, w, 1);
    ASSERT_TRUE(ap == 0 || ap == kStatusWhereSyntax) << text;
    if (ap) continue;
    ++applied;
    // Reading the rows is what runs the evaluation; the table has three rows, so no selection can
    // give more.
    EXPECT_LE(column(t, "id").size(), 3u) << text;
  }
  // The lower bounds keep the test from passing when nearly all texts are refused and the
  // evaluation is hardly run.
  EXPECT_GT(compiled, 50);
  EXPECT_GT(applied, 10);
}

// Selections nested or chained far past any real use are refused with a
// status and a reason, never a crash; long but reasonable chains work.
TEST_F(TablesTest, DeepWhereTextsAreRefused) {
  write("DATA", "d", {{"id"}}, {{1}, {2}, {3}});
  HostTable* t = open("DATA", "d");
  ASSERT_NE(t, nullptr);
  auto chain = [](const char* op, int n) {
    std::string s = "id = 1";
    // Appends in place, as the longest chains here grow to about a million characters. n
    // comparisons are joined by n - 1 operators.
    for (int i = 1; i < n; ++i) (s += op) += "id = 1";
    return s;
  };
  const struct {
    std::string text;
    const char* reason;
  } deep[] = {
      {std::string(10000, '(') + "id = 1" + std::string(10000, ')'), "nested more than 200 levels"},
      {std::string(10000, '-') + "id = 1", "nested more than 200 levels"},
      {std::string(10000, '~') + "id = 1", "nested more than 200 levels"},
      {chain(" or ", 100000), "nested more than 1000 operations"},
      {"id = " + chain(" + ", 100000).substr(5), "nested more than 1000 operations"},
  };
  for (const auto& c : deep) {
    SCOPED_TRACE(c.text.substr(0, 30));
    HostWhere* w = nullptr;
    EXPECT_EQ(qzWhereCompile(c.text.c_str(), -1, &w), kStatusWhereSyntax);
    EXPECT_EQ(w, nullptr);
    // The status alone does not tell which limit was met; the reason is only in the message text.
    qzMsgPutRc((uint32_t)kStatusWhereSyntax);
    EXPECT_NE(logText().find(c.reason), std::string::npos) << logText().substr(0, 300);
  }
  HostWhere* w = nullptr;
  // Stays under both limits: 150 parentheses against 200 levels, and 500 "or" operations against
  // 1000. The first part selects id 3 and the chain id 1.
  const std::string ok = std::string(150, '(') + "id = 3" + std::string(150, ')') + " or " + chain(" or ", 500);
  ASSERT_EQ(qzWhereCompile(ok.c_str(), -1, &w), 0);
  ASSERT_EQ(qzWhereApply(t, w, 1), 0);
  EXPECT_EQ(column(t, "id"), (std::vector<double>{1, 3}));
}
