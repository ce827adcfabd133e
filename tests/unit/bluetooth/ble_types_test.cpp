/*
 * Tests the JSON shapes for BLE devices and connection-lost notices, and the strict parsers for
 * scan lists, connect results and connection events. The parsers reject duplicate keys,
 * out-of-range or wrongly typed fields, missing fields and trailing text, but ignore unknown
 * members. Overflowing numbers and very deep nesting must fail with an error instead of throwing.
 * It also tests the device sort order and the UTF-8, trim and quoting helpers.
 */
#include "bluetooth/ble_types.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "bluetooth/ble_text.hpp"

namespace quorix {
namespace {

TEST(BleDevice, SerializesInItsMemberOrder) {
  // The braced order puts battery before rssi, yet the expected text puts battery last. The
  // whole-string compare therefore fixes the exact key order, and shows an absent battery written
  // as null.
  BleDevice d{"AA:BB:CC:DD:EE:FF", "Quorix-1", "AA:BB:CC:DD:EE:FF", std::nullopt, -42, true};
  EXPECT_EQ(serialize_ble_device(d).dump(),
            R"({"id":"AA:BB:CC:DD:EE:FF","name":"Quorix-1","address":"AA:BB:CC:DD:EE:FF","rssi":-42,)"
            R"("connected":true,"battery":null})");
  // 255 is the top of the uint8 range and must come out as a plain number.
  d.battery = 255;
  EXPECT_EQ(serialize_ble_device(d)["battery"], 255);
  // The four strings come out under the keys device_id, name, address and reason, in that order.
  EXPECT_EQ(serialize_connection_lost({"a", "n", "b", "r"}).dump(),
            R"({"device_id":"a","name":"n","address":"b","reason":"r"})");
}

// When battery_member is given it must start with a comma. The empty default leaves battery out,
// and an absent battery parses to nullopt (see the second device below).
std::string device_json(const std::string& rssi, const std::string& battery_member = "") {
  return R"({"id":"X","name":"Quorix-X","address":"X","rssi":)" + rssi + R"(,"connected":false)" + battery_member + "}";
}

TEST(ScannedDevices, ParseRules) {
  // Each row holds the input, whether parsing should succeed, and a substring a failure's error
  // must contain. The rows show that rssi must be a whole number in [-32768, 32767], so "-4e1"
  // fails even though it equals -40. Battery must be null or an integer in 0..255. Nothing may
  // follow the array, the top level must be an array, and every element must be an object.
  const struct {
    std::string text;
    bool ok;
    std::string error_part;
  } cases[] = {
      {"[" + device_json("-32768") + "]", true, ""},
      {"[" + device_json("32767") + "]", true, ""},
      {"[" + device_json("40000") + "]", false, "rssi"},
      {"[" + device_json("-32769") + "]", false, "rssi"},
      {"[" + device_json("18446744073709551615") + "]", false, "rssi"},
      {"[" + device_json("1.5") + "]", false, "floating point"},
      {"[" + device_json("-4e1") + "]", false, "floating point"},
      {"[" + device_json("-40", R"(,"battery":null)") + "]", true, ""},
      {"[" + device_json("-40", R"(,"battery":255)") + "]", true, ""},
      {"[" + device_json("-40", R"(,"battery":256)") + "]", false, "battery"},
      {"[" + device_json("-40", R"(,"battery":-1)") + "]", false, "battery"},
      {"[" + device_json("-40", R"(,"battery":"5")") + "]", false, "battery"},
      {"[" + device_json("-40", R"(,"extra":{"deep":[1,2]})") + "]", true, ""},
      {"[" + device_json("-40", R"(,"rssi":-41)") + "]", false, "duplicate field `rssi`"},
      {R"([{"id":"X","name":"Quorix-X","rssi":1,"connected":false}])", false, "missing field `address`"},
      {R"([{"id":"X","name":"Quorix-X","address":5,"rssi":1,"connected":false}])", false, "address"},
      {R"([{"id":"X","name":"Quorix-X","address":"X","rssi":1,"connected":1}])", false, "connected"},
      {"[" + device_json("-40") + "] x", false, "parse error"},
      {"[" + device_json("-40") + "][]", false, "parse error"},
      {"", false, "parse error"},
      {R"({"id":"X"})", false, "expected a sequence"},
      {"[1]", false, "expected an object"},
      {"[]", true, ""},
  };
  // Only failing rows check the error text; a success row's error is just printed if the result is
  // wrong.
  for (const auto& c : cases) {
    const auto parsed = parse_scanned_devices(c.text);
    EXPECT_EQ(static_cast<bool>(parsed), c.ok) << c.text << " -> " << parsed.error;
    if (!c.ok) {
      EXPECT_NE(parsed.error.find(c.error_part), std::string::npos) << c.text << " -> " << parsed.error;
    }
  }
  // Two devices, checked so the result keeps input order: the first has battery 100 and rssi -7,
  // the second has no battery.
  const auto battery =
      parse_scanned_devices("[" + device_json("-7", R"(,"battery":100)") + "," + device_json("3") + "]");
  ASSERT_TRUE(battery);
  EXPECT_EQ((*battery.value)[0].battery, std::optional<std::uint8_t>(100));
  EXPECT_EQ((*battery.value)[0].rssi, -7);
  EXPECT_EQ((*battery.value)[1].battery, std::nullopt);
}

TEST(ConnectLines, ParseRules) {
  // The unknown "later" member is ignored, and the nested device is held to the same field rules
  // as a scan entry.
  auto ok = parse_connect_result(R"({"ok":true,"later":1,"device":)" + device_json("0", R"(,"battery":9)") + "}");
  ASSERT_TRUE(ok) << ok.error;
  EXPECT_TRUE(ok.value->ok);
  EXPECT_EQ(ok.value->device->battery, std::optional<std::uint8_t>(9));
  auto failed = parse_connect_result(R"({"ok":false,"error":"device_not_found"})");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed.value->error, "device_not_found");
  // A null error or device reads as absent, the same as leaving the key out.
  auto null_error = parse_connect_result(R"({"ok":false,"error":null,"device":null})");
  ASSERT_TRUE(null_error);
  EXPECT_FALSE(null_error.value->error);
  EXPECT_FALSE(null_error.value->device);
  // The rejected inputs are a duplicate key, a missing "ok", a non-boolean "ok", a numeric error,
  // a device missing its fields, trailing text, and an array at the top level.
  for (const char* bad :
       {R"({"ok":true,"ok":true})", R"({"error":"x"})", R"({"ok":"yes"})", R"({"ok":false,"error":3})",
        R"({"ok":true,"device":{"id":"X"}})", R"({"ok":true} {})", "[]"}) {
    EXPECT_FALSE(parse_connect_result(bad)) << bad;
  }

