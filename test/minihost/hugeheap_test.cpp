// When the command starts itself again with its heap on huge pages: only
// where the kernel offers them on request, never over a setting of the
// user's for the same thing, never under an instrumenting tool or an
// address-space limit, and with the user's other settings kept in front.
#include <gtest/gtest.h>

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
