// The output-capture layer over libpulse: the "display" is the server's default sink and the audio
// stream records its monitor source. Every libpulse call is made under the threaded main loop's lock;
// the loop's callbacks only copy and hand on, to the layer's own queue or to the sample queue, or run
// the sample queue's job themselves when the queue allows it and is idle.

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "capture/platform/output_capture.hpp"
#include "platform/linux/pulse/fragments.hpp"
#include "platform/linux/pulse/pulse_loop.hpp"

namespace quorix::capture {

namespace {

constexpr const char* kClientName = "quorix-system-audio";
constexpr const char* kStreamName = "system audio";
// One delivered buffer: a sound waits for its fragment to fill, half of it at the median, so this
// bounds the latency to the page; each fragment costs one line and two events, which bounds the CPU.
constexpr pa_usec_t kFragmentUsec = 30 * 1000;

using pulse::describe;
using pulse::LoopLock;

// A ready connection of this layer's own on the process's loop, or nothing with the error text.
std::unique_ptr<pulse::Context> openConnection(std::string& error) {
  auto loop = pulse::Loop::acquire();
  if (!loop) {
    error = "Could not start the PulseAudio main loop";
    return nullptr;
  }
  auto connection = std::make_unique<pulse::Context>(std::move(loop), kClientName);
  {
    LoopLock lock(connection->loop());
    if (connection->ready(error) != nullptr) return connection;
  }
  return nullptr;
}

// The default sink and its monitor, or no display when the server has no default sink.
void queryShareableContent(const ShareableContentCompletion& completion) {
  std::string error;
  auto connection = openConnection(error);
  if (!connection) {
    completion(std::nullopt, error);
    return;
  }
  struct Query {
    pulse::Loop& loop;
    std::string defaultSink;
    std::optional<Display> display;
  } query{connection->loop(), {}, {}};
  {
    LoopLock lock(connection->loop());
    query.defaultSink = pulse::serverDefaults(connection->loop(), connection->get()).sink;
    if (!query.defaultSink.empty()) {
      connection->loop().finish(pa_context_get_sink_info_by_name(
          connection->get(), query.defaultSink.c_str(),
          [](pa_context*, const pa_sink_info* info, int eol, void* user) {
            auto* q = static_cast<Query*>(user);
            if (eol == 0 && info != nullptr && info->monitor_source_name != nullptr) {
              q->display = Display{info->name, info->monitor_source_name};
            }
            q->loop.signal();
          },
          &query));
    }
  }
  ShareableContent content;
  if (query.display) content.displays.push_back(*query.display);
  connection.reset();
  completion(content, std::nullopt);
}

class PulseStream final : public Stream, public std::enable_shared_from_this<PulseStream> {
 public:
  PulseStream(std::shared_ptr<SerialQueue> layerQueue, ContentFilter filter, StreamConfiguration configuration,
              std::weak_ptr<StreamDelegate> delegate)
      : layerQueue_(std::move(layerQueue)),
        filter_(std::move(filter)),
        configuration_(configuration),
        delegate_(std::move(delegate)) {}

  ~PulseStream() override { teardown(); }

  std::optional<std::string> addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type,
                                             std::shared_ptr<SerialQueue> sampleQueue) override {
    if (type != StreamOutputType::Audio) return "Only audio output is supported";
    std::lock_guard lock(mutex_);
    if (attached_ != nullptr) return "An audio output is already attached";
    attached_ = output.lock().get();
    output_ = std::move(output);
    sampleQueue_ = std::move(sampleQueue);
    return std::nullopt;
  }

  std::optional<std::string> removeStreamOutput(const StreamOutput* output, StreamOutputType type) override {
    std::lock_guard lock(mutex_);
    if (type != StreamOutputType::Audio || output == nullptr || output != attached_) {
      return "The stream output is not attached";
    }
    attached_ = nullptr;
    output_.reset();
    return std::nullopt;
  }

  void startCapture(Completion completion) override {
    layerQueue_->post([self = shared_from_this(), completion = std::move(completion)] {
      const auto error = self->connect();
      completion(error);
      // Audio flows only once the start has been answered, so nothing can precede the ready report.
      std::lock_guard lock(self->mutex_);
      self->started_ = !error;
    });
  }

  void stopCapture(Completion completion) override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    layerQueue_->post([self = shared_from_this(), completion = std::move(completion)] {
      self->teardown();
      completion(std::nullopt);
    });
  }

