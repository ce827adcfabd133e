/*
 * A test double for the output-capture layer. Each FakeStream records what the capture code asked
 * of it. Its completions are either posted at once to the layer's single framework queue or kept
 * until the test releases them. FakeOutputCapture counts every job it posts, so that drain can
 * repeat until no new work appears. Streams hold a plain reference to their layer, so the layer
 * drains its queue before it is destroyed. The recorded state sits behind each object's mutex.
 */
#include "capture/platform/fake_output_capture.hpp"

namespace quorix::capture {

namespace {
// Posts a marker and blocks until it has run; the queue is serial, so every job posted before it
// has run as well.
void drainQueue(SerialQueue& queue) {
  std::promise<void> done;
  auto ran = done.get_future();
  queue.post([&done] { done.set_value(); });
  ran.wait();
}
}  // namespace

FakeStream::FakeStream(FakeOutputCapture& layer, ContentFilter filter, StreamConfiguration configuration,
                       std::weak_ptr<StreamDelegate> delegate)
    : layer_(layer), filter_(std::move(filter)), configuration_(configuration), delegate_(std::move(delegate)) {}

std::optional<std::string> FakeStream::addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type,
                                                       std::shared_ptr<SerialQueue> sampleQueue) {
  std::lock_guard lock(mutex_);
  // The queue is kept even when adding fails, so deliver still posts; `output_` then stays empty
  // and the handler finds no target.
  sampleQueue_ = std::move(sampleQueue);
  if (layer_.addOutputError) return layer_.addOutputError;
  output_ = std::move(output);
  attached_ = true;
  type_ = type;
  return std::nullopt;
}

// The arguments are ignored, and the output counts as detached even when an error is returned.
std::optional<std::string> FakeStream::removeStreamOutput(const StreamOutput*, StreamOutputType) {
  std::lock_guard lock(mutex_);
  attached_ = false;
  return layer_.removeOutputError;
}

void FakeStream::startCapture(Completion completion) {
  std::lock_guard lock(mutex_);
  startRequested_ = true;
  // The error is copied when the completion is posted, so a later change to startError affects
  // only held completions released afterwards.
  if (layer_.startAnswer == FakeAnswer::AtOnce) {
    layer_.postToFramework([completion = std::move(completion), error = layer_.startError] { completion(error); });
  } else {
    // Both Held and Never keep the completion; only releaseStart answers it.
    heldStart_ = std::move(completion);
  }
}

void FakeStream::stopCapture(Completion completion) {
  std::lock_guard lock(mutex_);
  stopRequested_ = true;
  if (layer_.stopAnswer == FakeAnswer::AtOnce) {
    layer_.postToFramework([completion = std::move(completion), error = layer_.stopError] { completion(error); });
  } else {
    heldStop_ = std::move(completion);  // FakeAnswer::Never keeps it until the stream goes
  }
}

void FakeStream::releaseStart() {
  std::lock_guard lock(mutex_);
  if (!heldStart_) return;
  layer_.postToFramework([completion = std::move(heldStart_), error = layer_.startError] { completion(error); });
  // A moved-from std::function is in an unspecified state; setting it to null makes a second
  // release return early.
  heldStart_ = nullptr;
}

void FakeStream::releaseStop() {
  std::lock_guard lock(mutex_);
  if (!heldStop_) return;
  layer_.postToFramework([completion = std::move(heldStop_), error = layer_.stopError] { completion(error); });
  heldStop_ = nullptr;
}

// The queue and output are copied under the lock and used without it, so the handler can call back
// into this stream.
void FakeStream::deliver(const FixtureBuffer& buffer, StreamOutputType type) {
  std::shared_ptr<SerialQueue> queue;
  std::weak_ptr<StreamOutput> output;
  {
    std::lock_guard lock(mutex_);
    if (!sampleQueue_) return;
    queue = sampleQueue_;
    output = output_;
  }
  const auto handOn = [output, type](const FixtureBuffer& buffer) {
    if (auto target = output.lock()) target->streamDidOutputSampleBuffer(buffer.view(), type);
  };
  // When the queue runs the handler at once it reads the caller's buffer in place; the posted job
  // copies the buffer, because the caller's may be gone by then.
  if (queue->runIfIdle([&] { handOn(buffer); })) return;
  queue->post([handOn, buffer] { handOn(buffer); });
}

void FakeStream::drainSampleQueue() {
  std::shared_ptr<SerialQueue> queue;
  {
    std::lock_guard lock(mutex_);
    queue = sampleQueue_;
  }
  if (queue) drainQueue(*queue);
}

