/*
 * Runs perform_proxy_request against loopback servers and checks both sides of the exchange.
 * RequestSide checks what a TestServer received for each request, and which inputs are refused
 * before any connection is made. Connection covers a refused port, a proxy taken from http_proxy,
 * and TLS against a self-signed certificate. ResponseSide serves canned replies chosen by target
 * path to check JSON or text bodies, header folding, redirects, cut-short transfers and the body
 * cap. Stalls uses ProxyLimits with a short stall limit to tell a stalled transfer from a slow
 * one. response_of and failure_of pull one side out of the ProxyOutcome variant.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "proxy/proxy_request.hpp"
#include "proxy_environment.hpp"
#include "support/child_process.hpp"
#include "support/temp_file.hpp"
#include "test_server.hpp"

namespace quorix {
namespace {

using testing::CannedReply;
using testing::reply;
using testing::SeenRequest;
using testing::TestServer;

// Passes no limits argument, and converts the Json to ProxyRequest first, so every case also goes
// through that conversion.
ProxyOutcome perform(const Json& request) { return perform_proxy_request(request.get<ProxyRequest>()); }

ProxyResponse response_of(const ProxyOutcome& outcome) {
  // ADD_FAILURE marks the test failed but lets it go on, so the checks that follow run against an
  // empty ProxyResponse instead of stopping.
  if (const auto* failure = std::get_if<std::string>(&outcome)) ADD_FAILURE() << "failed: " << *failure;
  const auto* response = std::get_if<ProxyResponse>(&outcome);
  return response ? *response : ProxyResponse{};
}

std::string failure_of(const ProxyOutcome& outcome) {
  const auto* failure = std::get_if<std::string>(&outcome);
  // When the call succeeded, the placeholder makes any prefix or equality check on the failure
  // text fail with a readable message.
  return failure ? *failure : std::string("<resolved>");
}

// Echoes nothing of interest; the test looks at what the server saw.
class RequestSide : public ::testing::Test {
 protected:
  // Every request gets the same 200 answer, so these tests only inspect what server.requests()
  // recorded.
  TestServer server{[](const SeenRequest&) { return reply(200, {{"Content-Type", "text/plain"}}, "ok"); }};
};

TEST_F(RequestSide, BuildsTheRequestThePageDescribed) {
  using Values = std::vector<std::string>;
  // Each case gives the method, target and body the server must have seen; header names are
  // written in lower case.
  const struct {
    const char* name;
    Json request;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, Values>> headers;  // every value sent; empty: not sent
    std::string body;
  } cases[] = {
      {"lower-case get, client defaults",
       {{"method", "get"}},
       "GET",
       "/p",
       {{"accept", {"*/*"}},
        {"content-type", {}},
        {"content-length", {}},
        {"expect", {}},
        {"accept-encoding", {}},
        {"cookie", {}},
        {"user-agent", {}}},
       ""},
      {"long s upper-cases to POST", {{"method", "po\xC5\xBFt"}}, "POST", "/p", {}, ""},
      {"object body in byte order",
       {{"method", "POST"}, {"body", Json::parse(R"({"b":1,"a":{"d":[1,"x"],"c":null}})")}},
       "POST",
       "/p",
       {{"content-type", {"application/json"}}},
       R"({"a":{"c":null,"d":[1,"x"]},"b":1})"},
      {"string body in quotes",
       {{"method", "put"}, {"body", "hello"}},
       "PUT",
       "/p",
       {{"content-type", {"application/json"}}},
       R"("hello")"},
      {"large body sent at once, without Expect",
       {{"method", "POST"}, {"body", std::string(1500000, 'z')}},
       "POST",
       "/p",
       {{"expect", {}}, {"content-length", {"1500002"}}},
       "\"" + std::string(1500000, 'z') + "\""},
      {"page content type kept",
       {{"method", "PATCH"}, {"body", {{"x", 1}}}, {"headers", {{"Content-Type", "text/plain"}}}},
       "PATCH",
       "/p",
       {{"content-type", {"text/plain"}}},
       R"({"x":1})"},
      {"null body on POST: empty, no content type",
       {{"method", "POST"}, {"body", nullptr}},
       "POST",
       "/p",
       {{"content-type", {}}, {"content-length", {"0"}}},
       ""},
      {"body sent with GET and DELETE too",
       {{"method", "delete"}, {"body", {{"q", 1.5}}}},
       "DELETE",
       "/p",
       {{"content-type", {"application/json"}}},
       R"({"q":1.5})"},
      {"GET carries its body",
       {{"method", "GET"}, {"body", Json::parse(R"({"b":1,"a":2})")}},
       "GET",
       "/p",
       {{"content-type", {"application/json"}}, {"content-length", {"13"}}},
       R"({"a":2,"b":1})"},
      {"query appended after the address's own",
       {{"method", "GET"}, {"url", "/p?a=1"}, {"query_params", {{"b", "x y"}}}},
       "GET",
       "/p?a=1&b=x+y",
       {},
       ""},
      {"empty query drops the bare ?",
       {{"method", "GET"}, {"url", "/p?"}, {"query_params", Json::object()}},
       "GET",
       "/p",
       {},
       ""},
      {"query encoded as a form",
       {{"method", "GET"}, {"query_params", {{"k&=", "\xE4\xB8\xAD/\xC3\xA9+~*"}, {"z", ""}}}},
       "GET",
       "/p?k%26%3D=%E4%B8%AD%2F%C3%A9%2B%7E*&z=",
       {},
       ""},
      {"address encoded as browsers send it",
       {{"method", "GET"}, {"url", "/a b/\xC3\xA9\t?q=\xC3\xA9 \"x\"#frag"}, {"query_params", {{"r", "1"}}}},
       "GET",
       "/a%20b/%C3%A9?q=%C3%A9%20%22x%22&r=1",
       {},
       ""},
      {"names differing in case: both values under one name",
       {{"method", "GET"}, {"headers", {{"X-Dup", "1"}, {"x-dup", "2"}}}},
       "GET",
       "/p",
       {{"x-dup", {"1", "2"}}},
       ""},
      {"page Accept replaces the default; high bytes and empty values sent",
       {{"method", "GET"}, {"headers", {{"Accept", "text/html"}, {"X-Name", "caf\xC3\xA9\tx"}, {"X-Empty", ""}}}},
       "GET",
       "/p",
       {{"accept", {"text/html"}}, {"x-name", {"caf\xC3\xA9\tx"}}, {"x-empty", {""}}},
       ""},
  };
  // The server is shared by all cases, so after each case the count must have grown by exactly
  // one, and the last request must be that case's.
  int sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json request = c.request;
    // server.url turns the case's own path, or "/p" when it has none, into an address on this
    // server.
    request["url"] = server.url(request.value("url", std::string("/p")));
    const ProxyResponse response = response_of(perform(request));
    EXPECT_EQ(response.status, 200);
    const auto seen = server.requests();
    // ASSERT stops the loop when a case sent nothing or sent twice, since seen.back() would then
    // belong to another case.
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(++sent));
    const SeenRequest& last = seen.back();
    EXPECT_EQ(last.method, c.method);
    EXPECT_EQ(last.target, c.target);
    // Large case: 1500000 z's wrapped in two quotes, hence content-length 1500002; the GET case's
    // {"a":2,"b":1} is 13 bytes, with keys in byte order.
    EXPECT_EQ(last.body, c.body);
    for (const auto& [name, values] : c.headers) EXPECT_EQ(last.values(name), values) << name;
  }
}

