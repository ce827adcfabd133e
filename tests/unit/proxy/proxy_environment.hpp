#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace quorix::testing {

// The machine's proxy variables must not send loopback requests elsewhere.
class ClearProxyVariables : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  }
};

inline ::testing::Environment* const kClearProxyVariables =
    ::testing::AddGlobalTestEnvironment(new ClearProxyVariables);

}  // namespace quorix::testing
