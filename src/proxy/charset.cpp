/*
 * Turns response body bytes into UTF-8 text the way browsers choose and apply a character
 * encoding. decode_body_text looks for a byte-order mark first; otherwise it reads the charset
 * parameter out of the Content-Type with charset_of_content_type and maps it through kLabels to a
 * canonical encoding name with encoding_for_label. decode_with then hands that name to one of
 * several decoders: a hand-written UTF-16 or x-user-defined decoder, a cached per-encoding byte
 * table for single-byte encodings, or glibc iconv for the multi-byte ones. repair_utf8 is the
 * fallback for UTF-8 and for names that have no converter. Undecodable input is written as U+FFFD
 * rather than causing a failure.
 */
#include "proxy/charset.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "proxy/ascii.hpp"
#include "support/utf8.hpp"

namespace quorix {

namespace {

// Appended in place of each undecodable sequence; single_byte_table compares a whole one-byte
// result against it to spot bytes that iconv refused.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// One row of kLabels: a label matched exactly, and the canonical encoding name it resolves to.
struct Label {
  // Must be stored in lower case with no surrounding whitespace, because encoding_for_label
  // lower-cases and trims only the key it searches with.
  std::string_view label;
  // Must equal, byte for byte, a name that decode_with tests for or an IconvName::encoding;
  // otherwise the body falls through to repair_utf8.
  std::string_view encoding;
};

// Every label browsers accept, with the encoding it stands for.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"x-unicode20utf8", "UTF-8"},
    {"866", "IBM866"},
    {"cp866", "IBM866"},
    {"csibm866", "IBM866"},
    {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso88592", "ISO-8859-2"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"l2", "ISO-8859-2"},
    {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso88593", "ISO-8859-3"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"l3", "ISO-8859-3"},
    {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso88594", "ISO-8859-4"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"l4", "ISO-8859-4"},
    {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"cyrillic", "ISO-8859-5"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"},
    {"asmo-708", "ISO-8859-6"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso88597", "ISO-8859-7"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso88598", "ISO-8859-8"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"visual", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"},
    {"iso-8859-8-i", "ISO-8859-8-I"},
    {"logical", "ISO-8859-8-I"},
    {"csisolatin6", "ISO-8859-10"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso885910", "ISO-8859-10"},
    {"l6", "ISO-8859-10"},
    {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"},
    {"iso_8859-15", "ISO-8859-15"},
    {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},
    {"csmacintosh", "macintosh"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"},
    {"iso-8859-11", "windows-874"},
    {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"},
    {"tis-620", "windows-874"},
    {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"},
    {"windows-1250", "windows-1250"},
    {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"windows-1251", "windows-1251"},
    {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"ascii", "windows-1252"},
    {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"},
    {"csisolatin1", "windows-1252"},
    {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"},
    {"iso-ir-100", "windows-1252"},
    {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"},
    {"latin1", "windows-1252"},
    {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"},
    {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"windows-1253", "windows-1253"},
    {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"csisolatin5", "windows-1254"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"},
    {"iso8859-9", "windows-1254"},
    {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"l5", "windows-1254"},
    {"latin5", "windows-1254"},
    {"windows-1254", "windows-1254"},
    {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"windows-1255", "windows-1255"},
    {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"windows-1256", "windows-1256"},
    {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"windows-1257", "windows-1257"},
    {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"windows-1258", "windows-1258"},
    {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "GBK"},
    {"csgb2312", "GBK"},
    {"csiso58gb231280", "GBK"},
    {"gb2312", "GBK"},
    {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"},
    {"gbk", "GBK"},
    {"iso-ir-58", "GBK"},
    {"x-gbk", "GBK"},
    {"gb18030", "gb18030"},
    {"big5", "Big5"},
    {"big5-hkscs", "Big5"},
    {"cn-big5", "Big5"},
    {"csbig5", "Big5"},
    {"x-x-big5", "Big5"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"euc-jp", "EUC-JP"},
    {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "Shift_JIS"},
    {"ms932", "Shift_JIS"},
    {"ms_kanji", "Shift_JIS"},
    {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"},
    {"sjis", "Shift_JIS"},
    {"windows-31j", "Shift_JIS"},
    {"x-sjis", "Shift_JIS"},
    {"cseuckr", "EUC-KR"},
    {"csksc56011987", "EUC-KR"},
    {"euc-kr", "EUC-KR"},
    {"iso-ir-149", "EUC-KR"},
    {"korean", "EUC-KR"},
    {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"},
    {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"},
    {"windows-949", "EUC-KR"},
    {"csiso2022kr", "replacement"},
    {"hz-gb-2312", "replacement"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-kr", "replacement"},
    {"replacement", "replacement"},
    {"unicodefffe", "UTF-16BE"},
    {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicodefeff", "UTF-16LE"},
    {"utf-16", "UTF-16LE"},
    {"utf-16le", "UTF-16LE"},
    {"x-user-defined", "x-user-defined"},
};

// The glibc converter behind each encoding decoded through iconv. The browser's GBK decoder is the
// gb18030 one, its Big5 is Big5-HKSCS, Shift_JIS is Windows-31J and EUC-KR is Windows-949.
struct IconvName {
  // Matched exactly against the canonical names from kLabels.
  std::string_view encoding;
  // Source name handed to iconv_open; several encodings may share one, as GBK and gb18030 both use
  // GB18030.
  const char* iconv;
  // True sends the encoding through a 128-entry table for bytes 0x80 and up, with lower bytes
  // copied unchanged, so it fits only encodings whose lower half is ASCII.
  bool single_byte;
};

// Searched linearly by decode_with; an encoding name absent here and not handled by name in
// decode_with ends up in repair_utf8.
constexpr IconvName kIconvNames[] = {
    {"IBM866", "IBM866", true},
    {"ISO-8859-2", "ISO-8859-2", true},
    {"ISO-8859-3", "ISO-8859-3", true},
    {"ISO-8859-4", "ISO-8859-4", true},
    {"ISO-8859-5", "ISO-8859-5", true},
    {"ISO-8859-6", "ISO-8859-6", true},
    {"ISO-8859-7", "ISO-8859-7", true},
    {"ISO-8859-8", "ISO-8859-8", true},
    {"ISO-8859-8-I", "ISO-8859-8", true},
    {"ISO-8859-10", "ISO-8859-10", true},
    {"ISO-8859-13", "ISO-8859-13", true},
    {"ISO-8859-14", "ISO-8859-14", true},
    {"ISO-8859-15", "ISO-8859-15", true},
    {"ISO-8859-16", "ISO-8859-16", true},
    {"KOI8-R", "KOI8-R", true},
    {"KOI8-U", "KOI8-U", true},
    {"macintosh", "MACINTOSH", true},
    {"windows-874", "WINDOWS-874", true},
    {"windows-1250", "CP1250", true},
    {"windows-1251", "CP1251", true},
    {"windows-1252", "CP1252", true},
    {"windows-1253", "CP1253", true},
    {"windows-1254", "CP1254", true},
    {"windows-1255", "CP1255", true},
    {"windows-1256", "CP1256", true},
    {"windows-1257", "CP1257", true},
    {"windows-1258", "CP1258", true},
    {"x-mac-cyrillic", "MAC-CYRILLIC", true},
    {"GBK", "GB18030", false},
    {"gb18030", "GB18030", false},
    {"Big5", "BIG5-HKSCS", false},
    {"EUC-JP", "EUC-JP", false},
    {"ISO-2022-JP", "ISO-2022-JP", false},
    {"Shift_JIS", "WINDOWS-31J", false},
    {"EUC-KR", "CP949", false},
};

// Chooses the 1 to 4 byte form by magnitude alone; the callers here pass at most 0x10FFFF:
// decode_utf16 tops out there, decode_user_defined at 0xF7FF, single_byte_table below 0xA0.
void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // Two bytes for 0x80..0x7FF: 0xE9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    // Four bytes for 0x10000 and up, as produced from a surrogate pair in decode_utf16.
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes code units two bytes at a time and joins surrogate pairs. Each unpaired surrogate
// becomes U+FFFD, and so does a dangling final byte.
std::string decode_utf16(std::string_view in, bool big_endian) {
  std::string out;
  // A starting guess only; text above 0x7FF takes 3 output bytes per 2 read and grows past it.
  out.reserve(in.size());
  // Holds a high surrogate waiting for its partner; 0 means none, which is unambiguous since a
  // stored value is at least 0xD800.
  std::uint32_t lead = 0;
  std::size_t i = 0;
  // Stopping at i + 1 < size leaves an odd last byte unread, and the check after the loop turns it
  // into U+FFFD.
  for (; i + 1 < in.size(); i += 2) {
    const auto b0 = static_cast<unsigned char>(in[i]);
    const auto b1 = static_cast<unsigned char>(in[i + 1]);
    // Bytes 0x00 0x41 give 0x0041 big-endian but 0x4100 little-endian.
    const std::uint32_t unit = big_endian ? (b0 << 8 | b1) : (b1 << 8 | b0);
    if (lead != 0) {
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // For example, 0xD83D then 0xDE00 gives (0x3D << 10) + 0x200 + 0x10000 = 0x1F600.
        append_code_point(out, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
        lead = 0;
        continue;
      }
      // The pending high surrogate had no partner; no continue follows, so the current unit is
      // still decoded below as a fresh unit.
      out += kReplacement;
      lead = 0;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      // A low surrogate with no high surrogate before it.
      out += kReplacement;
    } else {
      append_code_point(out, unit);
    }
  }
  // Covers input ending on a lone high surrogate or an odd trailing byte; both together still give
  // only one U+FFFD.
  if (lead != 0 || i < in.size()) out += kReplacement;
  return out;
}

// Maps bytes 0x80..0xFF one for one onto 0xF780..0xF7FF, so 0x80 becomes 0xF780 and 0xFF becomes
// 0xF7FF; bytes below 0x80 stay as they are.
std::string decode_user_defined(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (const char ch : in) {
    const auto b = static_cast<unsigned char>(ch);
    append_code_point(out, b < 0x80 ? b : 0xF780 + (b - 0x80));
  }
  return out;
}

// Runs glibc iconv over the input; each sequence it refuses becomes U+FFFD and decoding goes on
// with the next byte. An opened converter is needed; returns false when it cannot be had.
bool iconv_decode(const char* name, std::string_view in, std::string& out, bool euro_at_0x80) {
  // Opens a fresh converter on each call and closes it before returning true; a name that glibc
  // does not know fails here.
  iconv_t cd = iconv_open("UTF-8", name);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // Output goes through a 64 KiB buffer that is copied into out after each iconv call, so E2BIG
  // only means another pass.
  std::vector<char> buffer(64 * 1024);
  // iconv takes a non-const pointer and only advances it over the input.
  char* inp = const_cast<char*>(in.data());
  std::size_t in_left = in.size();
  // A growth hint only; multi-byte encodings can expand past it.
  out.reserve(in.size() * 3 / 2);
  bool flushed = false;
  while (!flushed) {
    char* outp = buffer.data();
    std::size_t out_left = buffer.size();
    std::size_t r;
    if (in_left > 0) {
      r = iconv(cd, &inp, &in_left, &outp, &out_left);
    } else {
      // With no input left, a call with null input asks the converter to write any closing shift
      // sequence; only its success ends the loop.
      r = iconv(cd, nullptr, nullptr, &outp, &out_left);
      flushed = r != static_cast<std::size_t>(-1);
    }
    // Appended before errors are examined, so whatever was converted up to a failure is kept.
    out.append(buffer.data(), outp - buffer.data());
    if (r != static_cast<std::size_t>(-1)) continue;
    // The buffer filled; the loop goes round again with it emptied.
    if (errno == E2BIG) continue;
    // A failure while flushing: stop and keep what was already written.
    if (in_left == 0) break;
    if (errno == EINVAL) {
      // A sequence cut off by the end of the body.
      out += kReplacement;
      in_left = 0;
      // Resets the converter's shift state; the next pass then flushes and ends, since no input
      // remains.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      continue;
    }
    // Any other error means the byte at inp starts a sequence iconv refused. Only the GB18030 path
    // sets the flag, and there byte 0x80 gets its own fixed three-byte output instead of U+FFFD.
    if (euro_at_0x80 && static_cast<unsigned char>(*inp) == 0x80) {
      out += "\xE2\x82\xAC";
    } else {
      out += kReplacement;
    }
    // Skips just one byte, so the bytes after a bad lead byte are retried as the start of new
    // sequences.
    ++inp;
    --in_left;
  }
  iconv_close(cd);
  return true;
}

using ByteTable = std::array<std::string, 128>;

// The upper half of a single-byte encoding, looked up once per encoding through iconv. Bytes that
// Windows code pages leave undefined in 0x80..0x9F stand for the C1 control of the same value,
// as browsers have them.
std::shared_ptr<const ByteTable> single_byte_table(const IconvName& entry) {
  // Shared across threads, and the mutex is held while a table is built, so first uses of
  // different encodings wait for one another.
  static std::mutex mutex;
  // Keys view the static encoding names in kIconvNames, so they stay valid.
  static std::map<std::string_view, std::shared_ptr<const ByteTable>> tables;
  std::lock_guard lock(mutex);
  // operator[] inserts an empty pointer on first lookup, which the check below treats as not yet
  // built.
  auto& slot = tables[entry.encoding];
  if (slot) return slot;
  auto table = std::make_shared<ByteTable>();
  const bool windows = entry.encoding.starts_with("windows-");
  for (int b = 0x80; b <= 0xFF; ++b) {
    const char byte = static_cast<char>(b);
    std::string decoded;
    // If the converter cannot be opened, the slot stays empty, so the next call tries again and
    // decode_with meanwhile falls back to repair_utf8.
    if (!iconv_decode(entry.iconv, std::string_view(&byte, 1), decoded, false)) return nullptr;
    // If iconv refuses byte 0x81 for a windows- encoding, the entry becomes code point 0x81,
    // written as 0xC2 0x81.
    if (decoded == kReplacement && windows && b < 0xA0) {
      decoded.clear();
      append_code_point(decoded, static_cast<std::uint32_t>(b));
    }
    (*table)[b - 0x80] = std::move(decoded);
  }
  slot = table;
  return slot;
}

// Dispatches on the canonical name; the names handled by hand come first because they have no
// iconv entry.
std::string decode_with(std::string_view encoding, std::string_view in) {
  if (encoding == "UTF-16LE") return decode_utf16(in, false);
  if (encoding == "UTF-16BE") return decode_utf16(in, true);
  if (encoding == "x-user-defined") return decode_user_defined(in);
  // A non-empty body of any length becomes a single U+FFFD.
  if (encoding == "replacement") return in.empty() ? std::string() : std::string(kReplacement);
  for (const IconvName& entry : kIconvNames) {
    if (entry.encoding != encoding) continue;
    if (entry.single_byte) {
      const auto table = single_byte_table(entry);
      if (!table) break;
      std::string out;
      out.reserve(in.size());
      for (const char ch : in) {
        const auto b = static_cast<unsigned char>(ch);
        // Bytes below 0x80 are copied unchanged, since the table holds only the upper half.
        if (b < 0x80) {
          out += ch;
        } else {
          out += (*table)[b - 0x80];
        }
      }
      return out;
    }
    std::string out;
    // The name is compared as text; GBK and gb18030 both map to GB18030, so both get the byte 0x80
    // case.
    if (iconv_decode(entry.iconv, in, out, entry.iconv == std::string_view("GB18030"))) return out;
    // No converter could be opened: leave the loop for the UTF-8 fallback.
    break;
  }
  // Reached for an unlisted name, or when no converter opened; the raw bytes are then treated as
  // UTF-8.
  return repair_utf8(in);
}

// Space, tab, LF, CR and form feed; used to trim labels and parameter names and values.
bool is_http_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_http_whitespace(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_http_whitespace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Linear scan over kLabels: " Latin1 " is trimmed and lower-cased to "latin1", which resolves to
// windows-1252.
std::string_view encoding_for_label(std::string_view label) {
  const std::string key = ascii_lower(trim(label));
  for (const Label& entry : kLabels) {
    if (entry.label == key) return entry.encoding;
  }
  return {};
}

// Walks the parameters after the first ';' in order and returns the first one named charset,
// case-insensitively. For example, text/html; Charset="utf-8" yields utf-8, with the name trimmed
// and lower-cased and the quotes removed.
std::string charset_of_content_type(std::string_view content_type) {
  const std::string_view ct = content_type;
  std::size_t i = ct.find(';');
  while (i != std::string_view::npos) {
    ++i;
    std::size_t name_end = i;
    while (name_end < ct.size() && ct[name_end] != '=' && ct[name_end] != ';') ++name_end;
    // A final parameter with no '=' ends the scan with no result.
    if (name_end >= ct.size()) return {};
    // A parameter with no value, as in "; foo;", is skipped.
    if (ct[name_end] == ';') {
      i = name_end;
      continue;
    }
    const std::string name = ascii_lower(trim(ct.substr(i, name_end - i)));
    i = name_end + 1;
    while (i < ct.size() && is_http_whitespace(ct[i])) ++i;
    std::string value;
    if (i < ct.size() && ct[i] == '"') {
      for (++i; i < ct.size() && ct[i] != '"'; ++i) {
        // A backslash takes the following character literally, so an escaped quote stays in the
        // value instead of ending it.
        if (ct[i] == '\\' && i + 1 < ct.size()) ++i;
        value += ct[i];
      }
      // Anything between the closing quote and the next ';' is ignored. An unterminated quote
      // leaves i at the end, so find gives npos and the loop ends.
      i = ct.find(';', i);
    } else {
      const std::size_t end = ct.find(';', i);
      // An unquoted value runs to the next ';' or to the end, and is trimmed.
      value = std::string(trim(ct.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
      i = end;
    }
    // Only the first charset parameter counts; an empty value comes back empty, the same as no
    // parameter.
    if (name == "charset") return value;
  }
  return {};
}

std::string decode_body_text(std::string_view bytes, std::string_view content_type) {
  // Checked in this order: the three-byte UTF-8 mark, then the two-byte UTF-16 marks, big-endian
  // first; a mark wins over any label and is stripped.
  if (bytes.starts_with("\xEF\xBB\xBF")) return repair_utf8(bytes.substr(3));
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
  // charset=latin1 resolves to windows-1252 and goes through its byte table, while
  // charset=iso-2022-kr resolves to replacement and yields a single U+FFFD.
  std::string_view encoding = encoding_for_label(charset_of_content_type(content_type));
  if (encoding.empty()) encoding = "UTF-8";
  // UTF-8 goes straight to repair_utf8, skipping decode_with's search.
  if (encoding == "UTF-8") return repair_utf8(bytes);
  return decode_with(encoding, bytes);
}

}  // namespace quorix
