// A response body and its Content-Type: the first line of the input is the header value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proxy/charset.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = input.find('\n');
  const std::string_view content_type = nl == std::string_view::npos ? input : input.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  (void)quorix::encoding_for_label(content_type);
  (void)quorix::charset_of_content_type(content_type);
  (void)quorix::decode_body_text(body, content_type);
  return 0;
}
