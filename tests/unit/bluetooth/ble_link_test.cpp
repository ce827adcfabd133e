#include "bluetooth/ble_link.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "bluetooth/ble_commands.hpp"
#include "bluetooth/ble_connection.hpp"
#include "platform/linux/bluetooth/script_runner.hpp"
#include "recording_app.hpp"
#include "support/temp_file.hpp"

namespace quorix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::RecordingApp;
RecordingApp& app() { return RecordingApp::instance(); }

struct Answer {
  bool ok = false;
  Json value;
};

Answer run(void (*body)(const CommandCall&), Json args = Json::object(), const char* name = "cmd") {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  CommandCall call;
  call.name = name;
  call.args = std::move(args);
  call.window = "main";
  call.app = &app();
  call.reply = std::make_shared<Reply>([promise](bool ok, const Json& value) { promise->set_value({ok, value}); });
  body(call);
  if (future.wait_for(90s) != std::future_status::ready) {
    ADD_FAILURE() << "command did not answer";
    return {false, "no answer"};
  }
  return future.get();
}

std::string hex(std::string_view bytes) {
  std::string out;
  char buf[3];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// A scan script that prints exactly these bytes and exits with this status.
std::string scan_script(std::string_view out, std::string_view err = "", int status = 0) {
  return "import sys\nsys.stdout.buffer.write(bytes.fromhex('" + hex(out) +
         "'))\nsys.stderr.buffer.write(bytes.fromhex('" + hex(err) + "'))\nsys.exit(" + std::to_string(status) + ")\n";
}

// A connect script whose behaviour is chosen by its argument; it records each start in the log folder.
std::string connect_script(const fs::path& log) {
  return R"PY(import json, os, signal, sys, time
LOG = )PY" +
         Json(log.string()).dump() +
         R"PY(
arg = sys.argv[1] if len(sys.argv) > 1 else "<none>"
with open(os.path.join(LOG, "starts.log"), "a") as f:
    f.write("%d %s\n" % (os.getpid(), arg))
# A stop request is recorded, so that a test tells it from a kill.
def stopped(*_args):
    with open(os.path.join(LOG, "stops.log"), "a") as f:
        f.write("%d\n" % os.getpid())
    os._exit(0)
signal.signal(signal.SIGTERM, signal.SIG_IGN if arg == "ignores-stop" else stopped)
def out(text):
    sys.stdout.buffer.write(text if isinstance(text, bytes) else text.encode())
    sys.stdout.flush()
def device(ident, address=None):
    return {"id": ident, "name": "Quorix-" + ident, "address": address or ident, "rssi": -40,
            "connected": True, "battery": 80}
def hold(ident, named=True):
    trigger = os.path.join(LOG, "lose-" + ident)
    while not os.path.exists(trigger):
        time.sleep(0.01)
    # Unnamed: the device has left the system before its line was written.
    out(json.dumps({"event": "connection_lost", "device_id": ident if named else "", "name": "Quorix-" + ident,
                    "address": ident if named else "", "reason": "device_disconnected"}) + "\n")
    sys.exit(0)
if arg == "silent":
    time.sleep(60)
elif arg == "not-found":
    out('{"ok":false,"error":"device_not_found"}\n'); sys.exit(1)
elif arg == "no-error":
    out('{"ok":false}\n'); sys.exit(1)
elif arg == "fail-and-stay":
    out('{"ok":false,"error":"stuck"}\n'); time.sleep(60)
elif arg == "not-json":
    out('not "json"\t\n'); time.sleep(60)
elif arg == "no-device":
    out('{"ok":true}\n'); time.sleep(60)
elif arg == "huge":
    out("x" * 2000000 + "\n"); time.sleep(60)
elif arg == "slow":
    while not os.path.exists(os.path.join(LOG, "answer-slow")):
        time.sleep(0.01)
    out(json.dumps({"ok": True, "device": device(arg)}) + "\n"); hold(arg)
elif arg == "empty":
    sys.exit(0)
elif arg == "bad-utf8":
    out(b'{"ok":\xff}\n'); time.sleep(60)
elif arg == "pair":
    out(json.dumps({"ok": True, "device": device("ID-1", "ADDR-1")}) + "\n"); hold("ID-1")
elif arg == "tied":
    import ctypes
    ctypes.CDLL(None).prctl(1, 9)  # PR_SET_PDEATHSIG, SIGKILL: ends with the thread that started it
    out(json.dumps({"ok": True, "device": device(arg)}) + "\n"); hold(arg)
elif arg == "unnamed-loss":
    out(json.dumps({"ok": True, "device": device("ID-2", "ADDR-2")}) + "\n"); hold("ID-2", named=False)
elif arg == "noisy":
    sys.stderr.write("[macos-ble-helper] relayed as it is\n"); sys.stderr.flush()
    out(json.dumps({"ok": True, "extra": [1], "device": device(arg)}) + "\n")
    out('{"event":"other","device_id":"noisy","name":"n","address":"noisy","reason":"r"}\n')
    out('garbage\n\n')
    hold(arg)
elif arg == "other-name":
    held = device("OTHER-1"); held["name"] = "Other"
    out(json.dumps({"ok": True, "device": held}) + "\n"); hold("OTHER-1")
elif arg == "lost-at-once":
    out(json.dumps({"ok": True, "device": device(arg)}) + "\n")
    out(json.dumps({"event": "connection_lost", "device_id": arg, "name": "n", "address": arg, "reason": "bluetooth_off"}) + "\n")
    sys.exit(0)
else:
    out(json.dumps({"ok": True, "device": device(arg)}) + "\n"); hold(arg)
)PY";
}

