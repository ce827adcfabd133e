#pragma once

#include "support/command.hpp"

namespace quorix {

// The six Bluetooth commands. Each runs as a task; its blocking work goes to the blocking pool.
void scan_devices(const CommandCall& call);
void connect_device(const CommandCall& call);
void disconnect_device(const CommandCall& call);
void start_button_listener(const CommandCall& call);
void stop_button_listener(const CommandCall& call);
void is_button_listening(const CommandCall& call);

}  // namespace quorix
