// The two shipped scripts, shortened copies, run through the runner against a mocked BlueZ.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>

#include "bluetooth/ble_link.hpp"
#include "bluez_mock.hpp"
#include "platform/linux/bluetooth/script_runner.hpp"

namespace quorix::testing_bluez {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Arguments for the mock's methods are passed in dbus-send's typed form, so the address and
// adapter carry their "string:" prefix.
const std::string kA = "string:AA:BB:CC:DD:EE:01";
const std::string kHci = "string:hci0";

// Writes the script under the scan script's name, runs it until it exits and deletes the file
// again. When writing or running fails, the failure is recorded and an empty ScriptRun comes back,
// so the caller's checks fail on its fields instead of the test stopping here.
ScriptRun run_scan(const std::string& script = short_scan_script()) {
  std::string error;
  const auto path = write_helper_script(kScanScriptName, script, error);
  EXPECT_TRUE(path) << error;
  auto run = run_script_to_completion(*path, error);
  EXPECT_TRUE(run) << error;
  std::filesystem::remove(*path);
  return run ? *run : ScriptRun{};
}

// The connect script gets the short defaults with `changes` laid over them and receives
// `device_id` as its one argument. The returned session owns both the child and the file path, so
// the file goes away with the session.
std::unique_ptr<ScriptSession> start_connect(const std::string& device_id, const Constants& changes = {}) {
  std::string error;
  const auto path = write_helper_script(kConnectScriptName, short_connect_script(changes), error);
  EXPECT_TRUE(path) << error;
  auto child = start_script(*path, device_id, error);
  EXPECT_TRUE(child) << error;
  return std::make_unique<ScriptSession>(std::move(*child), *path);
}

// A missing line is recorded as a failure and yields JSON null, so the caller's comparison reports
// a mismatch; a line that is not JSON makes Json::parse throw.
Json line_json(const std::optional<std::string>& line) {
  if (!line) {
    ADD_FAILURE() << "no line";
    return nullptr;
  }
  return Json::parse(*line);
}

// Two mock calls make an accessory: one for the advertised device with its signal strength, one
// for its GATT side with the battery value and the heartbeat mode string, which goes to the mock
// unchanged.
void add_accessory(MockBluez& bluez, const std::string& address, const std::string& name, int rssi, int battery,
                   const std::string& heartbeat) {
  bluez.call("AddQuorixDevice", {kHci, "string:" + address, "string:" + name, "int16:" + std::to_string(rssi)});
  bluez.call("AddAccessoryGatt",
             {kHci, "string:" + address, "int32:" + std::to_string(battery), "string:" + heartbeat});
}

// Keeps the text between the first and the last double quote of the reply. For a reply ending in
// `string "9104=01:request"` it returns 9104=01:request; with no quote at all it returns "", which
// the tests read as no writes.
std::string heartbeats(MockBluez& bluez, const std::string& address = "AA:BB:CC:DD:EE:01") {
  const std::string reply = bluez.call("HeartbeatWrites", {kHci, "string:" + address});
  const auto open = reply.find('"');
  return open == std::string::npos ? "" : reply.substr(open + 1, reply.rfind('"') - open - 1);
}

// Polls every 20 ms and gives up once `limit` has passed. A limit of zero or less returns false
// without ever checking the condition.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Only names with the accessory prefix are kept ("Other" drops out). The expected list runs from
// the strongest signal to the weakest: -20, -35, -40, -60, -70.
TEST(BleScanScript, FindsAccessoriesSortedAndIgnoresOthers) {
  MockBluez bluez;
  bluez.call("AddAdapter", {kHci, "string:host"});
  bluez.call("AddQuorixDevice", {kHci, kA, "string:Quorix-A", "int16:-40"});
  bluez.call("AddQuorixDevice", {kHci, "string:AA:BB:CC:DD:EE:02", "string:Other", "int16:-30"});
  bluez.call("AddQuorixDevice", {kHci, "string:AA:BB:CC:DD:EE:03", "string:Quorix-C", "int16:-40"});
  // Already connected to the system, with the Battery service, and advertising too.
  add_accessory(bluez, "AA:BB:CC:DD:EE:04", "Quorix-B", -20, 50, "none");
  // The device is connected before the scan starts, so the scan reports it with "connected":true.
  bluez.call("ConnectDevice", {kHci, "string:AA:BB:CC:DD:EE:04"});
  // The advertised local name wins over the device's own name, both ways.
  bluez.call("AddQuorixDevice", {kHci, "string:AA:BB:CC:DD:EE:06", "string:Quorix-Own", "int16:-10"});
  // The advertised name "Elsewhere" takes precedence, so this device is left out even though its
  // own name has the prefix.
  bluez.call("AdvertiseName", {kHci, "string:AA:BB:CC:DD:EE:06", "string:Elsewhere", "int16:-10"});
  bluez.call("AddQuorixDevice", {kHci, "string:AA:BB:CC:DD:EE:07", "string:Plain", "int16:-70"});
  // Here the advertised name brings in a device whose own name lacks the prefix, and the list
  // shows it as Quorix-Adv.
  bluez.call("AdvertiseName", {kHci, "string:AA:BB:CC:DD:EE:07", "string:Quorix-Adv", "int16:-70"});

  // The reports below are sent while the scan runs: a loaded machine needs seconds for them.
  auto scan = std::async(std::launch::async, run_scan, short_scan_script({{"SCAN_DURATION", "8.0"}}));
  // The reports must arrive inside the scan window, so nothing is sent until the adapter shows
  // that discovery is on.
  ASSERT_TRUE(bluez.wait_discovering());
  // Found during the scan; a later report without a reading keeps the earlier one.
  bluez.call("AddQuorixDevice", {kHci, "string:AA:BB:CC:DD:EE:05", "string:Quorix-D", "int16:-60"});
  // A report with 0 carries no reading, so Quorix-C keeps its -40.
  bluez.call("Advertise", {kHci, "string:AA:BB:CC:DD:EE:03", "int16:0"});
  // A new reading replaces the old one: Quorix-A moves from -40 to -35 and ahead of Quorix-C.
  bluez.call("Advertise", {kHci, kA, "int16:-35"});
  // Blocks until the scan script has exited.
  const ScriptRun run = scan.get();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  ASSERT_FALSE(run.out.empty());
  // The output must be a single line: its one newline is the last character.
  EXPECT_EQ(run.out.back(), '\n');
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);
  EXPECT_EQ(Json::parse(run.out), Json::parse(R"([
    {"id":"AA:BB:CC:DD:EE:04","name":"Quorix-B","address":"AA:BB:CC:DD:EE:04","rssi":-20,"connected":true},
    {"id":"AA:BB:CC:DD:EE:01","name":"Quorix-A","address":"AA:BB:CC:DD:EE:01","rssi":-35,"connected":false},
    {"id":"AA:BB:CC:DD:EE:03","name":"Quorix-C","address":"AA:BB:CC:DD:EE:03","rssi":-40,"connected":false},
    {"id":"AA:BB:CC:DD:EE:05","name":"Quorix-D","address":"AA:BB:CC:DD:EE:05","rssi":-60,"connected":false},
    {"id":"AA:BB:CC:DD:EE:07","name":"Quorix-Adv","address":"AA:BB:CC:DD:EE:07","rssi":-70,"connected":false}])"));
  // Discovery must be switched off again once the script is done.
  EXPECT_NE(bluez.adapter_property("Discovering").find("boolean false"), std::string::npos);
}

