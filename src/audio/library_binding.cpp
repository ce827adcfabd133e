#include "audio/library_binding.hpp"

#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

#include "audio/capture_settings.hpp"
#include "audio/capture_state.hpp"
#include "audio/conversion.hpp"
#include "audio/diagnostics.hpp"

namespace quorix::audio {

namespace {

constexpr const char* kUnavailable = "SCREEN_CAPTURE_UNAVAILABLE";
constexpr const char* kPermissionDenied = "SCREEN_CAPTURE_PERMISSION_DENIED";

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len;
  std::uint32_t min;
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  std::uint32_t cp = b & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = utf8_sequence_length(bytes, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

void retain_in_process_context(InProcessCallbackContext* context) { context->refs.fetch_add(1); }

void drop_in_process_callback_context(InProcessCallbackContext* context) {
  if (context->refs.fetch_sub(1) == 1) delete context;
}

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

std::string last_library_error() {
  const char* error = ::dlerror();
  if (error == nullptr) return "unknown";
  return lossy_utf8(error);
}

std::variant<void*, std::string> load_library_symbol(void* library, const std::string& name) {
  if (name.find('\0') != std::string::npos) return std::string(kUnavailable) + ":invalid_symbol_name";
  ::dlerror();
  void* symbol = ::dlsym(library, name.c_str());
  if (symbol == nullptr) return std::string(kUnavailable) + ":dlsym_failed:" + last_library_error();
  return symbol;
}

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
    sender.swap(context.ready_sender);
  }
  if (sender) sender->send(std::move(report));
}

void system_audio_callback(std::int32_t kind, const std::int16_t* pcm, std::intptr_t pcm_count, const float* waveform,
                           std::intptr_t waveform_count, const char* error, void* user_data) {
  if (user_data == nullptr) return;
  auto* context = static_cast<InProcessCallbackContext*>(user_data);
  retain_in_process_context(context);
  if (context->active.load()) {
    switch (kind) {
      case 0:
        report_in_process_ready(*context, "ready");
        break;
      case 1:
        if (pcm != nullptr && pcm_count > 0) {
          emit_pcm_base64(*context->app, std::span<const std::int16_t>(pcm, static_cast<std::size_t>(pcm_count)), "system");
        }
        if (waveform != nullptr && waveform_count > 0) {
          emit_waveform(*context->app, std::span<const float>(waveform, static_cast<std::size_t>(waveform_count)), "system");
        }
        break;
      case 2: {
        const std::string text = classify_screen_capture_error(error != nullptr ? lossy_utf8(error) : "unknown");
        report_in_process_ready(*context, text);
        print_out("macOS in-process system audio error: " + text);
        break;
      }
      default:
        print_out("Unknown macOS in-process system audio event: " + std::to_string(kind));
        break;
    }
  }
  drop_in_process_callback_context(context);
}

void stop_in_process_capture(SystemAudioStopFn stop, void* library, void* user_data) {
  const std::int32_t r = stop();
  if (r != 0) {
    // A report already in flight may still call back: the context and the code must stay.
    print_err("macOS in-process system audio stop timed out; preserving callback resources");
    return;
  }
  drop_in_process_callback_context(static_cast<InProcessCallbackContext*>(user_data));
  ::dlclose(library);
}

void stop_running_in_process_capture(InProcessCapture capture) {
  capture.context->active.exchange(false);
  stop_in_process_capture(capture.stop, capture.library, capture.user_data);
  drop_in_process_callback_context(capture.context);
}

std::variant<InProcessCapture, std::string> start_in_process_capture(AppHandle& app) {
  const auto path = find_system_audio_library(app);
  if (!path) return std::string(kUnavailable) + ":in_process_library_not_found";
  const std::string text = lossy_utf8(path->native());
  print_out("Using in-process macOS system audio library: " + text);
  if (text.find('\0') != std::string::npos) return std::string(kUnavailable) + ":invalid_library_path";

  void* library = ::dlopen(text.c_str(), RTLD_NOW);
  if (library == nullptr) return std::string(kUnavailable) + ":dlopen_failed:" + last_library_error();

  void* symbols[2] = {nullptr, nullptr};
  const char* names[2] = {"quorix_system_audio_start", "quorix_system_audio_stop"};
  for (int i = 0; i < 2; ++i) {
    auto found = load_library_symbol(library, names[i]);
    if (auto* failure = std::get_if<std::string>(&found)) {
      ::dlclose(library);
      return *failure;
    }
    symbols[i] = std::get<void*>(found);
  }
  const auto start = reinterpret_cast<SystemAudioStartFn>(symbols[0]);
  const auto stop = reinterpret_cast<SystemAudioStopFn>(symbols[1]);

  auto [sender, receiver] = OneShot<std::string>::make();
  auto* context = new InProcessCallbackContext(&app, std::move(sender));
  retain_in_process_context(context);  // the library's reference
  const std::int32_t n = start(&system_audio_callback, context);
  if (n != 0) {
    context->active.exchange(false);
    drop_in_process_callback_context(context);
    ::dlclose(library);
    drop_in_process_callback_context(context);
    return std::string(kUnavailable) + ":start_returned:" + std::to_string(n);
  }

  auto report = receiver.recv_for(capture_settings().in_process_ready_wait);
  if (auto* text_report = std::get_if<std::string>(&report); text_report != nullptr && *text_report == "ready") {
    return InProcessCapture{stop, context, library, context};
  }
  context->active.exchange(false);
  stop_in_process_capture(stop, library, context);
  drop_in_process_callback_context(context);
  if (auto* failure = std::get_if<std::string>(&report)) return *failure;
  const bool timed_out = std::get<OneShot<std::string>::WaitError>(report) == OneShot<std::string>::WaitError::Timeout;
  return std::string(kUnavailable) + ":in_process_ready_timeout:" + wait_error_text(timed_out);
}

}  // namespace quorix::audio