  // The extra "x" member is ignored. The next two checks show that "reason" is required and a
  // repeated "event" key fails.
  auto lost = parse_connection_event(
      R"({"event":"connection_lost","device_id":"A","name":"Quorix-A","address":"A","reason":"bluetooth_off","x":0})");
  ASSERT_TRUE(lost) << lost.error;
  EXPECT_EQ(lost.value->event, "connection_lost");
  EXPECT_EQ(lost.value->fields.reason, "bluetooth_off");
  EXPECT_FALSE(parse_connection_event(R"({"event":"connection_lost","device_id":"A","name":"n","address":"A"})"));
  EXPECT_FALSE(
      parse_connection_event(R"({"event":"a","event":"b","device_id":"A","name":"n","address":"A","reason":"r"})"));
}

// 1e999 lies past the double range and must surface as a "number overflow" error, not an
// exception. 100000 nested arrays must also fail, not exhaust the stack.
TEST(ScriptOutputs, NumbersBeyondTheDoubleRangeAndDeepValuesFailWithoutThrowing) {
  const auto overflow = parse_scanned_devices("[" + device_json("1e999") + "]");
  EXPECT_FALSE(overflow);
  EXPECT_NE(overflow.error.find("number overflow"), std::string::npos) << overflow.error;
  EXPECT_FALSE(parse_connect_result(R"({"ok":true,"x":-1e999})"));
  EXPECT_FALSE(parse_connection_event(R"({"event":"connection_lost","n":1e999})"));
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(parse_scanned_devices(deep));
  // An unnamed key is ignored however deep its value.
  EXPECT_TRUE(parse_connect_result(R"({"ok":true,"x":)" + deep + "}"));
}

// Connected devices come first (id 4, despite -90), then stronger rssi (id 5 at -10). Ties are
// then broken by raw name bytes: "Quorix-" sorts before "Quorix-B" (0x42), then "Quorix-a" (0x61),
// then the 0xC3 lead byte of id 6.
TEST(BleDeviceOrder, ConnectedThenSignalThenNameBytes) {
  std::vector<BleDevice> list = {
      {"1", "Quorix-a", "1", {}, -50, false}, {"2", "Quorix-B", "2", {}, -50, false},
      {"3", "Quorix-", "3", {}, -50, false},  {"4", "Quorix-z", "4", {}, -90, true},
      {"5", "Quorix-c", "5", {}, -10, false}, {"6", "Quorix-\xC3\xA9", "6", {}, -50, false},
  };
  std::stable_sort(list.begin(), list.end(), ble_device_order);
  std::vector<std::string> ids;
  for (const auto& d : list) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"4", "5", "3", "2", "1", "6"}));
}

// The rejected inputs are a lone 0xFF, a truncated two-byte sequence, an encoded surrogate, an
// overlong NUL and a code point above U+10FFFF. trim_white also strips U+3000 (E3 80 80).
// debug_quoted escapes controls, DEL and U+200B, but keeps printable non-ASCII such as é.
TEST(BleText, Utf8TrimAndDebugQuoting) {
  EXPECT_FALSE(utf8_error("plain \xC3\xA9 \xF0\x9F\x98\x80"));
  for (const char* bad : {"\xFF", "a\xC3", "\xED\xA0\x80", "\xC0\x80", "\xF4\x90\x80\x80"}) {
    EXPECT_TRUE(utf8_error(bad)) << bad;
  }
  EXPECT_EQ(*utf8_error("ab\xFF"), "invalid utf-8 sequence starting at byte index 2");
  EXPECT_EQ(trim_white(" \t\n\xE3\x80\x80 x y \r\n"), "x y");
  EXPECT_EQ(trim_white("\n\n"), "");
  EXPECT_EQ(debug_quoted("a\"b\\c\n\r\t" + std::string(1, '\0') + "\x01\x7F\xC3\xA9\xE2\x80\x8B"),
            R"("a\"b\\c\n\r\t\0\u{1}\u{7f})"
            "\xC3\xA9"
            R"(\u{200b}")");
}

}  // namespace
}  // namespace quorix