TEST(BleScanScript, CentralStateFailures) {
  const struct {
    const char* name;
    bool adapter;
    bool powered;
    bool deny;
    std::string power_state;
    std::string err;
    // Only the limit a case waits for is short: the state wait for the adapter that never settles, and
    // no scan window at all for the scan that the power-off must end.
    Constants constants;
  } cases[] = {
      {"no adapter", false, true, false, "", "bluetooth_unsupported\n", {}},
      {"powered off", true, false, false, "", "bluetooth_not_ready\n", {}},
      {"access refused", true, true, true, "", "bluetooth_permission_denied\n", {}},
      {"stays in transition",
       true,
       true,
       false,
       "off-enabling",
       "bluetooth_state_timeout\n",
       {{"STATE_TIMEOUT", "1.5"}}},
      {"unnamed state", true, true, false, "sideways", "bluetooth_unknown_state\n", {}},
      {"switched off while scanning", true, true, false, "", "bluetooth_not_ready\n", {{"SCAN_DURATION", "120.0"}}},
  };
  // Each case gets its own private bus and mock, torn down at the end of the iteration.
  for (const auto& c : cases) {
    // With `deny` set, the bus policy refuses every message to org.bluez, which the script reports
    // as a permission failure.
    MockBluez bluez(c.deny);
    // Under the deny policy the mock's own set-up calls would be refused as well, so that case
    // adds no adapter and no device.
    if (c.adapter && !c.deny) bluez.call("AddAdapter", {kHci, "string:host"});
    if (!c.powered) bluez.call("SetPowered", {kHci, "boolean:false"});
    if (!c.power_state.empty()) bluez.call("SetPowerState", {kHci, "string:" + c.power_state});
    if (c.adapter && !c.deny) bluez.call("AddQuorixDevice", {kHci, kA, "string:Quorix-A", "int16:-40"});
    auto scan = std::async(std::launch::async, run_scan, short_scan_script(c.constants));
    // Only this case turns the power off, and only once discovery is running, so the power-off
    // ends a scan already in progress.
    if (std::string(c.name) == "switched off while scanning") {
      EXPECT_TRUE(bluez.wait_discovering());
      bluez.call("SetPowered", {kHci, "boolean:false"});
    }
    const ScriptRun run = scan.get();
    // Every failure exits with 1, writes nothing to stdout and writes exactly one reason line to
    // stderr.
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.err, c.err) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
  }
}

