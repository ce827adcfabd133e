/*
 * Captures sound from a PulseAudio server. PulseHost lists the server's sources, or looks up its
 * default one, as PulseDevices, each holding a snapshot of the source taken at that moment. A
 * device's build_input_stream connects a corked PulseStream under the loop lock, and play uncorks
 * it. The read callback runs on the loop thread and cuts the recorded bytes into 30 ms fragments.
 * It copies each fragment into a typed sample vector and posts it to the stream's serial queue,
 * where the data handler runs. A failure from the server after connecting is posted to the same
 * queue. Hosts, devices and streams share one Context, which reconnects on the next ready call
 * after the server went away.
 */
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/linux/audio/audio_input.hpp"
#include "platform/linux/pulse/fragments.hpp"
#include "platform/linux/pulse/pulse_loop.hpp"
#include "platform/linux/pulse/serial_queue.hpp"

namespace quorix::audio_input {

namespace {

using pulse::LoopLock;

// Each capture buffer handed on covers exactly this much sound: the server may deliver smaller
// pieces (10 ms under PipeWire), and every buffer costs two events to both processes of the page.
constexpr pa_usec_t kFragmentUsec = 30 * 1000;

// A plain copy of a source's fields, taken inside the info callback, because the server's
// pa_source_info is only valid while that callback runs.
struct SourceSnapshot {
  std::string pa_name;
  std::string description;
  InputConfig config;
};

SourceSnapshot snapshot(const pa_source_info* info) {
  SourceSnapshot s;
  // A missing name or description becomes an empty string, which PulseDevice::name treats as
  // absent.
  s.pa_name = info->name != nullptr ? info->name : "";
  s.description = info->description != nullptr ? info->description : "";
  s.config.channels = info->sample_spec.channels;
  s.config.sample_rate = info->sample_spec.rate;
  // The server converts for us: 16-bit sources stay 16-bit, everything else is read as float.
  s.config.format = info->sample_spec.format == PA_SAMPLE_S16NE ? SampleFormat::I16 : SampleFormat::F32;
  return s;
}

// A stream's handlers, kept alive by the queued jobs too: a handler may release its own stream.
struct Handlers {
  DataHandler on_data;
  ErrorHandler on_error;
};

class PulseStream final : public InputStream {
 public:
  // Handlers live in a shared block so that each posted job keeps its own reference, even after
  // this stream is gone.
  PulseStream(std::shared_ptr<pulse::Context> context, SampleFormat format, DataHandler on_data, ErrorHandler on_error)
      : context_(std::move(context)),
        format_(format),
        handlers_(std::make_shared<Handlers>(Handlers{std::move(on_data), std::move(on_error)})),
        queue_(std::make_unique<SerialQueue>("quorix.input")) {}

  // The callbacks are cleared under the loop lock before the disconnect. Otherwise the state
  // change caused by our own disconnect would post an error, and on_read could still reach this
  // object.
  ~PulseStream() override {
    if (stream_ != nullptr) {
      LoopLock lock(context_->loop());
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    // Waits for a handler still running and drops the buffers not yet handled; from a handler of
    // this stream it returns at once, and that handler is the last.
    queue_.reset();
  }

  // Under the loop lock.
  std::optional<std::string> connect(pa_context* ctx, const std::string& device, const StreamConfig& config) {
    pa_sample_spec sample{};
    // The requested format picks the spec: I16 reads native 16-bit, every other format reads
    // native float.
    sample.format = format_ == SampleFormat::I16 ? PA_SAMPLE_S16NE : PA_SAMPLE_FLOAT32NE;
    sample.rate = config.sample_rate;
    sample.channels = static_cast<std::uint8_t>(config.channels);
    // Checks the unnarrowed count: 300 channels narrow to 44 at the cast above, but 300 >
    // PA_CHANNELS_MAX still rejects them.
    if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&sample))
      return std::string("Invalid sample specification");
    stream_ = pa_stream_new(ctx, "Quorix capture", &sample, nullptr);
    if (stream_ == nullptr) return pulse::describe(ctx);
    // Both callbacks get this raw pointer, so the stream must outlive them until the destructor
    // clears them.
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // 30 ms in bytes of this spec, for example 48000 Hz stereo float: 1440 frames × 2 × 4 = 11520
    // bytes. The splitter is reset to the same size, so every buffer handed on is exactly one
    // fragment.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &sample));
    fragments_.reset(attr.fragsize);
    // -1 lets the server choose; tlength, prebuf and minreq only matter for playback.
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // START_CORKED keeps data from flowing until play; ADJUST_LATENCY makes the server treat
    // fragsize as the wanted latency.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream_, device.c_str(), &attr, flags) < 0) return pulse::describe(ctx);
    // Waits with the loop lock held; on_state signals on each state change, and a failed or
    // terminated stream returns the context's error text.
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return pulse::describe(ctx);
      context_->loop().wait();
    }
    // Set only once the stream is READY, so a failure during connect is returned here and not also
    // posted to the error handler.
    ready_ = true;
    return std::nullopt;
  }

