/*
 * Loads a system-audio shared library into the process, starts its capture with a C callback, and
 * turns the callback's reports into application events. A reference-counted context is shared
 * between the creator, the library and each running callback, which takes a temporary reference. A
 * shared lock on the context's delivery gate lets callbacks run concurrently, while close_delivery
 * takes it exclusively, waits for any callback in flight and clears active; after that, callbacks
 * do nothing. The start waits for the first report through a one-shot channel and accepts only
 * "ready".
 */
#include "audio/library_binding.hpp"

#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

#include "audio/capture_settings.hpp"
#include "audio/capture_state.hpp"
#include "audio/conversion.hpp"
#include "audio/diagnostics.hpp"
#include "support/utf8.hpp"

namespace quorix::audio {

namespace {

constexpr const char* kUnavailable = "SCREEN_CAPTURE_UNAVAILABLE";
constexpr const char* kPermissionDenied = "SCREEN_CAPTURE_PERMISSION_DENIED";

}  // namespace

void retain_in_process_context(InProcessCallbackContext* context) { context->refs.fetch_add(1); }

// fetch_sub returns the previous count, so only the call that brings it from 1 to 0 deletes the
// context.
void drop_in_process_callback_context(InProcessCallbackContext* context) {
  if (context->refs.fetch_sub(1) == 1) delete context;
}

// Returns the first candidate that is a regular file. The order is the resource folder's bin
// subfolder, the resource folder itself, the executable's folder and two lib paths relative to it,
// then the development folder's bin. Empty base folders are skipped, and filesystem errors count
// as not found.
std::optional<std::filesystem::path> find_candidate_file(const AppHandle& app, const std::string& file) {
  std::vector<std::filesystem::path> candidates;
  const auto resources = app.resource_dir();
  if (!resources.empty()) {
    candidates.push_back(resources / "bin" / file);
    candidates.push_back(resources / file);
  }
  const auto exe = app.executable_dir();
  if (!exe.empty()) {
    candidates.push_back(exe / file);
    candidates.push_back(exe / "../lib/quorix-translator/bin" / file);
    candidates.push_back(exe / "../lib/quorix-translator" / file);
  }
  const auto& dev = capture_settings().development_search_folder;
  if (!dev.empty()) candidates.push_back(dev / "bin" / file);
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_system_audio_library(const AppHandle& app) {
  return find_candidate_file(app, kSystemAudioLibraryFile);
}

Result<void*> load_library_symbol(const SharedLibrary& library, const std::string& name) {
  // A C-string lookup would see only the part before an embedded NUL, so such a name is rejected
  // first.
  if (name.find('\0') != std::string::npos) return fail(std::string(kUnavailable) + ":invalid_symbol_name");
  auto symbol = library.symbol(name);
  if (!symbol) return fail(std::string(kUnavailable) + ":dlsym_failed:" + symbol.error());
  return *symbol;
}

// Denial is recognized by the exact code, by "TCC" in that case, or by "permission" or "denied" in
// any case. For example, "Access Denied" yields SCREEN_CAPTURE_PERMISSION_DENIED:Access Denied;
// anything else gets the unavailable prefix.
std::string classify_screen_capture_error(const std::string& message) {
  const std::string lowered = ascii_lower(message);
  const bool denied = message == "screen_capture_permission_denied" || message.find("TCC") != std::string::npos ||
                      lowered.find("permission") != std::string::npos || lowered.find("denied") != std::string::npos;
  return std::string(denied ? kPermissionDenied : kUnavailable) + ":" + message;
}

void report_in_process_ready(InProcessCallbackContext& context, std::string report) {
  std::optional<OneShot<std::string>::Sender> sender;
  {
    std::lock_guard lock(context.sender_mutex);
    // Swapping the sender out under the lock lets only the first report reach the start; later
    // reports find it empty. The send itself happens outside the lock.
    sender.swap(context.ready_sender);
  }
  if (sender) sender->send(std::move(report));
}

void system_audio_callback(std::int32_t kind, const std::int16_t* pcm, std::intptr_t pcm_count, const float* waveform,
                           std::intptr_t waveform_count, const char* error, void* user_data) {
  if (user_data == nullptr) return;
  auto* context = static_cast<InProcessCallbackContext*>(user_data);
  // The temporary reference keeps the context alive even if every other holder drops its reference
  // during this call.
  retain_in_process_context(context);
  // Shared: callbacks may deliver at the same time, but close_delivery's exclusive lock waits for
  // all of them.
  std::shared_lock gate(context->delivery);
  // Once close_delivery has cleared active, reports are dropped without touching the application
  // handle.
  if (context->active.load()) {
    switch (kind) {
      case QUORIX_SYSTEM_AUDIO_READY:
        report_in_process_ready(*context, "ready");
        break;
      case QUORIX_SYSTEM_AUDIO_AUDIO:
        // Counts are signed, so zero or negative counts skip the emit.
        if (pcm != nullptr && pcm_count > 0) {
          emit_pcm_base64(*context->app, std::span<const std::int16_t>(pcm, static_cast<std::size_t>(pcm_count)),
                          "system");
        }
        if (waveform != nullptr && waveform_count > 0) {
          emit_waveform(*context->app, std::span<const float>(waveform, static_cast<std::size_t>(waveform_count)),
                        "system");
        }
        break;
      case QUORIX_SYSTEM_AUDIO_ERROR: {
        const std::string text = classify_screen_capture_error(error != nullptr ? repair_utf8(error) : "unknown");
        report_in_process_ready(*context, text);
        print_out("macOS in-process system audio error: " + text);
        // Every error ends the library's capture: before the ready report it is the start's answer (a
        // start that fails never arms its watch), after it the stream has stopped.
        if (context->watch) context->watch->ended();
        break;
      }
      default:
        print_out("Unknown macOS in-process system audio event: " + std::to_string(kind));
        break;
    }
  }
  // The gate is unlocked before the drop, because that drop may delete the context that owns the
  // gate.
  gate.unlock();
  drop_in_process_callback_context(context);
}

namespace {

// Waits for a report in flight, so that none uses the application handle after this.
void close_delivery(InProcessCallbackContext* context) {
  std::unique_lock gate(context->delivery);
  // Set while holding the exclusive lock, so no callback sees active flip partway through a
  // delivery.
  context->active.exchange(false);
}

}  // namespace

void stop_in_process_capture(QuorixSystemAudioStopFn stop, SharedLibrary library, void* user_data) {
  // Only a zero return drops the library's reference to the context.
  const std::int32_t r = stop();
  if (r != 0) {
    // A report already in flight may still call back: the context and the code must stay.
    print_err("macOS in-process system audio stop timed out; preserving callback resources");
    library.release();
    return;
  }
  drop_in_process_callback_context(static_cast<InProcessCallbackContext*>(user_data));
}

void stop_running_in_process_capture(InProcessCapture capture) {
  // Delivery closes first, so no report reaches the application during the stop. The stop then
  // drops the library's reference, and the owner's reference goes last.
  close_delivery(capture.context);
  stop_in_process_capture(capture.stop, std::move(capture.library), capture.user_data);
  drop_in_process_callback_context(capture.context);
}

Result<InProcessCapture> start_in_process_capture(AppHandle& app, std::shared_ptr<SourceWatch> watch,
                                                  std::stop_token cancel) {
  const auto path = find_system_audio_library(app);
  if (!path) return fail(std::string(kUnavailable) + ":in_process_library_not_found");
  const std::string text = repair_utf8(path->native());
  print_out("Using in-process macOS system audio library: " + text);
  // The path was repaired for printing, and the library is opened by that repaired text, which
  // must hold no NUL for a C open call.
  if (text.find('\0') != std::string::npos) return fail(std::string(kUnavailable) + ":invalid_library_path");

  auto library = SharedLibrary::open(text);
  if (!library) return fail(std::string(kUnavailable) + ":dlopen_failed:" + library.error());

  void* symbols[2] = {nullptr, nullptr};
  const char* names[2] = {"quorix_system_audio_start", "quorix_system_audio_stop"};
  for (int i = 0; i < 2; ++i) {
    auto found = load_library_symbol(*library, names[i]);
    if (!found) return fail(std::move(found).error());
    symbols[i] = *found;
  }
  const auto start = reinterpret_cast<QuorixSystemAudioStartFn>(symbols[0]);
  const auto stop = reinterpret_cast<QuorixSystemAudioStopFn>(symbols[1]);

  // The sender lives in the context and is taken by the first READY or ERROR report.
  auto [sender, receiver] = OneShot<std::string>::make();
  // The context starts with the creator's reference; the library's reference is added just below.
  auto* context = new InProcessCallbackContext(&app, std::move(sender));
  context->watch = std::move(watch);
  retain_in_process_context(context);  // the library's reference
  const std::int32_t n = start(&system_audio_callback, context);
  // On a failed start, delivery is closed, both the library's and the creator's references are
  // dropped, and the library is closed in between.
  if (n != 0) {
    close_delivery(context);
    drop_in_process_callback_context(context);
    library->close();
    drop_in_process_callback_context(context);
    return fail(std::string(kUnavailable) + ":start_returned:" + std::to_string(n));
  }

  auto report = receiver.recv_for(capture_settings().in_process_ready_wait, cancel);
  // Any other string is a report from the callback's ERROR case, already classified.
  if (auto* text_report = std::get_if<std::string>(&report); text_report != nullptr && *text_report == "ready") {
    // The context is returned both as the owner's handle and as the library's user data.
    return InProcessCapture{stop, context, std::move(*library), context};
  }
  // Not ready: delivery is closed and the library's capture is stopped before the creator's
  // reference is dropped.
  close_delivery(context);
  stop_in_process_capture(stop, std::move(*library), context);
  drop_in_process_callback_context(context);
  // The failure is the classified error text exactly as the callback reported it.
  if (auto* failure = std::get_if<std::string>(&report)) return fail(std::move(*failure));
  const auto wait_error = std::get<OneShot<std::string>::WaitError>(report);
  if (wait_error == OneShot<std::string>::WaitError::Cancelled) {
    return fail(std::string(kUnavailable) + ":in_process_start_cancelled");
  }
  return fail(std::string(kUnavailable) + ":in_process_ready_timeout:" + wait_error_text(wait_error));
}

}  // namespace quorix::audio
