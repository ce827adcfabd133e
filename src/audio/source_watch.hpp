#pragma once

#include <atomic>
#include <chrono>
#include <memory>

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

}  // namespace quorix::audio
