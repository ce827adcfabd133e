/*
 * Checks decode_body_text, which turns a response body into UTF-8 using the charset named in its
 * Content-Type, along with encoding_for_label and charset_of_content_type beneath it. As the cases
 * show, a byte-order mark outranks the label, an unknown or missing label falls back to UTF-8, and
 * malformed bytes become replacement characters.
 */
#include <gtest/gtest.h>

#include <string>

#include "proxy/charset.hpp"

namespace quorix {
namespace {

// UTF-8 bytes of the replacement character U+FFFD, as the name marks it.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(Charset, DecodesAsBrowsersDo) {
  const struct {
    const char* content_type;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"text/html; charset=GBK", "\xD6\xD0\xCE\xC4", "中文"},
      {"text/html; charset=gb2312", "\xD6\xD0\xCE\xC4", "中文"},
      {"text/html; charset=gbk", "\x80", "€"},
      {"text/plain; charset=gb18030", "\x81\x30\x81\x30", "\xC2\x80"},
      {"text/plain; charset=big5", "\xA4\xA4\xA4\xE5", "中文"},
      {"text/plain; charset=shift_jis", "\x93\xFA\x96\x7B\\", "日本\\"},
      {"text/plain; charset=euc-jp", "\xC6\xFC\xCB\xDC", "日本"},
      {"text/plain; charset=iso-2022-jp", "\x1B$B\x46\x7C\x4B\x5C\x1B(Ba", "日本a"},
      {"text/plain; charset=euc-kr", "\xC7\xD1\xB1\xB9\x81\x41", "한국갂"},
      {"text/plain; charset=iso-8859-1", "\x80\xE9\x81", "€é\xC2\x81"},
      {"text/plain; charset=us-ascii", "\xE9", "é"},
      {"text/plain; charset=windows-1251", "\xC0\xFF", "Ая"},
      {"text/plain; charset=koi8-r", "\xC1", "а"},
      {"text/plain; charset=iso-8859-2", "\xB1", "ą"},
      {"text/plain; charset=windows-874", "\x80\xA1", "€ก"},
      {"text/plain; format=flowed; charset=\"Big5\"", "\xA4\xA4", "中"},
      {"text/plain;charset= GBK ", "\xD6\xD0", "中"},
      {"text/plain; charset=utf-16le", std::string("a\0\x3D\xD8\x00\xDE", 6), "a😀"},
      {"text/plain; charset=utf-16", std::string("a\0b", 3), "a" + kFffd},
      {"text/plain; charset=utf-16be", std::string("\xD8\x3D\0a", 4), kFffd + "a"},
      {"text/plain; charset=x-user-defined", "a\x80", "a\xEF\x9E\x80"},
      {"text/plain; charset=iso-2022-kr", "abc", kFffd},
      {"text/plain; charset=iso-2022-kr", "", ""},
      {"text/plain; charset=no-such-thing", "caf\xC3\xA9", "café"},
      {"text/plain", "caf\xC3\xA9", "café"},
      {"", "\xC3\x28", kFffd + "("},
      {"", "ab\xE2\x82", "ab" + kFffd},
      {"",
       "\xF0\x9F\x98"
       "A",
       kFffd + "A"},
      {"", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"", "\xFF\xC0\xAF", kFffd + kFffd + kFffd},
      {"text/plain; charset=gbk", "\x81", kFffd},
      {"text/plain; charset=gbk", "\x81 x", kFffd + " x"},
      // A byte-order mark decides over the charset and is removed.
      {"text/plain; charset=gbk", "\xEF\xBB\xBF\xC3\xA9", "é"},
      {"text/plain; charset=gbk", "\xFE\xFF\x4E\x2D", "中"},
      {"text/plain; charset=utf-8", "\xFF\xFE\x2D\x4E", "中"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_body_text(c.bytes, c.content_type), c.text) << c.content_type << " / " << c.bytes;
  }
}

TEST(Charset, LabelsResolveLikeBrowsers) {
  // Labels are trimmed and matched without regard to case; an unsupported label yields an empty
  // name.
  EXPECT_EQ(encoding_for_label("  LATIN1 "), "windows-1252");
  EXPECT_EQ(encoding_for_label("x-sjis"), "Shift_JIS");
  EXPECT_EQ(encoding_for_label("ks_c_5601-1987"), "EUC-KR");
  EXPECT_EQ(encoding_for_label("utf-32"), "");
  // A semicolon inside a quoted value doesn't end the parameter, a backslash escapes inside
  // quotes, and a parameter without '=' gives no charset.
  EXPECT_EQ(charset_of_content_type("text/html; q=\"a;b\"; charset=koi8-u"), "koi8-u");
  EXPECT_EQ(charset_of_content_type("text/html; CHARSET=\"x\\\"y\""), "x\"y");
  EXPECT_EQ(charset_of_content_type("text/html; charset"), "");
}

TEST(Charset, LongBodiesDecodeWhole) {
  std::string gbk, expected;
  // 100000 two-byte characters plus an invalid final byte check that the end of a long body is
  // decoded too.
  for (int i = 0; i < 100000; ++i) {
    gbk += "\xD6\xD0";
    expected += "中";
  }
  gbk += "\xFF";
  expected += kFffd;
  EXPECT_EQ(decode_body_text(gbk, "text/plain; charset=gbk"), expected);
}

}  // namespace
}  // namespace quorix
