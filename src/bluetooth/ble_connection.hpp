#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "bluetooth/ble_types.hpp"
#include "support/child_process.hpp"

namespace quorix {

// A started connect script. The serial tells helpers apart even when the system reuses a process id.
struct BleHelper {
  std::uint64_t serial = 0;
  ChildProcess process;
  // Set under the slot's lock once the helper's output has ended, so that a connect storing it late
  // cannot hold a connection whose reader is already gone.
  std::shared_ptr<bool> output_ended = std::make_shared<bool>(false);
};

struct BleConnection {
  std::filesystem::path script_path;
  BleDevice device;
  BleHelper helper;
};

// The one held connection behind its lock, created empty on first use and never destroyed: reader
// threads may still release their helper while the process ends.
struct BleConnectionSlot {
  std::mutex lock;
  std::optional<BleConnection> held;
};
BleConnectionSlot& ble_connection_slot();

// Waits of the link. Tests shorten them.
inline constexpr std::chrono::milliseconds kConnectResultWait{25000};
// How long a helper that reported its end may take to exit before it is killed, so that a script
// that never exits cannot hold the lock for good.
inline constexpr std::chrono::milliseconds kHelperExitGrace{2000};
// How long a helper asked to stop may take to end its link and exit before it is killed.
inline constexpr std::chrono::milliseconds kHelperStopGrace{3000};
struct BleWaits {
  std::chrono::milliseconds connect_result = kConnectResultWait;
  std::chrono::milliseconds helper_exit_grace = kHelperExitGrace;
  std::chrono::milliseconds helper_stop_grace = kHelperStopGrace;
};
BleWaits ble_waits();
void set_ble_waits_for_testing(BleWaits waits);

// What a stopped helper does with its link. A BlueZ link belongs to the system, not to the helper, so
// a helper asked to stop disconnects its device first; one whose device is now served by another
// helper is killed instead, leaving the link to that one.
enum class HelperLink { Disconnect, Leave };

// Unless ended: SIGTERM (the helper disconnects and exits), the stop grace, then SIGKILL; or at once
// SIGKILL when the link is left. Then wait and delete the script; failures ignored.
void stop_ble_helper(BleConnection& connection, HelperLink link = HelperLink::Disconnect);
// Waits for a helper that ends by itself; kills it after the grace time.
void wait_for_helper_exit(ChildProcess& process);

// The held device with connected set to true, or nothing.
std::optional<BleDevice> connected_ble_device();
// Stops any held connection, then holds this one. A helper whose output has already ended, or one
// whose pages have gone (`pages` stopped: a reload, the program's end), holds no link: it is stopped
// instead, the held connection is left alone, and the answer is false.
bool store_ble_connection(BleConnection connection, const std::stop_token& pages);
// Releases the held connection when it belongs to this helper; returns its device.
std::optional<BleDevice> take_ble_connection_if_matches(std::uint64_t helper_serial);
// The device held for this helper, if it is the one held.
std::optional<BleDevice> held_device_of(std::uint64_t helper_serial);
// The stdout reader's last step: marks the helper's output ended and releases its connection. A
// connection still held at that point ended without our stop: its device is returned, so that the
// pages learn that the link is gone.
std::optional<BleDevice> finish_ble_helper_output(std::uint64_t helper_serial,
                                                  const std::shared_ptr<bool>& output_ended);
// Nothing on success (also when nothing was held), else the mismatch text.
std::optional<std::string> disconnect_device_blocking(const std::string& device_id);
// Whether the held device's id or address is this device id.
bool ble_connection_holds(const std::string& device_id);
// Stops the held helper, which ends its link, and empties the record.
void stop_held_connection();

// The pages that asked for connections are gone (their web process ended; the reloaded pages know of
// no link): their connects' tokens are stopped, so that those under way end without holding
// anything, and the held connection is stopped. Connects asked later belong to the new pages.
void end_links_of_pages();
// At program exit: as above, but every later connect's token is stopped from the start, so it
// answers without starting a script; then waits, bounded, for the connect commands under way to answer.
void shut_down_ble_link();

}  // namespace quorix
