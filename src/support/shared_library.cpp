/*
 * Wraps the dynamic loader: open loads a file into an owned handle, symbol looks names up in it,
 * and each failure carries the loader's message as UTF-8 text from last_loader_error.
 */
#include "support/shared_library.hpp"

#include <dlfcn.h>

#include "support/utf8.hpp"

namespace quorix {

Result<SharedLibrary> SharedLibrary::open(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW);
  if (handle == nullptr) return fail(last_loader_error());
  return SharedLibrary(handle);
}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  // Self-assignment is skipped, as closing first would drop the handle being kept.
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

void SharedLibrary::close() {
  if (handle_ != nullptr) ::dlclose(handle_);
  handle_ = nullptr;
}

// Any pending loader message is cleared first, so a failed lookup reports its own.
Result<void*> SharedLibrary::symbol(const std::string& name) const {
  ::dlerror();
  void* address = ::dlsym(handle_, name.c_str());
  if (address == nullptr) return fail(last_loader_error());
  return address;
}

std::string last_loader_error() {
  const char* error = ::dlerror();
  if (error == nullptr) return "unknown";
  // Repaired, so the message can be passed on as UTF-8 text.
  return repair_utf8(error);
}

}  // namespace quorix
