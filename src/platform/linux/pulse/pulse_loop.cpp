/*
 * Implements the shared PulseAudio plumbing. Loop::acquire gives every caller the same running
 * threaded main loop while anyone holds it, and starts a fresh one once the last holder has let
 * go. Context connects lazily in ready and waits for the connection under the loop lock. On
 * failure it drops the connection, so the next ready call connects anew. The callbacks here only
 * record results and signal the loop, which wakes the waits in finish, ready and serverDefaults.
 */
#include "platform/linux/pulse/pulse_loop.hpp"

#include <mutex>

namespace quorix::pulse {

std::shared_ptr<Loop> Loop::acquire() {
  // Never destroyed: holders may outlive static destruction at exit.
  static auto* mutex = new std::mutex;
  static auto* shared = new std::weak_ptr<Loop>;
  std::lock_guard guard(*mutex);
  // Only a weak reference is kept, so the loop stops when its last holder lets go, and the next
  // acquire starts a new one.
  if (auto loop = shared->lock()) return loop;
  pa_threaded_mainloop* raw = pa_threaded_mainloop_new();
  if (raw == nullptr) return nullptr;
  pa_threaded_mainloop_set_name(raw, "quorix-pulse");
  // A loop whose thread will not start is freed, and the caller gets nullptr.
  if (pa_threaded_mainloop_start(raw) < 0) {
    pa_threaded_mainloop_free(raw);
    return nullptr;
  }
  // The constructor is private, so make_shared cannot be used here.
  std::shared_ptr<Loop> loop(new Loop(raw));
  *shared = loop;
  return loop;
}

Loop::~Loop() {
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

void Loop::finish(pa_operation* operation) {
  if (operation == nullptr) return;
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) wait();
  pa_operation_unref(operation);
}

Context::Context(std::shared_ptr<Loop> loop, std::string name, Properties properties)
    : loop_(std::move(loop)), name_(std::move(name)), properties_(std::move(properties)) {}

Context::~Context() {
  if (context_ == nullptr) return;
  LoopLock lock(*loop_);
  drop();
}

pa_context* Context::ready(std::string& error) {
  // A ready connection is reused; any other, for example one that failed earlier, is dropped and
  // replaced.
  if (context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY) return context_;
  drop();
  pa_proplist* props = pa_proplist_new();
  for (const auto& [key, value] : properties_) pa_proplist_sets(props, key.c_str(), value.c_str());
  context_ = pa_context_new_with_proplist(loop_->api(), name_.c_str(), props);
  pa_proplist_free(props);
  if (context_ == nullptr) {
    error = "Could not create the PulseAudio context";
    return nullptr;
  }
  pa_context_set_state_callback(context_, &Context::onState, this);
  // NOAUTOSPAWN: when no server is running, this fails instead of starting one.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    error = describe(context_);
    drop();
    return nullptr;
  }
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) {
      // Set only once the connection is ready, so failures while connecting come back as error
      // text rather than through the failure handler.
      wasReady_ = true;
      return context_;
    }
    if (!PA_CONTEXT_IS_GOOD(state)) {
      error = describe(context_);
      drop();
      return nullptr;
    }
    loop_->wait();
  }
}

void Context::onState(pa_context* context, void* user) {
  auto* self = static_cast<Context*>(user);
  const pa_context_state_t state = pa_context_get_state(context);
  // Reports a failure only for a connection that was ready and later failed or ended.
  if ((state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && self->wasReady_ && self->onFailure_) {
    self->onFailure_(context);
  }
  self->loop_->signal();
}

// Lock held. A context dropped on purpose reports nothing.
void Context::drop() {
  if (context_ == nullptr) return;
  // The callback is cleared before the disconnect, so the resulting terminated state never reaches
  // onState.
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
  wasReady_ = false;
}

ServerDefaults serverDefaults(Loop& loop, pa_context* context) {
  struct Query {
    Loop& loop;
    ServerDefaults defaults;
  } query{loop, {}};
  loop.finish(pa_context_get_server_info(
      context,
      [](pa_context*, const pa_server_info* info, void* user) {
        auto* q = static_cast<Query*>(user);
        // A null info or name leaves that field empty; the loop is signalled either way, so finish
        // returns.
        if (info != nullptr && info->default_sink_name != nullptr) q->defaults.sink = info->default_sink_name;
        if (info != nullptr && info->default_source_name != nullptr) q->defaults.source = info->default_source_name;
        q->loop.signal();
      },
      &query));
  return query.defaults;
}

// Reads the context's last error code and turns it into the server's text.
std::string describe(pa_context* context) { return pa_strerror(pa_context_errno(context)); }

}  // namespace quorix::pulse
