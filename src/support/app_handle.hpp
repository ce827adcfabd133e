#pragma once

#include <concepts>
#include <filesystem>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

namespace quorix {

using Json = nlohmann::json;
// For records whose member order is part of their form.
using OrderedJson = nlohmann::ordered_json;

// What audio, Bluetooth and the proxy may know of the running application.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends an event with its payload to every window that listens to it. Callable from any thread; events
  // emitted by one thread arrive in the order emitted, and an event emitted before a command's answer
  // arrives before that answer. Returns false when the event could not be handed on.
  virtual bool emit(const std::string& event, const Json& payload) = 0;
  // The same with the payload's members in their own order.
  template <typename T>
  requires std::same_as<std::remove_cvref_t<T>, OrderedJson>
  bool emit(const std::string& event, T&& payload) {
    return emit_text(event, payload.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
  }
  // Sends a payload given as JSON text. Recording fakes get it parsed through emit().
  virtual bool emit_text(const std::string& event, const std::string& json) { return emit(event, Json::parse(json)); }

  // Folder of the installed resources (the library and helper live here once installed).
  virtual std::filesystem::path resource_dir() const = 0;

  // Folder that holds the running executable.
  virtual std::filesystem::path executable_dir() const = 0;

  // Stopped once the program has been asked to end: a wait that holds the loop's thread gives up
  // then, so that the request can be taken up. Never stopped by default.
  virtual std::stop_token exit_requested() const { return {}; }
};

}  // namespace quorix
