// The outside inputs of the model store through the command: seeded
// mutations of an existing model description data set (cells cut, doubled
// quotes, stray bytes, rows dropped or repeated, columns renamed, the file
// cut short) before another model is stored into it. Whatever the member
// holds, the run either stores the model (exit 0, no ERROR, the store's
// note) or ends with an ERROR and a nonzero exit status, the member byte
// for byte as it was. Seeded, so a failure repeats.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "csv_support.h"
#include "run_support.h"
#include "tempdir_fixture.h"

namespace {

namespace fs = std::filesystem;

std::string mutate(const std::string& in, std::mt19937& g) {
  std::string s = in;
  auto pick = [&](size_t n) { return n ? (size_t)(g() % n) : 0; };
  switch (g() % 7) {
    case 0: s.resize(pick(s.size())); break;                     // cut short
    case 1: s.insert(pick(s.size()), "\""); break;               // stray quote
    case 2: s.insert(pick(s.size()), ",x"); break;                // extra cell
    case 3: s[pick(s.size())] = (char)(g() % 256); break;        // any byte
    case 4: {                                                     // a row dropped
      const size_t a = s.find('\n', pick(s.size()));
      const size_t b = a == std::string::npos ? a : s.find('\n', a + 1);
      if (b != std::string::npos) s.erase(a, b - a);
      break;
    }
    case 5: {                                                     // a row repeated
      const size_t a = s.find('\n', pick(s.size()));
      const size_t b = a == std::string::npos ? a : s.find('\n', a + 1);
      if (b != std::string::npos) s.insert(b, s.substr(a, b - a));
      break;
    }
    default: {                                                    // a column renamed
      const size_t at = s.find("Value");
      if (at != std::string::npos) s.replace(at, 5, "Valux");
    }
  }
  return s;
}

class StoreXmlFuzz : public e2e::TempDirTest {};

TEST_F(StoreXmlFuzz, MutatedDescriptionMembers) {
  fs::create_directories(root_ / "work");
  auto run = [&](const char* model) {
    std::ofstream(root_ / "p.tvx") << "model data=data.klein;\n  parms a0-a3;\n"
                                      "  consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n"
                                      "  fit consump / outcat=(lib.kstore modname="
                                   << model << ") noprint;\nrun;\n";
    return e2e::run("", (root_ / "p.tvx").string(),
                    "--lib lib=" + (root_ / "lib").string() + " --work " + (root_ / "work").string());
  };
  ASSERT_EQ(run("k1").status, 0);
  const fs::path desc = root_ / "lib" / "KSTORE.csv";
  const std::string good = e2e::slurp(desc);
  std::mt19937 g(20261215);
  for (int i = 0; i < 24; ++i) {
    const std::string bad = mutate(good, g);
    SCOPED_TRACE(i);
    std::ofstream(desc, std::ios::binary | std::ios::trunc) << bad;
    fs::remove(root_ / "lib" / "KSTORE_MDATA.csv");
    fs::remove(root_ / "lib" / "KSTORE_MDATA.meta.json");
    const e2e::Result r = run("k2");
    ASSERT_NE(r.status, -1) << r.out;
    const bool error = r.out.find("ERROR") != std::string::npos;
    if (r.status == 0) {
      EXPECT_FALSE(error) << r.out;
      EXPECT_NE(r.out.find("The model K2 was stored"), std::string::npos) << r.out;
    } else {
      // Refused, or stored in the catalog form instead, with the warning
      // that says so; the damaged member stays as it was.
      const bool fellBack = r.out.find("it is stored in the catalog form instead") != std::string::npos;
      EXPECT_TRUE(error || fellBack) << r.out;
      EXPECT_EQ(e2e::slurp(desc), bad);
      EXPECT_EQ(r.out.find("The model K2 was stored in the model description data set"), std::string::npos) << r.out;
      if (!error) {
        EXPECT_NE(r.out.find("The model K2 was stored in the catalog LIB.KSTORE"), std::string::npos) << r.out;
      }
    }
  }
}

}  // namespace
