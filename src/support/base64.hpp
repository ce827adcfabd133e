#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorix {

// Standard alphabet with "=" padding.
constexpr std::size_t base64_length(std::size_t size) { return (size + 2) / 3 * 4; }
// Appends the text to out, growing it once.
void base64_append(std::string& out, const std::uint8_t* data, std::size_t size);
std::string base64_encode(const std::uint8_t* data, std::size_t size);
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}
// Strict decoding of the same form; nothing on any malformed input.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace quorix
