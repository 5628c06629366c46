// When the command starts itself again with its heap on huge pages: only
// where the kernel offers them on request, never over a setting of the
// user's for the same thing, never under an instrumenting tool or an
// address-space limit, and with the user's other settings kept in front.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "minihost/core/hugeheap.h"

namespace {

const char* kMadvise = "always [madvise] never\n";

TEST(HugeHeap, RestartsOnlyWhereItChangesSomethingAndKeepsTheUsersSettings) {
  struct Case {
    const char* what;
    const char* current;
    const char* thp;
    const char* preload;
    bool limited;
    std::string want;   // empty: no new start
  } cases[] = {
      {"unset, on request", nullptr, kMadvise, nullptr, false, "glibc.malloc.hugetlb=1"},
      {"empty, on request", "", kMadvise, nullptr, false, "glibc.malloc.hugetlb=1"},
      {"other settings kept", "glibc.malloc.arena_max=2", kMadvise, nullptr, false,
       "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1"},
      {"a name that only starts alike", "glibc.malloc.hugetlbx=3", kMadvise, nullptr, false,
       "glibc.malloc.hugetlbx=3:glibc.malloc.hugetlb=1"},
      {"the user's 0 stands", "glibc.malloc.hugetlb=0", kMadvise, nullptr, false, ""},
      {"the user's 1 stands", "glibc.malloc.hugetlb=1", kMadvise, nullptr, false, ""},
      {"the user's setting after others", "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=0", kMadvise, nullptr, false,
       ""},
      {"huge pages always", nullptr, "[always] madvise never\n", nullptr, false, ""},
      {"huge pages never", nullptr, "always madvise [never]\n", nullptr, false, ""},
      {"no setting read", nullptr, "", nullptr, false, ""},
      {"under an instrumenting tool", nullptr, kMadvise, "/usr/libexec/valgrind/vgpreload_core-amd64-linux.so", false,
       ""},
      {"another preload", nullptr, kMadvise, "/usr/lib/libother.so", false, "glibc.malloc.hugetlb=1"},
      {"under an address-space limit", nullptr, kMadvise, nullptr, true, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(minihost::hugeHeapTunables(c.current, c.thp, c.preload, c.limited), c.want) << c.what;
}

}  // namespace

namespace {

// Any value of the environment: the result is the user's value unchanged
// with the setting after it, or no new start; never a value that loses or
// reorders what the user wrote.
TEST(HugeHeap, AnyUserValueIsKeptWhole) {
  const char* pieces[] = {"glibc.malloc.hugetlb", "=", "0", "1", ":", "glibc.malloc.arena_max=2", "x", "::", ""};
  uint32_t seed = 20261218;
  for (int k = 0; k < 20000; ++k) {
    std::string cur;
    const int n = (int)(seed % 6);
    for (int i = 0; i < n; ++i) {
      seed = seed * 1664525u + 1013904223u;
      cur += pieces[(seed >> 8) % (sizeof pieces / sizeof *pieces)];
    }
    seed = seed * 1664525u + 1013904223u;
    const std::string got = minihost::hugeHeapTunables(cur.c_str(), kMadvise, nullptr, false);
    if (got.empty()) {
      // Only a setting of the user's for the heap stops it.
      EXPECT_NE(cur.find("glibc.malloc.hugetlb"), std::string::npos) << cur;
      continue;
    }
    const std::string mine = "glibc.malloc.hugetlb=1";
    ASSERT_GE(got.size(), mine.size()) << cur;
    EXPECT_EQ(got.substr(got.size() - mine.size()), mine) << cur;
    EXPECT_EQ(got.substr(0, cur.size()), cur) << cur;
    EXPECT_EQ(got.size(), cur.size() + mine.size() + (cur.empty() ? 0 : 1)) << cur;
  }
}

}  // namespace
