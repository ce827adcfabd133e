#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "bluetooth/ble_types.hpp"
#include "support/app_handle.hpp"

namespace quorix {

inline constexpr std::string_view kScanScriptName = "quorix-macos-ble-scan";
inline constexpr std::string_view kConnectScriptName = "quorix-macos-ble-connect";
// The connect answer when the script ended before its link could be held.
inline constexpr const char* kConnectEndedText = "macOS Bluetooth connection lost before it was held: the helper ended";
// The connect answers when the pages that asked are gone, or the program ends, before the link is held.
inline constexpr const char* kConnectPagesGoneText = "macOS Bluetooth connect cancelled: its pages were reloaded";
inline constexpr const char* kConnectProgramEndsText = "macOS Bluetooth connect cancelled: the program is ending";
inline constexpr std::string_view kAccessoryNamePrefix = "Quorix-";

// The script texts run by the link: the embedded ones unless a test swapped them.
std::string ble_scan_script_text();
std::string ble_connect_script_text();
// Nothing restores the embedded text.
void set_ble_script_texts_for_testing(std::optional<std::string> scan, std::optional<std::string> connect);

// Runs the scan script once, keeps the accessories, merges the held connection and sorts.
Outcome<std::vector<BleDevice>> scan_devices_blocking();

// Held by a connect command from the moment it is asked until it has answered: it registers the
// connect with the pages shown then, whose end (or the program's) stops its token, and the program's
// end waits for it.
class BleConnectTask {
 public:
  BleConnectTask();
  ~BleConnectTask();
  BleConnectTask(const BleConnectTask&) = delete;
  BleConnectTask& operator=(const BleConnectTask&) = delete;
  std::stop_token pages() const { return pages_; }

 private:
  std::stop_token pages_;
};

// Starts the connect script for the device id and holds it as the connection once it reports success,
// unless the pages that asked (their task's token) have gone meanwhile.
Outcome<BleDevice> connect_ble_device(const std::string& device_id, AppHandle* app, const std::stop_token& pages);
// Undoes the program's end of the link, for tests that go on after it.
void reopen_ble_link_for_testing();

// What the stdout reader hands to the waiting connect, once.
struct FirstLineHandover;

// The two reader threads of a started connect script; each owns and closes its descriptor.
void read_ble_helper_stdout(int fd, std::shared_ptr<FirstLineHandover> handover, AppHandle* app,
                            std::uint64_t helper_serial, std::shared_ptr<bool> output_ended);
void read_ble_helper_stderr(int fd);

}  // namespace quorix