// The delegate is held weakly: if it has gone, the job does nothing.
void FakeStream::failWithError(const std::string& description) {
  layer_.postToFramework([delegate = delegate_, description] {
    if (auto target = delegate.lock()) target->streamDidStopWithError(description);
  });
}

// Empty when no output has been added yet.
std::string FakeStream::sampleQueueLabel() const {
  std::lock_guard lock(mutex_);
  return sampleQueue_ ? sampleQueue_->label() : std::string();
}

bool FakeStream::outputAttached() const {
  std::lock_guard lock(mutex_);
  return attached_;
}

StreamOutputType FakeStream::attachedType() const {
  std::lock_guard lock(mutex_);
  return type_;
}

bool FakeStream::startRequested() const {
  std::lock_guard lock(mutex_);
  return startRequested_;
}

bool FakeStream::stopRequested() const {
  std::lock_guard lock(mutex_);
  return stopRequested_;
}

FakeOutputCapture::FakeOutputCapture() : framework_(std::make_unique<SerialQueue>("fake.framework")) {}

// Pending completions may still use this layer, through the streams' references or through its
// members, so they must run before the queue is destroyed.
FakeOutputCapture::~FakeOutputCapture() {
  drain();
  framework_.reset();
}

bool FakeOutputCapture::supportsAudioCapture() { return audioCaptureSupported; }

bool FakeOutputCapture::preflightScreenCaptureAccess() {
  std::lock_guard lock(mutex_);
  ++preflightCalls_;
  return preflightResult;
}

bool FakeOutputCapture::requestScreenCaptureAccess() {
  std::lock_guard lock(mutex_);
  ++requestCalls_;
  return requestResult;
}

// Only the last query's flags are kept; a held query answers with the content and error in place
// at release time.
void FakeOutputCapture::getShareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                                            ShareableContentCompletion completion) {
  std::lock_guard lock(mutex_);
  ++contentQueries_;
  excludeDesktopWindows_ = excludeDesktopWindows;
  onScreenWindowsOnly_ = onScreenWindowsOnly;
  if (contentAnswer == FakeAnswer::AtOnce) {
    postToFramework([completion = std::move(completion), c = content, e = contentError] { completion(c, e); });
  } else {
    heldContent_ = std::move(completion);
  }
}

void FakeOutputCapture::releaseContentQuery() {
  std::lock_guard lock(mutex_);
  if (!heldContent_) return;
  postToFramework([completion = std::move(heldContent_), c = content, e = contentError] { completion(c, e); });
  heldContent_ = nullptr;
}

std::shared_ptr<Stream> FakeOutputCapture::makeStream(const ContentFilter& filter,
                                                      const StreamConfiguration& configuration,
                                                      std::weak_ptr<StreamDelegate> delegate) {
  auto stream = std::make_shared<FakeStream>(*this, filter, configuration, std::move(delegate));
  std::lock_guard lock(mutex_);
  // Every stream is kept, so tests can reach it, and it lives as long as the fake.
  streams_.push_back(stream);
  return stream;
}

void FakeOutputCapture::drain() {
  // Completions post further completions (a content answer starts the stream): drain until idle.
  for (;;) {
    // For example, a content answer posts a start answer: one pass raises the count from 1 to 2
    // and loops, and the next pass sees 2 again and returns. drainQueue's marker goes straight to
    // the queue, so it does not change the count.
    const std::uint64_t before = posted_.load();
    drainQueue(*framework_);
    if (posted_.load() == before) return;
  }
}

void FakeOutputCapture::postToFramework(std::function<void()> job) {
  // Counted before posting, so drain never sees a job that is queued but not yet counted.
  ++posted_;
  framework_->post(std::move(job));
}

int FakeOutputCapture::preflightCalls() const {
  std::lock_guard lock(mutex_);
  return preflightCalls_;
}

int FakeOutputCapture::requestCalls() const {
  std::lock_guard lock(mutex_);
  return requestCalls_;
}

int FakeOutputCapture::contentQueries() const {
  std::lock_guard lock(mutex_);
  return contentQueries_;
}

bool FakeOutputCapture::lastQueryExcludedDesktopWindows() const {
  std::lock_guard lock(mutex_);
  return excludeDesktopWindows_;
}

bool FakeOutputCapture::lastQueryOnScreenOnly() const {
  std::lock_guard lock(mutex_);
  return onScreenWindowsOnly_;
}

std::vector<std::shared_ptr<FakeStream>> FakeOutputCapture::streams() const {
  std::lock_guard lock(mutex_);
  return streams_;
}

}  // namespace quorix::capture
