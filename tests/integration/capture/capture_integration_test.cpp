// The library (loaded with dlopen, as the desktop program loads it), the helper program and the
// embedded script, each capturing a tone played into a private PulseAudio daemon.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "capture/helper_capture.hpp"
#include "capture/quorix_system_audio.h"
#include "pulse_session.hpp"
#include "support/base64.hpp"

namespace quorix::capture {
namespace {

using namespace std::chrono_literals;
using testing::PulseSession;

constexpr auto kReportLimit = 60s;        // bound on every wait for a report, on a loaded machine too
constexpr int kLoudThreshold = 64;        // above the resampler's ringing, far below the tone
constexpr std::size_t kQuietTail = 4800;  // 0.3 s of quiet after the tone ends the capture
// The tone played: its pitch tells the rate whatever a busy machine does to the playback's timing.
constexpr double kTone = 445.0;
constexpr int kToneAmplitude = 12000;

enum class Path { Library, Helper, Script };

std::string pathName(const ::testing::TestParamInfo<Path>& info) {
  switch (info.param) {
    case Path::Library:
      return "Library";
    case Path::Helper:
      return "Helper";
    case Path::Script:
      return "Script";
  }
  return "Unknown";
}

// What a capture reported, whichever deliverable it came from.
class Capture {
 public:
  virtual ~Capture() = default;
  virtual void stop() = 0;
  // The exit status of a child that ended by itself, if any.
  virtual std::optional<int> exitStatus() { return std::nullopt; }

  void ready() {
    update([&] { ++readyCount_; });
  }
  void error(const std::string& text) {
    update([&] { errors_.push_back(text); });
  }
  void audio(const std::vector<std::int16_t>& samples, std::size_t levels) {
    update([&] {
      if (readyCount_ == 0) audioBeforeReady_ = true;
      samples_.insert(samples_.end(), samples.begin(), samples.end());
      largestBuffer_ = std::max(largestBuffer_, samples.size());
      smallestBuffer_ = std::min(smallestBuffer_, samples.size());
      if (levels != kWaveformBuckets) badLevels_ = true;
    });
  }

  // `done` runs with the lock held: it reads the fields, never the accessors.
  bool waitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kReportLimit, done);
  }
  bool waitReadyOrError() {
    return waitFor([&] { return readyCount_ > 0 || !errors_.empty(); });
  }
  bool waitError() {
    return waitFor([&] { return !errors_.empty(); });
  }
  // Until most of a tone of `periods` periods has come, and then a quiet tail after it.
  bool waitToneAndTail(double periods) {
    return waitFor([&] {
      const auto span = testing::loudSpan(samples_, kLoudThreshold);
      return span.count > 0 && samples_.size() >= span.first + span.count + kQuietTail &&
             testing::measurePitch(samples_, kToneAmplitude / 4).periods >= 0.75 * periods;
    });
  }

