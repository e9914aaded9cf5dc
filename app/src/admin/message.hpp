// The HTTP messages of the administration console's "koradmin" scheme: a
// request of the "admin" window's web view, the answer handed back, and the
// header rules between the pages and the server.
//
// A header value is copied or passed only when every byte of it is a tab or
// a byte from 0x20 to 0x7E; otherwise that header is left out.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kor::admin {

using Header = std::pair<std::string, std::string>;

struct Request {
  std::string method = "GET";
  std::string uri;  // "koradmin://localhost/users?page=2"
  std::vector<Header> headers;
  std::string body;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
};

// Takes the one response of a request; may be called from any thread.
using Responder = std::function<void(Response)>;

// Request headers copied to the server, in this order.
inline constexpr const char* kCopiedRequestHeaders[] = {"content-type", "x-korvale", "accept"};

// The request header's first value (names compared without case), when it
// is present and its value passes the value rule.
std::optional<Header> copy_request_header(const Request& req, std::string_view name);
// True for the seven server answer headers handed back to the pages.
bool passes_response_header(std::string_view name);
// The pair, when the value passes the value rule.
std::optional<Header> header_pair(std::string name, std::string value);

// A locally made answer: "content-type" and "cache-control: no-store".
Response response(int status, std::string content_type, std::string body);
// The value serialised compactly, as "application/json".
Response json_response(int status, const nlohmann::ordered_json& value);
// {"error": code} or {"error": code, "detail": detail}.
Response error_response(int status, const std::string& code, std::optional<std::string> detail = std::nullopt);

}  // namespace kor::admin
