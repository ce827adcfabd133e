#pragma once

#include <atomic>
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/app_handle.hpp"

namespace quorix {

// Answers a page's call exactly once; later answers are dropped. Safe to use from any thread.
// The bridge takes the answer as JSON text, so records whose member order is fixed travel as
// `OrderedJson` and keep it; value sinks (tests) get the parsed value.
class Reply {
 public:
  using Sink = std::function<void(bool ok, const Json& value)>;
  using TextSink = std::function<void(bool ok, const std::string& json)>;
  explicit Reply(Sink sink) : sink_(std::move(sink)) {}
  struct AsText {};
  Reply(AsText, TextSink sink) : text_sink_(std::move(sink)) {}

  void resolve(const Json& value) { answer(true, value); }
  template <typename T>
  requires std::same_as<std::remove_cvref_t<T>, OrderedJson>
  void resolve(T&& value) {
    if (claim()) deliver(true, value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
  }
  void reject(const std::string& text) { answer(false, Json(text)); }
  bool answered() const { return done_.load(); }

 private:
  bool claim() { return !done_.exchange(true); }
  void answer(bool ok, const Json& value) {
    if (!claim()) return;
    if (sink_) return sink_(ok, value);
    deliver(ok, value.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  void deliver(bool ok, const std::string& text) {
    if (text_sink_) return text_sink_(ok, text);
    if (sink_) sink_(ok, Json::parse(text));
  }
  Sink sink_;
  TextSink text_sink_;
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
    call.reply->reject(invalid_args_text(call.name, key, "command " + call.name + " missing required key " + key));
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