  int readyCount() {
    std::lock_guard lock(mutex_);
    return readyCount_;
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  std::vector<std::int16_t> samples() {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  std::size_t largestBuffer() {
    std::lock_guard lock(mutex_);
    return largestBuffer_;
  }
  std::size_t smallestBuffer() {
    std::lock_guard lock(mutex_);
    return smallestBuffer_;
  }
  bool audioBeforeReady() {
    std::lock_guard lock(mutex_);
    return audioBeforeReady_;
  }
  bool badLevels() {
    std::lock_guard lock(mutex_);
    return badLevels_;
  }

 protected:
  static constexpr std::size_t kWaveformBuckets = 64;
  std::mutex mutex_;
  std::condition_variable changed_;

 private:
  void update(const std::function<void()>& change) {
    {
      std::lock_guard lock(mutex_);
      change();
    }
    changed_.notify_all();
  }
  int readyCount_ = 0;
  std::vector<std::string> errors_;
  std::vector<std::int16_t> samples_;
  std::size_t largestBuffer_ = 0;
  std::size_t smallestBuffer_ = SIZE_MAX;
  bool audioBeforeReady_ = false;
  bool badLevels_ = false;
};

class LibraryCapture final : public Capture {
 public:
  LibraryCapture() {
    const std::string path = std::string(std::getenv("QUORIX_BUILD_DIR")) + "/bin/libquorix_system_audio.so";
    library_ = dlopen(path.c_str(), RTLD_NOW);
    if (library_ == nullptr) {
      ADD_FAILURE() << dlerror();
      return;
    }
    auto start = reinterpret_cast<QuorixSystemAudioStartFn>(dlsym(library_, "quorix_system_audio_start"));
    stop_ = reinterpret_cast<QuorixSystemAudioStopFn>(dlsym(library_, "quorix_system_audio_stop"));
    EXPECT_EQ(start(&LibraryCapture::callback, this), 0);
  }
  ~LibraryCapture() override { stop(); }

  void stop() override {
    if (stop_ == nullptr) return;
    stopResult = stop_();
    stop_ = nullptr;
  }
  std::int32_t stopResult = -1;

 private:
  static void callback(std::int32_t kind, const std::int16_t* pcm, intptr_t pcmCount, const float*,
                       intptr_t waveformCount, const char* error, void* user) {
    auto* self = static_cast<LibraryCapture*>(user);
    if (kind == QUORIX_SYSTEM_AUDIO_READY) self->ready();
    if (kind == QUORIX_SYSTEM_AUDIO_ERROR) self->error(error ? error : "");
    if (kind == QUORIX_SYSTEM_AUDIO_AUDIO) {
      self->audio(std::vector<std::int16_t>(pcm, pcm + pcmCount), static_cast<std::size_t>(waveformCount));
    }
  }
  void* library_ = nullptr;  // kept loaded: reports already in flight may still arrive
  QuorixSystemAudioStopFn stop_ = nullptr;
};

// The helper program or the script, read as the desktop program reads them: one event per line.
class ChildCapture final : public Capture {
 public:
  explicit ChildCapture(std::vector<std::string> argv) {
    auto started = ChildProcess::spawn(argv);
    if (!started) {
      ADD_FAILURE() << started.error();
      return;
    }
    child_ = std::move(*started);
    const int out = child_->take_stdout();
    const int err = child_->take_stderr();
    stdoutReader_ = std::thread([this, out] { read_lines(out, [this](const std::string& line) { onLine(line); }); });
    stderrReader_ = std::thread([this, err] { stderrText_ = read_all(err); });
  }
  ~ChildCapture() override {
    stop();
    if (stdoutReader_.joinable()) stdoutReader_.join();
    if (stderrReader_.joinable()) stderrReader_.join();
    EXPECT_TRUE(unreadable_.empty()) << unreadable_;
    EXPECT_EQ(stderrText_, "");
  }
  void stop() override {
    if (!child_) return;
    if (!child_->try_wait()) child_->kill();
    child_->wait();
  }
  // The reader stops reading at its next line until resumed, as a busy program would.
  void holdReading() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void resumeReading() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  std::optional<int> exitStatus() override {
    if (!child_) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + kReportLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto status = child_->try_wait()) return status;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  void onLine(const std::string& line) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !held_; });
    }
    auto event = decodeHelperEvent(line);
    if (!event) {
      std::lock_guard lock(mutex_);
      unreadable_ += line + "\n";
      return;
    }
    if (event->event == "ready") ready();
    if (event->event == "error") error(event->error.value_or(""));
    if (event->event == "pcm") {
      const auto bytes = base64_decode(event->data.value_or(""));
      std::vector<std::int16_t> samples(bytes ? bytes->size() / 2 : 0);
      if (bytes && bytes->size() % 2 == 0) std::memcpy(samples.data(), bytes->data(), bytes->size());
      if (!bytes || bytes->size() % 2 != 0 || samples.empty()) {
        std::lock_guard lock(mutex_);
        unreadable_ += "pcm data: " + line.substr(0, 80) + "\n";
      }
      audio(samples, event->waveform ? event->waveform->size() : 0);
    }
  }
  std::optional<ChildProcess> child_;
  std::thread stdoutReader_;
  std::thread stderrReader_;
  std::string stderrText_;
  std::string unreadable_;
  bool held_ = false;
};

std::unique_ptr<Capture> startCapture(Path path) {
  const std::string build = std::getenv("QUORIX_BUILD_DIR");
  switch (path) {
    case Path::Library:
      return std::make_unique<LibraryCapture>();
    case Path::Helper:
      return std::make_unique<ChildCapture>(std::vector<std::string>{build + "/bin/quorix-system-audio-helper"});
    case Path::Script:
      return std::make_unique<ChildCapture>(std::vector<std::string>{
          "/usr/bin/python3", std::string(QUORIX_SOURCE_DIR) + "/scripts/system_audio_capture.py"});
  }
  return nullptr;
}

// A tone of `seconds` written to a WAV file at 48 kHz; its number of periods.
double writeTone(const std::filesystem::path& wav, double seconds) {
  EXPECT_TRUE(testing::writeWave(wav, testing::sineTone(kTone, 48000, seconds, kToneAmplitude), 48000));
  return seconds * kTone;
}

// One ready report, then the played tone at its own pitch and level, all but what a player running dry
// may drop (a helper that dropped what a full pipe holds up would lose most of it), in whole 30 ms buffers.
void expectPlayedTone(Capture& capture, double playedPeriods, bool wholeFragments) {
  EXPECT_EQ(capture.readyCount(), 1);
  EXPECT_FALSE(capture.audioBeforeReady());
  EXPECT_FALSE(capture.badLevels());
  EXPECT_EQ(capture.errors(), std::vector<std::string>{});
  const auto pitch = testing::measurePitch(capture.samples(), kToneAmplitude / 4);
  EXPECT_GE(pitch.periods, 0.75 * playedPeriods);
  EXPECT_NEAR(16000.0 / pitch.period, kTone, 0.01 * kTone) << "the tone's pitch at 16 kHz";
  EXPECT_LE(static_cast<double>(capture.largestBuffer()) / 16000.0, 0.2);
  if (wholeFragments) {
    // The layer hands on whole 30 ms fragments, however the server's blocks split them.
    EXPECT_EQ(capture.smallestBuffer(), 480u);
    EXPECT_EQ(capture.largestBuffer(), 480u);
  }
  // The tone itself, at about its own level: resampling keeps its energy.
  const double playedRms = kToneAmplitude / std::sqrt(2.0);
  EXPECT_GT(pitch.rms, 0.5 * playedRms);
  EXPECT_LT(pitch.rms, 2.0 * playedRms);
}

