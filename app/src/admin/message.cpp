/*
 * Filters the headers that cross between the console's pages and the server, and builds the
 * answers made locally. A request header is looked up by name and then handed to header_pair,
 * which applies the value rule; passes_response_header judges the name alone, so its caller
 * applies header_pair as well. Error answers go through json_response and then response, and so
 * carry "no-store" too.
 */
#include "admin/message.hpp"

#include <algorithm>
#include <cctype>

namespace kor::admin {

namespace {

// An empty value passes. Carriage return and line feed fail, so a value cannot start another
// header line.
bool value_passes(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto b = static_cast<unsigned char>(ch);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for a negative char.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<Header> copy_request_header(const Request& req, std::string_view name) {
  for (const auto& [n, v] : req.headers) {
    // The first match decides: if its value fails the rule the result is empty, even when a later
    // header of the same name would pass. The pair takes the spelling of `name`, not the page's.
    if (same_name(n, name)) return header_pair(std::string(name), v);
  }
  return std::nullopt;
}

bool passes_response_header(std::string_view name) {
  static constexpr std::string_view kPassed[] = {
      "content-type",    "cache-control",   "content-security-policy", "x-content-type-options",
      "x-frame-options", "referrer-policy", "content-disposition"};
  // The comparison is exact, so a name matches only in lower case.
  return std::find(std::begin(kPassed), std::end(kPassed), name) != std::end(kPassed);
}

std::optional<Header> header_pair(std::string name, std::string value) {
  if (!value_passes(value)) return std::nullopt;
  return Header{std::move(name), std::move(value)};
}

Response response(int status, std::string content_type, std::string body) {
  Response r;
  r.status = status;
  r.headers = {{"content-type", std::move(content_type)}, {"cache-control", "no-store"}};
  r.body = std::move(body);
  return r;
}

Response json_response(int status, const nlohmann::ordered_json& value) {
  std::string body;
  try {
    body = value.dump();
  } catch (const std::exception&) {
    // dump() throws on text that is not valid UTF-8; the answer then keeps its status but has an
    // empty body.
    body.clear();
  }
  return response(status, "application/json", std::move(body));
}

Response error_response(int status, const std::string& code, std::optional<std::string> detail) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["error"] = code;
  if (detail) v["detail"] = *detail;
  return json_response(status, v);
}

}  // namespace kor::admin
