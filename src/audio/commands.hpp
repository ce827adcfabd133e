#pragma once

#include "support/command.hpp"

namespace quorix {

// The capture commands; all four run on the main thread.
void start_audio_capture(const CommandCall& call);
void stop_audio_capture(const CommandCall& call);
void get_capture_status(const CommandCall& call);
void get_audio_devices(const CommandCall& call);

}  // namespace quorix
