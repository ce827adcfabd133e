/*
 * Maps command names to handlers through one fixed table. command_dispatch scans it for an exact
 * name match. It then either runs the handler at once on the calling thread, or spawns it as a
 * task on the async runtime. command_table exposes the same rows.
 */
#include "main/dispatcher.hpp"

#include <memory>

#include "audio/commands.hpp"
#include "bluetooth/ble_commands.hpp"
#include "main/small_commands.hpp"
#include "proxy/proxy_request.hpp"
#include "support/async_runtime.hpp"

namespace quorix {

namespace {

// Each area adds its rows here.
constexpr CommandSpec kCommands[] = {
    {"greet", Runs::MainThread, &greet},
    {"paste_text_to_focused_input", Runs::MainThread, &paste_text_to_focused_input},
    {"proxy_request", Runs::Task, &proxy_request},
    {"start_audio_capture", Runs::MainThread, &start_audio_capture},
    {"stop_audio_capture", Runs::MainThread, &stop_audio_capture},
    {"get_capture_status", Runs::MainThread, &get_capture_status},
    {"get_audio_devices", Runs::MainThread, &get_audio_devices},
    {"scan_devices", Runs::Task, &scan_devices},
    {"connect_device", Runs::Task, &connect_device},
    {"disconnect_device", Runs::Task, &disconnect_device},
    {"start_button_listener", Runs::Task, &start_button_listener},
    {"stop_button_listener", Runs::Task, &stop_button_listener},
    {"is_button_listening", Runs::Task, &is_button_listening},
};

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

bool command_dispatch(CommandCall call) {
  for (const CommandSpec& spec : kCommands) {
    // Lengths are compared first, so rows of a different length are skipped before any characters
    // are compared.
    if (spec.name.size() != call.name.size() || spec.name != call.name) continue;
    if (spec.runs == Runs::MainThread) {
      spec.body(call);
    } else {
      // The task's closure holds the call through a shared pointer, so the call stays valid for as
      // long as the task runs.
      auto shared = std::make_shared<CommandCall>(std::move(call));
      AsyncRuntime::instance().spawn([body = spec.body, shared] { body(*shared); });
    }
    return true;
  }
  // No row matched: nothing runs and the call is dropped.
  return false;
}

}  // namespace quorix
