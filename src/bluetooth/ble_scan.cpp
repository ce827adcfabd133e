/*
 * Runs the scan script and turns its output into the device list the pages see, and keeps the
 * script texts that both the scan and the connect paths run. A scan writes the script to a file,
 * runs it to completion and removes the file, then checks the exit status, output length, UTF-8
 * and JSON in that order, failing at the first problem. Only devices whose name has the accessory
 * prefix are kept, and the held connection is merged in, so a connected device shows even when the
 * scan missed it.
 */
#include <algorithm>
#include <mutex>
#include <system_error>

#include "bluetooth/ble_connection.hpp"
#include "bluetooth/ble_link.hpp"
#include "bluetooth/ble_text.hpp"
#include "platform/linux/bluetooth/script_runner.hpp"
#include "support/utf8.hpp"

namespace quorix {

namespace {

// One lock guards both overrides, so readers see both texts of a test swap together.
std::mutex scripts_lock;
std::optional<std::string> scan_override;
std::optional<std::string> connect_override;

using ScanOutcome = Outcome<std::vector<BleDevice>>;

}  // namespace

std::string ble_scan_script_text() {
  std::lock_guard guard(scripts_lock);
  return scan_override ? *scan_override : std::string(embedded_ble_scan_script());
}

std::string ble_connect_script_text() {
  std::lock_guard guard(scripts_lock);
  return connect_override ? *connect_override : std::string(embedded_ble_connect_script());
}

// Both overrides are replaced at once; an empty optional clears that override, so its reader falls
// back to the embedded text.
void set_ble_script_texts_for_testing(std::optional<std::string> scan, std::optional<std::string> connect) {
  std::lock_guard guard(scripts_lock);
  scan_override = std::move(scan);
  connect_override = std::move(connect);
}

ScanOutcome scan_devices_blocking() {
  std::string error;
  const auto path = write_helper_script(kScanScriptName, ble_scan_script_text(), error);
  if (!path) return ScanOutcome::failure(error);
  const auto run = run_script_to_completion(*path, error);
  if (!run) return ScanOutcome::failure(error);
  // The script file is removed whatever its exit status; a failed removal is ignored.
  std::error_code ignored;
  std::filesystem::remove(*path, ignored);

  // A nonzero exit reports the script's stderr, repaired to valid UTF-8 and trimmed; an empty
  // stderr gets a fixed text instead.
  if (run->status != 0) {
    const std::string text(trim_white(repair_utf8(run->err)));
    return ScanOutcome::failure(text.empty() ? "macOS Bluetooth scan failed" : text);
  }
  // Output cut at the cap is rejected rather than parsed.
  if (run->out_truncated) {
    return ScanOutcome::failure("Parse macOS Bluetooth scan result failed: output longer than " +
                                std::to_string(kMaxScriptOutputBytes) + " bytes");
  }
  if (auto bad = utf8_error(run->out)) {
    return ScanOutcome::failure("macOS Bluetooth scan returned invalid UTF-8: " + *bad);
  }
  auto parsed = parse_scanned_devices(trim_white(run->out));
  if (!parsed) return ScanOutcome::failure("Parse macOS Bluetooth scan result failed: " + parsed.error);

  std::vector<BleDevice> devices;
  for (BleDevice& d : *parsed.value) {
    if (d.name.starts_with(kAccessoryNamePrefix)) devices.push_back(std::move(d));
  }

  // The held record replaces the scanned one that matches by id or address, keeping only the fresh
  // rssi: a scanned -60 with a held connected record gives the held record with rssi -60. Without
  // a match the held record is appended unchanged.
  if (auto held = connected_ble_device()) {
    auto match = std::find_if(devices.begin(), devices.end(),
                              [&](const BleDevice& d) { return d.id == held->id || d.address == held->address; });
    if (match != devices.end()) {
      const std::int16_t rssi = match->rssi;
      *match = *held;
      match->rssi = rssi;
    } else {
      devices.push_back(*held);
    }
  }
  // A stable sort keeps scan order among devices equal in connection, rssi and name.
  std::stable_sort(devices.begin(), devices.end(), ble_device_order);
  return ScanOutcome::success(std::move(devices));
}

}  // namespace quorix
