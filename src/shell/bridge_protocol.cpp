#include "shell/bridge_protocol.hpp"

namespace quorix::shell {

std::variant<BridgeMessage, BridgeError> parse_bridge_message(const std::string& text) {
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return BridgeError{std::nullopt, "bridge message is not JSON"};
  if (!json.is_object()) return BridgeError{std::nullopt, "bridge message is not a JSON object"};
  const auto id = json.find("id");
  if (id == json.end() || !id->is_number_integer()) {
    return BridgeError{std::nullopt, "bridge message has no integer id"};
  }
  BridgeMessage message;
  message.id = id->get<long long>();
  const auto cmd = json.find("cmd");
  if (cmd == json.end() || !cmd->is_string()) {
    return BridgeError{message.id, "bridge message names no command"};
  }
  message.cmd = cmd->get<std::string>();
  const auto args = json.find("args");
  if (args == json.end() || args->is_null()) {
    message.args = nlohmann::json::object();
  } else if (!args->is_object()) {
    return BridgeError{message.id, "arguments of command " + message.cmd + " must be a JSON object"};
  } else {
    message.args = *args;
  }
  return message;
}

std::optional<BuiltinName> builtin_name(const std::string& cmd) {
  const auto dot = cmd.find('.');
  if (dot == std::string::npos) return std::nullopt;
  return BuiltinName{cmd.substr(0, dot), cmd.substr(dot + 1)};
}

bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  for (const unsigned char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string not_allowed_text(const std::string& cmd, const std::string& window) {
  return cmd + " not allowed on window \"" + window + "\": it is not in the application's command permissions";
}

std::string not_provided_text(const std::string& cmd) {
  return cmd + " is allowed but not provided by this application";
}

}  // namespace quorix::shell
