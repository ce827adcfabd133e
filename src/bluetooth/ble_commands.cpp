/*
 * Carries out the Bluetooth commands. Each reads its arguments and runs the blocking Bluetooth
 * work on the blocking pool, then answers through the call's reply.
 */
#include "bluetooth/ble_commands.hpp"

#include "bluetooth/ble_connection.hpp"
#include "bluetooth/ble_link.hpp"
#include "support/async_runtime.hpp"

namespace quorix {

void scan_devices(const CommandCall& call) {
  AsyncRuntime::instance().spawn_blocking([call] {
    auto scanned = scan_devices_blocking();
    // A failed scan rejects with the scan's error; otherwise every device is serialized into a
    // list.
    if (!scanned) return call.reply->reject(scanned.error);
    OrderedJson list = OrderedJson::array();
    for (const BleDevice& d : *scanned.value) list.push_back(serialize_ble_device(d));
    call.reply->resolve(list);
  });
}

void connect_device(const CommandCall& call) {
  const auto device_id = read_arg<std::string>(call, "device_id");
  // Without the argument the command goes no further here.
  if (!device_id) return;
  // The connect task is made before spawning, so the connect counts as under way and takes the
  // current page generation's token until the lambda holding it is destroyed.
  AsyncRuntime::instance().spawn_blocking([call, id = *device_id, task = std::make_shared<BleConnectTask>()] {
    auto connected = connect_ble_device(id, call.app, task->pages());
    if (!connected) return call.reply->reject(connected.error);
    call.reply->resolve(serialize_ble_device(*connected.value));
  });
}

void disconnect_device(const CommandCall& call) {
  const auto device_id = read_arg<std::string>(call, "device_id");
  if (!device_id) return;
  AsyncRuntime::instance().spawn_blocking([call, id = *device_id] {
    if (auto mismatch = disconnect_device_blocking(id)) return call.reply->reject(*mismatch);
    // The event comes from the task side, then the answer.
    AsyncRuntime::instance().spawn([call] {
      if (call.app != nullptr) call.app->emit("bluetooth://disconnect", nullptr);
      call.reply->resolve(nullptr);
    });
  });
}

void start_button_listener(const CommandCall& call) {
  const auto device_id = read_arg<std::string>(call, "device_id");
  if (!device_id) return;
  // A device already held answers at once, without a new connect.
  if (ble_connection_holds(*device_id)) return call.reply->resolve(nullptr);
  AsyncRuntime::instance().spawn_blocking([call, id = *device_id, task = std::make_shared<BleConnectTask>()] {
    auto connected = connect_ble_device(id, call.app, task->pages());
    if (!connected) return call.reply->reject(connected.error);
    call.reply->resolve(nullptr);
  });
}

// Resolves without stopping anything.
void stop_button_listener(const CommandCall& call) { call.reply->resolve(nullptr); }

// True whenever a connection is held.
void is_button_listening(const CommandCall& call) { call.reply->resolve(connected_ble_device().has_value()); }

}  // namespace quorix
