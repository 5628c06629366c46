// The storage kind that CMPMODEL selects: its text compared exactly, letter
// case and blanks significant; anything else selects both forms.
#include <gtest/gtest.h>

#include <string>

#include "tarvelix/store/modstore.h"
#include "test/support/fakehost.h"

TEST(StorageKind, ExactWordsOnly) {
  FakeHost host;
  struct Case {
    const char* text;
    int32_t kind;
  } cases[] = {
      {"CATALOG", 1}, {"XML", 2},      {"BOTH", 3},       {"", 3},          {"catalog", 3},
      {"Catalog", 3}, {"xml", 3},      {"CATALOG ", 3},   {" XML", 3},      {"CATALOGX", 3},
      {"XM", 3},      {"A VERY LONG WORD INDEED", 3},
  };
  for (const Case& c : cases) {
    host.options["CMPMODEL"] = c.text;
    EXPECT_EQ(modstoreio_storagekind(), c.kind) << "'" << c.text << "'";
  }
  host.options.erase("CMPMODEL");
  EXPECT_EQ(modstoreio_storagekind(), 3);
}
