// Two devices in a call without a media unit on the server: the second
// joiner's offer is handed to the first joiner as a renegotiation offer, and
// the first joiner's answer becomes the second's join answer; the first one
// got a stand-in answer that connects nowhere until then.
#include <chrono>
#include <sstream>

#include "credentials.hpp"
#include "orgserver.hpp"
#include "util/bytes.hpp"

namespace kor::orgserver {

namespace {

constexpr auto kAnswerWait = std::chrono::seconds(20);

std::string random_hex(std::size_t bytes) { return hex_encode(random_bytes(bytes)); }

}  // namespace

std::string stand_in_answer(const std::string& offer) {
  std::istringstream in(offer);
  std::ostringstream session, media;
  const std::string ufrag = random_hex(4);
  const std::string pwd = random_hex(12);
  std::string fingerprint;
  for (const auto b : random_bytes(32)) {
    static const char* kHex = "0123456789ABCDEF";
    if (!fingerprint.empty()) fingerprint += ':';
    fingerprint += kHex[b >> 4];
    fingerprint += kHex[b & 15];
  }
  session << "v=0\r\no=- " << (random_bytes(1)[0] + 1000) << " 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("a=group:", 0) == 0) session << line << "\r\n";
    if (line.rfind("m=", 0) == 0) {
      // "m=<media> <port> <proto> <formats>": the same media and formats.
      std::istringstream m(line.substr(2));
      std::string kind, port, proto, formats, f;
      m >> kind >> port >> proto;
      while (m >> f) formats += " " + f;
      media << "m=" << kind << " 9 " << proto << formats << "\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n"
            << "a=ice-ufrag:" << ufrag << "\r\na=ice-pwd:" << pwd << "\r\na=fingerprint:sha-256 " << fingerprint
            << "\r\na=setup:active\r\na=recvonly\r\na=rtcp-mux\r\n";
    } else if (line.rfind("a=mid:", 0) == 0 || line.rfind("a=rtpmap:", 0) == 0 || line.rfind("a=fmtp:", 0) == 0 ||
               line.rfind("a=rtcp-fb:", 0) == 0) {
      media << line << "\r\n";
    }
  }
  return session.str() + media.str();
}

std::optional<std::string> relay_join(Messaging& m, std::unique_lock<std::mutex>& lock, const std::string& conversation,
                                      const std::string& participant, const std::string& offer) {
  auto first = [&]() -> CallMember* {
    auto it = m.conversations.find(conversation);
    if (it == m.conversations.end() || !it->second.call) return nullptr;
    for (auto& p : it->second.call->participants)
      if (p.id != participant) return &p;
    return nullptr;
  };
  CallMember* other = first();
  if (!other) return stand_in_answer(offer);
  other->answer.clear();
  other->offers.push_back(offer);
  const std::string other_id = other->id;
  m.changed.notify_all();
  bool answered = m.changed.wait_for(lock, kAnswerWait, [&] {
    CallMember* p = first();
    return m.closing || !p || p->id != other_id || !p->answer.empty();
  });
  CallMember* p = first();
  if (!answered || !p || p->id != other_id || p->answer.empty()) return std::nullopt;
  return p->answer;
}

}  // namespace kor::orgserver
