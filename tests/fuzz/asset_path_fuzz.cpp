// Request paths against a small asset table, and the decoding of what the table holds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "context/asset_table.hpp"

namespace {

using Bytes = std::basic_string_view<std::uint8_t>;

// An empty file as one Brotli stream.
constexpr std::uint8_t kEmpty[] = {0x06};

const quorix::AssetTable& table() {
  static const quorix::AssetTable t = [] {
    quorix::AssetTable a;
    for (const std::string_view path :
         {"/index.html", "/subtitle.html", "/assets/app.js", "/docs/index.html", "/favicon.ico", "/a b.css"}) {
      a.files.emplace(path, Bytes(kEmpty, sizeof kEmpty));
    }
    return a;
  }();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  (void)quorix::resolve_asset_path(table(), path);
  (void)quorix::serve_asset(table(), path);
  (void)quorix::mime_type_for(path, path);
  (void)quorix::brotli_decode(Bytes(data, size));
  return 0;
}