// Generous: a loaded machine may take seconds to start the interpreter. The time-out case shortens it.
// Results wait long enough for a Python start on a busy machine; only the cases that wait for a
// time-out shorten it.
constexpr BleWaits kTestWaits{60s, 1000ms};

class BleLink : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ble-link-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "log");
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    set_ble_waits_for_testing(kTestWaits);
    set_ble_script_texts_for_testing(scan_script("[]\n"), connect_script(root_ / "log"));
    app().clear();
  }

  void TearDown() override {
    auto& slot = ble_connection_slot();
    {
      std::lock_guard guard(slot.lock);
      if (slot.held) stop_ble_helper(*slot.held);
      slot.held.reset();
    }
    reopen_ble_link_for_testing();
    set_ble_waits_for_testing({});
    set_ble_script_texts_for_testing(std::nullopt, std::nullopt);
    set_script_interpreters_for_testing({});
    ::unsetenv("TMPDIR");
    fs::remove_all(root_);
  }

  std::vector<fs::path> temp_files() const {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(root_ / "tmp")) files.push_back(e.path());
    return files;
  }

  // Script files are deleted after the helper ends; readers may still be finishing.
  bool temp_empty_soon() const {
    for (int i = 0; i < 3000; ++i) {
      if (temp_files().empty()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::vector<std::pair<pid_t, std::string>> starts() const {
    std::vector<std::pair<pid_t, std::string>> out;
    std::ifstream in(root_ / "log" / "starts.log");
    pid_t pid;
    std::string arg;
    while (in >> pid >> arg) out.emplace_back(pid, arg);
    return out;
  }

  void lose(const std::string& id) const { std::ofstream(root_ / "log" / ("lose-" + id)) << "x"; }

  // The helpers that were asked to stop (and honoured it), by process id.
  std::vector<pid_t> stopped() const {
    std::vector<pid_t> out;
    std::ifstream in(root_ / "log" / "stops.log");
    for (pid_t pid; in >> pid;) out.push_back(pid);
    return out;
  }
  bool was_stopped(pid_t pid) const {
    const auto all = stopped();
    return std::find(all.begin(), all.end(), pid) != all.end();
  }

  static bool listening() { return run(is_button_listening).value == Json(true); }

  static bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 3000; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  fs::path root_;
};

// The waits in force before any test shortens them.
const BleWaits kWaitsAtLoad = ble_waits();

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0; }

Answer scan_with(const std::string& script) {
  set_ble_script_texts_for_testing(script, std::nullopt);
  return run(scan_devices);
}

TEST_F(BleLink, WritesScriptFilesExclusivelyUnderTmpdir) {
  std::string error;
  const auto a = write_helper_script(kScanScriptName, "print(1)\n", error);
  const auto b = write_helper_script(kScanScriptName, "print(2)\n", error);
  ASSERT_TRUE(a && b) << error;
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path(), root_ / "tmp");
  const std::regex name("quorix-macos-ble-scan-" + std::to_string(::getpid()) + "-[0-9]+\\.py");
  EXPECT_TRUE(std::regex_match(a->filename().string(), name)) << *a;
  struct stat st {};
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An existing file or link at the path is never written through.
  fs::create_symlink(root_ / "log" / "target", root_ / "tmp" / "planted");
  EXPECT_TRUE(write_exclusive_file(root_ / "tmp" / "planted", "x"));
  EXPECT_FALSE(fs::exists(root_ / "log" / "target"));
}