TEST(BleConnectScript, ByAddressWithBatteryAndHeartbeatUntilBluetoothOff) {
  MockBluez bluez;
  bluez.call("AddAdapter", {kHci, "string:host"});
  add_accessory(bluez, "AA:BB:CC:DD:EE:01", "Quorix-A", -40, 100, "both");
  auto session = start_connect("AA:BB:CC:DD:EE:01");
  EXPECT_EQ(line_json(session->next_line()), Json::parse(R"({"ok":true,"device":{"id":"AA:BB:CC:DD:EE:01",
    "name":"Quorix-A","address":"AA:BB:CC:DD:EE:01","rssi":0,"connected":true,"battery":100}})"));
  // The first writable candidate (9104) gets 0x01 with response, at once and then every interval.
  ASSERT_TRUE(session->wait_stderr("heartbeat_write_ok\n", 3));
  // The heartbeat interval is 0.2 s in the short script, so three writes of 01 with response to
  // 9104 arrive by the third "heartbeat_write_ok".
  EXPECT_TRUE(heartbeats(bluez).starts_with("9104=01:request,9104=01:request,9104=01:request"));
  // The accessory offers both candidates, but no write ever goes to 9112.
  EXPECT_EQ(heartbeats(bluez).find("9112"), std::string::npos);

  // Switching the adapter off must give a connection_lost line with the bluetooth_off reason, then
  // a clean exit with status 0.
  bluez.call("SetPowered", {kHci, "boolean:false"});
  EXPECT_EQ(line_json(session->next_line()), Json::parse(R"({"event":"connection_lost","device_id":"AA:BB:CC:DD:EE:01",
    "name":"Quorix-A","address":"AA:BB:CC:DD:EE:01","reason":"bluetooth_off"})"));
  EXPECT_EQ(session->wait_exit(), 0);
  // No further line may follow the lost-link line.
  EXPECT_FALSE(session->next_line(100ms));
  // Reading stderr waits for the stderr reader to finish, so the check sees everything the script
  // wrote before it exited.
  const std::string err = session->stderr_text();
  for (const char* line :
       {"[macos-ble-helper] central_state=poweredOn didOutputResult=false\n",
        "[macos-ble-helper] did_connect identifier=AA:BB:CC:DD:EE:01\n",
        "[macos-ble-helper] heartbeat_enabled characteristic=00009104-0000-1000-8000-00805F9B34FB "
        "write_type=withResponse\n",
        "[macos-ble-helper] output_connected identifier=AA:BB:CC:DD:EE:01 battery=100\n",
        "[macos-ble-helper] heartbeat_write_ok\n",
        "[macos-ble-helper] output_connection_lost identifier=AA:BB:CC:DD:EE:01 reason=bluetooth_off\n"}) {
    EXPECT_NE(err.find(line), std::string::npos) << line << err;
  }
}

