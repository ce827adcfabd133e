#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "audio/capture_settings.hpp"
#include "audio/channel_restart.hpp"
#include "audio/commands.hpp"
#include "audio_test_support.hpp"
#include "platform/linux/audio/fake/fake_audio_input.hpp"

namespace quorix::audio::testing {

// A fake sound server, an application whose folders hold nothing, a search path without python3
// (the only interpreter tried) and a private temporary folder. Both channels are stopped afterwards.
class CaptureTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds kGenerousReadyWait{60000};

  void SetUp() override {
    host = std::make_shared<audio_input::FakeHost>();
    audio_input::set_default_host(host);
    root = make_temp_dir("case");
    app = &make_app();
    app->resources = root / "resources";
    app->executable = root / "exe";
    std::filesystem::create_directories(app->resources);
    std::filesystem::create_directories(app->executable);
    std::filesystem::create_directories(root / "path");
    std::filesystem::create_directories(root / "tmp");
    for (const char* name : {"PATH", "TMPDIR"}) {
      const char* value = std::getenv(name);
      saved_env.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("PATH", (root / "path").c_str(), 1);
    ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
    // Children and fixtures that answer at all answer well within these on a loaded machine; a case
    // that waits for a ready wait to run out shortens it itself.
    capture_settings().in_process_ready_wait = kGenerousReadyWait;
    capture_settings().helper_ready_wait = kGenerousReadyWait;
    // Debian's interpreter is missing here, so the script falls back to the search path above.
    capture_settings().script_interpreters = {(root / "usr-bin" / "python3").string(), "python3"};
  }
  void TearDown() override {
    stop("mic");
    stop("system");
    stop_all_capture();  // and the restarts under way, which hold `app`
    audio_input::set_default_host(nullptr);
    capture_settings().script_interpreters = CaptureSettings{}.script_interpreters;
    capture_settings().first_restart_delay = CaptureSettings{}.first_restart_delay;
    capture_settings().last_restart_delay = CaptureSettings{}.last_restart_delay;
    capture_settings().in_process_ready_wait = CaptureSettings{}.in_process_ready_wait;
    capture_settings().helper_ready_wait = CaptureSettings{}.helper_ready_wait;
    // The next case makes its folders in the temporary folder in force before this one.
    for (const auto& [name, value] : saved_env) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    std::filesystem::remove_all(root);
  }

  Answer start(const std::string& channel) {
    return run_command(&start_audio_capture, *app, Json{{"channel", channel}}, "start_audio_capture");
  }
  Answer stop(const std::string& channel) {
    return run_command(&stop_audio_capture, *app, Json{{"channel", channel}}, "stop_audio_capture");
  }
  Json status() { return run_command(&get_capture_status, *app).value; }
  std::vector<std::string> temp_files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root / "tmp")) names.push_back(e.path().filename());
    return names;
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env;
  std::shared_ptr<audio_input::FakeHost> host;
  std::filesystem::path root;
  RecordingApp* app = nullptr;
  LineCapture lines;
};

}  // namespace quorix::audio::testing
