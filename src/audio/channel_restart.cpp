#include "audio/channel_restart.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "audio/capture_settings.hpp"
#include "audio/capture_state.hpp"
#include "audio/channels.hpp"
#include "audio/diagnostics.hpp"
#include "audio/one_shot.hpp"

namespace quorix::audio {

namespace {

using Clock = std::chrono::steady_clock;

// A channel's source once it has been taken out of the record.
using AnySource = std::variant<std::monostate, std::unique_ptr<audio_input::InputStream>, SystemSource>;

std::shared_ptr<SourceWatch>& watch_of(CaptureState& state, Channel channel) {
  return channel == Channel::Mic ? state.mic_watch : state.system_watch;
}

std::string seconds_text(std::chrono::milliseconds delay) {
  const auto tenths = delay.count() / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

class Restarter {
 public:
  static Restarter& instance() {
    static Restarter* restarter = new Restarter;  // the sources' threads may call it up to the end
    return *restarter;
  }

  void request(std::shared_ptr<SourceWatch> dead) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    Slot& slot = slots_[index(dead->channel())];
    slot.pending = std::move(dead);
    if (slot.running) {
      wake_.notify_all();
      return;
    }
    if (slot.thread.joinable()) slot.thread.join();  // it has finished: `running` was cleared
    slot.running = true;
    const Channel channel = slot.pending->channel();
    slot.thread = std::thread([this, channel] { run(channel); });
  }

  void cancel(Channel channel) {
    std::lock_guard lock(mutex_);
    slots_[index(channel)].cancel.request_stop();
    wake_.notify_all();
  }

  void stop() {
    std::thread threads[2];
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (int i = 0; i < 2; ++i) {
        slots_[i].cancel.request_stop();
        threads[i] = std::move(slots_[i].thread);
      }
      wake_.notify_all();
    }
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    // Every channel is stopped by now, so nothing is left to restart; a later start may need it again.
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }

 private:
  struct Slot {
    std::thread thread;
    bool running = false;
    std::shared_ptr<SourceWatch> pending;       // the newest dead source, not yet taken up
    std::stop_source cancel{std::nostopstate};  // of the restart under way
  };

  static int index(Channel channel) { return channel == Channel::Mic ? 0 : 1; }

  void run(Channel channel) {
    for (;;) {
      std::shared_ptr<SourceWatch> dead;
      std::stop_token cancel;
      {
        std::lock_guard lock(mutex_);
        Slot& slot = slots_[index(channel)];
        dead = std::move(slot.pending);
        if (!dead || stopping_) {
          slot.running = false;
          slot.cancel = std::stop_source(std::nostopstate);
          return;
        }
        // Made before the restart looks at the record: a stop from then on reaches it.
        slot.cancel = std::stop_source();
        cancel = slot.cancel.get_token();
      }
      restart(dead, cancel);
    }
  }

  // True when the wait ended by itself; false when the restart was cancelled or a newer source died.
  bool wait(Channel channel, std::chrono::milliseconds delay, const std::stop_token& cancel) {
    std::unique_lock lock(mutex_);
    const Slot& slot = slots_[index(channel)];
    return !wake_.wait_until(lock, Clock::now() + delay,
                             [&] { return stopping_ || slot.pending != nullptr || cancel.stop_requested(); });
  }

  // Only the system channel shares a capture with the commands.
  static std::unique_lock<std::mutex> serial_for(Channel channel) {
    return channel == Channel::System ? lock_system_starts() : std::unique_lock<std::mutex>();
  }