TEST_F(BleLink, InterpreterFallbackAndCombinedFailureTexts) {
  set_script_interpreters_for_testing({"/nonexistent/python3", "no-such-python3-quorix"});
  const auto scan = run(scan_devices);
  EXPECT_FALSE(scan.ok);
  EXPECT_EQ(scan.value,
            "Run macOS BLE scan helper failed: /nonexistent/python3=No such file or directory; "
            "no-such-python3-quorix=No such file or directory");
  const auto connect = run(connect_device, {{"device_id", "dev"}});
  EXPECT_EQ(connect.value,
            "Run macOS BLE helper failed: /nonexistent/python3=No such file or directory; "
            "no-such-python3-quorix=No such file or directory");
  EXPECT_TRUE(temp_files().empty());

  // The second interpreter only when the first cannot be started at all.
  set_script_interpreters_for_testing({"/nonexistent/python3", "/usr/bin/python3"});
  EXPECT_EQ(scan_with(scan_script("[]")).value, Json::array());
  set_script_interpreters_for_testing({"/bin/false", "/usr/bin/python3"});
  EXPECT_EQ(scan_with(scan_script("[]")).value, "macOS Bluetooth scan failed");
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(BleLink, ScanFailures) {
  const struct {
    std::string script;
    std::string text;
  } cases[] = {
      {scan_script("[]", "bluetooth_permission_denied\n", 1), "bluetooth_permission_denied"},
      {scan_script("[]", " \n", 1), "macOS Bluetooth scan failed"},
      {scan_script("", "bad \xFF byte\n", 2), "bad \xEF\xBF\xBD byte"},
      // Each maximal invalid subpart is one U+FFFD: an overlong pair and a run of stray continuations.
      {scan_script("", "\xC0\x80|\x80\x80\n", 2), "\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"import os\nos.kill(os.getpid(), 9)\n", "macOS Bluetooth scan failed"},
      {scan_script("[] \xFF"),
       "macOS Bluetooth scan returned invalid UTF-8: invalid utf-8 sequence starting at byte index 3"},
  };
  for (const auto& c : cases) {
    const auto answer = scan_with(c.script);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.text);
  }
  for (const std::string out :
       {"", "   \n", "not json", R"([{"id":"a","name":"Quorix-a","address":"a","rssi":40000,"connected":false}])",
        "[] []"}) {
    const auto answer = scan_with(scan_script(out));
    EXPECT_FALSE(answer.ok) << out;
    EXPECT_TRUE(answer.value.get<std::string>().starts_with("Parse macOS Bluetooth scan result failed: "))
        << answer.value;
  }
  // Output beyond the cap is dropped and fails the parse instead of filling memory.
  const auto huge = scan_with("import sys\nsys.stdout.write('[' + ' ' * (17 * 1024 * 1024) + ']')\n");
  EXPECT_EQ(huge.value, "Parse macOS Bluetooth scan result failed: output longer than 16777216 bytes");
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(BleLink, ScanKeepsAccessoriesAndSortsThem) {
  const std::string out = R"( [{"id":"1","name":"quorix-lower","address":"1","rssi":-1,"connected":false},)"
                          R"({"id":"2","name":"Quorix-a","address":"2","rssi":-50,"connected":false,"battery":null},)"
                          R"({"id":"3","name":"Quorix-B","address":"3","rssi":-50,"connected":false},)"
                          R"({"id":"4","name":"Quorix-","address":"4","rssi":-70,"connected":false},)"
                          R"({"id":"5","name":"Other","address":"5","rssi":-2,"connected":true}] )"
                          "\n";
  const auto answer = scan_with(scan_script(out));
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, Json::parse(R"([
    {"id":"3","name":"Quorix-B","address":"3","rssi":-50,"connected":false,"battery":null},
    {"id":"2","name":"Quorix-a","address":"2","rssi":-50,"connected":false,"battery":null},
    {"id":"4","name":"Quorix-","address":"4","rssi":-70,"connected":false,"battery":null}])"));
}

TEST_F(BleLink, ScanMergesTheHeldConnection) {
  ASSERT_TRUE(run(connect_device, {{"device_id", "pair"}}).ok);
  const Json held = {{"id", "ID-1"}, {"name", "Quorix-ID-1"}, {"address", "ADDR-1"},
                     {"rssi", -40},  {"connected", true},     {"battery", 80}};
  EXPECT_EQ(scan_with(scan_script("[]")).value, Json::array({held}));

  // Found by address: the scan's rssi, the held name and battery, and first place.
  const auto found =
      scan_with(scan_script(R"([{"id":"9","name":"Quorix-Z","address":"9","rssi":-10,"connected":false},)"
                            R"({"id":"other","name":"Quorix-seen","address":"ADDR-1","rssi":-90,"connected":false}])"));
  ASSERT_TRUE(found.ok) << found.value;
  Json merged = held;
  merged["rssi"] = -90;
  ASSERT_EQ(found.value.size(), 2u);
  EXPECT_EQ(found.value[0], merged);
  EXPECT_EQ(found.value[1]["id"], "9");
}

TEST_F(BleLink, HeldDeviceWithoutTheAccessoryPrefixIsStillListedFirst) {
  ASSERT_TRUE(run(connect_device, {{"device_id", "other-name"}}).ok);
  const Json held = {{"id", "OTHER-1"},      {"name", "Other"},   {"rssi", -40},
                     {"address", "OTHER-1"}, {"connected", true}, {"battery", 80}};
  EXPECT_EQ(scan_with(scan_script("[]")).value, Json::array({held}));

  // The scan's own sighting of it is dropped by the name rule; the held record is appended as it is.
  const auto listed =
      scan_with(scan_script(R"([{"id":"9","name":"Quorix-Z","address":"9","rssi":-10,"connected":false},)"
                            R"({"id":"OTHER-1","name":"Other","address":"OTHER-1","rssi":-5,"connected":false}])"));
  ASSERT_TRUE(listed.ok) << listed.value;
  const Json accessory = {{"id", "9"},   {"name", "Quorix-Z"}, {"address", "9"},
                          {"rssi", -10}, {"connected", false}, {"battery", nullptr}};
  EXPECT_EQ(listed.value, Json::array({held, accessory}));
}

TEST(BleWaits, ConnectResultWaitIsTwentyFiveSecondsUnlessShortened) {
  EXPECT_EQ(kWaitsAtLoad.connect_result, 25000ms);
  EXPECT_EQ(BleWaits{}.connect_result, 25000ms);
  EXPECT_EQ(kWaitsAtLoad.helper_stop_grace, 3000ms);
}

TEST_F(BleLink, ConnectFailures) {
  const struct {
    const char* id;
    std::string text;
    bool killed;  // stopped by the program rather than ended by itself
  } cases[] = {
      {"silent", "macOS Bluetooth connect timed out", true},
      {"not-found", "device_not_found", false},
      {"no-error", "macOS Bluetooth connect failed", false},
      {"fail-and-stay", "stuck", true},
      {"not-json", "", true},
      {"no-device", "macOS Bluetooth connect result missing device", true},
      {"empty", "macOS Bluetooth connect helper returned empty output", false},
      {"huge", "Read macOS Bluetooth connect result failed: line longer than 1048576 bytes", true},
      {"bad-utf8", "Read macOS Bluetooth connect result failed: stream did not contain valid UTF-8", true},
  };
  for (const auto& c : cases) {
    const bool times_out = std::string(c.id) == "silent";
    // Long enough for python3 to have started and logged itself on a loaded machine.
    if (times_out) set_ble_waits_for_testing({5s, 1000ms});
    const auto answer = run(connect_device, {{"device_id", c.id}});
    if (times_out) set_ble_waits_for_testing(kTestWaits);
    EXPECT_FALSE(answer.ok) << c.id;
    if (std::string(c.id) == "not-json") {
      const std::string text = answer.value.get<std::string>();
      EXPECT_TRUE(text.starts_with("Parse macOS Bluetooth connect result failed: ")) << text;
      EXPECT_TRUE(text.ends_with(R"(; raw="not \"json\"\t\n")")) << text;
    } else {
      EXPECT_EQ(answer.value, c.text) << c.id;
    }
    // A helper that times out on a busy machine may be stopped before its first step: its script
    // file, deleted once it has ended, shows the stop.
    if (!times_out) {
      const auto started = starts();
      ASSERT_FALSE(started.empty()) << c.id;
      EXPECT_EQ(started.back().second, c.id);
      EXPECT_TRUE(process_gone(started.back().first)) << c.id;
    }
    EXPECT_TRUE(temp_empty_soon()) << c.id;
    EXPECT_FALSE(listening()) << c.id;
  }
}

TEST_F(BleLink, DeviceIdReachesTheScriptAsOneArgument) {
  const std::string id = "x y; touch /tmp/quorix-pwned $(id) `id` 'q\" *";
  const auto answer = run(connect_device, {{"device_id", id}});
  // The test script's log splits on white space, so check the answer, which echoes the argument.
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["id"], id);
  EXPECT_FALSE(fs::exists("/tmp/quorix-pwned"));
}

// Standard output into a file that the test reads while the reader threads still print.
class StdoutToFile {
 public:
  explicit StdoutToFile(fs::path path) : path_(std::move(path)) {
    std::fflush(stdout);
    file_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(file_, STDOUT_FILENO);
  }
  ~StdoutToFile() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(file_);
  }
  StdoutToFile(const StdoutToFile&) = delete;
  StdoutToFile& operator=(const StdoutToFile&) = delete;

  std::string text() const {
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // Waits (bounded) until every piece has been printed; the pieces missing then are reported.
  void expect_printed(const std::vector<std::string>& pieces) const {
    std::string printed;
    for (int i = 0; i < 1000; ++i) {
      printed = text();
      if (std::all_of(pieces.begin(), pieces.end(),
                      [&](const auto& p) { return printed.find(p) != std::string::npos; }))
        return;
      std::this_thread::sleep_for(10ms);
    }
    // The failure report goes to the real standard output.
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    for (const auto& piece : pieces) EXPECT_NE(printed.find(piece), std::string::npos) << piece << "---\n" << printed;
    std::fflush(stdout);
    ::dup2(file_, STDOUT_FILENO);
  }

 private:
  fs::path path_;
  int file_ = -1;
  int saved_ = -1;
};

TEST_F(BleLink, HeldConnectionUntilLost) {
  StdoutToFile out(root_ / "stdout.txt");
  const auto answer = run(connect_device, {{"device_id", "noisy"}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, Json::parse(R"({"id":"noisy","name":"Quorix-noisy","address":"noisy","rssi":-40,
                                          "connected":true,"battery":80})"));
  // The other event and the garbage line pass by without effect.
  // The two readers print side by side: a standard-error line may fall between these two.
  out.expect_printed({"macOS Bluetooth helper stdout event: garbage\n", "macOS Bluetooth helper stdout event: \n"});
  EXPECT_TRUE(listening());
  EXPECT_TRUE(app().events().empty());
  EXPECT_EQ(temp_files().size(), 1u);

  lose("noisy");
  ASSERT_TRUE(app().wait_event(0));
  const auto events = app().events();
  EXPECT_EQ(events[0].first, "bluetooth://connection-lost");
  EXPECT_EQ(events[0].second, Json::parse(R"({"device_id":"noisy","name":"Quorix-noisy","address":"noisy",
                                              "reason":"device_disconnected"})"));
  EXPECT_TRUE(eventually([] { return !listening(); }));
  EXPECT_TRUE(temp_empty_soon());
  out.expect_printed({
      "[macos-ble-helper] relayed as it is\n",
      "macOS Bluetooth helper stdout event: {\"event\":\"other\",\"device_id\":\"noisy\",\"name\":\"n\","
      "\"address\":\"noisy\",\"reason\":\"r\"}\n",
      "macOS Bluetooth connection lost: device_id=noisy, reason=device_disconnected\n",
      "macOS Bluetooth helper stdout closed\n",
      "macOS Bluetooth helper stderr closed\n",
  });
}

TEST_F(BleLink, LostRightAfterTheResultIsNotHeld) {
  // Whether the reader or the connect comes first, the page learns that the link is gone.
  const auto answer = run(connect_device, {{"device_id", "lost-at-once"}});
  if (!answer.ok) {
    EXPECT_EQ(answer.value, "macOS Bluetooth connection lost before it was held: the helper ended");
  }
  const auto lost = app().wait_event(0);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->first, "bluetooth://connection-lost");
  EXPECT_TRUE(eventually([] { return !listening(); }));
  EXPECT_TRUE(temp_empty_soon());
}

// A helper whose output has ended before its connection is stored, or whose connect began before the
// pages went (a reload, the program's end), is stopped, not held, and the connection held before stays.
TEST_F(BleLink, HelperThatCannotHoldIsNotStored) {
  ASSERT_TRUE(run(connect_device, {{"device_id", "pair"}}).ok);
  std::stop_source shown;
  std::stop_source gone;
  gone.request_stop();
  const struct {
    const char* name;
    bool output_ended;
    std::stop_token pages;
  } cases[] = {{"output ended", true, shown.get_token()}, {"begun before the pages went", false, gone.get_token()}};
  for (const auto& c : cases) {
    const auto script = root_ / "tmp" / "ended.py";
    std::ofstream(script) << "";
    auto child = ChildProcess::spawn({"/bin/sleep", "30"});
    ASSERT_TRUE(child) << child.error();
    const pid_t pid = child->pid();
    BleConnection late{script, {}, BleHelper{999999, std::move(*child)}};
    late.device.id = "late";
    *late.helper.output_ended = c.output_ended;
    EXPECT_FALSE(store_ble_connection(std::move(late), c.pages)) << c.name;
    EXPECT_TRUE(process_gone(pid)) << c.name;
    EXPECT_FALSE(fs::exists(script)) << c.name;
    const auto held = connected_ble_device();
    ASSERT_TRUE(held) << c.name;
    EXPECT_EQ(held->id, "ID-1") << c.name;
  }
}

TEST_F(BleLink, ReconnectReplacesTheHeldHelper) {
  ASSERT_TRUE(run(connect_device, {{"device_id", "dev"}}).ok);
  ASSERT_TRUE(run(connect_device, {{"device_id", "dev"}}).ok);
  auto started = starts();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_TRUE(process_gone(started[0].first));
  EXPECT_FALSE(process_gone(started[1].first));
  std::this_thread::sleep_for(100ms);  // the first helper's reader has seen its output end
  EXPECT_TRUE(listening());
  EXPECT_TRUE(app().events().empty());
  // Killed, not asked to stop: a stop would end the device's link, which the second helper now serves.
  EXPECT_FALSE(was_stopped(started[0].first));

  // A failed connect leaves the held connection alone.
  EXPECT_FALSE(run(connect_device, {{"device_id", "not-found"}}).ok);
  EXPECT_TRUE(listening());
  EXPECT_EQ(temp_files().size(), 1u);
  EXPECT_FALSE(process_gone(started[1].first));
}

TEST_F(BleLink, Disconnect) {
  // Nothing held: success with the event.
  auto answer = run(disconnect_device, {{"device_id", "any"}});
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, nullptr);
  ASSERT_TRUE(app().wait_event(0));
  EXPECT_EQ(app().events()[0], std::make_pair(std::string("bluetooth://disconnect"), Json(nullptr)));
  app().clear();

  ASSERT_TRUE(run(connect_device, {{"device_id", "pair"}}).ok);
  answer = run(disconnect_device, {{"device_id", "other"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "macOS Bluetooth connected device mismatch: connected=ID-1, requested=other");
  EXPECT_TRUE(listening());
  EXPECT_TRUE(app().events().empty());

  answer = run(disconnect_device, {{"device_id", "ADDR-1"}});
  EXPECT_TRUE(answer.ok);
  EXPECT_TRUE(app().wait_event(0));
  EXPECT_FALSE(listening());
  EXPECT_TRUE(process_gone(starts().back().first));
  EXPECT_TRUE(temp_empty_soon());
  // Asked to stop, so that it ends its link; our own stop is no lost link.
  EXPECT_TRUE(was_stopped(starts().back().first));
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(app().events().size(), 1u);
  EXPECT_EQ(app().events()[0].first, "bluetooth://disconnect");
}

TEST_F(BleLink, AHelperThatIgnoresTheStopIsKilledAfterTheGrace) {
  set_ble_waits_for_testing({60s, 1000ms, 1500ms});
  ASSERT_TRUE(run(connect_device, {{"device_id", "ignores-stop"}}).ok);
  const pid_t pid = starts().back().first;
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(disconnect_device, {{"device_id", "ignores-stop"}}).ok);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 1500ms);
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(was_stopped(pid));
  EXPECT_FALSE(listening());
  EXPECT_TRUE(temp_empty_soon());
}

