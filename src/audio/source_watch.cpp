/*
 * Records when a source was armed and when it ended, and starts the restart of its channel once
 * both have happened, whichever comes first.
 */
#include "audio/source_watch.hpp"

#include "audio/channel_restart.hpp"

namespace quorix::audio {

using Clock = std::chrono::steady_clock;

const char* channel_name(Channel channel) { return channel == Channel::Mic ? "mic" : "system"; }

void SourceWatch::arm() {
  armed_at_ = Clock::now().time_since_epoch().count();
  armed_ = true;
  if (ended_) fire();
}

void SourceWatch::ended() {
  if (!ended_.exchange(true)) ended_at_ = Clock::now().time_since_epoch().count();
  if (armed_) fire();
}

Clock::duration SourceWatch::lifetime() const {
  const auto end = ended_ ? Clock::duration(ended_at_.load()) : Clock::now().time_since_epoch();
  return end - Clock::duration(armed_at_.load());
}

// The exchange makes the restart happen once, even when `arm` and `ended` race on different
// threads.
void SourceWatch::fire() {
  if (!fired_.exchange(true)) restart_source(shared_from_this());
}

}  // namespace quorix::audio
