#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorix {

// A value or the failure text that a command rejects with.
template <typename T>
struct Outcome {
  std::optional<T> value;
  std::string error;

  static Outcome success(T v) { return Outcome{std::move(v), {}}; }
  static Outcome failure(std::string text) { return Outcome{std::nullopt, std::move(text)}; }
  explicit operator bool() const { return value.has_value(); }
};

// The accessory as the pages see it.
struct BleDevice {
  std::string id;
  std::string name;
  std::string address;  // the same identifier text as id
  std::optional<std::uint8_t> battery;
  std::int16_t rssi = 0;
  bool connected = false;

  bool operator==(const BleDevice&) const = default;
};

// {"id", "name", "address", "rssi", "connected", "battery"} in this order; battery null when absent.
nlohmann::ordered_json serialize_ble_device(const BleDevice& device);

// Payload of "bluetooth://connection-lost", keys in this order.
struct ConnectionLostPayload {
  std::string device_id;
  std::string name;
  std::string address;
  std::string reason;
};
nlohmann::ordered_json serialize_connection_lost(const ConnectionLostPayload& payload);

// The scripts' records. Parsing is strict: a key twice, a missing required key, a value of the wrong
// type or out of range, or text after the value fails; keys not named are ignored.
struct MacosConnectResult {
  bool ok = false;
  std::optional<std::string> error;
  std::optional<BleDevice> device;
};
using MacosConnectionEvent = ConnectionLostPayload;
struct MacosConnectionEventLine {
  std::string event;
  MacosConnectionEvent fields;
};

// A JSON array of MacosScannedDevice objects, each already a BleDevice.
Outcome<std::vector<BleDevice>> parse_scanned_devices(std::string_view text);
Outcome<MacosConnectResult> parse_connect_result(std::string_view text);
Outcome<MacosConnectionEventLine> parse_connection_event(std::string_view text);

// Connected devices first, then higher rssi, then name by bytes.
bool ble_device_order(const BleDevice& a, const BleDevice& b);

}  // namespace quorix