  std::optional<std::string> play() override {
    LoopLock lock(context_->loop());
    pa_context* ctx = pa_stream_get_context(stream_);
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return pulse::describe(ctx);
    // Reset before each cork. If the operation ends without calling on_success, it stays -1 and
    // play reports an error.
    success_ = -1;
    // Cork 0 means uncork, which starts the recording.
    pa_operation* op = pa_stream_cork(stream_, 0, &PulseStream::on_success, this);
    if (op == nullptr) return pulse::describe(ctx);
    context_->loop().finish(op);
    if (success_ != 1) return pulse::describe(ctx);
    return std::nullopt;
  }

 private:
  static void on_state(pa_stream* s, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    const pa_stream_state_t state = pa_stream_get_state(s);
    // Ended by the server (it went away, or the source was removed): our own end clears this callback first.
    if (self->ready_ && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
      // The error text is read now on the loop thread; the job holds the handlers by shared
      // pointer, so it can run after the stream is released.
      self->queue_->post([handlers = self->handlers_, error = pulse::describe(pa_stream_get_context(s))] {
        if (handlers->on_error) handlers->on_error(error);
      });
    }
    // Signals on every change, not just failures, so the wait loop in connect wakes and rechecks
    // the state.
    self->context_->loop().signal();
  }
  static void on_success(pa_stream*, int success, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    self->success_ = success ? 1 : 0;
    self->context_->loop().signal();
  }
  // Only copies the recorded bytes, in whole fragments, and hands them to the stream's queue.
  static void on_read(pa_stream* s, std::size_t, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    // fragments_ is only touched here and in connect, both under the loop lock.
    self->fragments_.read(s,
                          [self](std::span<const std::uint8_t> whole) { self->hand_on(whole.data(), whole.size()); });
  }
  void hand_on(const void* data, std::size_t bytes) {
    if (format_ == SampleFormat::I16) {
      hand_on<std::int16_t>(data, bytes);
    } else {
      hand_on<float>(data, bytes);
    }
  }
  template <typename T>
  void hand_on(const void* data, std::size_t bytes) {
    // The fragment is a whole number of frames, so nothing is left over: 11520 bytes give 2880
    // floats. The copy is needed because the span is valid only during this call.
    std::vector<T> samples(bytes / sizeof(T));
    std::memcpy(samples.data(), data, samples.size() * sizeof(T));
    queue_->post([handlers = handlers_, samples = std::move(samples)] {
      if (handlers->on_data) handlers->on_data(std::span<const T>(samples));
    });
  }

  std::shared_ptr<pulse::Context> context_;
  SampleFormat format_;
  std::shared_ptr<Handlers> handlers_;
  std::unique_ptr<SerialQueue> queue_;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;
  int success_ = -1;
  pulse::FragmentSplitter fragments_;  // whole fragments in frames of the stream's sample spec
};

class PulseDevice final : public InputDevice {
 public:
  PulseDevice(std::shared_ptr<pulse::Context> context, SourceSnapshot source)
      : context_(std::move(context)), source_(std::move(source)) {}

  std::optional<std::string> name() const override {
    // Prefers the human description, then the server's name, and returns nothing when both are
    // empty.
    if (!source_.description.empty()) return source_.description;
    if (!source_.pa_name.empty()) return source_.pa_name;
    return std::nullopt;
  }
  // Only sources are ever wrapped, so input is always supported.
  bool supports_input() const override { return true; }
  Result<InputConfig> default_input_config() const override {
    // A zero channel count or rate means the snapshot has no usable configuration.
    if (source_.config.channels == 0 || source_.config.sample_rate == 0) {
      return Result<InputConfig>::fail("The source offers no input configuration");
    }
    return Result<InputConfig>::ok(source_.config);
  }
  Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, SampleFormat format,
                                                          DataHandler on_data, ErrorHandler on_error) override {
    using R = Result<std::unique_ptr<InputStream>>;
    // Other formats are rejected before the server is touched.
    if (format != SampleFormat::I16 && format != SampleFormat::F32)
      return R::fail("The sample format is not supported by PulseAudio");
    auto stream = std::make_unique<PulseStream>(context_, format, std::move(on_data), std::move(on_error));
    // The error is carried out of the locked block; on every failure path the stream is destroyed
    // only after the lock is released, because its destructor takes the lock itself.
    std::optional<std::string> error;
    {
      LoopLock lock(context_->loop());
      std::string ctx_error;
      // May reconnect when the shared connection was lost since the last call.
      pa_context* ctx = context_->ready(ctx_error);
      if (ctx == nullptr) return R::fail(ctx_error);
      error = stream->connect(ctx, source_.pa_name, config);
    }
    if (error) return R::fail(*error);
    return R::ok(std::move(stream));
  }

 private:
  std::shared_ptr<pulse::Context> context_;
  SourceSnapshot source_;
};

