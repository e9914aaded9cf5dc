// Call signalling with the organisation's server and the ICE servers of the
// tunnel's call relay. Each operation is one request through the shared
// connection and keeps no state; failures throw kor::Error (the server's
// refusals as ApiError), which the commands turn into UI error strings.
//
// The server holds one call per conversation: a device joins with an SDP
// offer and gets its participant id and the server's answer; the server's
// later offers are fetched by long polling the participant's signal path and
// answered; leaving ends the participant, declining refuses a ringing call.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "session/answer.hpp"
#include "util/json.hpp"

namespace kor::session {
class Connection;
class TunnelLink;
}  // namespace kor::session

namespace kor::messenger::calls {

struct Joined {
  std::string participant;
  std::string sdp;
};

struct IceServers {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

// The readers of the server's answers (outside input).
// {"participant": text, "sdp": text}; "no participant", "no answer".
Joined read_join_answer(const json::Json& answer);
// 204: none; another 2xx: the answer's "sdp" when it is a string, else none;
// any other status: its ApiError.
std::optional<std::string> read_signal_answer(const session::HttpResponse& r);
// The answer's "username" and "credential" when they are strings, else empty.
IceServers read_ice_answer(const json::Json& answer, std::vector<std::string> urls);

// The TURN URLs of the tunnel's relay sockets for the call relay port, in
// the tunnel's order: "turn:127.0.0.1:40000?transport=udp".
std::vector<std::string> relay_urls(const session::TunnelLink& tunnel);

Joined join(const session::Connection& c, const std::string& conversation, const std::string& offer);
void answer(const session::Connection& c, const std::string& conversation, const std::string& participant,
            const std::string& sdp);
// Waits on the long-poll client (40 s) for the server's next offer.
std::optional<std::string> signal(const session::Connection& c, const std::string& conversation,
                                  const std::string& participant);
json::Json status(const session::Connection& c, const std::string& conversation);
void decline(const session::Connection& c, const std::string& conversation);
void leave(const session::Connection& c, const std::string& conversation, const std::string& participant);
// "no call relay in the tunnel" before any request when the tunnel has none.
IceServers ice_servers(const session::Connection& c);

}  // namespace kor::messenger::calls
