/*
 * Keeps at most one Bluetooth helper connection in a process-wide slot, with every access taken
 * under the slot's lock. Connects store a helper, reader threads take it back by its serial when
 * its output ends or it reports a lost link, and commands or page changes stop it. Stopping a
 * helper may first send SIGTERM so its script can end the device link, then force it down after a
 * grace period. The grace periods come from `BleWaits`, which tests may replace.
 */
#include "bluetooth/ble_connection.hpp"

#include <signal.h>

#include <system_error>
#include <thread>

namespace quorix {

namespace {

// The waits sit behind a lock because tests can replace them while helpers are being stopped.
std::mutex waits_lock;
BleWaits current_waits;

void remove_script(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// A device is named by either its id or its address.
bool names(const BleDevice& device, const std::string& device_id) {
  return device.id == device_id || device.address == device_id;
}

}  // namespace

BleConnectionSlot& ble_connection_slot() {
  // Allocated once and never freed, so it stays usable while the process ends.
  static auto* BLE_CONNECTION = new BleConnectionSlot;
  return *BLE_CONNECTION;
}

BleWaits ble_waits() {
  std::lock_guard guard(waits_lock);
  return current_waits;
}

void set_ble_waits_for_testing(BleWaits waits) {
  std::lock_guard guard(waits_lock);
  current_waits = waits;
}

namespace {

// Polls every 5 ms until the process exits. Once the grace has passed it is killed, and it is
// reaped in either case. For example, a 100 ms grace allows about twenty polls before the kill.
void wait_or_kill(ChildProcess& process, std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!process.try_wait()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      process.kill();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  process.wait();
}

}  // namespace

void stop_ble_helper(BleConnection& connection, HelperLink link) {
  ChildProcess& process = connection.helper.process;
  // Not yet waited for, so the process id is still this helper's.
  if (link == HelperLink::Disconnect && !process.try_wait()) {
    ::kill(process.pid(), SIGTERM);
    wait_or_kill(process, ble_waits().helper_stop_grace);
  }
  process.kill();
  process.wait();
  // The script file is removed whatever happened to the process; errors are ignored.
  remove_script(connection.script_path);
}

void wait_for_helper_exit(ChildProcess& process) { wait_or_kill(process, ble_waits().helper_exit_grace); }

std::optional<BleDevice> connected_ble_device() {
  auto& slot = ble_connection_slot();
  std::lock_guard guard(slot.lock);
  if (!slot.held) return std::nullopt;
  BleDevice device = slot.held->device;
  // The copy is marked connected for the caller, while the stored device is left as it is.
  device.connected = true;
  return device;
}

bool store_ble_connection(BleConnection connection, const std::stop_token& pages) {
  auto& slot = ble_connection_slot();
  std::lock_guard guard(slot.lock);
  // Both the new device's id and its address are compared, so a held device matching either one
  // counts as the same device.
  const bool same_device = slot.held && (names(slot.held->device, connection.device.id) ||
                                         names(slot.held->device, connection.device.address));
  // Read under the lock: the pages' end stops the token before it stops the held connection.
  if (*connection.helper.output_ended || pages.stop_requested()) {
    // A new helper whose output has ended, or whose pages are gone, is stopped instead of stored.
    // It leaves the link when the held helper has the same device, so that helper's link is not
    // cut.
    stop_ble_helper(connection, same_device ? HelperLink::Leave : HelperLink::Disconnect);
    return false;
  }
  if (slot.held) {
    // The new helper has connected that device already: its link must stay.
    stop_ble_helper(*slot.held, same_device ? HelperLink::Leave : HelperLink::Disconnect);
    slot.held.reset();
  }
  slot.held = std::move(connection);
  return true;
}

namespace {

// Only the helper with this serial is taken, so a reader of an older helper cannot remove a newer
// one. The wait for the helper's exit happens while the caller holds the slot lock.
std::optional<BleDevice> take_locked(BleConnectionSlot& slot, std::uint64_t helper_serial) {
  if (!slot.held || slot.held->helper.serial != helper_serial) return std::nullopt;
  BleConnection connection = std::move(*slot.held);
  slot.held.reset();
  wait_for_helper_exit(connection.helper.process);
  remove_script(connection.script_path);
  return connection.device;
}

}  // namespace

std::optional<BleDevice> take_ble_connection_if_matches(std::uint64_t helper_serial) {
  auto& slot = ble_connection_slot();
  std::lock_guard guard(slot.lock);
  return take_locked(slot, helper_serial);
}

std::optional<BleDevice> held_device_of(std::uint64_t helper_serial) {
  auto& slot = ble_connection_slot();
  std::lock_guard guard(slot.lock);
  if (!slot.held || slot.held->helper.serial != helper_serial) return std::nullopt;
  return slot.held->device;
}

std::optional<BleDevice> finish_ble_helper_output(std::uint64_t helper_serial,
                                                  const std::shared_ptr<bool>& output_ended) {
  auto& slot = ble_connection_slot();
  std::lock_guard guard(slot.lock);
  *output_ended = true;
  return take_locked(slot, helper_serial);
}

std::optional<std::string> disconnect_device_blocking(const std::string& device_id) {
  auto& slot = ble_connection_slot();
  std::lock_guard guard(slot.lock);
  // With nothing held the disconnect succeeds; a held device that the id does not name gives a
  // mismatch error.
  if (!slot.held) return std::nullopt;
  if (!names(slot.held->device, device_id)) {
    return "macOS Bluetooth connected device mismatch: connected=" + slot.held->device.id + ", requested=" + device_id;
  }
  stop_ble_helper(*slot.held);
  slot.held.reset();
  return std::nullopt;
}

bool ble_connection_holds(const std::string& device_id) {
  auto& slot = ble_connection_slot();
  std::lock_guard guard(slot.lock);
  return slot.held && names(slot.held->device, device_id);
}

void stop_held_connection() {
  auto& slot = ble_connection_slot();
  std::lock_guard guard(slot.lock);
  if (!slot.held) return;
  stop_ble_helper(*slot.held);
  slot.held.reset();
}

}  // namespace quorix