TEST(BleConnectScript, NoBatteryLevelAboveHundredNoHeartbeatThenDeviceGone) {
  MockBluez bluez;
  bluez.call("AddAdapter", {kHci, "string:host"});
  // A battery value of 101 is above the valid range, so the result carries no battery field.
  add_accessory(bluez, "AA:BB:CC:DD:EE:01", "Quorix-A", -40, 101, "none");
  auto session = start_connect("AA:BB:CC:DD:EE:01");
  const Json result = line_json(session->next_line());
  EXPECT_TRUE(result["ok"]);
  EXPECT_FALSE(result["device"].contains("battery")) << result;
  // Without a heartbeat the link stays up; the monitor keeps watching it.
  const std::string watching = "monitor central_state=poweredOn system_bluetooth_off=false peripheral_state=connected";
  // Two monitor reports with the same state show that the link is being watched over several
  // intervals.
  ASSERT_TRUE(session->wait_stderr(watching, 2));
  // The script has neither written a line nor exited while the link is up.
  EXPECT_FALSE(session->next_line(10ms));
  EXPECT_FALSE(session->wait_exit(10ms));
  // Removing the device from the mock ends the link with the device_disconnected reason.
  bluez.call("DropDevice", {kHci, kA});
  EXPECT_EQ(line_json(session->next_line())["reason"], "device_disconnected");
  EXPECT_EQ(session->wait_exit(), 0);
  const std::string err = session->stderr_text();
  EXPECT_NE(err.find("heartbeat_disabled reason=service_not_found"), std::string::npos) << err;
  EXPECT_NE(err.find(watching), std::string::npos);
}

TEST(BleConnectScript, ByNameAndHeartbeatCharacteristicChoice) {
  const std::string k9104 = "00009104-0000-1000-8000-00805F9B34FB";
  const std::string k9112 = "00009112-0000-1000-8000-00805F9B34FB";
  const struct {
    std::string argument;
    std::string heartbeat;
    std::string first_write;  // "" when none is expected
    std::string log;
  } cases[] = {
      {"Quorix-A", "9112", "9112=01:request", "heartbeat_enabled characteristic=" + k9112 + " write_type=withResponse"},
      {"", "both-command", "9104=01:command",
       "heartbeat_enabled characteristic=" + k9104 + " write_type=withoutResponse"},
      {"Quorix-A", "readonly", "",
       "heartbeat_disabled reason=characteristic_not_writable candidates=" + k9104 + "," + k9112},
  };
  // The device with the stronger signal, Quorix-Other at -20, is present in every case, yet the
  // result must name Quorix-A each time.
  for (const auto& c : cases) {
    MockBluez bluez;
    bluez.call("AddAdapter", {kHci, "string:host"});
    bluez.call("AddQuorixDevice", {kHci, "string:AA:BB:CC:DD:EE:09", "string:Quorix-Other", "int16:-20"});
    // The mock is given 256 as the battery value, and the expected result has no battery field.
    add_accessory(bluez, "AA:BB:CC:DD:EE:01", "Quorix-A", -45, 256, c.heartbeat);
    auto session = start_connect(c.argument);
    // Found by the scan: the advertised signal strength; an empty battery value gives no level.
    EXPECT_EQ(line_json(session->next_line()), Json::parse(R"({"ok":true,"device":{"id":"AA:BB:CC:DD:EE:01",
      "name":"Quorix-A","address":"AA:BB:CC:DD:EE:01","rssi":-45,"connected":true}})"))
        << c.heartbeat;
    // For the read-only case, half a second with no write and no extra line stands for "no
    // heartbeat".
    if (c.first_write.empty()) {
      std::this_thread::sleep_for(500ms);
      EXPECT_EQ(heartbeats(bluez), "");
      EXPECT_FALSE(session->next_line(10ms));
    } else {
      // Waits for the first recorded write before checking which characteristic and write type it
      // used.
      ASSERT_TRUE(eventually([&] { return !heartbeats(bluez).empty(); })) << c.heartbeat;
      EXPECT_TRUE(heartbeats(bluez).starts_with(c.first_write)) << heartbeats(bluez);
    }
    // Every case ends the same way: the device is dropped, a device_disconnected line follows and
    // the script exits with 0.
    bluez.call("DropDevice", {kHci, kA});
    EXPECT_EQ(line_json(session->next_line())["reason"], "device_disconnected");
    EXPECT_EQ(session->wait_exit(), 0);
    EXPECT_NE(session->stderr_text().find("[macos-ble-helper] " + c.log + "\n"), std::string::npos) << c.log;
  }
}

