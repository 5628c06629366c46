// DIM= of OUTCAT=: the number of principal components a stored model keeps,
// one per endogenous variable by default; a request above them is cut to
// them with one WARNING, whichever forms the store writes, and the stored
// number is the one kept.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "test/e2e/klein_store.h"

namespace {

class StoredComponents : public e2e::KleinStoreTest {};

TEST_F(StoredComponents, ARequestAboveTheEndogenousVariablesIsCutWithAWarning) {
  struct Case {
    const char* dim;  // "" for none
    const char* storage;
    bool warned;
    int kept;  // the stored PrincipleComps element; 0: not looked at
  } cases[] = {{"", "XML", false, 3}, {" dim=2", "XML", false, 2}, {" dim=5", "XML", true, 3},
               {" dim=5", "", true, 3}, {" dim=5", "CATALOG", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dim) + " " + c.storage);
    std::filesystem::remove_all(root_ / "mlib");
    std::filesystem::create_directories(root_ / "mlib");
    const e2e::Result r = runStored("model data=data.klein outcat=(mlib.s modname=m" + std::string(c.dim) + ");\n" +
                                        e2e::kKleinProgram + "   fit consump invest privWage / 3sls;\nrun;\n",
                                    c.storage);
    const std::string warning =
        "WARNING: DIM=5 asks for more principal components than the 3 endogenous variables; 3 are kept.";
    EXPECT_EQ(e2e::lines(r.out, warning).size(), c.warned ? 1u : 0u) << r.out;
    EXPECT_EQ(r.status, c.warned ? 1 : 0) << r.out;
    if (!c.kept) continue;
    // The element's number follows its name: <N n="PrincipleComps">3</N>.
    const std::string desc = e2e::slurp(root_ / "mlib" / "S.csv");
    const size_t at = desc.find("PrincipleComps");
    ASSERT_NE(at, std::string::npos) << desc.substr(0, 2000);
    const size_t open = desc.find('>', at);
    ASSERT_NE(open, std::string::npos);
    EXPECT_EQ(std::atoi(desc.c_str() + open + 1), c.kept) << desc.substr(at, 60);
  }
}

}  // namespace
