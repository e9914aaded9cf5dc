/*
 * Turns refused server answers into ApiError values and parses the bodies of successful ones. A
 * refusal yields an error even when its body is unreadable.
 */
#include "session/answer.hpp"

#include "util/utf8.hpp"

namespace kor::session {

namespace {
constexpr size_t kMaxReason = 600;
}

ApiError api_error_of(std::uint16_t status, std::string_view body) {
  ApiError e;
  e.status = status;
  // Stays in place when the body is not JSON, is not an object or has no string "error".
  e.code = "internal";
  json::Json v;
  try {
    v = json::parse(body);
  } catch (const std::exception&) {
    return e;
  }
  if (!v.is_object()) return e;
  if (auto it = v.find("error"); it != v.end() && it->is_string()) e.code = it->get<std::string>();
  if (auto it = v.find("field"); it != v.end() && it->is_string()) e.field = it->get<std::string>();
  if (auto it = v.find("reason"); it != v.end() && it->is_string()) {
    const auto& reason = it->get_ref<const std::string&>();
    // An empty reason is treated like a missing one, and a long one is shortened to the kMaxReason
    // limit.
    if (!reason.empty()) e.reason = utf8::prefix(reason, kMaxReason);
  }
  return e;
}

namespace detail {

json::Json parse_success_body(std::string_view body) {
  try {
    return json::parse(body);
  } catch (const std::exception& e) {
    throw Error("invalid answer from the server", Error::from(e));
  }
}

void throw_refusal(const HttpResponse& r) { throw Error::api(api_error_of(r.status, r.body)); }

}  // namespace detail

void check_status(const HttpResponse& r) {
  if (!is_success(r.status)) detail::throw_refusal(r);
}

}  // namespace kor::session