// Commands run on worker threads that retire when idle; a parent-death signal set at the spawn follows
// the thread that started the child, so the held helper must not come from such a thread.
TEST_F(BleLink, TheHeldHelperOutlivesTheThreadThatConnected) {
  std::thread([] {
    const BleConnectTask task;
    EXPECT_TRUE(connect_ble_device("tied", &app(), task.pages()));
  }).join();
  std::this_thread::sleep_for(300ms);  // a parent-death signal would have arrived by now
  const pid_t pid = starts().back().first;
  EXPECT_FALSE(process_gone(pid));
  EXPECT_TRUE(listening());
  EXPECT_TRUE(run(disconnect_device, {{"device_id", "tied"}}).ok);
  EXPECT_TRUE(was_stopped(pid));
  EXPECT_TRUE(app().events().size() == 1u && app().events()[0].first == "bluetooth://disconnect");
}

TEST_F(BleLink, ProgramExitStopsTheHeldHelper) {
  stop_held_connection();  // nothing held: nothing happens
  ASSERT_TRUE(run(connect_device, {{"device_id", "pair"}}).ok);
  const pid_t pid = starts().back().first;
  stop_held_connection();
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(was_stopped(pid));
  EXPECT_FALSE(listening());
  EXPECT_TRUE(temp_empty_soon());
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(app().events().empty());
}

