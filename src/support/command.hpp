#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/app_handle.hpp"

namespace quorix {

// Answers a page's call exactly once; later answers are dropped. Safe to use from any thread.
class Reply {
 public:
  using Sink = std::function<void(bool ok, const Json& value)>;
  explicit Reply(Sink sink) : sink_(std::move(sink)) {}

  void resolve(const Json& value) { answer(true, value); }
  void reject(const std::string& text) { answer(false, Json(text)); }
  bool answered() const { return done_.load(); }

 private:
  void answer(bool ok, const Json& value) {
    if (done_.exchange(true)) return;
    if (sink_) sink_(ok, value);
  }
  Sink sink_;
  std::atomic<bool> done_{false};
};

// One command call as the bridge delivers it.
struct CommandCall {
  std::string name;
  Json args = Json::object();
  std::string window;
  std::shared_ptr<Reply> reply;
  AppHandle* app = nullptr;
};

// The invalid-arguments text, naming the key, the command and the reason.
std::string invalid_args_text(const std::string& command, const std::string& key, const std::string& reason);

// Reads one argument of type T. On a missing key or a wrong type, rejects the call with the
// invalid-arguments text and returns nothing; the caller then returns without running the body.
template <typename T>
std::optional<T> read_arg(const CommandCall& call, const std::string& key) {
  const auto it = call.args.is_object() ? call.args.find(key) : call.args.end();
  if (!call.args.is_object() || it == call.args.end()) {
    call.reply->reject(
        invalid_args_text(call.name, key, "command " + call.name + " missing required key " + key));
    return std::nullopt;
  }
  try {
    return it->template get<T>();
  } catch (const nlohmann::json::exception& e) {
    call.reply->reject(invalid_args_text(call.name, key, e.what()));
    return std::nullopt;
  }
}

}  // namespace quorix
