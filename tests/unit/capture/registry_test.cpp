// The library's capture, its report gate and the registry behind the start and stop exports, on the
// fake output-capture layer.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "buffers.hpp"
#include "capture/capture_registry.hpp"
#include "capture/platform/fake_output_capture.hpp"
#include "recorder.hpp"

namespace quorix::capture {
namespace {

using namespace std::chrono_literals;
using testing::Recorder;
using testing::Report;

// Both registries share one fake layer. registry waits patiently for a stop, while hurried gives
// up after kShortStop.
class RegistryTest : public ::testing::Test {
 protected:
  // For the cases whose stop does not finish: short enough that its limit costs little.
  static constexpr std::chrono::milliseconds kShortStop{200};
  // For every other case: a stop that finishes does so well within this on a loaded machine.
  static constexpr std::chrono::milliseconds kPatientStop{60000};

  // Before the layer and the registries: destroyed after them, so no late report finds them gone.
  Recorder first;
  // Declared before the layer for the same reason as first.
  Recorder second;
  FakeOutputCapture layer;
  CaptureRegistry registry{layer, kPatientStop};
  CaptureRegistry hurried{layer, kShortStop};

  // Expects exactly one stream and returns it, or null when there is none.
  std::shared_ptr<FakeStream> onlyStream() {
    auto streams = layer.streams();
    EXPECT_EQ(streams.size(), 1u);
    return streams.empty() ? nullptr : streams.back();
  }

