#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "audio/one_shot.hpp"
#include "audio/source_watch.hpp"
#include "capture/quorix_system_audio.h"
#include "support/app_handle.hpp"
#include "support/result.hpp"
#include "support/shared_library.hpp"

namespace quorix::audio {

inline constexpr const char* kSystemAudioLibraryFile = "libquorix_system_audio.so";

// Shared between the program and the library; freed when the last of its references goes.
struct InProcessCallbackContext {
  explicit InProcessCallbackContext(AppHandle* app_handle, OneShot<std::string>::Sender sender)
      : app(app_handle), ready_sender(std::move(sender)) {}
  AppHandle* app;
  std::mutex sender_mutex;
  std::optional<OneShot<std::string>::Sender> ready_sender;
  std::atomic<bool> active{true};
  std::atomic<int> refs{1};  // the owner's
  // Held shared by every report while it runs, exclusively by the stop that clears `active`: once
  // that stop has it, no report is still using the application handle.
  std::shared_mutex delivery;
  std::shared_ptr<SourceWatch> watch;  // told when the capture fails after its ready report
};
void retain_in_process_context(InProcessCallbackContext* context);
void drop_in_process_callback_context(InProcessCallbackContext* context);

struct InProcessCapture {
  QuorixSystemAudioStopFn stop = nullptr;
  InProcessCallbackContext* context = nullptr;  // the owner reference
  SharedLibrary library;
  void* user_data = nullptr;
};

// First of the candidate places that names an existing regular file.
std::optional<std::filesystem::path> find_candidate_file(const AppHandle& app, const std::string& file);
std::optional<std::filesystem::path> find_system_audio_library(const AppHandle& app);

// The symbol's address, or the capture's error text.
Result<void*> load_library_symbol(const SharedLibrary& library, const std::string& name);

std::string classify_screen_capture_error(const std::string& message);

void system_audio_callback(std::int32_t kind, const std::int16_t* pcm, std::intptr_t pcm_count, const float* waveform,
                           std::intptr_t waveform_count, const char* error, void* user_data);
void report_in_process_ready(InProcessCallbackContext& context, std::string report);

// A cancellation ends the wait for the first report; the capture is stopped then as after a time-out.
Result<InProcessCapture> start_in_process_capture(AppHandle& app, std::shared_ptr<SourceWatch> watch = nullptr,
                                                  std::stop_token cancel = {});
// Closes the library once stopped; a stop that timed out keeps it loaded for good, since a report in
// flight may still run its code.
void stop_in_process_capture(QuorixSystemAudioStopFn stop, SharedLibrary library, void* user_data);
// The stop sequence of a running capture.
void stop_running_in_process_capture(InProcessCapture capture);

}  // namespace quorix::audio
