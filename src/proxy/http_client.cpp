// perform_proxy_request over libcurl: one easy handle per call, released at its end.

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "proxy/ascii.hpp"
#include "proxy/charset.hpp"
#include "proxy/proxy_request.hpp"
#include "support/json_depth.hpp"

namespace quorix {

namespace {

constexpr long kMaxRedirects = 10;

void ensure_curl_initialised() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)code;
}

bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!is_token_char(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Page header values may carry any byte but controls (tab allowed) and DEL.
bool is_sendable_header_value(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// Response header values are kept only when they are plain visible ASCII.
bool is_visible_ascii(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c > 0x7E) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Encodes a query name or value as an HTML form does.
std::string form_urlencode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// Full Unicode upper-casing as far as it can yield an ASCII method name: besides a-z, only the
// long s (U+017F) and the st ligatures (U+FB05, U+FB06) upper-case to letters of the five names.
// Anything else non-ASCII cannot match, so there is no name.
std::optional<std::string> upper_case_method(std::string_view method) {
  std::string out;
  for (std::size_t i = 0; i < method.size();) {
    const auto c = static_cast<unsigned char>(method[i]);
    const std::string_view rest = method.substr(i);
    if (c < 0x80) {
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
      ++i;
    } else if (rest.starts_with("\xC5\xBF")) {
      out += 'S';
      i += 2;
    } else if (rest.starts_with("\xEF\xAC\x85") || rest.starts_with("\xEF\xAC\x86")) {
      out += "ST";
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  void operator()(char* text) const { curl_free(text); }
};
template <typename T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

// What the callbacks gather during one transfer. Each new status line (a redirect, an interim
// 1xx) starts the header list afresh, so the final response's remains.
struct Transfer {
  StringPairs head;
  long head_status = 0;
  bool in_head = false;
  bool head_has_location = false;
  // The head of the response whose body is being read is complete.
  bool final_head_done = false;
  std::string body;
  std::size_t max_body = 0;
  bool too_large = false;
  bool out_of_memory = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  try {
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      t.head.clear();
      t.in_head = true;
      t.head_has_location = false;
      t.final_head_done = false;
      const std::size_t space = line.find(' ');
      t.head_status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
      return length;
    }
    if (!t.in_head) return length;  // trailers are not part of the head
    if (line.empty()) {
      t.in_head = false;
      const bool interim = t.head_status >= 100 && t.head_status < 200;
      const bool followed = t.head_status >= 300 && t.head_status < 400 && t.head_has_location;
      t.final_head_done = !interim && !followed;
      return length;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      // An obsolete folded line continues the previous value.
      if (!t.head.empty()) {
        t.head.back().second += ' ';
        t.head.back().second += trim_ows(line);
      }
      return length;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    std::string name = ascii_lower(line.substr(0, colon));
    if (name == "location") t.head_has_location = true;
    t.head.emplace_back(std::move(name), std::string(trim_ows(line.substr(colon + 1))));
  } catch (const std::bad_alloc&) {
    t.out_of_memory = true;
    return 0;
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (length > t.max_body - t.body.size()) {
    t.too_large = true;
    return 0;
  }
  try {
    t.body.append(data, length);
  } catch (const std::bad_alloc&) {
    t.out_of_memory = true;
    return 0;
  }
  return length;
}

// Brings an address into the form browsers send: surrounding spaces and controls trimmed, tabs
// and line breaks dropped, and spaces, controls, quotes, angle brackets and non-ASCII bytes of the
// path and query percent-encoded. The host is left to libcurl's own (IDN) handling.
std::string normalise_address(std::string_view raw) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(raw.size());
  for (const char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  const std::size_t scheme_end = cleaned.find("://");
  if (scheme_end == std::string::npos) return cleaned;
  const std::size_t rest = cleaned.find_first_of("/?#", scheme_end + 3);
  if (rest == std::string::npos) return cleaned;
  std::string out = cleaned.substr(0, rest);
  for (std::size_t i = rest; i < cleaned.size(); ++i) {
    const auto c = static_cast<unsigned char>(cleaned[i]);
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Builds the address: the page's url with the query pairs appended after its own query.
// Returns the failure description when the address does not parse or has no host.
std::optional<std::string> build_url(const ProxyRequest& request, std::string& url) {
  CurlPtr<CURLU> parsed(curl_url());
  if (!parsed) return "out of memory";
  url = normalise_address(request.url);
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return std::string(curl_url_strerror(rc));
  }
  char* host_raw = nullptr;
  const CURLUcode host_rc = curl_url_get(parsed.get(), CURLUPART_HOST, &host_raw, 0);
  CurlPtr<char> host(host_raw);
  if (host_rc != CURLUE_OK || !host || host.get()[0] == '\0') return std::string("No host part in the URL");
  if (request.query_params) {
    // Appended by hand: libcurl's own query setter rewrites percent escapes in lower case.
    url = url.substr(0, url.find('#'));
    const std::size_t mark = url.find('?');
    std::string query = mark == std::string::npos ? std::string() : url.substr(mark + 1);
    url = url.substr(0, mark);
    for (const auto& [name, value] : *request.query_params) {
      if (!query.empty()) query += '&';
      query += form_urlencode(name);
      query += '=';
      query += form_urlencode(value);
    }
    // An empty query leaves no bare "?" behind.
    if (!query.empty()) url += "?" + query;
  }
  return std::nullopt;
}

bool append_header(CurlPtr<curl_slist>& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return false;
  list.release();
  list.reset(next);
  return true;
}

bool has_header(const StringPairs& headers, std::string_view lower_name) {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return true;
  }
  return false;
}

}  // namespace

ProxyOutcome perform_proxy_request(const ProxyRequest& request, const ProxyLimits& limits) {
  ensure_curl_initialised();
  CurlPtr<CURL> curl(curl_easy_init());
  if (!curl) return std::string("Request failed: could not create the HTTP client");

  const std::optional<std::string> method = upper_case_method(request.method);
  static constexpr std::string_view kMethods[] = {"GET", "PUT", "POST", "PATCH", "DELETE"};
  bool known = false;
  for (const std::string_view m : kMethods) known = known || (method && *method == m);
  if (!known) return "Unsupported method: " + request.method;

  std::string url;
  if (auto error = build_url(request, url)) return "Request failed: " + *error;

  StringPairs headers;
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) return std::string("Request failed: invalid HTTP header name");
    const std::string lower = ascii_lower(name);
    if (!is_sendable_header_value(value)) return "Request failed: invalid HTTP header value for " + lower;
    headers.emplace_back(lower, value);
  }

  std::string body;
  const bool has_body = request.body.has_value();
  if (has_body) {
    body = request.body->dump(-1, ' ', false, Json::error_handler_t::replace);
    if (!has_header(headers, "content-type")) headers.emplace_back("content-type", "application/json");
  }

  CurlPtr<curl_slist> header_list;
  for (const auto& [name, value] : headers) {
    // libcurl drops "name:" with an empty value; "name;" sends it empty.
    const std::string line = trim_ows(value).empty() ? name + ";" : name + ": " + value;
    if (!append_header(header_list, line)) return std::string("Request failed: out of memory");
  }
  // libcurl would otherwise add headers the page did not ask for.
  if (!has_header(headers, "expect") && !append_header(header_list, "Expect:")) {
    return std::string("Request failed: out of memory");
  }

  CURL* h = curl.get();
  char error_buffer[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.max_body = limits.max_body_mib * 1024 * 1024;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  // A peer that stops answering would hold the call's thread and descriptors for ever.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, limits.connect_seconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, limits.stall_seconds);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.max_body));
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Many transfers run on many threads; signals are not ours to take.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A proxy's answer to CONNECT is not the response; keep it away from the header list.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  if (has_body || *method == "POST" || *method == "PUT" || *method == "PATCH") {
    // A body, or an empty one with Content-Length: 0 for the methods that expect one.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    if (*method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method->c_str());
    if (!has_body && !has_header(headers, "content-type") && !append_header(header_list, "Content-Type:")) {
      return std::string("Request failed: out of memory");
    }
  } else if (*method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method->c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    std::string description = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
    while (!description.empty() && (description.back() == '\n' || description.back() == '\r')) description.pop_back();
    if (transfer.out_of_memory) description = "out of memory while reading the response";
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
      description = "the response body is larger than " + std::to_string(limits.max_body_mib) + " MiB";
    }
    if (code != CURLE_TOO_MANY_REDIRECTS && transfer.final_head_done) {
      return "Failed to read response body: " + description;
    }
    return "Request failed: " + description;
  }

  // libcurl lets a head that the peer cut off part-way through pass as a response.
  if (!transfer.final_head_done) return std::string("Request failed: the response head was cut short");

  ProxyResponse response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  for (auto& [name, value] : transfer.head) {
    if (is_token(name) && is_visible_ascii(value)) response.headers[name] = value;
  }
  const auto content_type_it = response.headers.find("content-type");
  const std::string content_type = content_type_it == response.headers.end() ? "" : content_type_it->second;

  std::string text = decode_body_text(transfer.body, content_type);
  std::string().swap(transfer.body);
  // Deeper JSON is handed back as text.
  if (content_type.find("application/json") != std::string::npos && !json_nests_deeper_than(text, kMaxJsonDepth)) {
    Json parsed = Json::parse(text, nullptr, false);
    if (!parsed.is_discarded()) {
      response.body = std::move(parsed);
      return response;
    }
  }
  response.text = std::move(text);
  return response;
}

}  // namespace quorix
