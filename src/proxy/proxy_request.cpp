/*
 * Reads a proxy request from the page's JSON arguments, performs it on the blocking pool and
 * answers the page with the response as JSON. The readers below throw the JSON library's own
 * `type_error` and `out_of_range` exceptions, so a bad member surfaces wherever `read_arg` catches
 * them. The blocking task resolves the shared reply with the response object, or rejects it with
 * the outcome's failure text or with the text of any exception thrown.
 */
#include "proxy/proxy_request.hpp"

#include <exception>

#include "support/async_runtime.hpp"

namespace quorix {

namespace {

// Absent and null members are the same.
const Json* member(const Json& json, const char* key) {
  const auto it = json.find(key);
  if (it == json.end() || it->is_null()) return nullptr;
  return &*it;
}

// `what` is the member path as the page wrote it, for example "`headers.Accept`".
[[noreturn]] void wrong_type(const std::string& what, const Json& value) {
  throw Json::type_error::create(302, what + " must be string, but is " + value.type_name(), nullptr);
}

std::string required_string(const Json& json, const char* key) {
  const Json* value = member(json, key);
  // Absent and null both count as missing here.
  if (!value) throw Json::out_of_range::create(403, std::string("missing field `") + key + "`", nullptr);
  if (!value->is_string()) wrong_type(std::string("`") + key + "`", *value);
  return value->get<std::string>();
}

std::optional<StringPairs> string_map(const Json& json, const char* key) {
  const Json* value = member(json, key);
  if (!value) return std::nullopt;
  if (!value->is_object()) {
    throw Json::type_error::create(302, std::string("`") + key + "` must be object, but is " + value->type_name(),
                                   nullptr);
  }
  StringPairs pairs;
  for (const auto& [name, item] : value->items()) {
    // The first non-string value aborts the whole read, so no partial header list is kept.
    if (!item.is_string()) wrong_type(std::string("`") + key + "." + name + "`", item);
    pairs.emplace_back(name, item.get<std::string>());
  }
  return pairs;
}

}  // namespace

void from_json(const Json& json, ProxyRequest& request) {
  if (!json.is_object()) {
    throw Json::type_error::create(302, std::string("type must be object, but is ") + json.type_name(), nullptr);
  }
  request.url = required_string(json, "url");
  request.method = required_string(json, "method");
  // Absent or null headers become an empty list, while `query_params` below keeps absent apart
  // from empty.
  request.headers = string_map(json, "headers").value_or(StringPairs{});
  if (const Json* body = member(json, "body")) {
    request.body = *body;
  } else {
    // Needed when the same request object is read twice: a body from the earlier read would
    // otherwise be sent.
    request.body.reset();
  }
  request.query_params = string_map(json, "query_params");
}

OrderedJson to_json_value(const ProxyResponse& response) {
  OrderedJson headers = OrderedJson::object();
  for (const auto& [name, value] : response.headers) headers[name] = value;
  OrderedJson result = OrderedJson::object();
  result["status"] = response.status;
  result["headers"] = std::move(headers);
  // The parsed body keeps the reader's ascending key order.
  result["body"] = OrderedJson::parse(response.body.dump());
  result["text"] = response.text ? OrderedJson(*response.text) : OrderedJson(nullptr);
  // A result that reaches the page this way always has a null `error`, because failures go through
  // `reject` instead.
  result["error"] = nullptr;
  return result;
}

void proxy_request(const CommandCall& call) {
  auto request = read_arg<ProxyRequest>(call, "request");
  if (!request) return;
  // The task only hands the blocking transfer on; a server that never answers holds one pool
  // thread and nothing else.
  AsyncRuntime::instance().spawn_blocking([reply = call.reply, request = std::move(*request)] {
    try {
      ProxyOutcome outcome = perform_proxy_request(request);
      if (auto* response = std::get_if<ProxyResponse>(&outcome)) {
        reply->resolve(to_json_value(*response));
      } else {
        reply->reject(std::get<std::string>(outcome));
      }
    } catch (const std::exception& e) {
      reply->reject(std::string("Request failed: ") + e.what());
    }
  });
}

}  // namespace quorix
