/*
 * Splits a request URI into path and query without decoding anything, and refuses a path that
 * could climb out of the prefix it is appended to. path_and_query and local_path both build on
 * after_authority, so they agree on where the path begins. check_forwarded_path expects the form
 * path_and_query returns, and reports a refusal by throwing.
 */
#include "admin/path.hpp"

#include <algorithm>
#include <cctype>

#include "util/error.hpp"

namespace kor::admin {

namespace {

// The part after "scheme://authority", up to the fragment.
std::string_view after_authority(std::string_view uri) {
  // The fragment goes first, so a "://" inside it is not taken for the end of the scheme.
  if (auto hash = uri.find('#'); hash != std::string_view::npos) uri = uri.substr(0, hash);
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return uri;
  std::string_view rest = uri.substr(scheme_end + 3);
  auto start = rest.find_first_of("/?");
  return start == std::string_view::npos ? std::string_view{} : rest.substr(start);
}

bool encoded_separator(std::string_view s, size_t i) {
  // Two characters must follow the percent sign, so a cut-off "%2" at the end is no match and
  // nothing is read past the end.
  if (s[i] != '%' || i + 2 >= s.size()) return false;
  char hi = s[i + 1];
  char lo = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i + 2])));
  // %2e ".", %2f "/", %5c "\".
  return (hi == '2' && (lo == 'e' || lo == 'f')) || (hi == '5' && lo == 'c');
}

[[noreturn]] void invalid() { throw Error("invalid path"); }

}  // namespace

std::string path_and_query(std::string_view uri) {
  std::string_view rest = after_authority(uri);
  if (rest.empty()) return "/";
  if (rest.front() == '?') return "/" + std::string(rest);
  return std::string(rest);
}

std::string local_path(std::string_view uri) {
  std::string_view rest = after_authority(uri);
  rest = rest.substr(0, rest.find('?'));
  return rest.empty() ? "/" : std::string(rest);
}

void check_forwarded_path(std::string_view pq) {
  if (pq.empty() || pq.front() != '/') invalid();
  if (!std::all_of(pq.begin(), pq.end(), [](char ch) {
        auto b = static_cast<unsigned char>(ch);
        return b > 0x20 && b < 0x7F;
      }))
    invalid();
  // The separator and segment rules stop at the query: "/a?next=../b" passes.
  std::string_view path = pq.substr(0, pq.find('?'));
  if (path == "/") return;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\' || encoded_separator(path, i)) invalid();
  }
  // Segments between slashes; a trailing slash ends the last one.
  size_t pos = 1;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view seg = path.substr(pos, next - pos);
    bool last = next == path.size();
    // For "/users/" the last segment is empty and allowed; for "/a//b" the empty segment at
    // position 3 is not the last, so it is refused.
    if ((seg.empty() && !last) || seg == "." || seg == "..") invalid();
    pos = next + 1;
  }
}

}  // namespace kor::admin
