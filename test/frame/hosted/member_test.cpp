// The open request of a member filled from its library and member names,
// on the stand-in host's tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/tables.h"
#include "tarvelix/frame/member.h"
#include "test/support/standin_tables.h"

namespace {

std::string field(const char* f, size_t n) { return std::string(f, n); }

}  // namespace

TEST(MemberRequest, NamesAreBlankPaddedAndCutToTheirFields) {
  FakeHost host;
  standin::Work work{host, "tvx-member-"};
  struct Case {
    std::string library, member;
    std::string wantLibrary, wantMember;  // the whole fields
    int wantLen;
  } cases[] = {
      {"", "A", std::string(8, ' '), "A" + std::string(31, ' '), 1},
      {"WORK", "RESID_1", "WORK    ", "RESID_1" + std::string(25, ' '), 7},
      {"MYLIB123", std::string(32, 'M'), "MYLIB123", std::string(32, 'M'), 32},
      {"LONGLIBNAME", std::string(40, 'N'), "LONGLIBN", std::string(32, 'N'), 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library + "." + c.member);
    HostMemberRequest req;
    // Whatever an earlier use left in the request does not survive.
    std::memset(&req, 'x', sizeof req);
    req.mode = kModeNew;
    req.where = reinterpret_cast<HostWhere*>(&req);
    req.by = "stale";
    EXPECT_EQ(modmember_request(&req, c.library, c.member), 0);
    EXPECT_EQ(field(req.library, sizeof req.library), c.wantLibrary);
    EXPECT_EQ(field(req.member, sizeof req.member), c.wantMember);
    EXPECT_EQ(req.memberLen, c.wantLen);
    // The host's defaults: read every row of a DATA member.
    EXPECT_EQ(req.mode, kModeRead);
    EXPECT_EQ(req.firstRow, 1);
    EXPECT_EQ(req.lastRow, -1);
    EXPECT_EQ(field(req.kind, sizeof req.kind), "DATA    ");
    EXPECT_EQ(req.where, nullptr);
    EXPECT_EQ(req.by, nullptr);
    EXPECT_EQ(req.labelLen, 0);
  }
}
