// Module tests on real tables of the stand-in host: a WORK library in a
// fresh directory named after the running test, the host's tables,
// catalogues and program service in a fake host, and members opened for
// reading by name.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "host/tables.h"
#include "minihost/catalogs/catalogs.h"
#include "minihost/tables/library.h"
#include "minihost/tables/tables.h"
#include "test/minihost/program_support.h"
#include "test/support/fakehost.h"

namespace standin {

inline const HostTables& realTables() {
  static const HostTables t = [] {
    HostTables x = minihost::kTables;
    x.libraries = minihost::tables::librariesHandle();
    return x;
  }();
  return t;
}

// The WORK library of one test; the step's tables and the directory go
// with it.
struct Work {
  std::filesystem::path root;
  Work(FakeHost& host, const std::string& prefix) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root = std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()) + "-" + info->name());
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    EXPECT_EQ(minihost::workCreate(root.string()), 0);
    host.setTables(&realTables());
    host.setCatalogs(&minihost::kCatalogs);
    host.setProgram(&minihost::programService());
  }
  ~Work() {
    minihost::tablesEndStep();
    minihost::librariesClear();
    std::filesystem::remove_all(root);
  }
};

// WORK.<member> (one character) opened for reading, with a BY list when given.
inline HostTable* openMember(char member, const char* by = nullptr) {
  HostMemberRequest req{};
  qzMemberRequestInit(qzLibraries(), &req, 0, 0, kMemberRequestDefaults);
  std::memset(req.library, ' ', 8);
  std::memset(req.member, ' ', 32);
  req.member[0] = member;
  req.memberLen = 1;
  req.by = by;
  HostTable* t = nullptr;
  EXPECT_EQ(qzTableOpenRead(&t, &req), 0);
  return t;
}

}  // namespace standin
