// The server's call answers and the call descriptions of the change feed:
// two bytes of HTTP status (big-endian), then the body. The join, signal and
// ICE readers give a value or a kor::Error; a body {"before", "now"} of two
// conversation descriptions goes through the call bookkeeping, whose notices
// must name the conversation and whose log entry must be the caller's own.
#include <cstdint>

#include "fuzz_support.hpp"
#include "messenger/call_book.hpp"
#include "messenger/calls.hpp"
#include "util/error.hpp"

using namespace kor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  session::HttpResponse r;
  r.status = in.u16();
  std::string_view body = in.rest_text();
  r.body.assign(body.begin(), body.end());

  try {
    (void)messenger::calls::read_signal_answer(r);
    fuzz::require(session::is_success(r.status), "a refusal was read as an offer");
  } catch (const Error& e) {
    if (!session::is_success(r.status)) fuzz::require(e.api_error() != nullptr, "a refusal without its ApiError");
  }
  json::Json v;
  try {
    v = json::parse(r.body);
  } catch (const Error&) {
    return 0;
  }
  try {
    (void)messenger::calls::read_join_answer(v);
    fuzz::require(v.is_object() && v["participant"].is_string(), "a join answer without its participant");
  } catch (const Error&) {
  }
  auto ice = messenger::calls::read_ice_answer(v, {"turn:127.0.0.1:1?transport=udp"});
  fuzz::require(ice.urls.size() == 1, "the relay URLs were lost");

  if (!v.is_object() || !v.contains("now")) return 0;
  try {
    std::optional<messenger::ConversationInfo> before;
    if (v.contains("before") && !v["before"].is_null()) before = messenger::ConversationInfo::from_json(v["before"]);
    auto now = messenger::ConversationInfo::from_json(v["now"]);
    auto book = messenger::call_bookkeeping(before, now, "me", {"k-logged"});
    for (const auto& n : book.notices) fuzz::require(n.conversation == now.id, "a notice for another conversation");
    if (book.log) {
      fuzz::require(book.log->call.started_by == "me", "a log owed for somebody else's call");
      fuzz::require(book.log->call.id != "k-logged", "a call logged twice");
    }
  } catch (const Error&) {
  }
  return 0;
}
