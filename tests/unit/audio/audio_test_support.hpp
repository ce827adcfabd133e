/*
 * Helpers shared by the audio unit tests: recording apps that stay alive for the whole process, a
 * capture of diagnostic lines with bounded waits, and synchronous command runs that return the
 * reply. It also provides unique temporary folders, fake executables, line counting and a polling
 * wait.
 */
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/diagnostics.hpp"
#include "recording_app.hpp"
#include "support/app_handle.hpp"
#include "support/command.hpp"

namespace quorix::audio::testing {

using namespace std::chrono_literals;

using RecordingApp = quorix::testing::RecordingApp;

// Apps live to the end of the process: reader threads of killed children may still hand on a line.
inline RecordingApp& make_app() {
  // Allocated on the heap and never freed, so the apps outlive static destruction; the mutex
  // serialises pushes from concurrent callers.
  static auto* apps = new std::vector<std::unique_ptr<RecordingApp>>;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  apps->push_back(std::make_unique<RecordingApp>());
  return *apps->back();
}

// Collects the diagnostic lines while alive.
class LineCapture {
 public:
  LineCapture() {
    // Replaces any earlier sink. The destructor sets no sink at all rather than restoring the
    // earlier one.
    set_line_sink([this](Stream s, std::string_view line) {
      std::lock_guard lock(mutex_);
      (s == Stream::Out ? out_ : err_).emplace_back(line);
      cv_.notify_all();
    });
  }
  ~LineCapture() { set_line_sink(nullptr); }
  std::vector<std::string> out() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::vector<std::string> err() const {
    std::lock_guard lock(mutex_);
    return err_;
  }
  bool has_out(const std::string& line) const { return contains(out(), line); }
  bool has_err(const std::string& line) const { return contains(err(), line); }
  // The bounds are for a loaded machine: a line that comes at all comes well within them.
  bool wait_err(const std::string& line, std::chrono::milliseconds limit = 60000ms) {
    // The predicate is checked before waiting, so a line that arrived before the call returns at
    // once.
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return contains(err_, line); });
  }
  bool wait_out(const std::string& line, std::chrono::milliseconds limit = 60000ms) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return contains(out_, line); });
  }

 private:
  static bool contains(const std::vector<std::string>& lines, const std::string& line) {
    for (const auto& l : lines)
      if (l == line) return true;
    return false;
  }
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> out_, err_;
};

struct Answer {
  bool answered = false;
  bool ok = false;
  Json value;
};

// Runs a command body and returns its answer.
inline Answer run_command(void (*body)(const CommandCall&), AppHandle& app, Json args = Json::object(),
                          const std::string& name = "command") {
  // The answer is shared with the reply callback. The returned copy holds only what was replied
  // before body returned, so a later reply shows as unanswered.
  auto answer = std::make_shared<Answer>();
  CommandCall call;
  call.name = name;
  call.args = std::move(args);
  call.app = &app;
  call.reply = std::make_shared<Reply>([answer](bool ok, const Json& v) {
    answer->answered = true;
    answer->ok = ok;
    answer->value = v;
  });
  body(call);
  return *answer;
}

inline std::filesystem::path make_temp_dir(const std::string& tag) {
  static int counter = 0;
  // The pid and counter make names unique across processes and across calls; a leftover folder of
  // the same name is removed first.
  auto dir = std::filesystem::temp_directory_path() /
             ("quorix-audio-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline void write_executable(const std::filesystem::path& path, const std::string& text) {
  // The inner braces close the stream before chmod sets mode 0755, so the file can be run as a
  // fake helper.
  std::filesystem::create_directories(path.parent_path());
  { std::ofstream(path) << text; }
  ::chmod(path.c_str(), 0755);
}

// The number of lines in a file that a fake helper appends to; 0 while it does not exist.
inline int line_count(const std::filesystem::path& file) {
  // A missing file fails the first getline, which gives 0.
  std::ifstream in(file);
  int n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  return n;
}

inline bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 60000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The check runs at least once even with a zero limit, then every 20 ms until it passes or the
  // limit is past.
  while (!check()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

inline std::filesystem::path build_dir() {
  // Falls back to the current directory when QUORIX_BUILD_DIR is unset.
  const char* dir = std::getenv("QUORIX_BUILD_DIR");
  return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::path(".");
}

}  // namespace quorix::audio::testing