// Unsupported methods fail with an exact message naming the method as given; bad header names or
// values and bad URLs fail with "Request failed: " and a reason.
TEST_F(RequestSide, RefusesBeforeSendingAnything) {
  const struct {
    Json request;
    std::string failure;  // whole text, or the prefix when it ends in ": "
  } cases[] = {
      {{{"method", "head"}}, "Unsupported method: head"},
      {{{"method", "OPTIONS"}}, "Unsupported method: OPTIONS"},
      {{{"method", "G\xD0\x95T"}}, "Unsupported method: G\xD0\x95T"},  // Cyrillic Ie
      {{{"method", "GET "}}, "Unsupported method: GET "},
      {{{"method", "head"}, {"url", "not a url"}}, "Unsupported method: head"},
      {{{"method", "GET"}, {"headers", {{"X-Bad", "a\nb"}}}}, "Request failed: "},
      {{{"method", "GET"}, {"headers", {{"X-Bad", "a\x7F"}}}}, "Request failed: "},
      {{{"method", "GET"}, {"headers", {{"X-Bad", "a\rb"}}}}, "Request failed: "},
      {{{"method", "GET"}, {"headers", {{"bad name", "x"}}}}, "Request failed: "},
      {{{"method", "GET"}, {"headers", {{"", "x"}}}}, "Request failed: "},
      {{{"method", "POST"}, {"headers", {{"X-Ok", "1"}, {"x-bad", "\x01"}}}, {"body", 1}}, "Request failed: "},
      {{{"method", "GET"}, {"url", "not a url"}}, "Request failed: "},
      {{{"method", "GET"}, {"url", "http://"}}, "Request failed: "},
      {{{"method", "GET"}, {"url", ""}}, "Request failed: "},
      {{{"method", "GET"}, {"url", "file:///etc/passwd"}}, "Request failed: "},
  };
  for (const auto& c : cases) {
    Json request = c.request;
    // Cases without a url get a valid one, so the failure comes from the method or header alone.
    if (!request.contains("url")) request["url"] = server.url("/p");
    // The replace handler keeps cases holding invalid UTF-8 bytes from throwing while the trace
    // text is built.
    SCOPED_TRACE(request.dump(-1, ' ', false, Json::error_handler_t::replace));
    const std::string failure = failure_of(perform(request));
    // An expected text ending in ": " is only a prefix: the failure must start with it and carry
    // some detail after it.
    if (c.failure.ends_with(": ")) {
      EXPECT_TRUE(failure.starts_with(c.failure)) << failure;
      EXPECT_GT(failure.size(), c.failure.size());
    } else {
      EXPECT_EQ(failure, c.failure);
    }
  }
  // Another scheme on the loopback server is refused by the client, not sent.
  const std::string ftp = "ftp://127.0.0.1:" + std::to_string(server.port()) + "/";
  // The scheme alone is refused, even though the port is a live HTTP server's.
  EXPECT_TRUE(failure_of(perform({{"method", "GET"}, {"url", ftp}})).starts_with("Request failed: "));
  // No accepted connection across all the cases above shows every refusal happened before
  // connecting.
  EXPECT_EQ(server.accepted(), 0);
}

