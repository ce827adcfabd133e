#pragma once

// The libpulse plumbing both audio layers share: one threaded main loop per linked image (the
// system-audio library carries its own copy, so in process it runs a second loop), its lock, the wait
// for an operation, and client connections on that loop. Callbacks run on the loop's thread
// with its lock held; they only copy and hand on, the data handlers run on serial queues.

#include <pulse/pulseaudio.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quorix::pulse {

class Loop {
 public:
  // The process's running loop, started when nobody holds one; nullptr when it cannot start.
  static std::shared_ptr<Loop> acquire();
  // Stops the loop's thread: the last holder must not be a callback of the loop.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }
  void lock() { pa_threaded_mainloop_lock(loop_); }
  void unlock() { pa_threaded_mainloop_unlock(loop_); }
  // Lock held: sleeps until a callback signals.
  void wait() { pa_threaded_mainloop_wait(loop_); }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  bool inThread() const { return pa_threaded_mainloop_in_thread(loop_) != 0; }
  // Lock held: waits until the operation is done or cancelled, then releases it. Its callback must
  // signal the loop.
  void finish(pa_operation* operation);

 private:
  explicit Loop(pa_threaded_mainloop* loop) : loop_(loop) {}
  pa_threaded_mainloop* loop_;
};

class LoopLock {
 public:
  explicit LoopLock(Loop& loop) : loop_(loop) { loop_.lock(); }
  ~LoopLock() { loop_.unlock(); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  Loop& loop_;
};

// One client connection on the shared loop, made again on demand once the server has gone away.
class Context {
 public:
  using Properties = std::vector<std::pair<std::string, std::string>>;
  Context(std::shared_ptr<Loop> loop, std::string name, Properties properties = {});
  // Takes the loop's lock itself: never destroyed with it held, nor on the loop's thread.
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Loop& loop() const { return *loop_; }
  // Lock held: the connection as it is, ready or not.
  pa_context* get() const { return context_; }
  // Lock held: the ready connection, connecting when there is none or the last one failed; never
  // starts a server of its own. nullptr with the error text when the server cannot be reached.
  pa_context* ready(std::string& error);
  // Lock held: called on the loop's thread, lock held, when a ready connection fails or ends.
  void setFailureHandler(std::function<void(pa_context*)> handler) { onFailure_ = std::move(handler); }

 private:
  static void onState(pa_context* context, void* user);
  void drop();

  std::shared_ptr<Loop> loop_;
  std::string name_;
  Properties properties_;
  pa_context* context_ = nullptr;
  bool wasReady_ = false;
  std::function<void(pa_context*)> onFailure_;
};

// The server's default sink and source, empty where it has none.
struct ServerDefaults {
  std::string sink;
  std::string source;
};
// Lock held.
ServerDefaults serverDefaults(Loop& loop, pa_context* context);

// The server's text for the context's last error.
std::string describe(pa_context* context);

}  // namespace quorix::pulse
