// Capture against a private PulseAudio daemon with null sinks; espeak-ng speech is played into them.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "audio/capture_settings.hpp"
#include "audio/commands.hpp"
#include "audio/diagnostics.hpp"
#include "platform/linux/audio/audio_input.hpp"
#include "pulse_session.hpp"
#include "recording_app.hpp"
#include "support/base64.hpp"
#include "support/command.hpp"

namespace quorix::audio {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Json16 {
  bool ok;
  Json value;
};

Json16 command(void (*body)(const CommandCall&), AppHandle& app, Json args = Json::object()) {
  auto out = std::make_shared<Json16>();
  CommandCall call;
  call.name = "command";
  call.args = std::move(args);
  call.app = &app;
  call.reply = std::make_shared<Reply>([out](bool ok, const Json& v) { *out = {ok, v}; });
  body(call);
  return *out;
}

// The tone played to measure the rate by.
constexpr double kTone = 445.0;
constexpr int kToneAmplitude = 12000;

double rms(const std::vector<std::int16_t>& s) {
  double sum = 0;
  for (auto v : s) sum += static_cast<double>(v) * v;
  return s.empty() ? 0 : std::sqrt(sum / static_cast<double>(s.size()));
}

class PulseCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cases replace these; the next case must find them as they were.
    for (const char* name : {"PATH", "TMPDIR", "PULSE_SERVER"}) {
      const char* value = std::getenv(name);
      saved_env.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
    testing::PulseOptions options;
    options.sinks = {{"speech", "Speech", 48000, 2, "float32le"}, {"blackhole", "BlackHole 2ch", 44100, 1, "s16le"}};
    options.default_source = "speech.monitor";
    options.disable_shm = true;
    std::string error;
    pulse = testing::PulseSession::start(options, error);
    ASSERT_TRUE(pulse) << "no private PulseAudio daemon: " << error;
    dir = pulse->dir();
    fs::create_directories(dir / "app");
    fs::create_directories(dir / "nopath");
    app.resources = app.executable = dir / "app";
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  void TearDown() override {
    command(&stop_audio_capture, app, {{"channel", "mic"}});
    command(&stop_audio_capture, app, {{"channel", "system"}});
    capture_settings().script_interpreters = CaptureSettings{}.script_interpreters;
    pulse.reset();
    for (const auto& [name, value] : saved_env) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env;

  fs::path speak(const std::string& text) {
    const fs::path wav = dir / "speech.wav";
    std::string e;
    EXPECT_TRUE(pulse->speak(text, wav, e)) << e;
    return wav;
  }
  void play(const fs::path& wav, const std::string& sink) {
    std::string e;
    ASSERT_TRUE(pulse->play(wav, e, sink, 40)) << e;
  }
  std::string source_outputs() {
    std::string e;
    return pulse->pactl({"list", "short", "source-outputs"}, e).value_or("error");
  }
  // The server lets go of a stream shortly after our stop returns; a loaded machine can take a while.
  std::string source_outputs_after_stop() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::string listed = source_outputs();
    while (!listed.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      listed = source_outputs();
    }
    return listed;
  }
  // The PCM of one channel, and a check that each PCM event follows a waveform of the same length.
  std::vector<std::int16_t> pcm_of(const std::string& channel) {
    std::vector<std::int16_t> all;
    const auto ev = app.events();
    std::size_t pending_wave = 0;
    bool have_wave = false;
    for (const auto& [name, payload] : ev) {
      EXPECT_EQ(payload["channel"], channel);
      if (name == "audio_waveform") {
        EXPECT_FALSE(have_wave) << "two waveforms in a row";
        pending_wave = payload["samples"].size();
        have_wave = true;
        continue;
      }
      EXPECT_EQ(name, "audio_pcm_base64");
      EXPECT_TRUE(have_wave) << "PCM without its waveform";
      const auto bytes = base64_decode(payload["data"].get<std::string>());
      EXPECT_TRUE(bytes);
      EXPECT_EQ(bytes->size() / 2, pending_wave);
      have_wave = false;
      for (std::size_t i = 0; i + 1 < bytes->size(); i += 2) {
        all.push_back(static_cast<std::int16_t>((*bytes)[i] | ((*bytes)[i + 1] << 8)));
      }
    }
    return all;
  }

  std::unique_ptr<testing::PulseSession> pulse;
  fs::path dir;
  testing::RecordingApp app;
};

// The pitch of the captured tone tells the rate: a wrong conversion from the server's 48 kHz
// stereo moves it (a rate taken for 44.1 kHz by 9 %, stereo read as mono by half), while a player
// running late on a busy machine only inserts silence.
TEST_F(PulseCapture, ToneOnTheDefaultSourceArrivesAs16kMonoAtItsPitch) {
  const fs::path wav = dir / "tone.wav";
  const auto tone = testing::sineTone(kTone, 48000, 2.0, kToneAmplitude);
  ASSERT_TRUE(testing::writeWave(wav, tone, 48000));
  const double played_periods = 2.0 * kTone;

  const auto started = command(&start_audio_capture, app, {{"channel", "mic"}});
  ASSERT_TRUE(started.ok) << started.value;
  EXPECT_NE(source_outputs(), "");
  play(wav, "speech");
  // A busy machine can deliver the tail well after the player returns: wait for most of the tone.
  const auto heard = [&] { return testing::measurePitch(pcm_of("mic"), kToneAmplitude / 4); };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (heard().periods < 0.75 * played_periods && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(command(&stop_audio_capture, app, {{"channel", "mic"}}).ok);
  EXPECT_EQ(source_outputs_after_stop(), "") << "the stop releases the stream";

  const auto pitch = heard();
  ASSERT_GE(pitch.periods, 0.75 * played_periods) << "the tone reached the events";
  EXPECT_NEAR(16000.0 / pitch.period, kTone, 0.01 * kTone) << "the tone's pitch at 16 kHz";
  EXPECT_NEAR(pitch.rms, kToneAmplitude / std::sqrt(2.0), 0.25 * kToneAmplitude) << "the tone's level";
}

TEST_F(PulseCapture, BlackHoleSinkIsTheVirtualInputForSystemAudio) {
  ::setenv("PATH", (dir / "nopath").c_str(), 1);  // no helper, no python3
  capture_settings().script_interpreters = {(dir / "nopath" / "python3").string()};
  const auto wav = speak("System audio.");
  const auto started = command(&start_audio_capture, app, {{"channel", "system"}});
  ASSERT_TRUE(started.ok) << started.value;
  play(wav, "blackhole");
  // A busy machine can deliver the speech well after the player returns: wait for its energy.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (rms(pcm_of("system")) <= 300.0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(command(&stop_audio_capture, app, {{"channel", "system"}}).ok);
  EXPECT_EQ(source_outputs_after_stop(), "");
  const auto pcm = pcm_of("system");
  EXPECT_GT(rms(pcm), 300.0);

  // The monitor keeps producing silence: a stream still alive would keep sending events.
  const auto count = app.events().size();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(app.events().size(), count);
}

TEST_F(PulseCapture, DevicesOfTheServerInItsOrder) {
  const auto a = command(&get_audio_devices, app);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value["microphones"], (Json{"Monitor of Speech", "Monitor of BlackHole 2ch"}));
  EXPECT_EQ(a.value["system_audio"], (Json{"Monitor of BlackHole 2ch", "macOS System Audio (ScreenCaptureKit)"}));
}

TEST_F(PulseCapture, UnreachableServerFailsCleanly) {
  ::setenv("PULSE_SERVER", ("unix:" + (dir / "nothing-here").string()).c_str(), 1);
  std::vector<std::string> err;
  std::mutex m;
  set_line_sink([&](Stream s, std::string_view line) {
    std::lock_guard lock(m);
    if (s == Stream::Err) err.emplace_back(line);
  });
  const auto devices = command(&get_audio_devices, app);
  EXPECT_EQ(devices.value["microphones"], Json::array());
  EXPECT_EQ(command(&start_audio_capture, app, {{"channel", "mic"}}).value, "MIC_DEVICE_NOT_FOUND");
  set_line_sink(nullptr);
  ASSERT_FALSE(err.empty());
  EXPECT_TRUE(err[0].starts_with("macOS 输入音频设备枚举失败: AUDIO_DEVICE_ENUMERATION_FAILED:")) << err[0];
}

// A rising ramp stays rising through the events only if every buffer reaches them in recorded order.
TEST_F(PulseCapture, MicrophoneEventsKeepTheRecordedOrderOffThePulseAudioThread) {
  std::vector<std::int16_t> ramp(72000);  // 1.5 s at 48 kHz, -20000 up to 20000
  for (std::size_t i = 0; i < ramp.size(); ++i) {
    ramp[i] = static_cast<std::int16_t>(-20000 + static_cast<long>(i) * 40000 / static_cast<long>(ramp.size() - 1));
  }
  const fs::path wav = dir / "ramp.wav";
  ASSERT_TRUE(testing::writeWave(wav, ramp, 48000));

  const auto started = command(&start_audio_capture, app, {{"channel", "mic"}});
  ASSERT_TRUE(started.ok) << started.value;
  play(wav, "speech");
  const auto reached_top = [&] {
    const auto pcm = pcm_of("mic");
    return std::any_of(pcm.begin(), pcm.end(), [](std::int16_t v) { return v > 19000; });
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!reached_top() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(command(&stop_audio_capture, app, {{"channel", "mic"}}).ok);
  ASSERT_TRUE(reached_top()) << "the ramp's end reached the events";

  // Silence around the ramp, and any gap a late player leaves, is exactly zero.
  std::vector<std::int16_t> sound;
  for (auto v : pcm_of("mic")) {
    if (v != 0) sound.push_back(v);
  }
  ASSERT_GT(sound.size(), 16000u);
  EXPECT_LT(sound.front(), -19000);
  const auto drop = std::adjacent_find(sound.begin(), sound.end(), [](auto a, auto b) { return b < a; });
  EXPECT_EQ(drop, sound.end()) << "a later sample came before an earlier one at " << (drop - sound.begin());
  // Whole 30 ms buffers, however the server splits what it records: 480 samples at 16 kHz.
  for (const auto& [name, payload] : app.events()) {
    if (name == "audio_waveform") {
      EXPECT_EQ(payload["samples"].size(), 480u) << "a buffer of another length";
    }
  }
  const auto [on_loop, emitters] = app.emit_threads("quorix-pulse");
  EXPECT_EQ(on_loop, 0) << "events emitted on the PulseAudio loop's thread";
  EXPECT_EQ(emitters, 1u) << "one channel's events come from one thread";
}

// The input layer directly: the default source of the private server, float samples.
std::unique_ptr<audio_input::InputStream> build_default_stream(audio_input::DataHandler on_data) {
  const auto device = audio_input::default_host()->default_input_device();
  if (!device) return nullptr;
  const auto config = device->default_input_config();
  if (!config) return nullptr;
  auto built = device->build_input_stream({config.value->channels, config.value->sample_rate},
                                          audio_input::SampleFormat::F32, std::move(on_data), nullptr);
  return built ? std::move(*built.value) : nullptr;
}

TEST_F(PulseCapture, ReleasingAStreamWaitsForItsRunningHandlerAndEndsTheCalls) {
  std::atomic<int> calls{0};
  std::atomic<bool> inside{false};
  // Slower than the buffers arrive, so that a handler is running whenever the release comes.
  auto stream = build_default_stream([&](const audio_input::SampleData&) {
    inside = true;
    std::this_thread::sleep_for(30ms);
    ++calls;
    inside = false;
  });
  ASSERT_TRUE(stream);
  ASSERT_FALSE(stream->play());
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (calls < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_GE(calls.load(), 3);
  stream.reset();
  EXPECT_FALSE(inside.load()) << "a handler still ran after the release returned";
  const int after = calls;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls.load(), after) << "buffers queued before the release were handled after it";
  EXPECT_EQ(source_outputs_after_stop(), "");
}

TEST_F(PulseCapture, AHandlerMayReleaseItsOwnStream) {
  struct Holder {
    std::mutex mutex;
    std::unique_ptr<audio_input::InputStream> stream;
    std::atomic<int> calls{0};
    std::promise<void> released;
  };
  auto holder = std::make_shared<Holder>();
  auto stream = build_default_stream([holder](const audio_input::SampleData&) {
    if (++holder->calls > 1) return;
    std::unique_ptr<audio_input::InputStream> own;
    {
      std::lock_guard lock(holder->mutex);
      own = std::move(holder->stream);
    }
    own.reset();
    holder->released.set_value();
  });
  ASSERT_TRUE(stream);
  auto released = holder->released.get_future();
  {
    std::lock_guard lock(holder->mutex);
    holder->stream = std::move(stream);
    ASSERT_FALSE(holder->stream->play());
  }
  ASSERT_EQ(released.wait_for(60s), std::future_status::ready) << "the release from the handler never returned";
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(holder->calls.load(), 1);
  EXPECT_EQ(source_outputs_after_stop(), "");
}

}  // namespace
}  // namespace quorix::audio