class SystemAudioIntegration : public ::testing::TestWithParam<Path> {
 protected:
  std::unique_ptr<PulseSession> startServer(bool withSink) {
    std::string error;
    auto session = PulseSession::start(withSink, error);
    // Never a silent skip: CI installs the daemon, and without it nothing here is tested.
    if (!session) ADD_FAILURE() << "no private PulseAudio daemon: " << error;
    return session;
  }
};

TEST_P(SystemAudioIntegration, CapturesAPlayedToneOnceReady) {
  auto server = startServer(true);
  ASSERT_TRUE(server);
  const auto wav = server->dir() / "tone.wav";
  std::string error;
  const double periods = writeTone(wav, 2.0);

  auto capture = startCapture(GetParam());
  ASSERT_TRUE(capture->waitReadyOrError());
  ASSERT_EQ(capture->errors(), std::vector<std::string>{});
  ASSERT_TRUE(server->play(wav, error)) << error;
  ASSERT_TRUE(capture->waitToneAndTail(periods)) << "captured " << capture->samples().size() << " samples";
  capture->stop();

  expectPlayedTone(*capture, periods, GetParam() != Path::Script);
  if (auto* library = dynamic_cast<LibraryCapture*>(capture.get())) {
    EXPECT_EQ(library->stopResult, 0);
  }
}

TEST_P(SystemAudioIntegration, NoSinkMeansNoDisplay) {
  auto server = startServer(false);
  ASSERT_TRUE(server);
  auto capture = startCapture(GetParam());
  ASSERT_TRUE(capture->waitReadyOrError());
  EXPECT_EQ(capture->errors(), std::vector<std::string>{"no_display_available"});
  EXPECT_EQ(capture->readyCount(), 0);
  if (GetParam() != Path::Library) {
    EXPECT_EQ(capture->exitStatus(), 1);
  }
}

TEST_P(SystemAudioIntegration, NoServerFailsTheContentQuery) {
  auto server = startServer(true);
  ASSERT_TRUE(server);
  server->kill();  // the client settings still name its socket, and nothing may start another
  auto capture = startCapture(GetParam());
  ASSERT_TRUE(capture->waitReadyOrError());
  const auto errors = capture->errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "shareable_content_failed:Connection refused");
  if (GetParam() != Path::Library) {
    EXPECT_EQ(capture->exitStatus(), 1);
  }
}

TEST_P(SystemAudioIntegration, ServerGoingAwayIsTheStreamStoppedReport) {
  auto server = startServer(true);
  ASSERT_TRUE(server);
  auto capture = startCapture(GetParam());
  ASSERT_TRUE(capture->waitReadyOrError());
  ASSERT_EQ(capture->readyCount(), 1);
  server->kill();
  ASSERT_TRUE(capture->waitError());
  const auto errors = capture->errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("stream_stopped:", 0), 0u) << errors[0];
  EXPECT_GT(errors[0].size(), std::string("stream_stopped:").size());
  if (GetParam() != Path::Library) {
    EXPECT_EQ(capture->exitStatus(), 1);
  } else {
    // Within the library's own stop limit.
    capture->stop();
    EXPECT_EQ(static_cast<LibraryCapture*>(capture.get())->stopResult, 0);
  }
}

// The helper writes on the sound server's thread: a reader that stops reading holds that thread up
// for as long as its pipe is full, and must still get every buffer, each line whole.
TEST(HelperIntegration, ReaderThatStopsReadingAWhileLosesNoAudio) {
  std::string error;
  auto server = PulseSession::start(true, error);
  ASSERT_TRUE(server) << "no private PulseAudio daemon: " << error;
  const auto wav = server->dir() / "tone.wav";
  // Long enough to fill the pipe many times over while nobody reads.
  const double periods = writeTone(wav, 4.0);

  ChildCapture capture({std::string(std::getenv("QUORIX_BUILD_DIR")) + "/bin/quorix-system-audio-helper"});
  ASSERT_TRUE(capture.waitReadyOrError());
  ASSERT_EQ(capture.errors(), std::vector<std::string>{});
  capture.holdReading();
  ASSERT_TRUE(server->play(wav, error)) << error;
  capture.resumeReading();
  ASSERT_TRUE(capture.waitToneAndTail(periods)) << "captured " << capture.samples().size() << " samples";
  capture.stop();
  expectPlayedTone(capture, periods, true);
}

INSTANTIATE_TEST_SUITE_P(Deliverables, SystemAudioIntegration,
                         ::testing::Values(Path::Library, Path::Helper, Path::Script), pathName);

}  // namespace
}  // namespace quorix::capture
