// The name of a stored model's companion data set.
#include <gtest/gtest.h>

#include "tarvelix/estimate/datasets/model_store.h"

namespace {

TEST(CompanionName, FromModelNameAndStoreName) {
  struct Case {
    const char* store;
    const char* modname;
    const char* library;
    const char* member;
  };
  const Case cases[] = {
      {"store", "m", "WORK", "M_STORE"},
      {"mylib.Store", "klein", "MYLIB", "KLEIN_STORE"},
      // 32 characters at most: the store's member part is cut.
      {"lib.abcdefghij", "model_name_of_twenty_six_c", "LIB", "MODEL_NAME_OF_TWENTY_SIX_C_ABCDE"},
      {"abc", "m23456789012345678901234567890123456789", "WORK", "M2345678901234567890123456789012"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store);
    const CompanionName n = zeltest_companionname(c.store, c.modname);
    EXPECT_EQ(n.library, c.library);
    EXPECT_EQ(n.member, c.member);
    EXPECT_LE(n.member.size(), 32u);
    EXPECT_EQ(n.full, std::string(c.library) + "." + c.member);
  }
}

}  // namespace
