// The Bluetooth commands end to end: the shipped scripts (shortened copies) against a mocked BlueZ.
#include "bluetooth/ble_commands.hpp"

#include <gtest/gtest.h>

#include <future>

#include "bluetooth/ble_connection.hpp"
#include "bluetooth/ble_link.hpp"
#include "bluez_mock.hpp"
#include "recording_app.hpp"

namespace quorix::testing_bluez {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

using quorix::testing::RecordingApp;
RecordingApp& app() { return RecordingApp::instance(); }

std::pair<bool, Json> run(void (*body)(const CommandCall&), Json args = Json::object()) {
  auto promise = std::make_shared<std::promise<std::pair<bool, Json>>>();
  auto future = promise->get_future();
  CommandCall call;
  call.name = "cmd";
  call.args = std::move(args);
  call.app = &app();
  call.reply = std::make_shared<Reply>([promise](bool ok, const Json& v) { promise->set_value({ok, v}); });
  body(call);
  if (future.wait_for(30s) != std::future_status::ready) return {false, "no answer"};
  return future.get();
}

class BleCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app().clear();  // the events of the test before are not this one's
    set_ble_script_texts_for_testing(short_scan_script(), short_connect_script());
    bluez_.call("AddAdapter", {"string:hci0", "string:host"});
    bluez_.call("AddQuorixDevice", {"string:hci0", "string:AA:BB:CC:DD:EE:01", "string:Quorix-A", "int16:-40"});
    bluez_.call("AddAccessoryGatt", {"string:hci0", "string:AA:BB:CC:DD:EE:01", "int32:77", "string:both"});
    bluez_.call("AddQuorixDevice", {"string:hci0", "string:AA:BB:CC:DD:EE:02", "string:Quorix-B", "int16:-30"});
  }
  void TearDown() override {
    auto& slot = ble_connection_slot();
    std::lock_guard guard(slot.lock);
    if (slot.held) stop_ble_helper(*slot.held);
    slot.held.reset();
    set_ble_script_texts_for_testing(std::nullopt, std::nullopt);
  }
  // The pages hear of the held accessory's lost link with `reason`, and the connection is let go.
  static void expect_lost_link(const std::string& reason) {
    const auto event = app().wait_event(0);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->first, "bluetooth://connection-lost");
    Json expected = Json::parse(R"({"device_id":"AA:BB:CC:DD:EE:01","name":"Quorix-A",
                                    "address":"AA:BB:CC:DD:EE:01"})");
    expected["reason"] = reason;
    EXPECT_EQ(event->second, expected);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (run(is_button_listening).second == true && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(run(is_button_listening).second, false);
  }
  MockBluez bluez_;
};

TEST_F(BleCommands, ScanConnectListenDisconnect) {
  auto [ok, list] = run(scan_devices);
  ASSERT_TRUE(ok) << list;
  EXPECT_EQ(list, Json::parse(R"([
    {"id":"AA:BB:CC:DD:EE:02","name":"Quorix-B","address":"AA:BB:CC:DD:EE:02","rssi":-30,"connected":false,"battery":null},
    {"id":"AA:BB:CC:DD:EE:01","name":"Quorix-A","address":"AA:BB:CC:DD:EE:01","rssi":-40,"connected":false,"battery":null}])"));

  auto [connected, device] = run(connect_device, {{"device_id", "AA:BB:CC:DD:EE:01"}});
  ASSERT_TRUE(connected) << device;
  EXPECT_EQ(device, Json::parse(R"({"id":"AA:BB:CC:DD:EE:01","name":"Quorix-A","address":"AA:BB:CC:DD:EE:01",
                                    "rssi":0,"connected":true,"battery":77})"));
  EXPECT_EQ(run(is_button_listening).second, true);

  // The held device comes first, with its battery, merged with what the scan saw.
  auto [scanned, merged] = run(scan_devices);
  ASSERT_TRUE(scanned) << merged;
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0]["id"], "AA:BB:CC:DD:EE:01");
  EXPECT_EQ(merged[0]["connected"], true);
  EXPECT_EQ(merged[0]["battery"], 77);

  auto [done, value] = run(disconnect_device, {{"device_id", "AA:BB:CC:DD:EE:01"}});
  EXPECT_TRUE(done) << value;
  EXPECT_EQ(value, nullptr);
  const auto event = app().wait_event(0);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->first, "bluetooth://disconnect");
  EXPECT_EQ(run(is_button_listening).second, false);
}

TEST_F(BleCommands, LostLinkReachesThePages) {
  ASSERT_TRUE(run(start_button_listener, {{"device_id", "AA:BB:CC:DD:EE:01"}}).first);
  EXPECT_EQ(run(is_button_listening).second, true);
  bluez_.call("SetPowered", {"string:hci0", "boolean:false"});
  expect_lost_link("bluetooth_off");
}

// The adapter goes away without a word about the device: the script ends with a failure line, not a
// lost line, and the pages learn of the lost link all the same.
TEST_F(BleCommands, AdapterGoneReachesThePagesAsALostLink) {
  app().clear();
  ASSERT_TRUE(run(connect_device, {{"device_id", "AA:BB:CC:DD:EE:01"}}).first);
  bluez_.call("RemoveAdapter", {"string:hci0"});
  expect_lost_link("device_disconnected");
}

}  // namespace
}  // namespace quorix::testing_bluez
