#pragma once

#include <span>
#include <string_view>

#include "support/command.hpp"

namespace quorix {

enum class Runs { MainThread, Task };

struct CommandSpec {
  std::string_view name;
  Runs runs;
  void (*body)(const CommandCall& call);
};

// The program's own commands.
std::span<const CommandSpec> command_table();

// Runs the named command: at once on the calling (main) thread, or as a task on the async runtime.
// Returns false, running nothing, when the name is not one of the program's own (exact match).
bool command_dispatch(CommandCall call);

}  // namespace quorix
