// A page's bridge message: parsed, and when accepted written back out as the answer would be.
#include <cstddef>
#include <cstdint>
#include <string>

#include "shell/bridge_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto parsed = quorix::shell::parse_bridge_message(text);
  if (auto* message = std::get_if<quorix::shell::BridgeMessage>(&parsed)) {
    const nlohmann::json copy = message->args;
    (void)copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    (void)quorix::shell::builtin_name(message->cmd);
    (void)quorix::shell::valid_event_name(message->cmd);
  }
  (void)quorix::shell::recover_call_id(text);
  return 0;
}
