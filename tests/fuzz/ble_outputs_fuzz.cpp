// The Bluetooth scripts' outputs: the scan's device list and the connect script's lines.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bluetooth/ble_text.hpp"
#include "bluetooth/ble_types.hpp"
#include "support/utf8.hpp"

// The same bytes go to the scan-list parser raw, and then trimmed to the connect-result and
// connection-event parsers. Whatever each parser accepts is serialized, and dump() writes the JSON
// out.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto devices = quorix::parse_scanned_devices(text)) {
    for (const auto& device : *devices.value) (void)quorix::serialize_ble_device(device).dump();
  }
  const std::string_view line = quorix::trim_white(text);
  // Connect results that carry no device are parsed but not serialized.
  if (auto result = quorix::parse_connect_result(line); result && result.value->device) {
    (void)quorix::serialize_ble_device(*result.value->device).dump();
  }
  if (auto event = quorix::parse_connection_event(line)) {
    (void)quorix::serialize_connection_lost(event.value->fields).dump();
  }
  (void)quorix::debug_quoted(quorix::repair_utf8(text));
  return 0;
}
