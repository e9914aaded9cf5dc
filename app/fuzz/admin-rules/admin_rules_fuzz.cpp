// What a console page asks of the "koradmin" scheme: the first line of the
// input is the requested URI, each further line a request header
// "name:value". A path that passes stays under "/admin" (no dot segment, no
// empty segment, no encoded separator, only visible ASCII), and every header
// that is copied or handed back has a clean value.
#include <cstdint>
#include <string>
#include <string_view>

#include "admin/message.hpp"
#include "admin/path.hpp"
#include "fuzz_support.hpp"
#include "util/error.hpp"

using namespace kor;

namespace {

bool clean_value(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// The path's segments as the server resolves them never climb out.
bool stays_under_admin(std::string_view pq) {
  std::string_view path = pq.substr(0, pq.find('?'));
  if (path.empty() || path.front() != '/') return false;
  size_t pos = 1;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view seg = path.substr(pos, next - pos);
    if (seg == "." || seg == ".." || (seg.empty() && next != path.size())) return false;
    pos = next + 1;
  }
  for (char c : pq)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
  return path.find('\\') == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text_of(data, size);
  size_t eol = text.find('\n');
  admin::Request req;
  req.uri = std::string(text.substr(0, eol));
  std::string_view rest = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    size_t colon = line.find(':');
    req.headers.emplace_back(std::string(line.substr(0, colon)),
                             colon == std::string_view::npos ? std::string() : std::string(line.substr(colon + 1)));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }

  std::string pq = admin::path_and_query(req.uri);
  std::string local = admin::local_path(req.uri);
  fuzz::require(!local.empty() && local.find('?') == std::string::npos, "the local path holds a query");
  try {
    admin::check_forwarded_path(pq);
    fuzz::require(stays_under_admin(pq), "a path that leaves /admin passed");
  } catch (const Error&) {
  }

  for (const char* name : admin::kCopiedRequestHeaders)
    if (auto h = admin::copy_request_header(req, name)) fuzz::require(clean_value(h->second), "a dirty header was copied");
  for (const auto& [name, value] : req.headers) {
    (void)admin::passes_response_header(name);
    if (auto h = admin::header_pair(name, value)) fuzz::require(clean_value(h->second), "a dirty header value passed");
  }
  return 0;
}
