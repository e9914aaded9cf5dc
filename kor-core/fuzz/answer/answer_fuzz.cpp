// Server answers: two bytes of HTTP status (big-endian), then the body. Every
// reader of an answer (enrollment, session, sign-in steps, messaging records)
// either gives its value or throws a kor::Error (an ApiError for a refusal),
// whatever the server sends. The names a conversation carries read back the
// same once stored, and cleaning a cleaned text changes nothing.
#include <cstdint>

#include "enroll/enrollment.hpp"
#include "fuzz_support.hpp"
#include "messenger/records.hpp"
#include "session/answer.hpp"
#include "session/connection.hpp"
#include "session/signin.hpp"
#include "util/clean_text.hpp"
#include "util/error.hpp"

using namespace kor;

namespace {

template <class T>
void read_as(const session::HttpResponse& r) {
  try {
    (void)session::read_answer<T>(r);
    fuzz::require(session::is_success(r.status), "a refusal was read as a value");
  } catch (const Error& e) {
    if (!session::is_success(r.status))
      fuzz::require(e.api_error() && e.api_error()->status == r.status, "a refusal without its ApiError");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  session::HttpResponse r;
  r.status = in.u16();
  std::string_view body = in.rest_text();
  r.body.assign(body.begin(), body.end());

  read_as<json::Json>(r);
  read_as<enroll::EnrollResponse>(r);
  read_as<session::SessionUser>(r);
  read_as<session::AuthState>(r);
  read_as<messenger::SyncAnswer>(r);
  read_as<messenger::ConversationInfo>(r);
  read_as<messenger::ServerMessage>(r);
  read_as<messenger::Presence>(r);
  read_as<messenger::DirectoryEntry>(r);
  read_as<messenger::CallInfo>(r);
  if (session::is_success(r.status)) {
    try {
      const auto c = session::read_answer<messenger::ConversationInfo>(r);
      const auto again = messenger::ConversationInfo::from_json(json::parse(c.to_json().dump()));
      fuzz::require(again.name == c.name && again.topic == c.topic && again.device_names == c.device_names,
                    "stored names read back different");
      for (size_t i = 0; i < c.members.size(); ++i)
        fuzz::require(again.members[i].display_name == c.members[i].display_name, "a stored member name changed");
    } catch (const Error&) {
    }
  }
  const std::string clean = util::strip_controls(body);
  fuzz::require(util::strip_controls(clean) == clean, "cleaning a cleaned text changed it");
  // A sign-in answer becomes a step or a clear error.
  if (session::is_success(r.status)) {
    try {
      (void)session::parse_login_step(json::parse(r.body));
    } catch (const Error&) {
    }
  }
  try {
    session::check_status(r);
  } catch (const Error&) {
  }
  ApiError e = session::api_error_of(r.status, r.body);
  fuzz::require(e.status == r.status, "the ApiError lost the status");
  (void)e.display();
  return 0;
}
