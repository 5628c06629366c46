// Informat specifications: split by the stand-in host's format parser, the
// name looked up as an informat, the decimals added to its value.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/program.h"
#include "minihost/output/service.h"
#include "tarvelix/intervals/intervals.h"
#include "test/support/fakehost.h"

namespace {

std::string gAsked;
char gKind = 0;

int findInformat(void*, const char* n, int32_t len, char kind, void**, int32_t* id) {
  gAsked.assign(n, (size_t)len);
  gKind = kind;
  if (gAsked == "MMDDYY  ") return *id = 700, 0;
  return -1;
}
void* library() { return &gKind; }

class FmtSpec : public ::testing::Test {
 protected:
  void SetUp() override {
    program.routineFind = findInformat;
    program.routineLibrary = library;
    host.setProgram(&program);
    host.setFormat(&minihost::kFormat);
  }
  FakeHost host;
  HostProgram program{};
};

TEST_F(FmtSpec, WidthDecimalsAndLookup) {
  const struct {
    const char* text;
    int value;
    int width;
  } cases[] = {{"MMDDYY10.", 700, 10}, {"MMDDYY8.2", 702, 8}, {"MMDDYY", 700, 0}, {"NOSUCH9.", 0, 9}};
  for (const auto& c : cases) {
    int32_t value = -5;
    uint16_t width = 999;
    fmtspecparse(c.text, &value, &width);
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(width, c.width) << c.text;
    EXPECT_EQ(gKind, 'I');
    EXPECT_EQ(gAsked.size(), 8u);  // the name is looked up by its first 8 characters
  }
  int32_t value = -5;
  uint16_t width = 999;
  fmtspecparse(nullptr, &value, &width);
  EXPECT_EQ(width, 0);
  EXPECT_EQ(value, 0);
}

}  // namespace
