/*
 * Serves bundled front-end files from an in-memory table whose entries are stored
 * Brotli-compressed. serve_asset runs a request path through resolve_asset_path, which strips
 * query and fragment, percent-decodes and tries fallback names, then decompresses the chosen entry
 * with brotli_decode and labels it with mime_type_for. A request returns nothing only when no
 * candidate, including the index page, is in the table or the stream is corrupt.
 */
#include "context/asset_table.hpp"

#include <brotli/decode.h>

namespace quorix {

// The returned view points into the table's storage and lives only as long as the table.
std::optional<std::basic_string_view<std::uint8_t>> AssetTable::get(std::string_view path) const {
  const auto it = files.find(path);
  if (it == files.end()) return std::nullopt;
  return it->second;
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A % needs two following characters; "%4" at the end or "%zz" is copied through unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // Example: "%2F" gives 2*16+15 = 47, a slash.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::optional<std::string> resolve_asset_path(const AssetTable& table, std::string_view request_path) {
  std::string path(request_path);
  // Query and fragment are cut before decoding, so an encoded ? or # stays part of the path.
  if (const auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
  // Only one trailing slash is removed, before decoding, so "/docs/" becomes "/docs".
  if (!path.empty() && path.back() == '/') path.pop_back();
  path = percent_decode(path);
  // An empty path, from "/" or "", becomes the index page.
  if (path.empty()) path = "/index.html";
  if (path.front() != '/') path.insert(path.begin(), '/');
  // Example: "/docs?x=1" tries "/docs", "/docs.html", "/docs/index.html" and finally
  // "/index.html", so any unknown path falls back to the index page when the table has one.
  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("/index.html")}) {
    if (table.get(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> brotli_decode(std::basic_string_view<std::uint8_t> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  std::uint8_t buffer[65536];
  BrotliDecoderResult result;
  do {
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::string mime_type_for(std::string_view path, std::string_view bytes) {
  auto starts = [&](std::string_view magic) { return bytes.substr(0, magic.size()) == magic; };
  // Content signatures are checked before the extension, so a file's bytes win over its name.
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("RIFF") && bytes.size() >= 12 && bytes.substr(8, 4) == "WEBP") return "image/webp";
  if (starts("wOF2")) return "font/woff2";
  if (starts("wOFF")) return "font/woff";
  if (starts(std::string_view("\0\0\1\0", 4))) return "image/x-icon";
  const auto dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : path.substr(dot);
  if (ext == ".html" || ext == ".htm") return "text/html";
  if (ext == ".js" || ext == ".mjs") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".json") return "application/json";
  if (ext == ".png") return "image/png";
  if (ext == ".gif") return "image/gif";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".wasm") return "application/wasm";
  if (ext == ".txt") return "text/plain";
  // Unknown extensions, and paths with no dot, get the generic binary type.
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
  auto path = resolve_asset_path(table, request_path);
  if (!path) return std::nullopt;
  // The path came from resolve_asset_path, so this lookup finds an entry.
  auto bytes = brotli_decode(*table.get(*path));
  if (!bytes) return std::nullopt;
  ServedAsset served{*path, std::move(*bytes), {}};
  // The type is judged from the decompressed bytes, not the stored stream.
  served.mime_type = mime_type_for(served.path, served.bytes);
  return served;
}

}  // namespace quorix
