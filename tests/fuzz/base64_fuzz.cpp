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
    // Accepted text is whole groups of four with at most two "=" at the end. Unused bits of the last
    // symbol need not be zero ("QQ2=" is read as "QTY="), so the text itself may not come back.
    const std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    if (text.size() % 4 != 0 || decoded->size() != text.size() / 4 * 3 - pad) std::abort();
    const auto again = quorix::base64_decode(quorix::base64_encode(decoded->data(), decoded->size()));
    if (!again || *again != *decoded) std::abort();
  }
  const auto round = quorix::base64_decode(quorix::base64_encode(data, size));
  if (!round || round->size() != size || !std::equal(round->begin(), round->end(), data)) std::abort();
  return 0;
}
