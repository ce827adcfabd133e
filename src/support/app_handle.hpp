#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace quorix {

using Json = nlohmann::json;

// What audio, Bluetooth and the proxy may know of the running application.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends an event with its payload to every window. Callable from any thread; events emitted by one
  // thread arrive in the order emitted. Returns false when the event could not be handed on.
  virtual bool emit(const std::string& event, const Json& payload) = 0;

  // Folder of the installed resources (the library and helper live here once installed).
  virtual std::filesystem::path resource_dir() const = 0;

  // Folder that holds the running executable.
  virtual std::filesystem::path executable_dir() const = 0;
};

}  // namespace quorix
