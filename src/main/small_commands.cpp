/*
 * Two command handlers: greet resolves a greeting built from its name argument, and paste always
 * rejects. Both return without replying when their string argument is absent.
 */
#include "main/small_commands.hpp"

namespace quorix {

void greet(const CommandCall& call) {
  const auto name = read_arg<std::string>(call, "name");
  if (!name) return;
  call.reply->resolve("Hello, " + *name + "! You've just invoked a command!");
}

void paste_text_to_focused_input(const CommandCall& call) {
  if (!read_arg<std::string>(call, "text")) return;
  call.reply->reject("MACOS_TEXT_INJECTOR_NOT_IMPLEMENTED");
}

}  // namespace quorix
