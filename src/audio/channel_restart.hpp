#pragma once

#include <memory>
#include <mutex>

#include "audio/source_watch.hpp"

namespace quorix::audio {

// What a dead source's end starts: the source is reaped and the channel's source started again in
// place, on a thread of the restarter, until it works or the channel is stopped. The first attempt is
// made at once when the dead source had run for the longest wait, else after the first wait; each
// failure doubles the wait up to the longest. The channel keeps counting as capturing all along.
void restart_source(std::shared_ptr<SourceWatch> dead);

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