 private:
  // On the layer's queue.
  std::optional<std::string> connect() {
    if (connection_) return "The stream is already running";
    std::string error;
    auto connection = openConnection(error);
    if (!connection) return error;
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(configuration_.sampleRate),
                              static_cast<std::uint8_t>(configuration_.channelCount)};
    if (configuration_.sampleRate <= 0 || configuration_.channelCount <= 0 || !pa_sample_spec_valid(&spec)) {
      return "Invalid sample specification";
    }
    pulse::Loop& loop = connection->loop();
    LoopLock lock(loop);
    pa_stream* stream = pa_stream_new(connection->get(), kStreamName, &spec, nullptr);
    if (stream == nullptr) return describe(connection->get());
    loop_ = &loop;
    pa_stream_set_state_callback(stream, &PulseStream::onStreamState, this);
    pa_stream_set_read_callback(stream, &PulseStream::onRead, this);
    pa_buffer_attr attr;
    std::memset(&attr, 0xFF, sizeof attr);  // server defaults for all but the fragment
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
    fragments_.reset(attr.fragsize);
    const std::string& source = filter_.display.monitorSourceName;
    const auto fail = [&] {
      error = describe(connection->get());
      dropStream(stream);
      return error;
    };
    if (pa_stream_connect_record(stream, source.empty() ? nullptr : source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) <
        0) {
      return fail();
    }
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return fail();
      loop.wait();
    }
    stream_ = stream;
    connection->setFailureHandler([this](pa_context* context) { reportFailure(context); });
    connection_ = std::move(connection);
    return std::nullopt;
  }

  static void dropStream(pa_stream* stream) {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }

  // Not on the loop thread. Idempotent.
  void teardown() {
    if (!connection_) return;
    {
      LoopLock lock(connection_->loop());
      connection_->setFailureHandler(nullptr);
      if (stream_ != nullptr) dropStream(stream_);
      stream_ = nullptr;
    }
    connection_.reset();
  }

  // Loop thread, lock held.
  static void onStreamState(pa_stream* stream, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && self->stream_ == stream) {
      self->reportFailure(pa_stream_get_context(stream));
    }
    self->loop_->signal();
  }

  // Whole fragments only: the page's buffers are whole 30 ms ones whatever the server's blocks.
  static void onRead(pa_stream* stream, std::size_t, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    self->fragments_.read(stream, [self](std::span<const std::uint8_t> whole) { self->deliver(whole); });
  }

  // Loop thread, lock held.
  void deliver(std::span<const std::uint8_t> whole) {
    std::shared_ptr<SerialQueue> queue;
    std::weak_ptr<StreamOutput> output;
    const StreamOutput* attached = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (!started_ || stopping_ || !sampleQueue_ || attached_ == nullptr) return;
      queue = sampleQueue_;
      output = output_;
      attached = attached_;
    }
    // Here, straight from the server's block, when the queue lets the layer stand in for it. A removal
    // may come between the check above and the job, as it may before a posted job runs: check again.
    if (queue->runIfIdle([&] {
          if (isAttached(attached)) handOn(output, whole);
        })) {
      return;
    }
    queue->post([weakSelf = weak_from_this(), output = std::move(output), attached,
                 bytes = std::vector<std::uint8_t>(whole.begin(), whole.end())] {
      auto self = weakSelf.lock();
      if (!self || !self->isAttached(attached)) return;
      self->handOn(output, bytes);
    });
  }

  // As a job of the sample queue: the queue runs one at a time, so the buffer's room is shared.
  void handOn(const std::weak_ptr<StreamOutput>& output, std::span<const std::uint8_t> bytes) {
    auto target = output.lock();
    if (!target) return;
    const auto channels = static_cast<std::uint32_t>(configuration_.channelCount);
    sampleBuffer_.streamDescription =
        StreamBasicDescription{kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 32, channels};
    sampleBuffer_.buffers.assign(1, AudioBuffer{channels, static_cast<std::uint32_t>(bytes.size()), bytes.data()});
    target->streamDidOutputSampleBuffer(sampleBuffer_, StreamOutputType::Audio);
  }

  bool isAttached(const StreamOutput* output) {
    std::lock_guard lock(mutex_);
    return !stopping_ && attached_ == output;
  }

  // Loop thread: a stream that ends without being asked to is reported once, on the layer's queue.
  void reportFailure(pa_context* context) {
    std::lock_guard lock(mutex_);
    if (stopping_ || failureReported_) return;
    failureReported_ = true;
    layerQueue_->post([delegate = delegate_, description = describe(context)] {
      if (auto target = delegate.lock()) target->streamDidStopWithError(description);
    });
  }

  std::shared_ptr<SerialQueue> layerQueue_;
  ContentFilter filter_;
  StreamConfiguration configuration_;
  std::weak_ptr<StreamDelegate> delegate_;

  std::mutex mutex_;  // guards the output, the sample queue and the flags
  std::weak_ptr<StreamOutput> output_;
  const StreamOutput* attached_ = nullptr;
  std::shared_ptr<SerialQueue> sampleQueue_;
  bool started_ = false;
  bool stopping_ = false;
  bool failureReported_ = false;

  // Owned by the layer's queue; read by the loop's callbacks under the loop lock.
  std::unique_ptr<pulse::Context> connection_;
  pulse::Loop* loop_ = nullptr;  // what the stream's callbacks wake, also while connecting
  pa_stream* stream_ = nullptr;
  pulse::FragmentSplitter fragments_;

  SampleBuffer sampleBuffer_;  // sample queue's jobs only
};

class PulseOutputCapture final : public OutputCapture {
 public:
  PulseOutputCapture() : queue_(std::make_shared<SerialQueue>("quorix.pulse")) {}

  // Linux has neither a minimum version for this nor a screen-recording permission.
  bool supportsAudioCapture() override { return true; }
  bool preflightScreenCaptureAccess() override { return true; }
  bool requestScreenCaptureAccess() override { return true; }

  void getShareableContent(bool, bool, ShareableContentCompletion completion) override {
    queue_->post([completion = std::move(completion)] { queryShareableContent(completion); });
  }

  std::shared_ptr<Stream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                     std::weak_ptr<StreamDelegate> delegate) override {
    return std::make_shared<PulseStream>(queue_, filter, configuration, std::move(delegate));
  }

 private:
  std::shared_ptr<SerialQueue> queue_;
};

}  // namespace

OutputCapture& pulseOutputCapture() {
  static PulseOutputCapture* layer = new PulseOutputCapture();  // lives as long as the process
  return *layer;
}

}  // namespace quorix::capture