TEST(Connection, RefusedConnectionFails) {
  int port;
  {
    // The server lives only inside the braces, so the request goes to its port after it has been
    // destroyed.
    TestServer closed([](const SeenRequest&) { return CannedReply{}; });
    port = closed.port();
  }
  const std::string failure =
      failure_of(perform({{"method", "GET"}, {"url", "http://127.0.0.1:" + std::to_string(port) + "/"}}));
  EXPECT_TRUE(failure.starts_with("Request failed: ")) << failure;
  // "onnect" matches the word whether or not its first letter is capitalized.
  EXPECT_NE(failure.find("onnect"), std::string::npos) << failure;
}

TEST(Connection, ProxyComesFromTheEnvironment) {
  TestServer proxy([](const SeenRequest&) { return reply(200, {}, "via proxy"); });
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  // A .invalid host cannot resolve, so the only way to get an answer is through the proxy.
  const ProxyOutcome outcome = perform({{"method", "GET"}, {"url", "http://quorix.invalid/x?y=1"}});
  ::unsetenv("http_proxy");
  EXPECT_EQ(response_of(outcome).text, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  // Sent through a proxy, the request target is the full absolute URL, query included.
  EXPECT_EQ(proxy.requests()[0].target, "http://quorix.invalid/x?y=1");
}

// An HTTPS server whose certificate no system trust store holds.
constexpr const char* kTlsServer = R"(
import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
s.settimeout(30)
print(s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    try:
        t = ctx.wrap_socket(c, server_side=True)
        t.recv(65536)
        t.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
        t.close()
    except Exception:
        c.close()
)";

TEST(Connection, TlsTrustsOnlyTheSystemStore) {
  namespace fs = std::filesystem;
  // The pid plus a nanosecond time keeps the directories of concurrent runs apart.
  const fs::path dir =
      temp_dir() / ("proxy-tls-" + std::to_string(::getpid()) + "-" + std::to_string(*unix_time_nanos()));
  fs::create_directories(dir);
  const std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
  const auto made = run_to_completion({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days",
                                       "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  // Without a working openssl, the directory is removed and the test is skipped rather than
  // failed.
  if (!made || made->status != 0) {
    fs::remove_all(dir);
    GTEST_SKIP() << "openssl could not make a certificate: " << (made ? made->err : made.error());
  }
  // cert and key become argv[1] and argv[2], the order in which the script passes them to
  // load_cert_chain.
  auto child = ChildProcess::spawn({"/usr/bin/python3", "-c", kTlsServer, cert, key});
  ASSERT_TRUE(child) << child.error();
  // The first line is the port; the server stays up after it.
  const int out = child->take_stdout();
  std::string port;
  char c;
  while (::read(out, &c, 1) == 1 && c != '\n') port += c;
  ::close(out);
  ASSERT_FALSE(port.empty());
  const std::string failure = failure_of(perform({{"method", "GET"}, {"url", "https://127.0.0.1:" + port + "/"}}));
  // The server is stopped and reaped before its certificate files are removed.
  child->kill();
  child->wait();
  fs::remove_all(dir);
  EXPECT_TRUE(failure.starts_with("Request failed: ")) << failure;
  EXPECT_NE(failure.find("certificate"), std::string::npos) << failure;
}

std::string gbk_zhongwen() { return "\xD6\xD0\xCE\xC4"; }  // 中文

// Chooses a reply by exact target. reply() builds a response from status, headers and body. The
// brace-built CannedReply values are raw text sent as is, with a flag that is true only for the
// one that never answers.
CannedReply respond(const SeenRequest& request) {
  const std::string& t = request.target;
  if (t == "/json404") {
    return reply(404, {{"Content-Type", "application/json"}},
                 R"({"b":[1,2.5,"x"],"a":9007199254740993,"u":18446744073709551615,"n":-9223372036854775808})");
  }
  if (t == "/json-charset") return reply(200, {{"Content-Type", "application/json; charset=utf-8"}}, "[true]");
  if (t == "/json-bad") return reply(200, {{"Content-Type", "application/json"}}, "{not json");
  if (t == "/json-empty") return reply(200, {{"Content-Type", "application/json"}}, "");
  if (t == "/json-upper") return reply(200, {{"Content-Type", "Application/JSON"}}, "[1]");
  if (t == "/json-problem") return reply(200, {{"Content-Type", "application/problem+json"}}, "[1]");
  // 100000 nested arrays, expected back as 200000 characters of text rather than a parsed body.
  if (t == "/json-deep") {
    return reply(200, {{"Content-Type", "application/json"}}, std::string(100000, '[') + std::string(100000, ']'));
  }
  if (t == "/gbk") return reply(200, {{"Content-Type", "text/html; charset=GBK"}}, gbk_zhongwen());
  if (t == "/gbk-json")
    return reply(200, {{"Content-Type", "application/json;charset=\"gb2312\""}}, "\"" + gbk_zhongwen() + "\"");
  if (t == "/bom") return reply(200, {{"Content-Type", "text/plain; charset=iso-8859-1"}}, "\xEF\xBB\xBF\xC3\xA9");
  if (t == "/no-type") return reply(500, {}, "caf\xC3\xA9 \xFF");
  if (t == "/cookies") {
    return reply(200,
                 {{"Set-Cookie", "a=1"},
                  {"Set-Cookie", "b=2"},
                  {"X-High", "caf\xC3\xA9"},
                  {"X-Tab", "a\tb"},
                  {"X-Twice", "ok"},
                  {"X-Twice", "bad\x80"}},
                 "");
  }
  if (t.starts_with("/redirect/")) {
    // substr(10) skips the ten characters of "/redirect/"; each step redirects to N-1 until 0
    // answers 200, so "/redirect/10" takes ten redirects.
    const int left = std::stoi(t.substr(10));
    if (left == 0) return reply(200, {{"Content-Type", "text/plain"}}, "arrived");
    return reply(302, {{"Location", "/redirect/" + std::to_string(left - 1)}}, "");
  }
  // Declares 100 bytes but sends ten, then closes.
  if (t == "/short-body") return {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b", false};
  // The chunk size 10 is hex, so 16 bytes are declared and only 3 sent.
  if (t == "/short-chunk") return {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", false};
  // The connection ends in the middle of a header name, before the head is complete.
  if (t == "/short-head") return {"HTTP/1.1 200 OK\r\nContent-Ty", false};
  if (t == "/no-reply") return {"", false};
  if (t == "/never-answers") return {"", true};
  if (t == "/huge-length") {
    // Declares 67108865 bytes, one more than 64 MiB, so the cap can be exceeded from the header
    // alone.
    return {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 67108865\r\n\r\nfirst bytes", false};
  }
  if (t == "/endless") {
    // No length: the body runs until the server closes, past the cap.
    return {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + std::string(64 * 1024 * 1024 + 1, 'x'), false};
  }
  // Exactly 64 * 1024 * 1024 bytes: a body at the cap itself must be accepted.
  if (t == "/at-cap") return reply(200, {{"Content-Type", "text/plain"}}, std::string(64 * 1024 * 1024, 'y'));
  // With no length and no chunking, the body ends when the server closes.
  if (t == "/until-close") return {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it", false};
  return reply(404, {}, "");
}

class ResponseSide : public ::testing::Test {
 protected:
  ProxyOutcome get(const std::string& path) { return perform({{"method", "GET"}, {"url", server.url(path)}}); }
  TestServer server{&respond};
};

// Only the media type application/json, parameters allowed, yields a parsed body with text unset.
// Other spellings, +json types, and empty or invalid JSON come back as text with a null body.
TEST_F(ResponseSide, BodyIsJsonOnlyForTheExactMediaType) {
  const struct {
    const char* path;
    long status;
    Json body;
    std::optional<std::string> text;
  } cases[] = {
      {"/json404", 404,
       Json::parse(R"({"a":9007199254740993,"b":[1,2.5,"x"],"n":-9223372036854775808,"u":18446744073709551615})"),
       std::nullopt},
      {"/json-charset", 200, Json::parse("[true]"), std::nullopt},
      {"/json-bad", 200, nullptr, "{not json"},
      {"/json-empty", 200, nullptr, ""},
      {"/json-upper", 200, nullptr, "[1]"},
      {"/json-problem", 200, nullptr, "[1]"},
      {"/gbk", 200, nullptr, "\xE4\xB8\xAD\xE6\x96\x87"},
      {"/gbk-json", 200, Json("\xE4\xB8\xAD\xE6\x96\x87"), std::nullopt},
      {"/bom", 200, nullptr, "\xC3\xA9"},
      {"/no-type", 500, nullptr, "caf\xC3\xA9 \xEF\xBF\xBD"},
      {"/until-close", 200, nullptr, "all of it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const ProxyOutcome outcome = get(c.path);
    const ProxyResponse response = response_of(outcome);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.text, c.text);
    // The answer to the page must always be writable as JSON.
    EXPECT_NO_THROW(to_json_value(response).dump());
  }
  const ProxyResponse exact = response_of(get("/json404"));
  // The value past 2^53 must stay an exact integer, the largest uint64 must read back unsigned,
  // and 2.5 must stay a float.
  EXPECT_TRUE(exact.body["a"].is_number_integer());
  EXPECT_EQ(exact.body["a"].get<std::int64_t>(), 9007199254740993);
  EXPECT_EQ(exact.body["u"].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_TRUE(exact.body["b"][1].is_number_float());
  const Json page = to_json_value(exact);
  // In the page-facing value, an absent error and an absent text are both written as null.
  EXPECT_EQ(page["error"], nullptr);
  EXPECT_EQ(page["text"], nullptr);
  EXPECT_EQ(page["headers"]["content-type"], "application/json");
}

TEST_F(ResponseSide, DeeplyNestedJsonComesBackAsText) {
  const ProxyResponse response = response_of(get("/json-deep"));
  // A body the parser rejects falls back to text instead of failing the request.
  EXPECT_TRUE(response.body.is_null());
  ASSERT_TRUE(response.text);
  EXPECT_EQ(response.text->size(), 200000u);
  EXPECT_NO_THROW(to_json_value(response).dump());
}

TEST_F(ResponseSide, HeadersKeepTheLastVisibleAsciiValue) {
  const ProxyResponse response = response_of(get("/cookies"));
  // Of two Set-Cookie headers, only the later one is kept.
  EXPECT_EQ(response.headers.at("set-cookie"), "b=2");
  // A value with a byte above 0x7F is dropped; a tab, as x-tab shows, is kept.
  EXPECT_FALSE(response.headers.contains("x-high"));
  EXPECT_EQ(response.headers.at("x-tab"), "a\tb");
  // The later x-twice value has a byte above 0x7F, so the earlier visible one stays.
  EXPECT_EQ(response.headers.at("x-twice"), "ok");
  EXPECT_EQ(response.headers.at("content-length"), "0");
  for (const auto& [name, value] : response.headers) {
    // Every kept header name is lower case.
    for (const char c : name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << name;
  }
}

TEST_F(ResponseSide, TenRedirectsAreFollowedAndTheEleventhFails) {
  const ProxyResponse ten = response_of(get("/redirect/10"));
  EXPECT_EQ(ten.status, 200);
  EXPECT_EQ(ten.text, "arrived");
  EXPECT_EQ(ten.headers.count("location"), 0u);  // the final response's headers only
  // "/redirect/11" needs an eleventh redirect; the failure text must mention the limit of 10.
  const std::string failure = failure_of(get("/redirect/11"));
  EXPECT_TRUE(failure.starts_with("Request failed: ")) << failure;
  EXPECT_NE(failure.find("10"), std::string::npos) << failure;
}

// The prefix depends on whether the head arrived complete: a cut body gives "Failed to read
// response body: ", while a cut head or no reply gives "Request failed: ".
TEST_F(ResponseSide, CutShortTransfersFailByWhereTheyStopped) {
  const struct {
    const char* path;
    const char* prefix;
  } cases[] = {
      {"/short-body", "Failed to read response body: "},
      {"/short-chunk", "Failed to read response body: "},
      {"/short-head", "Request failed: "},
      {"/no-reply", "Request failed: "},
  };
  for (const auto& c : cases) {
    const std::string failure = failure_of(get(c.path));
    EXPECT_TRUE(failure.starts_with(c.prefix)) << c.path << ": " << failure;
    EXPECT_GT(failure.size(), std::string(c.prefix).size()) << c.path;
  }
}

TEST_F(ResponseSide, BodiesAreCappedAt64MiB) {
  const struct {
    const char* path;
    const char* failure;
  } cases[] = {
      {"/huge-length", "the response body is larger than 64 MiB"},
      {"/endless", "Failed to read response body: the response body is larger than 64 MiB"},
  };
  // A loaded machine may serve these 64 MiB slowly enough to stall the transfer a while: the default
  // stall limit is not what is tested here, the default cap is.
  ProxyLimits patient;
  // A 600 s stall limit means only the body cap can end these transfers.
  patient.stall_seconds = 600;
  const auto get_patiently = [&](const std::string& path) {
    return perform_proxy_request(Json{{"method", "GET"}, {"url", server.url(path)}}.get<ProxyRequest>(), patient);
  };
  for (const auto& c : cases) {
    const std::string failure = failure_of(get_patiently(c.path));
    // ends_with, because the failure from the declared length may carry its own prefix.
    EXPECT_TRUE(failure.ends_with(c.failure)) << c.path << ": " << failure;
  }
  const ProxyResponse at_cap = response_of(get_patiently("/at-cap"));
  ASSERT_TRUE(at_cap.text);
  EXPECT_EQ(at_cap.text->size(), 64u * 1024 * 1024);
}

// Sends a response head, then one body byte every `gap`, `count` times; or, with count 0, the
// head only and then nothing until the test ends.
class TrickleServer {
 public:
  // Binds port 0 on loopback so the system picks a free port, which getsockname then reads back.
  TrickleServer(int count, std::chrono::milliseconds gap) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread serves one connection only; the request it reads is ignored.
    thread_ = std::thread([this, count, gap] {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char buf[4096];
      (void)::recv(client, buf, sizeof buf, 0);
      // With count 0, one byte is declared but never sent, so the client waits on the body.
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(count == 0 ? 1 : count) +
          "\r\n\r\n";
      (void)::send(client, head.data(), head.size(), MSG_NOSIGNAL);
      // Checking stop_ lets the destructor end the gaps early instead of waiting out every one.
      for (int i = 0; i < count && !stop_; ++i) {
        std::this_thread::sleep_for(gap);
        (void)::send(client, "z", 1, MSG_NOSIGNAL);
      }
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ::close(client);
    });
  }
  ~TrickleServer() {
    // stop_ is set first, and shutdown wakes an accept that may still block, so join can return
    // before the socket is closed.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(Stalls, ACallWithoutProgressFailsButASlowOneFinishes) {
  ProxyLimits limits;
  // A 2 s limit keeps the three cases below short.
  limits.stall_seconds = 2;
  const auto request = Json{{"method", "GET"}, {"url", ""}};
  auto run = [&](const std::string& url) {
    Json r = request;
    r["url"] = url;
    return perform_proxy_request(r.get<ProxyRequest>(), limits);
  };
  {
    // "/" is held without any reply, so the request stalls before a head arrives.
    TestServer silent([](const SeenRequest& seen) {
      return seen.target == "/" ? CannedReply{"", true} : reply(404, {}, "");
    });
    const std::string failure = failure_of(run(silent.url("/")));
    EXPECT_TRUE(failure.starts_with("Request failed: ")) << failure;
    // The held connection is let go before the server's destructor runs.
    silent.release_hung();
  }
  {
    // Count 0: a complete head, then silence while the body is awaited.
    TrickleServer stalled(0, std::chrono::milliseconds(0));
    const std::string failure = failure_of(run(stalled.url()));
    EXPECT_TRUE(failure.starts_with("Failed to read response body: ")) << failure;
  }
  {
    // Longer in all than the stall limit, but never two seconds without a byte.
    TrickleServer slow(8, std::chrono::milliseconds(400));
    // Eight bytes at 400 ms gaps take about 3.2 s in all, longer than the 2 s limit, yet no gap
    // comes near it.
    const ProxyResponse response = response_of(run(slow.url()));
    EXPECT_EQ(response.text, "zzzzzzzz");
  }
}

TEST(Stalls, DefaultsAllowAMinuteWithoutProgressAnd64MiB) {
  const ProxyLimits limits;
  EXPECT_EQ(limits.connect_seconds, 60);
  EXPECT_EQ(limits.stall_seconds, 60);
  EXPECT_EQ(limits.max_body_mib, 64u);
}

}  // namespace
}  // namespace quorix
