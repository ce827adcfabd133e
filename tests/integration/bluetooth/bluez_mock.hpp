#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/child_process.hpp"

namespace quorix::testing_bluez {

// A private system bus with python-dbusmock's BlueZ template (extended by quorix_bluez_mock.py) on it.
// DBUS_SYSTEM_BUS_ADDRESS points at it while it runs; the machine's own system bus is never touched.
class MockBluez {
 public:
  // deny_bluez: the bus refuses every message to org.bluez, as for a client without access.
  explicit MockBluez(bool deny_bluez = false);
  ~MockBluez();
  MockBluez(const MockBluez&) = delete;
  MockBluez& operator=(const MockBluez&) = delete;

  // Calls org.bluez.Mock.<method> with dbus-send typed arguments ("string:hci0"); returns the reply text.
  std::string call(const std::string& method, const std::vector<std::string>& args);
  std::string adapter_property(const std::string& name);
  // Whether BlueZ has the device (hci0, by address) connected.
  bool device_connected(const std::string& address);
  // Waits until the adapter reports discovery running.
  bool wait_discovering(std::chrono::milliseconds limit = std::chrono::seconds(60));

  const std::filesystem::path& dir() const { return dir_; }

 private:
  void shutdown();
  std::filesystem::path dir_;
  std::optional<ChildProcess> daemon_;
  std::optional<ChildProcess> mock_;
};

// The scripts' constants set to other values, by name ("SCAN_DURATION" -> "1.0").
using Constants = std::map<std::string, std::string>;
// A script's copy with each "NAME = value" line (which must exist) given the value here.
std::string shortened(std::string text, const Constants& constants);
// Copies whose time limits run out only where a test waits for that: the scan window and the scans of
// the connect script are short, the waits for the adapter, the link and its services generous, since
// a busy machine may take seconds over each step. `changes` replaces the copy's values.
std::string short_scan_script(const Constants& changes = {});
std::string short_connect_script(const Constants& changes = {});

// A running script whose output lines are collected by reader threads.
class ScriptSession {
 public:
  // Deletes the script file when done.
  ScriptSession(ChildProcess child, std::filesystem::path script);
  ~ScriptSession();
  std::optional<std::string> next_line(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Exit status, or nothing when the process is still running after the limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Waits until standard error holds `text` `count` times, while the script runs.
  bool wait_stderr(const std::string& text, std::size_t count = 1,
                   std::chrono::milliseconds limit = std::chrono::seconds(60));
  // All of standard error, once the script has closed it.
  std::string stderr_text();
  pid_t pid() const { return child_.pid(); }
  const std::filesystem::path& script() const { return script_; }

 private:
  ChildProcess child_;
  std::filesystem::path script_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  std::string err_;
  std::thread out_reader_;
  std::thread err_reader_;
};

}  // namespace quorix::testing_bluez