// The connection the host's devices and streams share, on the process's loop.
std::shared_ptr<pulse::Context> open_context() {
  // One loop for the whole process; when it cannot start, the host fails every call with
  // kLoopFailure or nullptr.
  auto loop = pulse::Loop::acquire();
  if (!loop) return nullptr;
  return std::make_shared<pulse::Context>(
      std::move(loop), "Quorix Translator",
      pulse::Context::Properties{{PA_PROP_APPLICATION_NAME, "Quorix Translator"},
                                 {PA_PROP_APPLICATION_ID, "com.quorix.translator"}});
}

constexpr const char* kLoopFailure = "Could not start the PulseAudio main loop";

class PulseHost final : public AudioHost {
 public:
  PulseHost() : context_(open_context()) {}

  std::string name() const override { return "PulseAudio"; }

  Result<std::vector<std::shared_ptr<InputDevice>>> devices() override {
    using R = Result<std::vector<std::shared_ptr<InputDevice>>>;
    if (!context_) return R::fail(kLoopFailure);
    // Carries the loop, so the C callback can wake the waiting finish through its data pointer.
    struct Collect {
      pulse::Loop& loop;
      std::vector<SourceSnapshot> sources;
    } collect{context_->loop(), {}};
    {
      LoopLock lock(context_->loop());
      std::string error;
      pa_context* ctx = context_->ready(error);
      if (ctx == nullptr) return R::fail(error);
      pa_operation* op = pa_context_get_source_info_list(
          ctx,
          [](pa_context*, const pa_source_info* info, int eol, void* data) {
            auto* c = static_cast<Collect*>(data);
            // A nonzero eol marks the end of the list or an error; only then is the loop
            // signalled, so finish returns after the last source.
            if (eol == 0 && info != nullptr) c->sources.push_back(snapshot(info));
            if (eol != 0) c->loop.signal();
          },
          &collect);
      if (op == nullptr) return R::fail(pulse::describe(ctx));
      context_->loop().finish(op);
    }
    std::vector<std::shared_ptr<InputDevice>> out;
    // The devices are built after the lock is released, from the copied snapshots.
    for (auto& s : collect.sources) out.push_back(std::make_shared<PulseDevice>(context_, std::move(s)));
    return R::ok(std::move(out));
  }

  std::shared_ptr<InputDevice> default_input_device() override {
    // Every failure here returns nullptr, with no error text.
    if (!context_) return nullptr;
    struct Lookup {
      pulse::Loop& loop;
      std::string default_name;
      std::optional<SourceSnapshot> source;
    } lookup{context_->loop(), {}, {}};
    LoopLock lock(context_->loop());
    std::string error;
    pa_context* ctx = context_->ready(error);
    if (ctx == nullptr) return nullptr;
    lookup.default_name = pulse::serverDefaults(context_->loop(), ctx).source;
    // A server with no default source has no default device.
    if (lookup.default_name.empty()) return nullptr;
    // A null operation makes finish return at once, which leaves source empty and the result
    // nullptr.
    context_->loop().finish(pa_context_get_source_info_by_name(
        ctx, lookup.default_name.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
          auto* l = static_cast<Lookup*>(data);
          if (eol == 0 && info != nullptr) l->source = snapshot(info);
          if (eol != 0) l->loop.signal();
        },
        &lookup));
    if (!lookup.source) return nullptr;
    return std::make_shared<PulseDevice>(context_, std::move(*lookup.source));
  }

 private:
  std::shared_ptr<pulse::Context> context_;
};

std::mutex g_host_mutex;
std::shared_ptr<AudioHost> g_host;

}  // namespace

std::shared_ptr<AudioHost> default_host() {
  std::lock_guard lock(g_host_mutex);
  // Made on first use. A host given to set_default_host is returned instead, and passing nullptr
  // there brings lazy creation back.
  if (!g_host) g_host = std::make_shared<PulseHost>();
  return g_host;
}

void set_default_host(std::shared_ptr<AudioHost> host) {
  std::lock_guard lock(g_host_mutex);
  g_host = std::move(host);
}

}  // namespace quorix::audio_input
