#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace quorix::audio {

enum class Channel { Mic, System };
const char* channel_name(Channel channel);

// One running source of a channel (a stream, the library's capture or the helper). Its own threads
// call `ended` when it stops by itself; only a source that was installed (armed) and has not been
// stopped on purpose (disarmed) hands its channel to the restarter, and only once.
class SourceWatch : public std::enable_shared_from_this<SourceWatch> {
 public:
  explicit SourceWatch(Channel channel) : channel_(channel) {}
  Channel channel() const { return channel_; }
  // An end that came before the arming (the source died while being installed) counts then.
  void arm();
  // How long the source had been stored when it ended (or until now).
  std::chrono::steady_clock::duration lifetime() const;
  void disarm() { armed_ = false; }
  void ended();

 private:
  void fire();
  const Channel channel_;
  std::atomic<bool> armed_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> fired_{false};
  std::atomic<std::chrono::steady_clock::rep> armed_at_{0};
  std::atomic<std::chrono::steady_clock::rep> ended_at_{0};
};

// What a dead source's end starts: the source is reaped and the channel's source started again in
// place, on a thread of the restarter, until it works or the channel is stopped. The first attempt is
// made at once when the dead source had run for the longest wait, else after the first wait; each
// failure doubles the wait up to the longest. The channel keeps counting as capturing all along.

// Held by whatever starts or stops a system source outside the capture-state lock (a restart), and
// by the start command before that lock: the library has one capture for the whole process, so two
// starts must never overlap, nor a start and a restart's stop of the capture it had opened.
std::unique_lock<std::mutex> lock_system_starts();

// Ends the channel's restart under way, if any: its wait and the start it is making wake at once,
// and it closes what it opened. Called by the channel's stop, with the capture-state lock held.
void cancel_restart(Channel channel);

// Both channels stopped and every restart under way ended, its thread joined.
void stop_all_capture();

}  // namespace quorix::audio
