// The output-capture layer over libpulse: the "display" is the server's default sink and the audio
// stream records its monitor source. Every libpulse call is made under the threaded main loop's lock;
// the loop's callbacks only copy and hand on, to the layer's own queue or to the sample queue.

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "capture/platform/output_capture.hpp"

namespace quorix::capture {

namespace {

constexpr const char* kClientName = "quorix-system-audio";
constexpr const char* kStreamName = "system audio";
// One delivered buffer: a sound waits for its fragment to fill, half of it at the median, so this
// bounds the latency to the page; each fragment costs one line and two events, which bounds the CPU.
constexpr pa_usec_t kFragmentUsec = 30 * 1000;

std::string describe(pa_context* context) {
  return pa_strerror(pa_context_errno(context));
}

// One client connection with its own main-loop thread. Never destroyed on that thread.
class PulseConnection {
 public:
  static std::unique_ptr<PulseConnection> open(std::string& error) {
    std::unique_ptr<PulseConnection> connection(new PulseConnection());
    connection->loop_ = pa_threaded_mainloop_new();
    if (connection->loop_ == nullptr) {
      error = "Could not create the PulseAudio main loop";
      return nullptr;
    }
    connection->context_ = pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), kClientName);
    if (connection->context_ == nullptr) {
      error = "Could not create the PulseAudio context";
      return nullptr;
    }
    pa_context_set_state_callback(connection->context_, &PulseConnection::onContextState, connection.get());
    if (pa_threaded_mainloop_start(connection->loop_) < 0) {
      error = "Could not start the PulseAudio main loop";
      return nullptr;
    }
    Lock lock(*connection);
    // Never start a server of our own: the one named by the client settings or none.
    if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      error = describe(connection->context_);
      return nullptr;
    }
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(connection->context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        error = describe(connection->context_);
        return nullptr;
      }
      connection->wait();
    }
    return connection;
  }

  ~PulseConnection() {
    if (loop_ == nullptr) return;
    if (context_ != nullptr) {
      pa_threaded_mainloop_lock(loop_);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      pa_threaded_mainloop_unlock(loop_);
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  struct Lock {
    explicit Lock(PulseConnection& c) : loop(c.loop_) { pa_threaded_mainloop_lock(loop); }
    ~Lock() { pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop* loop;
  };

  pa_context* context() const { return context_; }
  void wait() { pa_threaded_mainloop_wait(loop_); }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  // Waits (lock held) until the operation is done or cancelled.
  void finish(pa_operation* operation) {
    if (operation == nullptr) return;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) wait();
    pa_operation_unref(operation);
  }
  // Called on the loop thread when a ready connection fails or ends. Set with the lock held.
  void setFailureHandler(std::function<void(pa_context*)> handler) { onFailure_ = std::move(handler); }

 private:
  PulseConnection() = default;
  static void onContextState(pa_context* context, void* user) {
    auto* self = static_cast<PulseConnection*>(user);
    const pa_context_state_t state = pa_context_get_state(context);
    if ((state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && self->onFailure_)
      self->onFailure_(context);
    self->signal();
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::function<void(pa_context*)> onFailure_;
};

// The default sink and its monitor, or no display when the server has no default sink.
void queryShareableContent(const ShareableContentCompletion& completion) {
  std::string error;
  auto connection = PulseConnection::open(error);
  if (!connection) {
    completion(std::nullopt, error);
    return;
  }
  struct Query {
    PulseConnection* connection;
    std::string defaultSink;
    std::optional<Display> display;
  } query{connection.get(), {}, {}};
  {
    PulseConnection::Lock lock(*connection);
    connection->finish(pa_context_get_server_info(
        connection->context(),
        [](pa_context*, const pa_server_info* info, void* user) {
          auto* q = static_cast<Query*>(user);
          if (info != nullptr && info->default_sink_name != nullptr) q->defaultSink = info->default_sink_name;
          q->connection->signal();
        },
        &query));
    if (!query.defaultSink.empty()) {
      connection->finish(pa_context_get_sink_info_by_name(
          connection->context(), query.defaultSink.c_str(),
          [](pa_context*, const pa_sink_info* info, int eol, void* user) {
            auto* q = static_cast<Query*>(user);
            if (eol == 0 && info != nullptr && info->monitor_source_name != nullptr) {
              q->display = Display{info->name, info->monitor_source_name};
            }
            q->connection->signal();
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
  PulseStream(std::shared_ptr<SerialQueue> layerQueue, ContentFilter filter,
              StreamConfiguration configuration, std::weak_ptr<StreamDelegate> delegate)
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
    auto connection = PulseConnection::open(error);
    if (!connection) return error;
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(configuration_.sampleRate),
                              static_cast<std::uint8_t>(configuration_.channelCount)};
    if (configuration_.sampleRate <= 0 || configuration_.channelCount <= 0 || !pa_sample_spec_valid(&spec)) {
      return "Invalid sample specification";
    }
    PulseConnection::Lock lock(*connection);
    live_ = connection.get();
    pa_stream* stream = pa_stream_new(connection->context(), kStreamName, &spec, nullptr);
    if (stream == nullptr) {
      live_ = nullptr;
      return describe(connection->context());
    }
    pa_stream_set_state_callback(stream, &PulseStream::onStreamState, this);
    pa_stream_set_read_callback(stream, &PulseStream::onRead, this);
    pa_buffer_attr attr;
    std::memset(&attr, 0xFF, sizeof attr);  // server defaults for all but the fragment
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
    fragmentBytes_ = attr.fragsize;
    const std::string& source = filter_.display.monitorSourceName;
    const auto fail = [&] {
      error = describe(connection->context());
      dropStream(stream);
      live_ = nullptr;
      return error;
    };
    if (pa_stream_connect_record(stream, source.empty() ? nullptr : source.c_str(), &attr,
                                 PA_STREAM_ADJUST_LATENCY) < 0) {
      return fail();
    }
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return fail();
      connection->wait();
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
      PulseConnection::Lock lock(*connection_);
      connection_->setFailureHandler(nullptr);
      if (stream_ != nullptr) dropStream(stream_);
      stream_ = nullptr;
      live_ = nullptr;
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
    if (self->live_ != nullptr) self->live_->signal();
  }

  // Whole fragments only, as the server's memory blocks split them at arbitrary points. Each byte is
  // copied once into its fragment: straight from the server's block, or through the short remainder
  // that waits for the next block.
  static void onRead(pa_stream* stream, std::size_t, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    const std::size_t fragment = self->fragmentBytes_;
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      std::size_t size = 0;
      if (pa_stream_peek(stream, &data, &size) < 0 || size == 0) return;
      if (data != nullptr && fragment > 0) {  // null data is a hole: nothing was recorded there
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        std::vector<std::uint8_t>& pending = self->pending_;
        if (!pending.empty()) {
          const std::size_t take = std::min(fragment - pending.size(), size);
          pending.insert(pending.end(), bytes, bytes + take);
          bytes += take;
          size -= take;
          if (pending.size() == fragment) {
            self->deliver(std::move(pending));
            pending = {};
          }
        }
        for (; size >= fragment; bytes += fragment, size -= fragment)
          self->deliver(std::vector<std::uint8_t>(bytes, bytes + fragment));
        pending.insert(pending.end(), bytes, bytes + size);
      }
      pa_stream_drop(stream);
    }
  }

  void deliver(std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    if (!started_ || stopping_ || !sampleQueue_ || attached_ == nullptr) return;
    const auto channels = static_cast<std::uint32_t>(configuration_.channelCount);
    sampleQueue_->post([weakSelf = weak_from_this(), output = output_, attached = attached_, channels,
                        bytes = std::move(bytes)] {
      auto self = weakSelf.lock();
      auto target = output.lock();
      if (!self || !target || !self->isAttached(attached)) return;
      SampleBuffer buffer;
      buffer.streamDescription = StreamBasicDescription{
          kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 32, channels};
      buffer.buffers.push_back(AudioBuffer{channels, static_cast<std::uint32_t>(bytes.size()), bytes.data()});
      target->streamDidOutputSampleBuffer(buffer, StreamOutputType::Audio);
    });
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
  std::unique_ptr<PulseConnection> connection_;
  PulseConnection* live_ = nullptr;  // the connection the stream's callbacks wake, also while connecting
  pa_stream* stream_ = nullptr;
  std::size_t fragmentBytes_ = 0;
  std::vector<std::uint8_t> pending_;  // recorded bytes short of a whole fragment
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
