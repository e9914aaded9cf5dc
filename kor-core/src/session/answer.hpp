// Reading the server's answers.
//
// read_answer is the one reader of server answers: a status in 200..299 gives
// the wanted value (204 reads as JSON null), any other status the ApiError of
// the error body {"error", "field", "reason"}.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace kor::session {

// A received HTTP answer.
struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;
  // The final answer's header fields in their order, names in lower case,
  // values without surrounding white space.
  std::vector<std::pair<std::string, std::string>> headers = {};
};

inline bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The ApiError made of a refusal (status outside 200..299) and its body. A
// body that is not a JSON object counts as an object without members.
ApiError api_error_of(std::uint16_t status, std::string_view body);

// How a wanted type is read from JSON: json::Json is taken as it is; any
// other type T is read by T::from_json(const json::Json&), which throws on a
// value it does not accept (null included, unless the type accepts null).
template <class T>
T read_json_as(const json::Json& v) {
  if constexpr (std::is_same_v<T, json::Json>) {
    return v;
  } else {
    return T::from_json(v);
  }
}

namespace detail {
json::Json parse_success_body(std::string_view body);  // "invalid answer from the server"
[[noreturn]] void throw_refusal(const HttpResponse& r);
}  // namespace detail

// 204: the type read from null ("unexpected empty answer" when it refuses
// null); other 2xx: the body read as the type ("invalid answer from the
// server" over the reader's error); anything else: the ApiError.
template <class T = json::Json>
T read_answer(const HttpResponse& r) {
  if (r.status == 204) {
    try {
      return read_json_as<T>(json::Json(nullptr));
    } catch (const std::exception&) {
      throw Error("unexpected empty answer");
    }
  }
  if (!is_success(r.status)) detail::throw_refusal(r);
  json::Json v = detail::parse_success_body(r.body);
  try {
    return read_json_as<T>(v);
  } catch (const json::ValueError& e) {
    // Read from the raw body: the refusal says where in it.
    throw Error("invalid answer from the server", json::located(e, r.body, v));
  } catch (const std::exception& e) {
    throw Error("invalid answer from the server", Error::from(e));
  }
}

// Succeeds for a status in 200..299 (the body is not looked at), otherwise
// throws the ApiError that read_answer makes of the answer.
void check_status(const HttpResponse& r);

}  // namespace kor::session
