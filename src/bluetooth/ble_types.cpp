/*
 * Parses the scripts' JSON records into devices, connect results and connection events, and
 * serializes devices and connection-lost payloads for the pages. Each parse goes through
 * parse_strict, which rejects repeated keys, then through member and the typed helpers, which
 * throw ParseFailure with a path such as "device[2].rssi". guarded turns such a throw, or any
 * exception of the JSON library, into a failed Outcome carrying its text. ble_device_order is the
 * order the scan sorts by.
 */
#include "bluetooth/ble_types.hpp"

#include <limits>
#include <set>
#include <stdexcept>

namespace quorix {

namespace {

using Json = nlohmann::json;

// Carries the failure text that guarded returns as the Outcome's error.
struct ParseFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses one JSON value, rejecting any object that names a key twice.
Json parse_strict(std::string_view text) {
  // A stack of key sets, one per open object, so a key repeated inside a nested object is not
  // taken as a duplicate of the outer object's key.
  std::vector<std::set<std::string>> seen;
  auto callback = [&seen](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        seen.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::key:
        // insert reports false when the innermost object already had the key; the ParseFailure
        // thrown here is not a parse_error, so it passes the catch below unchanged.
        if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second) {
          throw ParseFailure("duplicate field `" + parsed.get<std::string>() + "`");
        }
        break;
      default:
        break;
    }
    // Returning true keeps every value; the callback only checks keys.
    return true;
  };
  try {
    // The library's parse fails on text after the value; its parse_error is rethrown as
    // ParseFailure so guarded reports the library's message.
    return Json::parse(text.begin(), text.end(), callback);
  } catch (const Json::parse_error& e) {
    throw ParseFailure(e.what());
  }
}

// Names a value's kind for failure texts, e.g. 3.5 gives "floating point `3.5`"; strings go
// through dump, so they appear quoted and escaped.
std::string type_text(const Json& v) {
  if (v.is_number_float()) return "floating point `" + v.dump() + "`";
  if (v.is_number_integer()) return "integer `" + v.dump() + "`";
  if (v.is_string()) return "string " + v.dump();
  if (v.is_boolean()) return "boolean `" + v.dump() + "`";
  if (v.is_null()) return "null";
  if (v.is_array()) return "sequence";
  return "map";
}

[[noreturn]] void fail_type(const std::string& record, const std::string& key, const Json& v,
                            const std::string& expected) {
  throw ParseFailure(record + "." + key + ": invalid type: " + type_text(v) + ", expected " + expected);
}

// An absent required key throws "record: missing field `key`"; an absent optional key gives null,
// while a present JSON null is returned as a value that callers treat as absent.
const Json* member(const Json& obj, const std::string& record, const std::string& key, bool required) {
  const auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) throw ParseFailure(record + ": missing field `" + key + "`");
    return nullptr;
  }
  return &*it;
}

std::string string_member(const Json& obj, const std::string& record, const std::string& key) {
  const Json& v = *member(obj, record, key, true);
  if (!v.is_string()) fail_type(record, key, v, "a string");
  return v.get<std::string>();
}

bool bool_member(const Json& obj, const std::string& record, const std::string& key) {
  const Json& v = *member(obj, record, key, true);
  if (!v.is_boolean()) fail_type(record, key, v, "a boolean");
  return v.get<bool>();
}

// An integer within [lo, hi]; numbers with a fraction or an exponent are not integers.
std::int64_t integer_in(const Json& v, const std::string& record, const std::string& key, std::int64_t lo,
                        std::int64_t hi, const std::string& expected) {
  if (!v.is_number_integer()) fail_type(record, key, v, expected);
  // The library stores non-negative parsed integers as unsigned, so one above hi is flagged before
  // it is read as int64, which could overflow. For rssi, 40000 is caught here and -40000 by the lo
  // check; the message shows the original value.
  const bool too_big = v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(hi);
  const std::int64_t n = too_big ? hi : v.get<std::int64_t>();
  if (too_big || n < lo || n > hi) {
    throw ParseFailure(record + "." + key + ": invalid value: integer `" + v.dump() + "`, expected " + expected);
  }
  return n;
}

void require_object(const Json& v, const std::string& record) {
  if (!v.is_object()) throw ParseFailure(record + ": invalid type: " + type_text(v) + ", expected an object");
}

