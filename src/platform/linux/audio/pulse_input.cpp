#include <pulse/pulseaudio.h>

#include <mutex>

#include "platform/linux/audio/audio_input.hpp"

namespace quorix::audio_input {

namespace {

// Each capture buffer covers about this much sound.
constexpr pa_usec_t kFragmentUsec = 20 * 1000;

// RAII for the threaded main loop's lock.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// One main loop and one context for the process; reconnects when the server went away.
class PulseConnection {
 public:
  PulseConnection() {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ != nullptr && pa_threaded_mainloop_start(loop_) < 0) {
      pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
    }
  }
  ~PulseConnection() {
    if (loop_ == nullptr) return;
    {
      LoopLock lock(loop_);
      drop_context();
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  pa_threaded_mainloop* loop() const { return loop_; }

  // Under the loop lock: a ready context, or the error text.
  pa_context* ready_context(std::string& error) {
    if (loop_ == nullptr) {
      error = "PulseAudio main loop could not be started";
      return nullptr;
    }
    if (context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY) return context_;
    drop_context();
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Quorix Translator");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "com.quorix.translator");
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Quorix Translator", props);
    pa_proplist_free(props);
    if (context_ == nullptr) {
      error = "PulseAudio context could not be created";
      return nullptr;
    }
    pa_context_set_state_callback(context_, &PulseConnection::on_state, loop_);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      error = pa_strerror(pa_context_errno(context_));
      drop_context();
      return nullptr;
    }
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) return context_;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        error = pa_strerror(pa_context_errno(context_));
        drop_context();
        return nullptr;
      }
      pa_threaded_mainloop_wait(loop_);
    }
  }

  // Under the loop lock: runs the operation to its end.
  void finish(pa_operation* op) {
    if (op == nullptr) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
  }

 private:
  static void on_state(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }
  void drop_context() {
    if (context_ == nullptr) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

struct SourceSnapshot {
  std::string pa_name;
  std::string description;
  InputConfig config;
};

SourceSnapshot snapshot(const pa_source_info* info) {
  SourceSnapshot s;
  s.pa_name = info->name != nullptr ? info->name : "";
  s.description = info->description != nullptr ? info->description : "";
  s.config.channels = info->sample_spec.channels;
  s.config.sample_rate = info->sample_spec.rate;
  // The server converts for us: 16-bit sources stay 16-bit, everything else is read as float.
  s.config.format = info->sample_spec.format == PA_SAMPLE_S16NE ? SampleFormat::I16 : SampleFormat::F32;
  return s;
}

class PulseStream final : public InputStream {
 public:
  PulseStream(std::shared_ptr<PulseConnection> conn, SampleFormat format, DataHandler on_data, ErrorHandler on_error)
      : conn_(std::move(conn)), format_(format), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

  ~PulseStream() override {
    if (stream_ == nullptr) return;
    LoopLock lock(conn_->loop());
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  // Under the loop lock.
  std::optional<std::string> connect(pa_context* ctx, const std::string& device, const StreamConfig& config) {
    pa_sample_spec sample{};
    sample.format = format_ == SampleFormat::I16 ? PA_SAMPLE_S16NE : PA_SAMPLE_FLOAT32NE;
    sample.rate = config.sample_rate;
    sample.channels = static_cast<std::uint8_t>(config.channels);
    if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&sample)) return std::string("Invalid sample specification");
    stream_ = pa_stream_new(ctx, "Quorix capture", &sample, nullptr);
    if (stream_ == nullptr) return std::string(pa_strerror(pa_context_errno(ctx)));
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &sample));
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream_, device.c_str(), &attr, flags) < 0) return std::string(pa_strerror(pa_context_errno(ctx)));
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return std::string(pa_strerror(pa_context_errno(ctx)));
      pa_threaded_mainloop_wait(conn_->loop());
    }
    ready_ = true;
    return std::nullopt;
  }

  std::optional<std::string> play() override {
    LoopLock lock(conn_->loop());
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return std::string(pa_strerror(pa_context_errno(pa_stream_get_context(stream_))));
    success_ = -1;
    pa_operation* op = pa_stream_cork(stream_, 0, &PulseStream::on_success, this);
    if (op == nullptr) return std::string(pa_strerror(pa_context_errno(pa_stream_get_context(stream_))));
    conn_->finish(op);
    if (success_ != 1) return std::string(pa_strerror(pa_context_errno(pa_stream_get_context(stream_))));
    return std::nullopt;
  }

 private:
  static void on_state(pa_stream* s, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (self->ready_ && state == PA_STREAM_FAILED && self->on_error_) {
      self->on_error_(pa_strerror(pa_context_errno(pa_stream_get_context(s))));
    }
    pa_threaded_mainloop_signal(self->conn_->loop(), 0);
  }
  static void on_success(pa_stream*, int success, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    self->success_ = success ? 1 : 0;
    pa_threaded_mainloop_signal(self->conn_->loop(), 0);
  }
  // Only copies the buffer out to the handler; runs on the main loop's thread.
  static void on_read(pa_stream* s, std::size_t, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      if (data != nullptr && self->on_data_) {
        if (self->format_ == SampleFormat::I16) {
          self->on_data_(std::span<const std::int16_t>(static_cast<const std::int16_t*>(data), bytes / sizeof(std::int16_t)));
        } else {
          self->on_data_(std::span<const float>(static_cast<const float*>(data), bytes / sizeof(float)));
        }
      }
      pa_stream_drop(s);
    }
  }

  std::shared_ptr<PulseConnection> conn_;
  SampleFormat format_;
  DataHandler on_data_;
  ErrorHandler on_error_;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;
  int success_ = -1;
};

