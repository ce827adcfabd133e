// The library's four exports.

#include "capture/quorix_system_audio.h"

#include "capture/capture_registry.hpp"

extern "C" {

int32_t quorix_system_audio_start(SystemAudioCallback callback, void* user_data) {
  return quorix::capture::processCaptureRegistry().start(callback, user_data);
}

int32_t quorix_system_audio_stop(void) { return quorix::capture::processCaptureRegistry().stop(); }

// Linux has no microphone permission: access is always granted and nothing prompts.
int32_t quorix_microphone_authorization_status(void) { return 1; }

int32_t quorix_request_microphone_access(void) { return 1; }
}
