#include "main/dispatcher.hpp"

#include <memory>

#include "bluetooth/ble_commands.hpp"
#include "main/small_commands.hpp"
#include "support/async_runtime.hpp"

namespace quorix {

namespace {

// Each area adds its rows here.
constexpr CommandSpec kCommands[] = {
    {"greet", Runs::MainThread, &greet},
    {"paste_text_to_focused_input", Runs::MainThread, &paste_text_to_focused_input},
    {"scan_devices", Runs::Task, &scan_devices},
    {"connect_device", Runs::Task, &connect_device},
    {"disconnect_device", Runs::Task, &disconnect_device},
    {"start_button_listener", Runs::Task, &start_button_listener},
    {"stop_button_listener", Runs::Task, &stop_button_listener},
    {"is_button_listening", Runs::Task, &is_button_listening},
};

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

bool command_dispatch(CommandCall call) {
  for (const CommandSpec& spec : kCommands) {
    if (spec.name.size() != call.name.size() || spec.name != call.name) continue;
    if (spec.runs == Runs::MainThread) {
      spec.body(call);
    } else {
      auto shared = std::make_shared<CommandCall>(std::move(call));
      AsyncRuntime::instance().spawn([body = spec.body, shared] { body(*shared); });
    }
    return true;
  }
  return false;
}

}  // namespace quorix