class PulseDevice final : public InputDevice {
 public:
  PulseDevice(std::shared_ptr<PulseConnection> conn, SourceSnapshot source)
      : conn_(std::move(conn)), source_(std::move(source)) {}

  std::optional<std::string> name() const override {
    if (!source_.description.empty()) return source_.description;
    if (!source_.pa_name.empty()) return source_.pa_name;
    return std::nullopt;
  }
  bool supports_input() const override { return true; }
  Result<InputConfig> default_input_config() const override {
    if (source_.config.channels == 0 || source_.config.sample_rate == 0) {
      return Result<InputConfig>::fail("The source offers no input configuration");
    }
    return Result<InputConfig>::ok(source_.config);
  }
  Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, SampleFormat format,
                                                          DataHandler on_data, ErrorHandler on_error) override {
    using R = Result<std::unique_ptr<InputStream>>;
    if (format != SampleFormat::I16 && format != SampleFormat::F32) return R::fail("The sample format is not supported by PulseAudio");
    auto stream = std::make_unique<PulseStream>(conn_, format, std::move(on_data), std::move(on_error));
    std::optional<std::string> error;
    {
      LoopLock lock(conn_->loop());
      std::string ctx_error;
      pa_context* ctx = conn_->ready_context(ctx_error);
      if (ctx == nullptr) return R::fail(ctx_error);
      error = stream->connect(ctx, source_.pa_name, config);
    }
    if (error) return R::fail(*error);
    return R::ok(std::move(stream));
  }

 private:
  std::shared_ptr<PulseConnection> conn_;
  SourceSnapshot source_;
};

class PulseHost final : public AudioHost {
 public:
  PulseHost() : conn_(std::make_shared<PulseConnection>()) {}

  std::string name() const override { return "PulseAudio"; }

  Result<std::vector<std::shared_ptr<InputDevice>>> devices() override {
    using R = Result<std::vector<std::shared_ptr<InputDevice>>>;
    struct Collect {
      pa_threaded_mainloop* loop;
      std::vector<SourceSnapshot> sources;
    } collect{conn_->loop(), {}};
    {
      if (conn_->loop() == nullptr) return R::fail("PulseAudio main loop could not be started");
      LoopLock lock(conn_->loop());
      std::string error;
      pa_context* ctx = conn_->ready_context(error);
      if (ctx == nullptr) return R::fail(error);
      pa_operation* op = pa_context_get_source_info_list(
          ctx,
          [](pa_context*, const pa_source_info* info, int eol, void* data) {
            auto* c = static_cast<Collect*>(data);
            if (eol == 0 && info != nullptr) c->sources.push_back(snapshot(info));
            if (eol != 0) pa_threaded_mainloop_signal(c->loop, 0);
          },
          &collect);
      if (op == nullptr) return R::fail(pa_strerror(pa_context_errno(ctx)));
      conn_->finish(op);
    }
    std::vector<std::shared_ptr<InputDevice>> out;
    for (auto& s : collect.sources) out.push_back(std::make_shared<PulseDevice>(conn_, std::move(s)));
    return R::ok(std::move(out));
  }

  std::shared_ptr<InputDevice> default_input_device() override {
    if (conn_->loop() == nullptr) return nullptr;
    struct Lookup {
      pa_threaded_mainloop* loop;
      std::string default_name;
      std::optional<SourceSnapshot> source;
    } lookup{conn_->loop(), {}, {}};
    LoopLock lock(conn_->loop());
    std::string error;
    pa_context* ctx = conn_->ready_context(error);
    if (ctx == nullptr) return nullptr;
    conn_->finish(pa_context_get_server_info(
        ctx,
        [](pa_context*, const pa_server_info* info, void* data) {
          auto* l = static_cast<Lookup*>(data);
          if (info != nullptr && info->default_source_name != nullptr) l->default_name = info->default_source_name;
          pa_threaded_mainloop_signal(l->loop, 0);
        },
        &lookup));
    if (lookup.default_name.empty()) return nullptr;
    conn_->finish(pa_context_get_source_info_by_name(
        ctx, lookup.default_name.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
          auto* l = static_cast<Lookup*>(data);
          if (eol == 0 && info != nullptr) l->source = snapshot(info);
          if (eol != 0) pa_threaded_mainloop_signal(l->loop, 0);
        },
        &lookup));
    if (!lookup.source) return nullptr;
    return std::make_shared<PulseDevice>(conn_, std::move(*lookup.source));
  }

 private:
  std::shared_ptr<PulseConnection> conn_;
};

std::mutex g_host_mutex;
std::shared_ptr<AudioHost> g_host;

}  // namespace

std::shared_ptr<AudioHost> default_host() {
  std::lock_guard lock(g_host_mutex);
  if (!g_host) g_host = std::make_shared<PulseHost>();
  return g_host;
}

void set_default_host(std::shared_ptr<AudioHost> host) {
  std::lock_guard lock(g_host_mutex);
  g_host = std::move(host);
}

}  // namespace quorix::audio_input
