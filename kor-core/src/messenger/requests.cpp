/*
 * Builds request paths, reads single members of an answer without failing on a missing or mistyped
 * one, and classifies exceptions. The functions share no state. Sending uses them together:
 * conversation_path names the target, int_or_zero reads the new seq, and as_error and is_api_code
 * decide whether a failed post is tried again.
 */
#include "messenger/requests.hpp"

#include <algorithm>
#include <limits>

#include "util/utf8.hpp"

namespace kor::messenger {

std::string percent_encode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // The high half of the byte comes first: 0xC3 gives 12 and 3, so "%C3". The unsigned copy
      // keeps the index within 0 to 15 where char is signed.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string conversation_path(const std::string& id, std::string_view rest) {
  // "." and ".." alone would move up the path.
  std::string seg = id == "." ? "%2E" : id == ".." ? "%2E%2E" : percent_encode(id);
  // `rest` is added as it stands, so the caller encodes whatever needs it.
  return "/conversations/" + seg + std::string(rest);
}

bool usable_conversation_id(std::string_view id) {
  return !id.empty() && id.size() <= 255 && utf8::valid(id) &&
         std::none_of(id.begin(), id.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::int64_t int_or_zero(const json::Json& answer, const char* key) {
  if (!answer.is_object()) return 0;
  auto it = answer.find(key);
  if (it == answer.end()) return 0;
  // Tested first because is_number_integer() also holds for unsigned values: 9223372036854775808,
  // one past the signed maximum, gives 0 here instead of turning negative.
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u)
                                                                                    : 0;
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

std::string text_or_empty(const json::Json& answer, const char* key) {
  if (!answer.is_object()) return {};
  auto it = answer.find(key);
  return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Error as_error(const std::exception& e) {
  // Copying the Error itself keeps its api_error(), which callers check for the server's status.
  if (auto* k = dynamic_cast<const Error*>(&e)) return *k;
  return Error::from(e);
}

bool is_api_code(const std::exception& e, std::string_view code) {
  auto* k = dynamic_cast<const Error*>(&e);
  const ApiError* a = k ? k->api_error() : nullptr;
  return a && a->code == code;
}

}  // namespace kor::messenger
