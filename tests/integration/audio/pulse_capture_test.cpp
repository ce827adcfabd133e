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
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "audio/capture_settings.hpp"
#include "audio/commands.hpp"
#include "audio/diagnostics.hpp"
#include "platform/linux/audio/audio_input.hpp"
#include "platform/linux/pulse/pulse_loop.hpp"
#include "support/base64.hpp"
#include "support/child_process.hpp"
#include "support/command.hpp"

namespace quorix::audio {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class RecordingApp final : public AppHandle {
 public:
  fs::path folder;
  std::shared_ptr<pulse::Loop> loop;  // the process's PulseAudio loop, once a test has taken it
  bool emit(const std::string& event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event, payload);
    if (loop && loop->inThread()) ++on_loop_thread_;
    emitters_.insert(std::this_thread::get_id());
    return true;
  }
  // Events emitted on the PulseAudio loop's thread, and how many threads emitted at all.
  std::pair<int, std::size_t> emit_threads() const {
    std::lock_guard lock(mutex_);
    return {on_loop_thread_, emitters_.size()};
  }
  fs::path resource_dir() const override { return folder; }
  fs::path executable_dir() const override { return folder; }
  std::vector<std::pair<std::string, Json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
  int on_loop_thread_ = 0;
  std::set<std::thread::id> emitters_;
};

