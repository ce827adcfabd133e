// Base64: decoding any text, and encoding then decoding any bytes back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto decoded = quorix::base64_decode(text)) {
    // Strict decoding: what it accepts is exactly what encoding the bytes writes.
    if (quorix::base64_encode(decoded->data(), decoded->size()) != text) std::abort();
  }
  const auto round = quorix::base64_decode(quorix::base64_encode(data, size));
  if (!round || round->size() != size || !std::equal(round->begin(), round->end(), data)) std::abort();
  return 0;
}