  // Starts with `first` and waits for its ready report.
  std::shared_ptr<FakeStream> startRunning() {
    EXPECT_EQ(registry.start(&Recorder::callback, &first), 0);
    EXPECT_TRUE(first.waitFor(1));
    EXPECT_EQ(first.reports().at(0).kind, QUORIX_SYSTEM_AUDIO_READY);
    return onlyStream();
  }
};

// Ready and error reports carry null sample and level pointers with zero counts.
void expectEmptySlots(const Report& r) {
  EXPECT_TRUE(r.pcmNull);
  EXPECT_TRUE(r.waveformNull);
  EXPECT_EQ(r.pcmCount, 0);
  EXPECT_EQ(r.waveformCount, 0);
}

TEST_F(RegistryTest, StartBuildsTheAudioOnlyStreamOfTheFirstDisplay) {
  // With two displays, the capture is built for the first one.
  layer.content = ShareableContent{{Display{"first", "first.monitor"}, Display{"second", "second.monitor"}}};
  auto stream = startRunning();
  ASSERT_TRUE(stream);
  EXPECT_FALSE(layer.lastQueryExcludedDesktopWindows());
  EXPECT_TRUE(layer.lastQueryOnScreenOnly());
  EXPECT_EQ(stream->filter().display.monitorSourceName, "first.monitor");
  EXPECT_TRUE(stream->filter().excludedWindows.empty());
  // The stream asks for 2 by 2 frames, an interval of value 1 over timescale 1, and no cursor. Its
  // audio is 16000 Hz, one channel, and leaves out this process's own sound.
  const StreamConfiguration& c = stream->configuration();
  EXPECT_EQ(c.width, 2);
  EXPECT_EQ(c.height, 2);
  EXPECT_EQ(c.minimumFrameInterval.value, 1);
  EXPECT_EQ(c.minimumFrameInterval.timescale, 1);
  EXPECT_FALSE(c.showsCursor);
  EXPECT_TRUE(c.capturesAudio);
  EXPECT_TRUE(c.excludesCurrentProcessAudio);
  EXPECT_EQ(c.sampleRate, 16000);
  EXPECT_EQ(c.channelCount, 1);
  EXPECT_TRUE(stream->outputAttached());
  EXPECT_EQ(stream->attachedType(), StreamOutputType::Audio);
  // The in-process queue has a label different from the helper's.
  EXPECT_EQ(stream->sampleQueueLabel(), "quorix.system-audio.in-process");
  const Report ready = first.reports().at(0);
  expectEmptySlots(ready);
  EXPECT_TRUE(ready.errorNull);
  EXPECT_EQ(ready.userData, &first);
}

TEST_F(RegistryTest, EveryStartFailureIsOneErrorReportInOrder) {
  struct Case {
    const char* name;
    std::function<void(FakeOutputCapture&)> arrange;
    std::string expected;
    bool synchronous;
  };
  // The first two cases fail before any content query and report on the calling thread before
  // start returns; the others report later. Both missing content and content with no display give
  // no_display_available.
  const std::vector<Case> cases = {
      {"old system", [](auto& l) { l.audioCaptureSupported = false; }, "screencapturekit_audio_requires_macos_13",
       true},
      {"no screen recording",
       [](auto& l) {
         l.preflightResult = false;
         l.requestResult = false;
       },
       "screen_capture_permission_denied", true},
      {"content query failed", [](auto& l) { l.contentError = "The \"query\" failed \xC3\xA9"; },
       "shareable_content_failed:The \"query\" failed \xC3\xA9", false},
      {"no content", [](auto& l) { l.content.reset(); }, "no_display_available", false},
      {"no display", [](auto& l) { l.content = ShareableContent{}; }, "no_display_available", false},
      {"output not attached", [](auto& l) { l.addOutputError = "no output"; }, "add_audio_output_failed:no output",
       false},
      {"stream did not start", [](auto& l) { l.startError = "refused"; }, "start_capture_failed:refused", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    FakeOutputCapture fake;
    c.arrange(fake);
    CaptureRegistry local(fake, kPatientStop);
    ASSERT_EQ(local.start(&Recorder::callback, &recorder), 0);
    if (c.synchronous) {
      ASSERT_EQ(recorder.reports().size(), 1u);  // before the start returned, on this thread
      EXPECT_EQ(recorder.reports()[0].thread, std::this_thread::get_id());
      EXPECT_EQ(fake.contentQueries(), 0);
    }
    ASSERT_TRUE(recorder.waitFor(1));
    // The drain comes after the wait, so any extra late report would show up in the count below.
    fake.drain();
    const auto reports = recorder.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, QUORIX_SYSTEM_AUDIO_ERROR);
    EXPECT_EQ(reports[0].error, c.expected);
    expectEmptySlots(reports[0]);
    // A capture that failed stays active until it is stopped. Its stop then finishes at once,
    // leaving nothing in the stopping list.
    EXPECT_TRUE(local.hasActiveCapture());  // a failed capture stays until stopped
    EXPECT_EQ(local.stop(), 0);
    EXPECT_FALSE(local.hasActiveCapture());
    EXPECT_EQ(local.stoppingCaptureCount(), 0u);
  }
}

TEST_F(RegistryTest, PermissionRequestIsMadeOnlyWhenThePreflightFails) {
  layer.preflightResult = false;
  // The preflight fails but the request is granted, so the capture still becomes ready.
  layer.requestResult = true;
  startRunning();
  EXPECT_EQ(layer.preflightCalls(), 1);
  EXPECT_EQ(layer.requestCalls(), 1);

  Recorder recorder;
  FakeOutputCapture granted;
  CaptureRegistry local(granted, kPatientStop);
  local.start(&Recorder::callback, &recorder);
  ASSERT_TRUE(recorder.waitFor(1));
  // On a fresh fake layer no request is made, since its preflight succeeds.
  EXPECT_EQ(granted.requestCalls(), 0);
  local.stop();
}

TEST_F(RegistryTest, AudioReportsCarrySamplesAndSixtyFourLevels) {
  auto stream = startRunning();
  stream->deliver(testing::i16Buffer({1000, -2000, 3000}));
  stream->deliver(testing::i16Buffer({}));                             // no samples: no report
  stream->deliver(testing::i16Buffer({5}), StreamOutputType::Screen);  // screen buffers are ignored
  stream->deliver(testing::floatBuffer({0.5f, 0.5f}, 2));
  stream->drainSampleQueue();
  const auto reports = first.reports();
  // Three reports: the ready report and two audio reports.
  ASSERT_EQ(reports.size(), 3u);
  const Report& audio = reports[1];
  EXPECT_EQ(audio.kind, QUORIX_SYSTEM_AUDIO_AUDIO);
  EXPECT_EQ(audio.pcm, (std::vector<std::int16_t>{1000, -2000, 3000}));
  EXPECT_EQ(audio.pcmCount, 3);
  EXPECT_EQ(audio.waveformCount, 64);
  EXPECT_EQ(audio.waveform.size(), 64u);
  // The level for the sample -2000 is its size over 32767.
  EXPECT_EQ(audio.waveform[1], 2000.0f / 32767.0f);
  // On the sample queue's own thread: the program's callback never holds up the layer's thread.
  EXPECT_NE(audio.thread, std::this_thread::get_id());
  EXPECT_EQ(audio.waveform[3], 0.0f);
  EXPECT_TRUE(audio.errorNull);
  EXPECT_EQ(audio.userData, &first);
  // The float buffer comes out as the one sample 16383, since 0.5 × 32767 = 16383.5 is cut to an
  // integer.
  EXPECT_EQ(reports[2].pcm, std::vector<std::int16_t>{16383});
  EXPECT_EQ(reports[2].waveformCount, 64);
}

TEST_F(RegistryTest, StartWhileActiveReportsReadyToTheNewUserDataAtOnce) {
  auto stream = startRunning();
  // A start while a capture is active does not start a new stream. It reports ready to the new
  // user data right away, but audio keeps going only to the first user data.
  EXPECT_EQ(registry.start(&Recorder::callback, &second), 0);
  ASSERT_EQ(second.reports().size(), 1u);  // before the call returned
  EXPECT_EQ(second.reports()[0].kind, QUORIX_SYSTEM_AUDIO_READY);
  EXPECT_EQ(second.reports()[0].userData, &second);
  EXPECT_EQ(second.reports()[0].thread, std::this_thread::get_id());
  EXPECT_EQ(layer.streams().size(), 1u);  // nothing new was started

  stream->deliver(testing::i16Buffer({42}));
  stream->drainSampleQueue();
  ASSERT_EQ(first.reports().size(), 2u);
  EXPECT_EQ(first.reports()[1].kind, QUORIX_SYSTEM_AUDIO_AUDIO);
  EXPECT_EQ(second.reports().size(), 1u);
  EXPECT_EQ(registry.stop(), 0);
}

TEST_F(RegistryTest, StopWithNothingActiveReturnsAtOnce) {
  EXPECT_EQ(registry.stop(), 0);
  startRunning();
  EXPECT_EQ(registry.stop(), 0);
  // Repeated stops each return 0.
  EXPECT_EQ(registry.stop(), 0);
}

TEST_F(RegistryTest, StopClosesTheGateForAudioAndStreamErrors) {
  auto stream = startRunning();
  EXPECT_EQ(registry.stop(), 0);
  EXPECT_TRUE(stream->stopRequested());
  EXPECT_FALSE(stream->outputAttached());
  stream->deliver(testing::i16Buffer({1, 2, 3}));
  stream->failWithError("stopped by the framework");
  stream->drainSampleQueue();
  layer.drain();
  // Only the ready report is there: audio and a stream error that arrive after the stop find the
  // gate closed.
  EXPECT_EQ(first.reports().size(), 1u);
}

TEST_F(RegistryTest, StreamStoppedByTheSystemIsReportedWhileRunning) {
  auto stream = startRunning();
  stream->failWithError("Connection terminated");
  ASSERT_TRUE(first.waitFor(2));
  EXPECT_EQ(first.reports()[1].kind, QUORIX_SYSTEM_AUDIO_ERROR);
  EXPECT_EQ(first.reports()[1].error, "stream_stopped:Connection terminated");
  // A stream stopped by the system is reported, but the capture stays active until stop is called.
  EXPECT_TRUE(registry.hasActiveCapture());
  EXPECT_EQ(registry.stop(), 0);
}

TEST_F(RegistryTest, StopBeforeTheContentQueryAnswersReportsNothingLater) {
  // The content query is held, so the stop comes before the query answers.
  layer.contentAnswer = FakeAnswer::Held;
  registry.start(&Recorder::callback, &first);
  EXPECT_EQ(registry.stop(), 0);  // no stream yet: finished inside the call
  EXPECT_EQ(registry.stoppingCaptureCount(), 0u);
  layer.releaseContentQuery();
  layer.drain();
  EXPECT_TRUE(first.reports().empty());
  // The released answer finds its capture gone, so it reports nothing and makes no stream.
  EXPECT_TRUE(layer.streams().empty());  // the capture was gone: no stream was made
}

TEST_F(RegistryTest, StopWhileTheStreamStartIsPendingSuppressesItsOutcome) {
  // Both outcomes of a pending stream start, success and the error "late", are checked to stay
  // unreported once stop was called.
  for (const std::optional<std::string>& startError :
       {std::optional<std::string>{}, std::optional<std::string>{"late"}}) {
    Recorder recorder;
    FakeOutputCapture fake;
    fake.startAnswer = FakeAnswer::Held;
    fake.startError = startError;
    CaptureRegistry local(fake, kPatientStop);
    local.start(&Recorder::callback, &recorder);
    fake.drain();
    ASSERT_EQ(fake.streams().size(), 1u);
    auto stream = fake.streams()[0];
    EXPECT_TRUE(stream->startRequested());
    EXPECT_EQ(local.stop(), 0);
    EXPECT_TRUE(stream->stopRequested());
    stream->releaseStart();
    fake.drain();
    EXPECT_TRUE(recorder.reports().empty());
  }
}

TEST_F(RegistryTest, StopThatNeverFinishesReturnsOneAndANewStartCreatesANewCapture) {
  // The stop is never answered, so stop waits kShortStop and returns 1, and the capture moves to
  // the stopping list.
  layer.stopAnswer = FakeAnswer::Never;
  EXPECT_EQ(hurried.start(&Recorder::callback, &first), 0);
  ASSERT_TRUE(first.waitFor(1));
  auto stream = onlyStream();
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(hurried.stop(), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - begun, kShortStop);
  EXPECT_EQ(hurried.stoppingCaptureCount(), 1u);
  EXPECT_FALSE(hurried.hasActiveCapture());

  layer.stopAnswer = FakeAnswer::AtOnce;
  // A new start after the failed stop makes a second capture with its own stream.
  EXPECT_EQ(hurried.start(&Recorder::callback, &second), 0);
  ASSERT_TRUE(second.waitFor(1));
  EXPECT_EQ(second.reports()[0].kind, QUORIX_SYSTEM_AUDIO_READY);
  EXPECT_EQ(layer.streams().size(), 2u);
  EXPECT_EQ(hurried.stoppingCaptureCount(), 1u);

  // The old capture's late audio stays behind its closed gate.
  stream->deliver(testing::i16Buffer({9}));
  stream->drainSampleQueue();
  EXPECT_EQ(first.reports().size(), 1u);
  // This stop finishes, though on a loaded machine perhaps after the short limit: only the one that
  // never finishes is left.
  hurried.stop();
  const auto deadline = std::chrono::steady_clock::now() + kPatientStop;
  // The second capture's stop may take longer than kShortStop on a loaded machine, so the count is
  // polled for up to kPatientStop.
  while (hurried.stoppingCaptureCount() != 1u && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(hurried.stoppingCaptureCount(), 1u);
}

TEST_F(RegistryTest, FinishedStopsLeaveTheListByIdentity) {
  // Both stops are held. Releasing b first removes b's entry and not the older one, so entries
  // leave the list by identity, not by order.
  layer.stopAnswer = FakeAnswer::Held;
  EXPECT_EQ(hurried.start(&Recorder::callback, &first), 0);
  ASSERT_TRUE(first.waitFor(1));
  auto a = onlyStream();
  EXPECT_EQ(hurried.stop(), 1);
  hurried.start(&Recorder::callback, &second);
  ASSERT_TRUE(second.waitFor(1));
  auto b = layer.streams().back();
  EXPECT_EQ(hurried.stop(), 1);
  EXPECT_EQ(hurried.stoppingCaptureCount(), 2u);
  b->releaseStop();
  layer.drain();
  EXPECT_EQ(hurried.stoppingCaptureCount(), 1u);
  a->releaseStop();
  layer.drain();
  EXPECT_EQ(hurried.stoppingCaptureCount(), 0u);
}

TEST_F(RegistryTest, SecondStopReturnsAtOnceWhileTheFirstWaits) {
  layer.stopAnswer = FakeAnswer::Held;
  CaptureRegistry patient(layer, kPatientStop);
  ASSERT_EQ(patient.start(&Recorder::callback, &first), 0);
  ASSERT_TRUE(first.waitFor(1));
  auto stream = onlyStream();
  // The first stop waits on its own thread; the second finds nothing active.
  std::promise<std::int32_t> firstResult;
  // The first stop runs on its own thread and waits on the held answer.
  std::thread waiting([&] { firstResult.set_value(patient.stop()); });
  while (patient.hasActiveCapture()) std::this_thread::yield();
  EXPECT_EQ(patient.stop(), 0);
  while (!stream->stopRequested()) std::this_thread::yield();
  stream->releaseStop();
  waiting.join();
  EXPECT_EQ(firstResult.get_future().get(), 0);
  EXPECT_EQ(patient.stoppingCaptureCount(), 0u);
}

TEST_F(RegistryTest, FailedRemovalAndFailedStopStillFinishTheStop) {
  layer.removeOutputError = "cannot remove";
  layer.stopError = "cannot stop";
  auto stream = startRunning();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(registry.stop(), 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(stream->stopRequested());
  // Failures to remove the output or to stop the stream are written to standard error with a fixed
  // prefix. The stop still returns 0 and leaves nothing in the stopping list.
  EXPECT_EQ(err,
            "[quorix-system-audio] remove_audio_output_failed:cannot remove\n"
            "[quorix-system-audio] stop_capture_failed:cannot stop\n");
  EXPECT_EQ(registry.stoppingCaptureCount(), 0u);
}

TEST_F(RegistryTest, OldSystemStartIsActiveAndStopsAtOnce) {
  layer.audioCaptureSupported = false;
  hurried.start(&Recorder::callback, &first);
  // The error on an old system is reported before start returns, yet the capture counts as active.
  ASSERT_EQ(first.reports().size(), 1u);
  EXPECT_EQ(first.reports()[0].error, "screencapturekit_audio_requires_macos_13");
  // A second start while the failed one is active gets ready and no audio.
  hurried.start(&Recorder::callback, &second);
  ASSERT_EQ(second.reports().size(), 1u);
  EXPECT_EQ(second.reports()[0].kind, QUORIX_SYSTEM_AUDIO_READY);
  // Nothing to wait for: finished inside the call, so even the short limit cannot run out.
  EXPECT_EQ(hurried.stop(), 0);
  EXPECT_EQ(hurried.stoppingCaptureCount(), 0u);
}

}  // namespace
}  // namespace quorix::capture