std::string find_tool(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    const fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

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

// The 16-bit samples of a WAV file's data chunk and its rate.
std::pair<std::vector<std::int16_t>, std::uint32_t> read_wav(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::uint32_t rate = 0;
  std::memcpy(&rate, bytes.data() + 24, 4);
  const auto data = bytes.find("data", 12);
  std::vector<std::int16_t> samples((bytes.size() - data - 8) / 2);
  std::memcpy(samples.data(), bytes.data() + data + 8, samples.size() * 2);
  return {samples, rate};
}

// A 16-bit mono WAV file.
void write_wav(const fs::path& path, const std::vector<std::int16_t>& samples, std::uint32_t rate) {
  const auto u32 = [](std::ofstream& out, std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [](std::ofstream& out, std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::ofstream out(path, std::ios::binary);
  out.write("RIFF", 4);
  u32(out, 36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(out, 16);
  u16(out, 1);
  u16(out, 1);
  u32(out, rate);
  u32(out, rate * 2);
  u16(out, 2);
  u16(out, 16);
  out.write("data", 4);
  u32(out, bytes);
  out.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

// Samples between 1 % and 99 % of the cumulative energy: the speech's length whatever its loudness.
std::size_t energy_span(const std::vector<std::int16_t>& s) {
  double total = 0;
  for (auto v : s) total += static_cast<double>(v) * v;
  double sum = 0;
  std::size_t first = 0, last = 0;
  bool started = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    sum += static_cast<double>(s[i]) * s[i];
    if (!started && sum >= 0.01 * total) {
      first = i;
      started = true;
    }
    if (sum <= 0.99 * total) last = i;
  }
  return last > first ? last - first : 0;
}

double rms(const std::vector<std::int16_t>& s) {
  double sum = 0;
  for (auto v : s) sum += static_cast<double>(v) * v;
  return s.empty() ? 0 : std::sqrt(sum / static_cast<double>(s.size()));
}

class PulseCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    pulseaudio = find_tool("pulseaudio");
    paplay = find_tool("paplay");
    pactl = find_tool("pactl");
    espeak = find_tool("espeak-ng");
    ASSERT_FALSE(pulseaudio.empty()) << "pulseaudio is required (tools/install-deps installs it)";
    ASSERT_FALSE(paplay.empty() || pactl.empty() || espeak.empty()) << "pulseaudio-utils and espeak-ng are required";
    static const fs::path base = fs::temp_directory_path();
    static int run = 0;
    dir = base / ("quorix-pulse-" + std::to_string(::getpid()) + "-" + std::to_string(run++));
    fs::remove_all(dir);
    fs::create_directories(dir / "app");
    fs::create_directories(dir / "nopath");
    app.folder = dir / "app";
    const fs::path socket = dir / "native";
    {
      std::ofstream pa(dir / "default.pa");
      pa << "load-module module-native-protocol-unix socket=" << socket.string() << " auth-anonymous=1\n"
         << "load-module module-null-sink sink_name=speech rate=48000 channels=2 format=float32le "
            "sink_properties=device.description=Speech\n"
         << "load-module module-null-sink sink_name=blackhole rate=44100 channels=1 format=s16le "
            "sink_properties='device.description=\"BlackHole 2ch\"'\n"
         << "set-default-source speech.monitor\n";
    }
    // Everything the daemon and our client read lives in the private folder.
    for (const char* var : {"HOME", "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH"}) ::setenv(var, dir.c_str(), 1);
    ::setenv("PULSE_SERVER", ("unix:" + socket.string()).c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
    ::setenv("TMPDIR", dir.c_str(), 1);
    auto started = ChildProcess::spawn({"/bin/sh", "-c",
                                        "exec \"$0\" -n -F \"$1\" --exit-idle-time=-1 --daemonize=no --use-pid-file=no "
                                        "--disable-shm=yes >\"$2\" 2>&1",
                                        pulseaudio, (dir / "default.pa").string(), (dir / "daemon.log").string()});
    ASSERT_TRUE(started) << started.error();
    daemon = std::move(*started);
    for (int i = 0; i < 100; ++i) {
      auto r = run_to_completion({pactl, "info"});
      if (r && r->status == 0) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the private PulseAudio daemon did not come up";
  }
  void TearDown() override {
    command(&stop_audio_capture, app, {{"channel", "mic"}});
    command(&stop_audio_capture, app, {{"channel", "system"}});
    capture_settings().script_interpreters = CaptureSettings{}.script_interpreters;
    if (daemon) {
      daemon->kill();
      daemon->wait();
    }
    fs::remove_all(dir);
  }

  fs::path speak(const std::string& text) {
    const fs::path wav = dir / "speech.wav";
    auto r = run_to_completion({espeak, "-w", wav.string(), text});
    EXPECT_TRUE(r && r->status == 0) << (r ? r->err : r.error());
    return wav;
  }
  void play(const fs::path& wav, const std::string& sink) {
    auto r = run_to_completion({paplay, "--latency-msec=40", "--device=" + sink, wav.string()});
    ASSERT_TRUE(r && r->status == 0) << (r ? r->err : r.error());
  }
  std::string source_outputs() {
    auto r = run_to_completion({pactl, "list", "short", "source-outputs"});
    return r ? r->out : "error";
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

  std::string pulseaudio, paplay, pactl, espeak;
  fs::path dir;
  std::optional<ChildProcess> daemon;
  RecordingApp app;
};

// One capture buffer at 16 kHz is 320 samples.
constexpr std::size_t kSpanTolerance = 320;

TEST_F(PulseCapture, SpeechOnTheDefaultSourceArrivesAs16kMono) {
  const auto wav = speak("Live subtitles.");
  auto [speech, rate] = read_wav(wav);
  const std::size_t expected_span = energy_span(speech) * 16000 / rate;

  const auto started = command(&start_audio_capture, app, {{"channel", "mic"}});
  ASSERT_TRUE(started.ok) << started.value;
  EXPECT_NE(source_outputs(), "");
  play(wav, "speech");
  // A busy machine can deliver the tail of the speech well after the player returns: wait for it.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (energy_span(pcm_of("mic")) + kSpanTolerance < expected_span &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(command(&stop_audio_capture, app, {{"channel", "mic"}}).ok);
  EXPECT_EQ(source_outputs(), "") << "the stop releases the stream";

  const auto pcm = pcm_of("mic");
  const std::size_t span = energy_span(pcm);
  EXPECT_NEAR(static_cast<double>(span), static_cast<double>(expected_span), kSpanTolerance)
      << "speech span at 16 kHz";
  EXPECT_GT(rms(pcm), 300.0) << "the speech's energy reached the events";
}

TEST_F(PulseCapture, BlackHoleSinkIsTheVirtualInputForSystemAudio) {
  ::setenv("PATH", (dir / "nopath").c_str(), 1);  // no helper, no python3
  capture_settings().script_interpreters = {(dir / "nopath" / "python3").string()};
  const auto wav = speak("System audio.");
  const auto started = command(&start_audio_capture, app, {{"channel", "system"}});
  ASSERT_TRUE(started.ok) << started.value;
  play(wav, "blackhole");
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(command(&stop_audio_capture, app, {{"channel", "system"}}).ok);
  EXPECT_EQ(source_outputs(), "");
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
  app.loop = pulse::Loop::acquire();
  ASSERT_TRUE(app.loop);
  std::vector<std::int16_t> ramp(72000);  // 1.5 s at 48 kHz, -20000 up to 20000
  for (std::size_t i = 0; i < ramp.size(); ++i) {
    ramp[i] = static_cast<std::int16_t>(-20000 + static_cast<long>(i) * 40000 / static_cast<long>(ramp.size() - 1));
  }
  const fs::path wav = dir / "ramp.wav";
  write_wav(wav, ramp, 48000);

  const auto started = command(&start_audio_capture, app, {{"channel", "mic"}});
  ASSERT_TRUE(started.ok) << started.value;
  play(wav, "speech");
  const auto reached_top = [&] {
    const auto pcm = pcm_of("mic");
    return std::any_of(pcm.begin(), pcm.end(), [](std::int16_t v) { return v > 19000; });
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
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
  const auto [on_loop, emitters] = app.emit_threads();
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
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (calls < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_GE(calls.load(), 3);
  stream.reset();
  EXPECT_FALSE(inside.load()) << "a handler still ran after the release returned";
  const int after = calls;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls.load(), after) << "buffers queued before the release were handled after it";
  EXPECT_EQ(source_outputs(), "");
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
  ASSERT_EQ(released.wait_for(20s), std::future_status::ready) << "the release from the handler never returned";
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(holder->calls.load(), 1);
  EXPECT_EQ(source_outputs(), "");
}

}  // namespace
}  // namespace quorix::audio
