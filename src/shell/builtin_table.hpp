#pragma once

#include <span>
#include <string_view>

namespace quorix::shell {

// The names of the built-in operations the shell has a handler for ("group.operation"), in the
// order of builtins.def. Free of GTK, so that the allow list can be checked against it anywhere.
std::span<const std::string_view> provided_builtins();

// Operations the allow list holds that the shell deliberately leaves out: a call is refused as
// allowed but not provided. Every allow-list entry is on one of the two lists.
std::span<const std::string_view> not_provided_builtins();

}  // namespace quorix::shell
