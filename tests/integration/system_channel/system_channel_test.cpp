// The desktop side's system channel with the real deliverables beside a stand-in executable folder:
// the library in process, then the helper when the library is missing, then the embedded script.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "audio/commands.hpp"
#include "audio/diagnostics.hpp"
#include "pulse_session.hpp"
#include "recording_app.hpp"
#include "support/command.hpp"

namespace quorix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::PulseSession;

// The name the PulseAudio loop's thread carries, in this process and the helper alike.
constexpr const char* kLoopThread = "quorix-pulse";

bool loop_thread_running() {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == kLoopThread) return true;
  }
  return false;
}

std::pair<bool, Json> run(void (*body)(const CommandCall&), AppHandle& app, const std::string& channel) {
  auto out = std::make_shared<std::pair<bool, Json>>();
  CommandCall call;
  call.name = "command";
  call.args = {{"channel", channel}};
  call.app = &app;
  call.reply = std::make_shared<Reply>([out](bool ok, const Json& v) { *out = {ok, v}; });
  body(call);
  return *out;
}

struct Case {
  const char* name;
  bool library;
  bool helper;
  const char* line;  // the diagnostic that tells which way the channel started
};

class SystemChannel : public ::testing::TestWithParam<Case> {};

// The tone played to measure the rate by.
constexpr double kTone = 445.0;
constexpr int kToneAmplitude = 12000;

TEST_P(SystemChannel, CapturesAPlayedToneAtItsPitch) {
  const Case& c = GetParam();
  std::string error;
  auto pulse = PulseSession::start(true, error);
  ASSERT_TRUE(pulse) << error;
  const fs::path folder = pulse->dir() / "app";
  fs::create_directories(folder);
  if (c.library)
    fs::create_symlink(fs::path(QUORIX_BIN_DIR) / "libquorix_system_audio.so", folder / "libquorix_system_audio.so");
  if (c.helper) {
    fs::create_symlink(fs::path(QUORIX_BIN_DIR) / "quorix-system-audio-helper", folder / "quorix-system-audio-helper");
  }

  std::mutex lines_mutex;
  std::vector<std::string> lines;
  audio::set_line_sink([&](audio::Stream, std::string_view line) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(line);
  });
  testing::RecordingApp app;
  app.resources = folder / "no-resources";
  app.executable = folder;
  const auto started = run(&start_audio_capture, app, "system");
  ASSERT_TRUE(started.first) << started.second.dump();
  EXPECT_EQ(started.second, "system 音频采集已启动");

  // A tone, whose pitch tells the rate whatever a busy machine does to the playback's timing.
  const fs::path wav = pulse->dir() / "tone.wav";
  ASSERT_TRUE(testing::writeWave(wav, testing::sineTone(kTone, 48000, 2.0, kToneAmplitude), 48000));
  const double played_periods = 2.0 * kTone;
  ASSERT_TRUE(pulse->play(wav, error)) << error;
  const auto heard = [&] {
    return testing::measurePitch(testing::pcm_samples(app.events(), "system"), kToneAmplitude / 4);
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (heard().periods < 0.75 * played_periods && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  // In process, the library's loop runs beside the page's events but never emits them.
  if (c.library) {
    EXPECT_TRUE(loop_thread_running());
  }
  EXPECT_EQ(app.emit_threads(kLoopThread).first, 0) << "events emitted on the PulseAudio loop's thread";

  EXPECT_EQ(run(&stop_audio_capture, app, "system").second, "system 音频采集已停止");
  audio::set_line_sink({});
  {
    std::lock_guard lock(lines_mutex);
    bool found = false;
    for (const auto& l : lines) found = found || l.rfind(c.line, 0) == 0;
    EXPECT_TRUE(found) << "no line starting with: " << c.line;
  }
  const auto events = app.events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) {
    return e.first == "audio_waveform" && e.second.value("channel", "") == "system";
  }));
  const auto pitch = testing::measurePitch(testing::pcm_samples(events, "system"), kToneAmplitude / 4);
  ASSERT_GE(pitch.periods, 0.75 * played_periods) << "the tone through " << c.name;
  EXPECT_NEAR(16000.0 / pitch.period, kTone, 0.01 * kTone) << "the tone's pitch at 16 kHz through " << c.name;
  EXPECT_GT(pitch.rms, kToneAmplitude / std::sqrt(2.0) / 4) << "the tone's level through " << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Ways, SystemChannel,
    ::testing::Values(Case{"library", true, true, "Using in-process macOS system audio library: "},
                      Case{"helper", false, true, "Using bundled macOS system audio helper: "},
                      Case{"script", false, false,
                           "Bundled macOS system audio helper not found; falling back to Swift script: "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorix
