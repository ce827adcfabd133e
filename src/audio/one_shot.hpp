#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>

namespace quorix::audio {

// A channel that carries at most one value from one sender to one receiver. The receiver can tell
// a time-out from a sender that went away without sending.
template <typename T>
class OneShot {
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    bool cancelled = false;
  };

 public:
  enum class WaitError { Timeout, Disconnected, Cancelled };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      close();
      shared_ = std::move(other.shared_);
      return *this;
    }
    ~Sender() { close(); }
    // False when the receiver is gone or a value was already sent; never blocks.
    bool send(T value) {
      if (!shared_) return false;
      std::lock_guard lock(shared_->mutex);
      if (shared_->receiver_gone || shared_->value) return false;
      shared_->value = std::move(value);
      shared_->cv.notify_all();
      return true;
    }

   private:
    void close() {
      if (!shared_) return;
      {
        std::lock_guard lock(shared_->mutex);
        shared_->sender_gone = true;
      }
      shared_->cv.notify_all();
      shared_.reset();
    }
    std::shared_ptr<Shared> shared_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_gone = true;
    }
    // A value that has come counts before a cancellation; a stop asked of `cancel` wakes the wait at once.
    std::variant<T, WaitError> recv_for(std::chrono::steady_clock::duration limit, std::stop_token cancel = {}) {
      const auto wake = [shared = shared_] {
        {
          std::lock_guard lock(shared->mutex);
          shared->cancelled = true;
        }
        shared->cv.notify_all();
      };
      const std::stop_callback woken(cancel, wake);
      std::unique_lock lock(shared_->mutex);
      const auto done = [&] { return shared_->value.has_value() || shared_->sender_gone || shared_->cancelled; };
      if (!shared_->cv.wait_for(lock, limit, done)) return WaitError::Timeout;
      if (shared_->value) return std::move(*shared_->value);
      return shared_->cancelled ? WaitError::Cancelled : WaitError::Disconnected;
    }

   private:
    std::shared_ptr<Shared> shared_;
  };

  static std::pair<Sender, Receiver> make() {
    auto shared = std::make_shared<Shared>();
    return {Sender(shared), Receiver(shared)};
  }
};

inline const char* wait_error_text(OneShot<std::string>::WaitError error) {
  switch (error) {
    case OneShot<std::string>::WaitError::Timeout:
      return "timed out waiting on channel";
    case OneShot<std::string>::WaitError::Disconnected:
      return "channel is empty and sending half is closed";
    default:
      return "start cancelled";
  }
}

}  // namespace quorix::audio
