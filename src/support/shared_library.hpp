#pragma once

#include <string>

#include "support/result.hpp"

namespace quorix {

// Owns a dlopen handle and closes it when destroyed, unless released.
class SharedLibrary {
 public:
  // Loads the file with every symbol bound now; the error is the loader's message.
  static Result<SharedLibrary> open(const std::string& path);

  SharedLibrary(SharedLibrary&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary() { close(); }

  void close();

  // The symbol's address; the error is the loader's message.
  Result<void*> symbol(const std::string& name) const;
  // Gives the handle up unclosed, so that the code stays loaded for the rest of the process: for a
  // library whose threads may still run it.
  void release() { handle_ = nullptr; }
  bool loaded() const { return handle_ != nullptr; }

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// The loader's last message as UTF-8, "unknown" when it has none.
std::string last_loader_error();

}  // namespace quorix
