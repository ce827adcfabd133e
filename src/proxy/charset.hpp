#pragma once

#include <string>
#include <string_view>

namespace quorix {

// The canonical name of the encoding that a charset label names, as browsers resolve labels
// ("latin1" is windows-1252, "gb2312" is GBK, ...); empty when the label names none.
std::string_view encoding_for_label(std::string_view label);

// The charset parameter of a Content-Type value, unquoted; empty when there is none.
std::string charset_of_content_type(std::string_view content_type);

// Decodes a response body to UTF-8 by its Content-Type: a byte-order mark decides first and is
// removed, then the charset parameter, else UTF-8. Malformed input becomes U+FFFD.
std::string decode_body_text(std::string_view bytes, std::string_view content_type);

}  // namespace quorix
