#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorix {

// The embedded front end: every file one Brotli stream, keyed by its path ("/index.html").
struct AssetTable {
  std::unordered_map<std::string_view, std::basic_string_view<std::uint8_t>> files;
  std::vector<std::string_view> script_hashes;
  std::map<std::string_view, std::vector<std::string_view>> page_hashes;

  std::optional<std::basic_string_view<std::uint8_t>> get(std::string_view path) const;
};

// The table generated from the front-end build output.
const AssetTable& embedded_assets();

struct ServedAsset {
  std::string path;   // the entry that answered
  std::string bytes;  // decoded file
  std::string mime_type;
};

// Answers one request path from the table: the trailing "/" dropped, percent-escapes decoded, root
// meaning "/index.html", then the ".html", "/index.html" and "/index.html" fall-backs. Nothing only
// when the table has no "/index.html" or a stream does not decode.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

// The lookup order of serve_asset without the decoding: the path of the entry that answers.
std::optional<std::string> resolve_asset_path(const AssetTable& table, std::string_view request_path);

std::string percent_decode(std::string_view text);

// MIME type from the first bytes, else from the extension of the path.
std::string mime_type_for(std::string_view path, std::string_view bytes);

// Whole-stream Brotli decoding; nothing when the stream is malformed.
std::optional<std::string> brotli_decode(std::basic_string_view<std::uint8_t> stream);

}  // namespace quorix
