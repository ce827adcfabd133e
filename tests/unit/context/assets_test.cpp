/*
 * Tests the embedded asset table. Every stored stream must brotli-decode, and serve_asset returns
 * decoded pages with their MIME type. resolve_asset_path maps request paths onto table keys with
 * fallbacks, and mime_type_for prefers byte signatures over extensions.
 */
#include <gtest/gtest.h>

#include "context/asset_table.hpp"

namespace quorix {
namespace {

const AssetTable& table() { return embedded_assets(); }

TEST(Assets, EveryStreamDecodesAndPagesAreFoundExactly) {
  ASSERT_TRUE(table().get("/index.html"));
  ASSERT_TRUE(table().get("/subtitle.html"));
  // Every key starts with '/', and every stream decodes, not only the two pages served below.
  for (const auto& [path, stream] : table().files) {
    EXPECT_EQ(path.front(), '/');
    EXPECT_TRUE(brotli_decode(stream)) << path;
  }
  const auto index = serve_asset(table(), "/index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->bytes.find("<title>Quorix翻译助手</title>"), std::string::npos);
  EXPECT_NE(index->bytes.find("lang=\"zh-CN\""), std::string::npos);
  EXPECT_NE(index->bytes.find("href=\"/favicon.ico\""), std::string::npos);
  EXPECT_EQ(index->mime_type, "text/html");
  const auto sub = serve_asset(table(), "/subtitle.html");
  ASSERT_TRUE(sub);
  EXPECT_NE(sub->bytes.find("<title>悬浮字幕</title>"), std::string::npos);
  EXPECT_NE(sub->bytes.find("id=\"app\""), std::string::npos);
}

TEST(Assets, LookupFallsBackAndNeverFails) {
  // A hand-built table whose one-byte contents never matter, since only path resolution is
  // checked.
  AssetTable t;
  static const std::uint8_t any[] = {0};
  const std::basic_string_view<std::uint8_t> bytes(any, 1);
  for (const char* path :
       {"/index.html", "/subtitle.html", "/docs/index.html", "/about.html", "/a b.js", "/assets/app.js"}) {
    t.files.emplace(path, bytes);
  }
  const struct {
    const char *request, *answer;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/subtitle.html", "/subtitle.html"},
      {"/subtitle.html/", "/subtitle.html"},
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/a%20b.js", "/a b.js"},
      {"/assets/app.js?v=1", "/assets/app.js"},
      {"/favicon.ico", "/index.html"},
      {"/assets/mistyped.js", "/index.html"},
      {"/%zz", "/index.html"},
  };
  for (const auto& c : cases) {
    const auto found = resolve_asset_path(t, c.request);
    ASSERT_TRUE(found) << c.request;
    EXPECT_EQ(*found, c.answer) << c.request;
  }
  // With no index to fall back to, an empty table gives no result.
  EXPECT_FALSE(resolve_asset_path(AssetTable{}, "/index.html"));
  // Lowercase hex escapes decode, and a lone trailing '%' is kept as it is.
  EXPECT_EQ(percent_decode("%E6%82%AC%e6%b5%AE%"), "悬浮%");
}

TEST(Assets, MimeTypeFromBytesThenExtension) {
  const struct {
    const char* path;
    std::string bytes;
    const char* mime;
  } cases[] = {
      {"/x.bin", std::string("\x89PNG\r\n\x1a\n....", 12), "image/png"},
      {"/x.js", "GIF89a....", "image/gif"},
      {"/x.gif", "GIF87a", "image/gif"},
      {"/index.html", "<!doctype html>", "text/html"},
      {"/assets/a.js", "export {}", "text/javascript"},
      {"/assets/a.css", "body{}", "text/css"},
      {"/assets/a.svg", "<svg/>", "image/svg+xml"},
      {"/noext", "abc", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.path, c.bytes), c.mime) << c.path;
}

TEST(Assets, MalformedStreamIsRefused) {
  // Four 0xff bytes are not a valid stream and decode to nothing.
  static const std::uint8_t junk[] = {0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(brotli_decode({junk, sizeof junk}));
}

}  // namespace
}  // namespace quorix