BleDevice device_from(const Json& obj, const std::string& record) {
  require_object(obj, record);
  BleDevice d;
  d.id = string_member(obj, record, "id");
  d.name = string_member(obj, record, "name");
  d.address = string_member(obj, record, "address");
  // The range check makes the narrowing cast keep the value.
  d.rssi =
      static_cast<std::int16_t>(integer_in(*member(obj, record, "rssi", true), record, "rssi", -32768, 32767, "i16"));
  d.connected = bool_member(obj, record, "connected");
  // An absent or null battery leaves it empty; any other value must be an integer from 0 to 255.
  if (const Json* b = member(obj, record, "battery", false); b != nullptr && !b->is_null()) {
    d.battery = static_cast<std::uint8_t>(integer_in(*b, record, "battery", 0, 255, "u8 or null"));
  }
  return d;
}

// Runs the parse and maps both exception kinds to a failure Outcome, so no parse error leaves
// these functions as an exception.
template <typename T, typename F>
Outcome<T> guarded(F f) {
  try {
    return Outcome<T>::success(f());
  } catch (const ParseFailure& e) {
    return Outcome<T>::failure(e.what());
  } catch (const Json::exception& e) {
    return Outcome<T>::failure(e.what());
  }
}

}  // namespace

// ordered_json keeps insertion order, which fixes the key order the pages receive.
nlohmann::ordered_json serialize_ble_device(const BleDevice& device) {
  nlohmann::ordered_json out;
  out["id"] = device.id;
  out["name"] = device.name;
  out["address"] = device.address;
  out["rssi"] = device.rssi;
  out["connected"] = device.connected;
  out["battery"] = device.battery ? nlohmann::ordered_json(*device.battery) : nlohmann::ordered_json(nullptr);
  return out;
}

nlohmann::ordered_json serialize_connection_lost(const ConnectionLostPayload& payload) {
  nlohmann::ordered_json out;
  out["device_id"] = payload.device_id;
  out["name"] = payload.name;
  out["address"] = payload.address;
  out["reason"] = payload.reason;
  return out;
}

Outcome<std::vector<BleDevice>> parse_scanned_devices(std::string_view text) {
  return guarded<std::vector<BleDevice>>([&] {
    const Json value = parse_strict(text);
    // The top level must be an array; each element's record name carries its index for failure
    // texts.
    if (!value.is_array()) throw ParseFailure("invalid type: " + type_text(value) + ", expected a sequence");
    std::vector<BleDevice> devices;
    for (std::size_t i = 0; i < value.size(); ++i) {
      devices.push_back(device_from(value[i], "device[" + std::to_string(i) + "]"));
    }
    return devices;
  });
}

Outcome<MacosConnectResult> parse_connect_result(std::string_view text) {
  return guarded<MacosConnectResult>([&] {
    const Json value = parse_strict(text);
    require_object(value, "result");
    MacosConnectResult r;
    r.ok = bool_member(value, "result", "ok");
    // Only ok is required; error and device may each be absent or null, and a present error must
    // be a string.
    if (const Json* e = member(value, "result", "error", false); e != nullptr && !e->is_null()) {
      if (!e->is_string()) fail_type("result", "error", *e, "a string or null");
      r.error = e->get<std::string>();
    }
    if (const Json* d = member(value, "result", "device", false); d != nullptr && !d->is_null()) {
      r.device = device_from(*d, "result.device");
    }
    return r;
  });
}

// All five string fields are required; the event name is not checked against any list here.
Outcome<MacosConnectionEventLine> parse_connection_event(std::string_view text) {
  return guarded<MacosConnectionEventLine>([&] {
    const Json value = parse_strict(text);
    require_object(value, "event");
    MacosConnectionEventLine line;
    line.event = string_member(value, "event", "event");
    line.fields.device_id = string_member(value, "event", "device_id");
    line.fields.name = string_member(value, "event", "name");
    line.fields.address = string_member(value, "event", "address");
    line.fields.reason = string_member(value, "event", "reason");
    return line;
  });
}

bool ble_device_order(const BleDevice& a, const BleDevice& b) {
  // When the connection state differs, a.connected decides, so connected devices sort first; then
  // higher rssi first, e.g. -40 before -70.
  if (a.connected != b.connected) return a.connected;
  if (a.rssi != b.rssi) return a.rssi > b.rssi;
  return a.name < b.name;  // std::string compares bytes as unsigned char
}

}  // namespace quorix