// However the held helper ends without our stop, the pages learn it, with the device as it was held.
TEST_F(BleLink, AHelperThatEndsReportsTheHeldDeviceLost) {
  const struct {
    const char* id;
    bool killed;  // else it writes its lost line without the device's id and address
    const char* held_id;
    const char* held_address;
  } cases[] = {{"pair", true, "ID-1", "ADDR-1"}, {"unnamed-loss", false, "ID-2", "ADDR-2"}};
  for (const auto& c : cases) {
    app().clear();
    ASSERT_TRUE(run(connect_device, {{"device_id", c.id}}).ok) << c.id;
    if (c.killed) {
      ::kill(starts().back().first, SIGKILL);
    } else {
      lose(c.held_id);
    }
    const auto event = app().wait_event(0);
    ASSERT_TRUE(event) << c.id;
    EXPECT_EQ(event->first, "bluetooth://connection-lost");
    EXPECT_EQ(event->second, Json({{"device_id", c.held_id},
                                   {"name", std::string("Quorix-") + c.held_id},
                                   {"address", c.held_address},
                                   {"reason", "device_disconnected"}}))
        << c.id;
    EXPECT_TRUE(eventually([] { return !listening(); })) << c.id;
    EXPECT_TRUE(temp_empty_soon()) << c.id;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(app().events().size(), 1u) << c.id;
  }
}

