// A fresh directory per test with an empty library folder "lib", removed
// after the test, for end-to-end tests that write programs and members.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace e2e {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string tag = std::string(info->test_suite_name()) + "-" + info->name();
    std::replace(tag.begin(), tag.end(), '/', '_');
    root_ = std::filesystem::temp_directory_path() / ("tvx-e2e-" + std::to_string(::getpid()) + "-" + tag);
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "lib");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
};

}  // namespace e2e
