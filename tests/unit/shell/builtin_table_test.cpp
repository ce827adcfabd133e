#include "shell/builtin_table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "context/app_context.hpp"

namespace {

std::set<std::string> as_set(std::span<const std::string_view> names) {
  std::set<std::string> out;
  for (auto name : names) EXPECT_TRUE(out.emplace(name).second) << "listed twice: " << name;
  return out;
}

// A new allow-list entry must get a handler or be named as not provided; a handler or an exclusion
// that no allow-list entry reaches is a stale row.
TEST(BuiltinTable, EveryAllowedOperationIsProvidedOrExplicitlyLeftOut) {
  const auto provided = as_set(quorix::shell::provided_builtins());
  const auto left_out = as_set(quorix::shell::not_provided_builtins());
  std::set<std::string> allowed;
  for (const auto& [key, entry] : quorix::default_allow_list()) {
    const std::string name = key.first + "." + key.second;
    allowed.insert(name);
    const bool has_handler = provided.contains(name);
    const bool excluded = left_out.contains(name);
    EXPECT_TRUE(has_handler != excluded) << name << (has_handler ? " is on both lists" : " is on neither list");
  }
  for (const auto& name : provided) EXPECT_TRUE(allowed.contains(name)) << "handler no page may call: " << name;
  for (const auto& name : left_out) EXPECT_TRUE(allowed.contains(name)) << "left out but not allowed: " << name;
}

}  // namespace
