#pragma once

#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace quorix::shell {

struct BridgeMessage {
  long long id = 0;
  std::string cmd;
  nlohmann::json args;
};

struct BridgeError {
  std::optional<long long> id;  // present when the message still named its call
  std::string text;
};

// Reads one message of a page: {"id": integer, "cmd": text, "args": object}.
std::variant<BridgeMessage, BridgeError> parse_bridge_message(const std::string& text);

// "group.operation" names a built-in operation; anything else is one of the program's own commands.
struct BuiltinName {
  std::string group;
  std::string operation;
};
std::optional<BuiltinName> builtin_name(const std::string& cmd);

// Event names: letters, digits, "-", "/", ":" and "_", not empty.
bool valid_event_name(const std::string& name);

std::string not_allowed_text(const std::string& cmd, const std::string& window);
std::string not_provided_text(const std::string& cmd);

}  // namespace quorix::shell
