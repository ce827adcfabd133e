/*
 * Counts listen calls per window and event, removing an event when its count reaches zero and a
 * window when it has no events left, so presence alone means listening.
 */
#include "shell/subscriptions.hpp"

namespace quorix::shell {

void Subscriptions::listen(const std::string& window, const std::string& event) { ++counts_[window][event]; }

void Subscriptions::unlisten(const std::string& window, const std::string& event) {
  auto w = counts_.find(window);
  if (w == counts_.end()) return;
  auto e = w->second.find(event);
  if (e == w->second.end()) return;
  if (--e->second == 0) w->second.erase(e);
  // Erasing the emptied window keeps listens and unlisten from finding a window with no events.
  if (w->second.empty()) counts_.erase(w);
}

void Subscriptions::forget(const std::string& window) { counts_.erase(window); }

bool Subscriptions::listens(const std::string& window, const std::string& event) const {
  auto w = counts_.find(window);
  return w != counts_.end() && w->second.count(event) > 0;
}

}  // namespace quorix::shell
