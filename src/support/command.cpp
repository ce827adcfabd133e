/*
 * Builds the invalid-arguments rejection text that read_arg sends for a bad key.
 */
#include "support/command.hpp"

namespace quorix {

std::string invalid_args_text(const std::string& command, const std::string& key, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

}  // namespace quorix
