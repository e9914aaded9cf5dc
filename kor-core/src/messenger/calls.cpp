/*
 * Carries out call signalling as single HTTP requests on a connection that the caller supplies.
 * Path helpers build the address, the connection sends the request, and separate readers turn the
 * answer into plain values, so the readers work without any network. Joining yields the
 * participant id that answering, polling and leaving need afterwards.
 */
#include "messenger/calls.hpp"

#include "messenger/requests.hpp"
#include "session/connection.hpp"

namespace kor::messenger::calls {

namespace {

// The ids are percent-encoded like every other path segment, so an id can
// never reach another endpoint of the server.
std::string call_path(const std::string& conversation, std::string_view rest) {
  return conversation_path(conversation, "/call" + std::string(rest));
}

// Builds the path of one participant below the call: the id ".." with "/leave" gives
// "/call/%2E%2E/leave" after the conversation's part.
std::string participant_path(const std::string& conversation, const std::string& participant,
                             std::string_view rest) {
  // "." and ".." alone would move up the path.
  std::string seg = participant == "." ? "%2E" : participant == ".." ? "%2E%2E" : percent_encode(participant);
  return call_path(conversation, "/" + seg + std::string(rest));
}

// A missing key, a value of another type and an answer that is no object all give none, so each
// caller decides whether that is an error.
std::optional<std::string> string_member(const json::Json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Joined read_join_answer(const json::Json& answer) {
  auto participant = string_member(answer, "participant");
  if (!participant) throw Error("no participant");
  auto sdp = string_member(answer, "sdp");
  if (!sdp) throw Error("no answer");
  return Joined{std::move(*participant), std::move(*sdp)};
}

std::optional<std::string> read_signal_answer(const session::HttpResponse& r) {
  // Tested before the general reader, since a 204 carries no body to parse.
  if (r.status == 204) return std::nullopt;
  return string_member(session::read_answer(r), "sdp");
}

IceServers read_ice_answer(const json::Json& answer, std::vector<std::string> urls) {
  IceServers s;
  s.urls = std::move(urls);
  // Unlike in a join answer, missing credentials are no error here and become empty strings.
  s.username = string_member(answer, "username").value_or("");
  s.credential = string_member(answer, "credential").value_or("");
  return s;
}

std::vector<std::string> relay_urls(const session::TunnelLink& tunnel) {
  std::vector<std::string> urls;
  // Sockets for other ports are skipped; without a match the list stays empty, which ice_servers
  // reports as an error.
  for (const auto& [port, addr] : tunnel.udp())
    if (port == session::kRelayPort) urls.push_back("turn:" + addr.to_string() + "?transport=udp");
  return urls;
}

Joined join(const session::Connection& c, const std::string& conversation, const std::string& offer) {
  return read_join_answer(c.post(call_path(conversation, "/join"), json::Json{{"sdp", offer}}));
}

void answer(const session::Connection& c, const std::string& conversation, const std::string& participant,
            const std::string& sdp) {
  c.post_ok(participant_path(conversation, participant, "/answer"), json::Json{{"sdp", sdp}});
}

std::optional<std::string> signal(const session::Connection& c, const std::string& conversation,
                                  const std::string& participant) {
  // Built and authorized by hand because it must go out on the waiting client, which lets the
  // server hold the request open until it has an offer.
  session::HttpRequest req = c.authorize(c.request("GET", participant_path(conversation, participant, "/signal")));
  return read_signal_answer(c.wait_client().send(std::move(req)));
}

json::Json status(const session::Connection& c, const std::string& conversation) {
  return c.get(call_path(conversation, ""));
}

void decline(const session::Connection& c, const std::string& conversation) {
  c.post_ok(call_path(conversation, "/decline"), json::Json::object());
}

void leave(const session::Connection& c, const std::string& conversation, const std::string& participant) {
  c.post_ok(participant_path(conversation, participant, "/leave"), json::Json::object());
}

IceServers ice_servers(const session::Connection& c) {
  // The relay addresses come from the tunnel alone; the server's answer supplies just the username
  // and credential.
  std::vector<std::string> urls = relay_urls(c.tunnel());
  if (urls.empty()) throw Error("no call relay in the tunnel");
  return read_ice_answer(c.get("/calls/ice"), std::move(urls));
}

}  // namespace kor::messenger::calls