  // Reaps the dead source at once, then tries again with a growing delay while it is still the
  // channel's source: a stop, or a stop and a new start, ends the restart.
  void restart(const std::shared_ptr<SourceWatch>& dead, const std::stop_token& cancel) {
    const Channel channel = dead->channel();
    const std::string name = channel_name(channel);
    AnySource reaped;
    AppHandle* app = nullptr;
    std::shared_ptr<SharedFlag> active;
    auto serial = serial_for(channel);
    {
      auto locked = capture_state();
      if (watch_of(locked.state, channel) != dead) return;
      app = locked.state.app;
      if (channel == Channel::Mic) {
        reaped = std::move(locked.state.mic_stream);
        active = locked.state.mic_active;
      } else {
        reaped = take_system_source(locked.state);
        active = locked.state.system_active;
      }
    }
    print_err(name + " capture ended by itself; starting it again");
    close(std::move(reaped));
    if (serial) serial.unlock();
    if (app == nullptr) return;

    const auto& settings = capture_settings();
    // A source that had run for a good while is worth trying again at once; one that died young
    // (it may die again at once) waits, so a source that keeps dying never makes a busy loop.
    auto delay =
        dead->lifetime() >= settings.last_restart_delay ? std::chrono::milliseconds(0) : settings.first_restart_delay;
    for (int attempt = 1;; ++attempt) {
      if (!wait(channel, delay, cancel)) return;
      serial = serial_for(channel);
      {
        auto locked = capture_state();
        if (watch_of(locked.state, channel) != dead) return;  // stopped meanwhile
      }
      std::shared_ptr<SourceWatch> watch;
      AnySource opened;
      std::string error;
      if (channel == Channel::Mic) {
        watch = std::make_shared<SourceWatch>(channel);
        auto stream = open_microphone(*app, active, watch);
        if (stream) {
          opened = std::move(*stream);
        } else {
          error = std::move(stream).error();
        }
      } else {
        auto source = open_system_source(*app, active, cancel);
        if (source) {
          watch = source->watch;
          opened = std::move(*source);
        } else {
          error = std::move(source).error();
        }
      }
      const bool works = !std::holds_alternative<std::monostate>(opened);
      {
        auto locked = capture_state();
        // Never over a source that a stop, or a stop and a new start, has put in place meanwhile.
        if (watch_of(locked.state, channel) != dead) {
          locked.lock.unlock();
          close(std::move(opened));
          return;
        }
        if (works) {
          install(locked.state, channel, std::move(opened));
          watch_of(locked.state, channel) = watch;
          watch->arm();
          print_err(name + " capture restart attempt " + std::to_string(attempt) + " worked");
          return;
        }
      }
      if (serial) serial.unlock();
      delay = delay.count() == 0 ? settings.first_restart_delay : std::min(delay * 2, settings.last_restart_delay);
      print_err(name + " capture restart attempt " + std::to_string(attempt) + " failed: " + error +
                "; next attempt in " + seconds_text(delay));
    }
  }
  static void install(CaptureState& state, Channel channel, AnySource source) {
    if (channel == Channel::Mic) {
      state.mic_stream = std::move(std::get<std::unique_ptr<audio_input::InputStream>>(source));
      return;
    }
    auto& system = std::get<SystemSource>(source);
    state.system_stream = std::move(system.stream);
    state.helper = std::move(system.helper);
    state.in_process = std::move(system.in_process);
  }

  static void close(AnySource source) {
    if (auto* system = std::get_if<SystemSource>(&source)) close_system_source(std::move(*system));
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  Slot slots_[2];
  bool stopping_ = false;
};

}  // namespace

void restart_source(std::shared_ptr<SourceWatch> dead) { Restarter::instance().request(std::move(dead)); }

std::unique_lock<std::mutex> lock_system_starts() {
  static std::mutex* mutex = new std::mutex;  // never destroyed, like the record it guards
  return std::unique_lock(*mutex);
}

void cancel_restart(Channel channel) { Restarter::instance().cancel(channel); }

void stop_all_capture() {
  {
    auto locked = capture_state();
    stop_microphone(locked.state);
    stop_system_audio(locked.state);
  }
  // A restart under way sees its channel stopped and closes what it opened.
  Restarter::instance().stop();
}

}  // namespace quorix::audio
