#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bluetooth/ble_types.hpp"
#include "support/app_handle.hpp"

namespace quorix {

inline constexpr std::string_view kScanScriptName = "quorix-macos-ble-scan";
inline constexpr std::string_view kConnectScriptName = "quorix-macos-ble-connect";
// The connect answer when the script ended before its link could be held.
inline constexpr const char* kConnectEndedText = "macOS Bluetooth connection lost before it was held: the helper ended";
inline constexpr std::string_view kAccessoryNamePrefix = "Quorix-";

// The script texts run by the link: the embedded ones unless a test swapped them.
std::string ble_scan_script_text();
std::string ble_connect_script_text();
// Nothing restores the embedded text.
void set_ble_script_texts_for_testing(std::optional<std::string> scan, std::optional<std::string> connect);

// Runs the scan script once, keeps the accessories, merges the held connection and sorts.
Outcome<std::vector<BleDevice>> scan_devices_blocking();

// Starts the connect script for the device id and holds it as the connection once it reports success.
Outcome<BleDevice> connect_ble_device(const std::string& device_id, AppHandle* app);

// What the stdout reader hands to the waiting connect, once.
struct FirstLineHandover;

// The two reader threads of a started connect script; each owns and closes its descriptor.
void read_ble_helper_stdout(int fd, std::shared_ptr<FirstLineHandover> handover, AppHandle* app,
                            std::uint64_t helper_serial, std::shared_ptr<bool> output_ended);
void read_ble_helper_stderr(int fd);

}  // namespace quorix
