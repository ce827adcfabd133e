#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/command.hpp"

namespace quorix {

using StringPairs = std::vector<std::pair<std::string, std::string>>;

// One HTTP request on behalf of a page. Absent and null members are the same.
struct ProxyRequest {
  std::string url;
  std::string method;
  StringPairs headers;       // in the page object's iteration order
  std::optional<Json> body;  // sent as compact JSON
  std::optional<StringPairs> query_params;
};

// Reads a request from its JSON form; a missing `url` or `method` or a member of the wrong type
// throws the JSON reader's exception, which the command turns into its argument error.
void from_json(const Json& json, ProxyRequest& request);

struct ProxyResponse {
  long status = 0;
  std::map<std::string, std::string> headers;
  Json body;                        // null unless the response was JSON
  std::optional<std::string> text;  // the whole text when `body` is null
};

OrderedJson to_json_value(const ProxyResponse& response);

// The response, or the failure text the page gets.
using ProxyOutcome = std::variant<ProxyResponse, std::string>;

// Bounds on one call. A call fails when it makes no progress for a while, not after a total time,
// so a slow large download still finishes.
struct ProxyLimits {
  long connect_seconds = 60;
  long stall_seconds = 60;        // less than one byte a second for this long
  std::size_t max_body_mib = 64;  // checked against Content-Length and while receiving
};

// Performs one request with a client of its own, made for this call and released after it.
// Blocks until the response has been read, or a limit ends it.
ProxyOutcome perform_proxy_request(const ProxyRequest& request, const ProxyLimits& limits = {});

// The command: reads `request` and answers with the outcome of perform_proxy_request. The HTTP
// work runs on the blocking pool so that no call holds up another.
void proxy_request(const CommandCall& call);

}  // namespace quorix