// Each step waits for the script's own report of the write before it, so the failures fall on the
// writes meant, however the machine delays them.
TEST(BleConnectScript, ThreeFailedHeartbeatsEndTheLink) {
  MockBluez bluez;
  bluez.call("AddAdapter", {kHci, "string:host"});
  add_accessory(bluez, "AA:BB:CC:DD:EE:01", "Quorix-A", -40, 80, "both");
  auto session = start_connect("AA:BB:CC:DD:EE:01");
  ASSERT_TRUE(line_json(session->next_line())["ok"]);
  // The first successful write shows the heartbeat is running before any failures are injected.
  ASSERT_TRUE(session->wait_stderr("heartbeat_write_ok\n"));
  // Two failures and then a success start the count again.
  bluez.call("FailHeartbeatWrites", {kHci, kA, "int32:2"});
  ASSERT_TRUE(session->wait_stderr("heartbeat_write_failed count=2 "));
  // Each recorded write holds one '=', so counting them gives the number of writes the mock has
  // accepted.
  const auto written = [&] {
    const std::string all = heartbeats(bluez);
    return std::count(all.begin(), all.end(), '=');
  };
  const auto before = written();
  // A rise in the count after the two failures is the successful write that resets the failure
  // count.
  ASSERT_TRUE(eventually([&] { return written() > before; })) << "a write succeeded after the failures";
  // The link has survived the two failures.
  EXPECT_FALSE(session->next_line(10ms));
  // Three failures in a row end the link.
  bluez.call("FailHeartbeatWrites", {kHci, kA, "int32:3"});
  EXPECT_EQ(line_json(session->next_line())["reason"], "device_disconnected");
  EXPECT_EQ(session->wait_exit(), 0);
  const std::string err = session->stderr_text();
  std::vector<std::string> counts;
  for (auto at = err.find("heartbeat_write_failed count="); at != std::string::npos;
       at = err.find("heartbeat_write_failed count=", at + 1)) {
    // 29 is the length of "heartbeat_write_failed count=", so this takes the count digit that
    // follows. It handles single-digit counts only, which is enough here.
    counts.push_back(err.substr(at + 29, 1));
  }
  // The count climbs to 2, goes back to 1 after the success, then climbs to 3 and the link ends.
  EXPECT_EQ(counts, (std::vector<std::string>{"1", "2", "1", "2", "3"})) << err;
  EXPECT_NE(err.find("heartbeat_write_failed count=3 error=org.bluez.Error.Failed: Write failed"), std::string::npos)
      << err;
}

TEST(BleConnectScript, FailureResults) {
  const struct {
    const char* name;
    std::string argument;
    std::string mode;  // "" for no adapter, "off" for a powered-off one
    std::string error;
  } cases[] = {
      {"no adapter", "AA:BB:CC:DD:EE:01", "", "bluetooth_unsupported"},
      {"adapter off", "AA:BB:CC:DD:EE:01", "off", "bluetooth_not_ready"},
      {"unknown device", "AA:BB:CC:DD:EE:77", "ok", "device_not_found"},
      {"connect fails", "AA:BB:CC:DD:EE:01", "fail", "connect_failed: org.bluez.Error.Failed: Page Timeout"},
  };
  for (const auto& c : cases) {
    MockBluez bluez;
    // A powered-off adapter has no device registered.
    if (c.mode == "off") {
      bluez.call("AddAdapter", {kHci, "string:host"});
      bluez.call("SetPowered", {kHci, "boolean:false"});
    } else if (!c.mode.empty()) {
      bluez.call("AddAdapter", {kHci, "string:host"});
      add_accessory(bluez, "AA:BB:CC:DD:EE:01", "Quorix-A", -40, 80, "both");
      bluez.call("SetConnectMode", {kHci, kA, "string:" + c.mode});
    }
    auto session = start_connect(c.argument);
    // Each failure is a single ok:false line whose error text also appears in the finish_error
    // line on stderr, followed by exit status 1.
    EXPECT_EQ(line_json(session->next_line()), Json({{"ok", false}, {"error", c.error}})) << c.name;
    EXPECT_EQ(session->wait_exit(), 1) << c.name;
    EXPECT_NE(session->stderr_text().find("[macos-ble-helper] finish_error message=" + c.error + "\n"),
              std::string::npos)
        << c.name;
  }
}