// A connect still waiting for its script when the pages go (their web process ended) or the program
// ends holds nothing: its helper is stopped and it answers; at the program's end the end waits for
// that, and later connects start no script.
TEST_F(BleLink, ConnectsUnderWayEndWithThePagesAndTheProgram) {
  const struct {
    const char* name;
    void (*end)();
    bool later_connects;
  } cases[] = {{"pages gone", &end_links_of_pages, true}, {"program ends", &shut_down_ble_link, false}};
  for (const auto& c : cases) {
    std::filesystem::remove(root_ / "log" / "answer-slow");
    ASSERT_TRUE(run(connect_device, {{"device_id", "pair"}}).ok) << c.name;
    const pid_t held = starts().back().first;
    auto answer = std::async(std::launch::async, [] { return run(connect_device, {{"device_id", "slow"}}); });
    ASSERT_TRUE(eventually([&] { return starts().back().second == "slow"; })) << c.name;
    const pid_t slow = starts().back().first;
    c.end();
    // The program's end returns only once the connect has stopped its helper.
    if (!c.later_connects) {
      EXPECT_TRUE(process_gone(slow)) << c.name << ": the end did not wait for the connect";
    }
    // Woken, the connect answers without its script's answer.
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << c.name << ": the connect still waits for its script";
    std::ofstream(root_ / "log" / "answer-slow") << "x";
    EXPECT_FALSE(answer.get().ok) << c.name;
    EXPECT_TRUE(was_stopped(held)) << c.name;
    EXPECT_TRUE(process_gone(slow)) << c.name;
    EXPECT_FALSE(listening()) << c.name;
    EXPECT_TRUE(temp_empty_soon()) << c.name;
    const auto started = starts().size();
    EXPECT_EQ(run(connect_device, {{"device_id", "pair"}}).ok, c.later_connects) << c.name;
    EXPECT_EQ(starts().size(), started + (c.later_connects ? 1 : 0)) << c.name;
    stop_held_connection();
  }
}

