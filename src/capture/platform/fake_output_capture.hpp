#pragma once

// A fake of the output-capture layer for tests: every completion can be answered at once on the
// fake's own framework thread, held until the test releases it, or never given.

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/platform/fixture_buffer.hpp"
#include "capture/platform/output_capture.hpp"

namespace quorix::capture {

enum class FakeAnswer { AtOnce, Held, Never };

class FakeOutputCapture;

class FakeStream final : public Stream, public std::enable_shared_from_this<FakeStream> {
 public:
  FakeStream(FakeOutputCapture& layer, ContentFilter filter, StreamConfiguration configuration,
             std::weak_ptr<StreamDelegate> delegate);

  std::optional<std::string> addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type,
                                             std::shared_ptr<SerialQueue> sampleQueue) override;
  std::optional<std::string> removeStreamOutput(const StreamOutput* output, StreamOutputType type) override;
  void startCapture(Completion completion) override;
  void stopCapture(Completion completion) override;

  // Hands a buffer to the sample queue as the layer does, on the caller's thread when the queue lets it
  // and is idle, posted otherwise (also after removal: the capture's own gate must hold).
  void deliver(const FixtureBuffer& buffer, StreamOutputType type = StreamOutputType::Audio);
  // Waits until everything posted to the sample queue so far has run.
  void drainSampleQueue();
  // Reports a stop by the framework on the framework thread.
  void failWithError(const std::string& description);
  // Answers a held start or stop completion.
  void releaseStart();
  void releaseStop();

  const ContentFilter& filter() const { return filter_; }
  const StreamConfiguration& configuration() const { return configuration_; }
  std::string sampleQueueLabel() const;
  bool outputAttached() const;
  StreamOutputType attachedType() const;
  bool startRequested() const;
  bool stopRequested() const;

 private:
  FakeOutputCapture& layer_;
  ContentFilter filter_;
  StreamConfiguration configuration_;
  std::weak_ptr<StreamDelegate> delegate_;
  mutable std::mutex mutex_;
  std::weak_ptr<StreamOutput> output_;
  bool attached_ = false;
  StreamOutputType type_ = StreamOutputType::Audio;
  std::shared_ptr<SerialQueue> sampleQueue_;
  bool startRequested_ = false;
  bool stopRequested_ = false;
  Completion heldStart_;
  Completion heldStop_;
};

class FakeOutputCapture final : public OutputCapture {
 public:
  FakeOutputCapture();
  ~FakeOutputCapture() override;

  // Settings; change them before the start they should affect.
  bool audioCaptureSupported = true;
  bool preflightResult = true;
  bool requestResult = true;
  std::optional<ShareableContent> content = ShareableContent{{Display{"fake_sink", "fake_sink.monitor"}}};
  std::optional<std::string> contentError;
  FakeAnswer contentAnswer = FakeAnswer::AtOnce;
  std::optional<std::string> addOutputError;
  std::optional<std::string> removeOutputError;
  std::optional<std::string> startError;
  FakeAnswer startAnswer = FakeAnswer::AtOnce;
  std::optional<std::string> stopError;
  FakeAnswer stopAnswer = FakeAnswer::AtOnce;

  bool supportsAudioCapture() override;
  bool preflightScreenCaptureAccess() override;
  bool requestScreenCaptureAccess() override;
  void getShareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                           ShareableContentCompletion completion) override;
  std::shared_ptr<Stream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                     std::weak_ptr<StreamDelegate> delegate) override;

  void releaseContentQuery();
  // Waits until the framework thread is idle: every completion, and every one those posted, has run.
  void drain();
  void postToFramework(std::function<void()> job);

  int preflightCalls() const;
  int requestCalls() const;
  int contentQueries() const;
  bool lastQueryExcludedDesktopWindows() const;
  bool lastQueryOnScreenOnly() const;
  std::vector<std::shared_ptr<FakeStream>> streams() const;

 private:
  mutable std::mutex mutex_;
  int preflightCalls_ = 0;
  int requestCalls_ = 0;
  int contentQueries_ = 0;
  bool excludeDesktopWindows_ = true;
  bool onScreenWindowsOnly_ = false;
  ShareableContentCompletion heldContent_;
  std::vector<std::shared_ptr<FakeStream>> streams_;
  std::atomic<std::uint64_t> posted_{0};
  std::unique_ptr<SerialQueue> framework_;
};

}  // namespace quorix::capture
