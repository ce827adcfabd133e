/*
 * Keeps at most one active capture for the process and tracks the captures still stopping. start
 * creates and starts a capture only when none is active; stop moves the active one to the stopping
 * list, asks it to stop, and waits up to the timeout for its completion. The completion removes
 * the capture from the list through a weak pointer to the shared state.
 */
#include "capture/capture_registry.hpp"

#include <algorithm>
#include <semaphore>

namespace quorix::capture {

CaptureRegistry::CaptureRegistry(OutputCapture& platform, std::chrono::milliseconds stopTimeout)
    : platform_(platform), stopTimeout_(stopTimeout), state_(std::make_shared<State>()) {}

std::int32_t CaptureRegistry::start(SystemAudioCallback callback, void* userData) {
  std::lock_guard lock(state_->captureRegistryLock);
  // A start while a capture runs starts nothing: it reports READY to this caller's callback at
  // once and returns 0, without keeping the new callback.
  if (state_->activeCapture) {
    if (callback != nullptr) callback(QUORIX_SYSTEM_AUDIO_READY, nullptr, 0, nullptr, 0, nullptr, userData);
    return 0;
  }
  state_->activeCapture = std::make_shared<InProcessSystemAudioCapture>(platform_, callback, userData);
  state_->activeCapture->start();
  return 0;
}

std::int32_t CaptureRegistry::stop() {
  std::shared_ptr<InProcessSystemAudioCapture> capture;
  {
    std::lock_guard lock(state_->captureRegistryLock);
    if (!state_->activeCapture) return 0;
    // Moved to the stopping list under the lock, so a later start can create a new capture while
    // this one finishes.
    capture = std::move(state_->activeCapture);
    state_->activeCapture.reset();
    state_->stoppingCaptures.push_back(capture);
  }
  // Shared with the completion, so it stays valid when stop has already returned on timeout.
  auto stopped = std::make_shared<std::binary_semaphore>(0);
  std::weak_ptr<State> weakState = state_;
  capture->stop([weakState, stopped](std::shared_ptr<InProcessSystemAudioCapture> finished) {
    if (auto state = weakState.lock()) finishStoppingCapture(*state, finished.get());
    stopped->release();
  });
  capture.reset();
  // Returns 1 when the completion did not come within the timeout; the capture then stays in the
  // stopping list until it does.
  return stopped->try_acquire_for(stopTimeout_) ? 0 : 1;
}

void CaptureRegistry::finishStoppingCapture(State& state, const InProcessSystemAudioCapture* capture) {
  // Declared before the guard, so it is destroyed after the lock is released and a capture's last
  // release never runs under the registry lock.
  std::shared_ptr<InProcessSystemAudioCapture> last;  // released after the lock
  std::lock_guard lock(state.captureRegistryLock);
  auto& list = state.stoppingCaptures;
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& entry) { return entry.get() == capture; });
  if (it != list.end()) last = *it;
  std::erase_if(list, [&](const auto& entry) { return entry.get() == capture; });
}

bool CaptureRegistry::hasActiveCapture() const {
  std::lock_guard lock(state_->captureRegistryLock);
  return state_->activeCapture != nullptr;
}

std::size_t CaptureRegistry::stoppingCaptureCount() const {
  std::lock_guard lock(state_->captureRegistryLock);
  return state_->stoppingCaptures.size();
}

CaptureRegistry& processCaptureRegistry() {
  // Never torn down: late completions of the layer may still reach it while the process exits.
  static CaptureRegistry* registry = new CaptureRegistry(pulseOutputCapture());
  return *registry;
}

}  // namespace quorix::capture