TEST(BleConnectScript, ConnectedWithoutServicesGetsItsResultAtTheServiceTimeout) {
  MockBluez bluez;
  bluez.call("AddAdapter", {kHci, "string:host"});
  add_accessory(bluez, "AA:BB:CC:DD:EE:01", "Quorix-A", -40, 80, "both");
  // In "noservices" mode the connect succeeds but no services appear, so the script can only
  // answer once SERVICE_TIMEOUT has run out.
  bluez.call("SetConnectMode", {kHci, kA, "string:noservices"});
  const auto started = std::chrono::steady_clock::now();
  auto session = start_connect("AA:BB:CC:DD:EE:01", {{"SERVICE_TIMEOUT", "1.0"}});
  const Json result = line_json(session->next_line());
  // SERVICE_TIMEOUT is 1.0 s; the 900 ms lower bound leaves some slack for the clocks while still
  // proving the script waited.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
  EXPECT_TRUE(result["ok"]);
  EXPECT_FALSE(result["device"].contains("battery"));
}

TEST(BleConnectScript, AdapterGoneAfterTheResultEndsWithAFailureResult) {
  MockBluez bluez;
  bluez.call("AddAdapter", {kHci, "string:host"});
  add_accessory(bluez, "AA:BB:CC:DD:EE:01", "Quorix-A", -40, 80, "none");
  auto session = start_connect("AA:BB:CC:DD:EE:01");
  ASSERT_TRUE(line_json(session->next_line())["ok"]);
  bluez.call("RemoveAdapter", {kHci});
  // After the success line, losing the adapter gives a second result line, a failure this time,
  // and exit status 1.
  EXPECT_EQ(line_json(session->next_line()), Json({{"ok", false}, {"error", "bluetooth_unsupported"}}));
  EXPECT_EQ(session->wait_exit(), 1);
}

// Under BlueZ the link outlives the script unless the script ends it: on a stop request, whether it
// made the link or took over one the system held.
TEST(BleConnectScript, AStopRequestEndsTheLinkAndRemovesTheScriptFile) {
  // The test runs twice: once for a link the script makes itself, once for a link the system
  // already held.
  for (const bool taken_over : {false, true}) {
    MockBluez bluez;
    bluez.call("AddAdapter", {kHci, "string:host"});
    add_accessory(bluez, "AA:BB:CC:DD:EE:01", "Quorix-A", -40, 80, "both");
    // Connecting through the mock first means the system holds the link before the script starts.
    if (taken_over) bluez.call("ConnectDevice", {kHci, kA});
    auto session = start_connect("AA:BB:CC:DD:EE:01");
    ASSERT_TRUE(line_json(session->next_line())["ok"]) << taken_over;
    EXPECT_TRUE(bluez.device_connected("AA:BB:CC:DD:EE:01"));
    ::kill(session->pid(), SIGTERM);
    EXPECT_EQ(session->wait_exit(), 0) << taken_over;
    EXPECT_FALSE(session->next_line(100ms)) << "our own stop is no lost link";
    EXPECT_FALSE(bluez.device_connected("AA:BB:CC:DD:EE:01")) << taken_over;
    // The session is still alive here, so the file can only be gone because the script removed it
    // itself.
    EXPECT_FALSE(std::filesystem::exists(session->script())) << taken_over;
    EXPECT_NE(
        session->stderr_text().find("[macos-ble-helper] stop reason=stop_requested identifier=AA:BB:CC:DD:EE:01\n"),
        std::string::npos);
  }
}

