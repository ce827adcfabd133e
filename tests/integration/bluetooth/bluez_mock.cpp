/*
 * MockBluez sets up a private system D-Bus in a temporary folder, starts a dbusmock BlueZ template
 * on it and points DBUS_SYSTEM_BUS_ADDRESS there, so dbus-send and the helper scripts all reach
 * the mock. Its call, adapter_property and device_connected methods work through dbus-send
 * replies. Because the address lives in the environment, only one MockBluez can be live at a time.
 * shortened and the short_*_script functions rewrite the constant lines of the embedded scripts.
 * ScriptSession runs a started script with one thread collecting stdout lines and another
 * collecting stderr text, under a shared lock and condition variable that next_line and
 * wait_stderr wait on.
 */
#include "bluez_mock.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "bluetooth/ble_text.hpp"
#include "platform/linux/bluetooth/script_runner.hpp"

namespace quorix::testing_bluez {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A program that cannot be started is recorded as a failure and gives "". A nonzero exit is
// recorded with the last argument, usually the method, and its stdout is still returned.
std::string run_checked(const std::vector<std::string>& argv) {
  auto done = run_to_completion(argv);
  if (!done) {
    ADD_FAILURE() << argv[0] << ": " << done.error();
    return {};
  }
  if (done->status != 0) ADD_FAILURE() << argv.back() << " failed: " << done->err;
  return done->out;
}

// Starts a program that is killed when the test process dies, so that a crashed test leaves no bus behind.
std::optional<ChildProcess> spawn_tied(std::vector<std::string> argv, std::string& error) {
  // The Python prefix arranges the death signal and then replaces itself with the real program.
  // The real argv follows kTie, so sys.argv[1:] is exactly that argv.
  static const std::string kTie =
      "import ctypes, os, sys\n"
      "ctypes.CDLL(None).prctl(1, 9)  # PR_SET_PDEATHSIG, SIGKILL\n"
      "os.execvp(sys.argv[1], sys.argv[1:])\n";
  argv.insert(argv.begin(), {"/usr/bin/python3", "-c", kTie});
  auto child = ChildProcess::spawn(argv);
  if (!child) {
    error = child.error();
    return std::nullopt;
  }
  return std::move(*child);
}

// True once something owns the org.bluez name on the bus in use, which is how the mock shows it is
// ready.
bool name_has_owner() {
  auto done = run_to_completion({"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                                 "org.freedesktop.DBus.NameHasOwner", "string:org.bluez"});
  return done && done->status == 0 && done->out.find("boolean true") != std::string::npos;
}

}  // namespace

MockBluez::MockBluez(bool deny_bluez) {
  char pattern[] = "/tmp/quorix-bluez-XXXXXX";
  dir_ = ::mkdtemp(pattern);
  // Until the private bus is up, and after it is gone, the system bus address leads nowhere.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-bus").string()).c_str(), 1);
  // The bus listens in the temporary folder and allows everything. With `deny_bluez` it refuses
  // messages to org.bluez, which produces the permission failures.
  std::ofstream(dir_ / "bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n  <type>system</type>\n  <listen>unix:dir="
      << dir_.string()
      << "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
      << (deny_bluez ? "    <deny send_destination=\"org.bluez\"/>\n" : "") << "  </policy>\n</busconfig>\n";
  std::string error;
  // With --print-address the daemon writes its address as its first stdout line.
  daemon_ = spawn_tied({"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--print-address", "--nofork"},
                       error);
  if (!daemon_) {
    throw std::runtime_error("dbus-daemon: " + error);
  }
  std::string address;
  {
    LineReader reader(daemon_->take_stdout());
    const auto read = reader.next(address);
    // When no address line arrives, a failure is recorded and the address stays empty.
    if (!read || *read != LineReader::Read::Line) ADD_FAILURE() << "dbus-daemon printed no address";
  }
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);

  // The mock log is written into the folder; the error message names it when the mock fails to
  // come up.
  mock_ = spawn_tied({"/usr/bin/python3", "-m", "dbusmock", "--system", "-l", (dir_ / "mock.log").string(), "-t",
                      QUORIX_BLUEZ_MOCK_TEMPLATE},
                     error);
  if (!mock_) {
    shutdown();
    throw std::runtime_error("dbusmock: " + error);
  }
  // Allows about 10 s (1000 × 10 ms) for the mock to claim org.bluez.
  for (int i = 0; i < 1000; ++i) {
    if (name_has_owner()) return;
    std::this_thread::sleep_for(10ms);
  }
  shutdown();
  throw std::runtime_error("the BlueZ mock did not come up; see " + (dir_ / "mock.log").string());
}

MockBluez::~MockBluez() { shutdown(); }

// The mock is stopped before the bus it is connected to, and each child is reaped. The address is
// then pointed at a missing socket so that stray calls fail, and the folder is removed together
// with its config and log. The constructor's error paths also run this.
void MockBluez::shutdown() {
  for (auto* child : {&mock_, &daemon_}) {
    if (*child) {
      (*child)->kill();
      (*child)->wait();
    }
  }
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-bus").string()).c_str(), 1);
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

// Every mock method lives on object "/" under the org.bluez.Mock interface, with the typed
// arguments appended. The reply text is returned for callers to parse.
std::string MockBluez::call(const std::string& method, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"dbus-send",        "--system", "--print-reply",
                                   "--dest=org.bluez", "/",        "org.bluez.Mock." + method};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_checked(argv);
}

std::string MockBluez::adapter_property(const std::string& name) {
  return run_checked({"dbus-send", "--system", "--print-reply", "--dest=org.bluez", "/org/bluez/hci0",
                      "org.freedesktop.DBus.Properties.Get", "string:org.bluez.Adapter1", "string:" + name});
}

bool MockBluez::device_connected(const std::string& address) {
  std::string path = "/org/bluez/hci0/dev_" + address;
  // The address becomes the object path: AA:BB:CC:DD:EE:01 gives
  // /org/bluez/hci0/dev_AA_BB_CC_DD_EE_01.
  std::replace(path.begin(), path.end(), ':', '_');
  return run_checked({"dbus-send", "--system", "--print-reply", "--dest=org.bluez", path,
                      "org.freedesktop.DBus.Properties.Get", "string:org.bluez.Device1", "string:Connected"})
             .find("boolean true") != std::string::npos;
}

// Polls the adapter's Discovering property every 10 ms until it reads true or `limit` runs out.
bool MockBluez::wait_discovering(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (adapter_property("Discovering").find("boolean true") != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Each constant is found as a line that starts with "NAME = "; whatever follows on that line is
// replaced by the value. Only the first such line changes. A missing name is recorded as a failure
// and skipped.
std::string shortened(std::string text, const Constants& constants) {
  for (const auto& [name, value] : constants) {
    const auto at = text.find("\n" + name + " = ");
    EXPECT_NE(at, std::string::npos) << "constant line not found: " << name;
    if (at == std::string::npos) continue;
    const auto start = at + 1 + name.size() + 3;
    text.replace(start, text.find('\n', start) - start, value);
  }
  return text;
}

namespace {
// Entries in `changes` override the defaults, and names not among the defaults are added.
Constants changed(Constants constants, const Constants& changes) {
  for (const auto& [name, value] : changes) constants[name] = value;
  return constants;
}
}  // namespace

std::string short_scan_script(const Constants& changes) {
  return shortened(std::string(embedded_ble_scan_script()),
                   changed({{"SCAN_DURATION", "1.0"}, {"STATE_TIMEOUT", "60.0"}}, changes));
}

// The timeouts are long, so only a test that shortens one of them waits for it. The 0.2 s
// intervals make heartbeats and monitor reports arrive quickly.
std::string short_connect_script(const Constants& changes) {
  const Constants constants = {
      {"STATE_TIMEOUT", "60.0"},   {"SCAN_DURATION", "1.0"},      {"CONNECT_TIMEOUT", "60.0"},
      {"SERVICE_TIMEOUT", "60.0"}, {"HEARTBEAT_INTERVAL", "0.2"}, {"MONITOR_INTERVAL", "0.2"},
  };
  return shortened(std::string(embedded_ble_connect_script()), changed(constants, changes));
}

ScriptSession::ScriptSession(ChildProcess child, fs::path script)
    : child_(std::move(child)), script_(std::move(script)) {
  // Stops at the first read that is not a full line, at end of output or on an error; each queued
  // line wakes the waiters.
  out_reader_ = std::thread([this, fd = child_.take_stdout()] {
    LineReader reader(fd, kBleHelperLines);
    std::string line;
    for (auto read = reader.next(line); read && *read == LineReader::Read::Line; read = reader.next(line)) {
      std::lock_guard guard(lock_);
      lines_.push_back(line);
      changed_.notify_all();
    }
  });
  err_reader_ = std::thread([this, fd = child_.take_stderr()] {
    char buffer[4096];
    for (;;) {
      // A read interrupted by a signal is retried. End of file or an error ends the loop, and the
      // descriptor is closed.
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard guard(lock_);
      if (n <= 0) break;
      err_.append(buffer, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
    ::close(fd);
  });
}

// The child is killed and reaped before the threads are joined, since the readers only finish once
// the pipes close. The stderr reader may already have been joined by stderr_text.
ScriptSession::~ScriptSession() {
  child_.kill();
  child_.wait();
  out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  std::error_code ignored;
  fs::remove(script_, ignored);
}

// Waits up to `limit` for a queued line and hands lines out in the order the script wrote them.
std::optional<std::string> ScriptSession::next_line(std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  if (!changed_.wait_for(guard, limit, [&] { return !lines_.empty(); })) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

// Polls every 5 ms; nullopt means the script was still running at the deadline.
std::optional<int> ScriptSession::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto status = child_.try_wait()) return status;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

// Counts non-overlapping occurrences across all stderr received so far, checked again each time
// the readers signal new output.
bool ScriptSession::wait_stderr(const std::string& text, std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, limit, [&] {
    std::size_t seen = 0;
    for (auto at = err_.find(text); at != std::string::npos; at = err_.find(text, at + text.size())) ++seen;
    return seen >= count;
  });
}

// Joining first means this blocks until the script closes stderr, normally when it exits, and then
// returns the complete text.
std::string ScriptSession::stderr_text() {
  if (err_reader_.joinable()) err_reader_.join();
  std::lock_guard guard(lock_);
  return err_;
}

}  // namespace quorix::testing_bluez
