#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "audio/one_shot.hpp"
#include "support/app_handle.hpp"

namespace quorix::audio {

inline constexpr const char* kSystemAudioLibraryFile = "libquorix_system_audio.so";

extern "C" {
// kind 0 ready, 1 audio, 2 error; pointers valid only during the call.
using SystemAudioCallback = void (*)(std::int32_t kind, const std::int16_t* pcm, std::intptr_t pcm_count,
                                     const float* waveform, std::intptr_t waveform_count, const char* error,
                                     void* user_data);
using SystemAudioStartFn = std::int32_t (*)(SystemAudioCallback callback, void* user_data);
using SystemAudioStopFn = std::int32_t (*)();
using MicrophonePermissionFn = std::int32_t (*)();
}

// Shared between the program and the library; freed when the last of its references goes.
struct InProcessCallbackContext {
  explicit InProcessCallbackContext(AppHandle* app_handle, OneShot<std::string>::Sender sender)
      : app(app_handle), ready_sender(std::move(sender)) {}
  AppHandle* app;
  std::mutex sender_mutex;
  std::optional<OneShot<std::string>::Sender> ready_sender;
  std::atomic<bool> active{true};
  std::atomic<int> refs{1};  // the owner's
};
void retain_in_process_context(InProcessCallbackContext* context);
void drop_in_process_callback_context(InProcessCallbackContext* context);

struct InProcessCapture {
  SystemAudioStopFn stop = nullptr;
  InProcessCallbackContext* context = nullptr;  // the owner reference
  void* library = nullptr;
  void* user_data = nullptr;
};

// First of the candidate places that names an existing regular file.
std::optional<std::filesystem::path> find_candidate_file(const AppHandle& app, const std::string& file);
std::optional<std::filesystem::path> find_system_audio_library(const AppHandle& app);

std::string last_library_error();
// The symbol's address, or the error text.
std::variant<void*, std::string> load_library_symbol(void* library, const std::string& name);

std::string classify_screen_capture_error(const std::string& message);

void system_audio_callback(std::int32_t kind, const std::int16_t* pcm, std::intptr_t pcm_count, const float* waveform,
                           std::intptr_t waveform_count, const char* error, void* user_data);
void report_in_process_ready(InProcessCallbackContext& context, std::string report);

std::variant<InProcessCapture, std::string> start_in_process_capture(AppHandle& app);
void stop_in_process_capture(SystemAudioStopFn stop, void* library, void* user_data);
// The stop sequence of a running capture.
void stop_running_in_process_capture(InProcessCapture capture);

// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace quorix::audio
