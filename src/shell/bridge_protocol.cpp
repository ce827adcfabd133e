/*
 * Parses and checks the messages pages send over the bridge, and builds the refusal texts the
 * shell answers with. `parse_bridge_message` rejects text nested past `kMaxJsonDepth` before
 * parsing it. When the text is too deep or is not JSON, `recover_call_id` scans the raw text
 * without recursing for a top-level integer `id`, so the page's call can still be rejected rather
 * than left waiting. The remaining functions split built-in command names, check event names and
 * read bounded window number pairs.
 */
#include "shell/bridge_protocol.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "support/json_depth.hpp"

namespace quorix::shell {

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skip_space(std::string_view text, std::size_t& i) {
  while (i < text.size() && is_json_space(text[i])) ++i;
}

// Moves past the string that starts at `i` (at its quote); false when it does not end.
bool skip_string(std::string_view text, std::size_t& i) {
  // A backslash skips the character after it, so an escaped quote does not end the string.
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      ++i;
      return true;
    }
  }
  return false;
}

// Moves to the comma or brace that ends the member value starting at `i`, minding nested values
// without recursing.
bool skip_value(std::string_view text, std::size_t& i) {
  // Counts open brackets of either kind. A comma or closing brace at depth zero ends the member,
  // for example `[1,{"a":2}],` stops at the final comma.
  int depth = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      if (!skip_string(text, i)) return false;
      continue;
    }
    if (depth == 0 && (c == ',' || c == '}')) return true;
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') --depth;
    // More closers than openers means malformed text, so the scan gives up.
    if (depth < 0) return false;
    ++i;
  }
  return false;
}

}  // namespace

// Looks only at top-level members and returns whatever id was seen before the text breaks off:
// `{"id": 7, "cmd": ` yields 7.
std::optional<long long> recover_call_id(std::string_view text) {
  std::optional<long long> id;
  std::size_t i = 0;
  skip_space(text, i);
  if (i >= text.size() || text[i] != '{') return id;
  ++i;
  for (;;) {
    skip_space(text, i);
    if (i >= text.size() || text[i] != '"') return id;
    const std::size_t key_start = i;
    if (!skip_string(text, i)) return id;
    // The key keeps its quotes and escapes, so only the literal spelling "id" matches.
    const std::string_view key = text.substr(key_start, i - key_start);
    skip_space(text, i);
    if (i >= text.size() || text[i] != ':') return id;
    ++i;
    skip_space(text, i);
    if (key == "\"id\"") {
      long long value = 0;
      const char* begin = text.data() + i;
      const char* end = text.data() + text.size();
      const auto [next, ec] = std::from_chars(begin, end, value);
      // `7` and `-3` pass; `7.5` and `1e3` are refused because the parse stops at `.` or `e`; an
      // out-of-range number sets `ec` and gives no id.
      const bool integer =
          ec == std::errc() && next != begin && (next == end || (*next != '.' && *next != 'e' && *next != 'E'));
      // Duplicate keys: the last one counts, as it does for the parser.
      id = integer ? std::optional<long long>(value) : std::nullopt;
    }
    if (!skip_value(text, i)) return id;
    // `skip_value` returned true, so the character here is a comma or a closing brace.
    if (text[i] == '}') return id;
    ++i;
  }
}

std::variant<BridgeMessage, BridgeError> parse_bridge_message(const std::string& text) {
  if (json_nests_deeper_than(text, kMaxJsonDepth)) {
    return BridgeError{recover_call_id(text),
                       "bridge message nests deeper than " + std::to_string(kMaxJsonDepth) + " levels"};
  }
  // Exceptions are off, so a parse failure shows as a discarded value.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return BridgeError{recover_call_id(text), "bridge message is not JSON"};
  // Valid JSON that is not an object carries no id to answer with.
  if (!json.is_object()) return BridgeError{std::nullopt, "bridge message is not a JSON object"};
  const auto id = json.find("id");
  // A float id such as `7.0` is not an integer and is refused without an id.
  if (id == json.end() || !id->is_number_integer()) {
    return BridgeError{std::nullopt, "bridge message has no integer id"};
  }
  BridgeMessage message;
  message.id = id->get<long long>();
  const auto cmd = json.find("cmd");
  if (cmd == json.end() || !cmd->is_string()) {
    // From here on the id is known, so the page's call gets the error as its answer.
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
  // Splits at the first dot: "a.b.c" gives group "a" and operation "b.c"; a name without a dot is
  // not built in.
  const auto dot = cmd.find('.');
  if (dot == std::string::npos) return std::nullopt;
  return BuiltinName{cmd.substr(0, dot), cmd.substr(dot + 1)};
}

bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  // Only ASCII letters, digits and `- / : _` are accepted, so a space or any non-ASCII byte
  // refuses the name.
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

namespace quorix::shell {

namespace {

std::string number_text(double value) {
  char buf[32];
  // Seventeen significant digits print a double exactly enough to read back, for example 0.1
  // prints as 0.10000000000000001.
  std::snprintf(buf, sizeof buf, "%.17g", value);
  return buf;
}

}  // namespace

std::variant<std::pair<int, int>, std::string> read_window_pair(const nlohmann::json& args, const std::string& cmd,
                                                                const char* first, const char* second, double divisor,
                                                                const WindowPairLimits& limits) {
  int out[2] = {0, 0};
  const char* keys[2] = {first, second};
  const double hi[2] = {limits.hi_first, limits.hi_second};
  for (int i = 0; i < 2; ++i) {
    const std::string range = number_text(limits.lo) + " to " + number_text(hi[i]) + " logical pixels";
    // Arguments that are not an object make both keys missing, so the call is refused.
    const auto it = args.is_object() ? args.find(keys[i]) : args.end();
    if (it == args.end() || !it->is_number()) {
      return cmd + " refused: " + keys[i] + " must be a number from " + range;
    }
    const double raw = it->get<double>();
    // The range is checked on the divided value, while the refusal text quotes the raw one: raw
    // 2000 with divisor 2 is checked as 1000.
    const double value = raw / divisor;
    // `isfinite` also refuses NaN, which would pass both comparisons, and the infinity a zero
    // divisor gives.
    if (!std::isfinite(value) || value < limits.lo || value > hi[i]) {
      return cmd + " refused: " + keys[i] + " " + number_text(raw) + " is not within " + range;
    }
    // The cast truncates toward zero, so 99.9 becomes 99.
    out[i] = static_cast<int>(value);
  }
  return std::pair{out[0], out[1]};
}

std::optional<std::string> optional_text_arg(const nlohmann::json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  // A present value that is not a string makes `get` throw the library's `type_error`.
  return it->get<std::string>();
}

}  // namespace quorix::shell