// The script's parent starts it, reads its result, then closes the pipe ("close") or exits with the
// script's output in a file ("exit"): either way the script ends its link and exits by itself.
const char* const kParent = R"PY(
import os, subprocess, sys, time
mode, folder, script, arg = sys.argv[1:5]
err = open(os.path.join(folder, "err"), "w")
if mode == "close":
    child = subprocess.Popen(["/usr/bin/python3", "-I", script, arg], stdout=subprocess.PIPE, stderr=err)
    child.stdout.readline()
    child.stdout.close()
    try:
        print(child.wait(timeout=30))
    except subprocess.TimeoutExpired:
        child.kill()
        print("still running")
else:
    out_path = os.path.join(folder, "out")
    child = subprocess.Popen(["/usr/bin/python3", "-I", script, arg], stdout=open(out_path, "w"), stderr=err)
    deadline = time.time() + 60
    while "\n" not in open(out_path).read() and time.time() < deadline:
        time.sleep(0.02)
    print(child.pid)
    os._exit(0)
)PY";

// A process that no longer exists leaves the stat file empty; one that has exited but not been
// reaped shows state Z right after the parenthesised command name.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  return all.empty() || all.find(") Z ") != std::string::npos;
}

TEST(BleConnectScript, EndsItsLinkWhenTheProgramIsGone) {
  const struct {
    const char* mode;
    const char* reason;
  } cases[] = {{"close", "output_closed"}, {"exit", "parent_gone"}};
  for (const auto& c : cases) {
    MockBluez bluez;
    bluez.call("AddAdapter", {kHci, "string:host"});
    add_accessory(bluez, "AA:BB:CC:DD:EE:01", "Quorix-A", -40, 80, "none");
    std::string error;
    const auto path = write_helper_script(kConnectScriptName, short_connect_script(), error);
    ASSERT_TRUE(path) << error;
    // The Python parent gets the mode, the mock's folder, where it writes the child's stderr to
    // "err", the script path and the device address.
    const auto parent = run_to_completion(
        {"/usr/bin/python3", "-c", kParent, c.mode, bluez.dir().string(), path->string(), "AA:BB:CC:DD:EE:01"});
    ASSERT_TRUE(parent) << c.mode;
    ASSERT_EQ(parent->status, 0) << parent->err;
    if (std::string(c.mode) == "close") {
      // In close mode the parent prints the script's exit status, so "0\n" means the script exited
      // cleanly once its stdout was closed.
      EXPECT_EQ(parent->out, "0\n") << c.mode;
    } else {
      // In exit mode the parent prints the script's pid and leaves it orphaned; the script then
      // has to notice and end by itself.
      const pid_t pid = std::stoi(parent->out);
      EXPECT_TRUE(eventually([&] { return process_ended(pid); }, 30s)) << c.mode;
    }
    EXPECT_TRUE(eventually([&] { return !bluez.device_connected("AA:BB:CC:DD:EE:01"); })) << c.mode;
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(*path); })) << c.mode;
    // The parent pointed the script's stderr at this file, since there is no session collecting
    // it.
    std::ifstream err(bluez.dir() / "err");
    const std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(std::string("stop reason=") + c.reason + " identifier=AA:BB:CC:DD:EE:01"), std::string::npos)
        << text;
    // Deletes the file in case the script left it behind, so the next case starts clean.
    std::filesystem::remove(*path);
  }
}

TEST(BleConnectScript, MissingArgument) {
  std::string error;
  const auto path = write_helper_script(kConnectScriptName, short_connect_script(), error);
  ASSERT_TRUE(path) << error;
  // Runs the script with no device argument at all, which must give a missing_device_id result and
  // exit status 1.
  auto run = run_to_completion({"/usr/bin/python3", "-I", path->string()});
  std::filesystem::remove(*path);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "{\"ok\":false,\"error\":\"missing_device_id\"}\n");
  EXPECT_EQ(run->status, 1);
}

}  // namespace
}  // namespace quorix::testing_bluez
