#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// Reads one message of a page: {"id": integer, "cmd": text, "args": object}. Text that nests
// deeper than the JSON depth bound is refused before it is parsed.
std::variant<BridgeMessage, BridgeError> parse_bridge_message(const std::string& text);

// The integer "id" member of a top-level object in text that may not be JSON as a whole, so that
// a refused message still gets its answer.
std::optional<long long> recover_call_id(std::string_view text);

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

namespace quorix::shell {

// The largest window coordinate and size the window system takes.
inline constexpr int kWindowCoordinateLimit = 32767;

// Two number members of a window operation's arguments (x/y, width/height), divided by `divisor`
// (physical to logical pixels), each finite and within [lo, hi]. Anything else gives the text the
// operation is refused with.
struct WindowPairLimits {
  double lo;
  double hi_first;
  double hi_second;
};
std::variant<std::pair<int, int>, std::string> read_window_pair(const nlohmann::json& args, const std::string& cmd,
                                                                const char* first, const char* second, double divisor,
                                                                const WindowPairLimits& limits);

// An optional text argument: absent or null is none; any other type throws the JSON reader's type error.
std::optional<std::string> optional_text_arg(const nlohmann::json& args, const char* key);

}  // namespace quorix::shell