// A connect that has its script's answer when the pages go (or the program ends), but has not stored
// its link yet, holds nothing either; like one still waiting, it answers that it was cancelled.
TEST_F(BleLink, AConnectPastItsWaitWhenThePagesEndHoldsNothing) {
  const struct {
    const char* name;
    void (*end)();
    const char* text;
  } cases[] = {
      {"pages gone", &end_links_of_pages, "macOS Bluetooth connect cancelled: its pages were reloaded"},
      {"program ends", &shut_down_ble_link, "macOS Bluetooth connect cancelled: the program is ending"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(root_ / "log" / "starts.log");
    StdoutToFile out(root_ / "stdout.txt");
    // Connects asked before the end belong to the pages that go.
    const std::stop_token pages = BleConnectTask().pages();
    std::future<Answer> answered, waiting;
    {
      // The connect's store waits for the slot, so the end comes between its wait and its store.
      std::unique_lock slot(ble_connection_slot().lock);
      answered = std::async(std::launch::async, [] { return run(connect_device, {{"device_id", "noisy"}}); });
      waiting = std::async(std::launch::async, [] { return run(connect_device, {{"device_id", "slow"}}); });
      // Printed once the result line has been handed over.
      ASSERT_TRUE(eventually([&] { return out.text().find("stdout event: garbage\n") != std::string::npos; }))
          << c.name;
      ASSERT_TRUE(eventually([&] { return starts().size() == 2; })) << c.name;
      std::thread ending(c.end);
      ASSERT_TRUE(eventually([&] { return pages.stop_requested(); })) << c.name;
      slot.unlock();
      ending.join();
    }
    for (auto* answer : {&answered, &waiting}) {
      ASSERT_EQ(answer->wait_for(30s), std::future_status::ready) << c.name;
      const auto got = answer->get();
      EXPECT_FALSE(got.ok) << c.name;
      EXPECT_EQ(got.value, c.text) << c.name;
    }
    EXPECT_FALSE(listening()) << c.name;
    for (const auto& [pid, arg] : starts()) EXPECT_TRUE(process_gone(pid)) << c.name << ": " << arg;
    EXPECT_TRUE(temp_empty_soon()) << c.name;
    reopen_ble_link_for_testing();
  }
}

TEST_F(BleLink, ButtonListenerCommands) {
  EXPECT_FALSE(listening());
  EXPECT_EQ(run(stop_button_listener).value, nullptr);
  EXPECT_FALSE(listening());

  auto answer = run(start_button_listener, {{"device_id", "pair"}});
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, nullptr);
  EXPECT_TRUE(listening());
  // The held device, by id or by address: no new helper.
  EXPECT_EQ(run(start_button_listener, {{"device_id", "ID-1"}}).value, nullptr);
  EXPECT_EQ(run(start_button_listener, {{"device_id", "ADDR-1"}}).value, nullptr);
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_EQ(run(stop_button_listener).value, nullptr);
  EXPECT_TRUE(listening());

  // Another device replaces the held one.
  EXPECT_TRUE(run(start_button_listener, {{"device_id", "second"}}).ok);
  const auto started = starts();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_TRUE(process_gone(started[0].first));
  EXPECT_TRUE(was_stopped(started[0].first));
  EXPECT_EQ(run(disconnect_device, {{"device_id", "second"}}).ok, true);

  EXPECT_EQ(run(start_button_listener, {{"device_id", "not-found"}}).value, "device_not_found");
  EXPECT_EQ(run(connect_device, Json::object(), "connect_device").value,
            "invalid args `device_id` for command `connect_device`: command connect_device missing required key "
            "device_id");
}

}  // namespace
}  // namespace quorix
