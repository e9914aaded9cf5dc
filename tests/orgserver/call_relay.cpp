// Two devices in a call without a media unit on the server: the second
// joiner's offer is handed to the first joiner as a renegotiation offer, and
// the first joiner's answer becomes the second's join answer; the first one
// got a stand-in answer that connects nowhere until then. Each description
// names its streams after the participant that sends them.
#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "credentials.hpp"
#include "orgserver.hpp"
#include "util/bytes.hpp"

namespace kor::orgserver {

namespace {

constexpr auto kAnswerWait = std::chrono::seconds(20);

std::string random_hex(std::size_t bytes) { return hex_encode(random_bytes(bytes)); }

// The media streams of a description named as a media unit names them: the
// sender's participant id for its first stream (voice and camera) and that
// id with ".screen" for its second.
std::string label_streams(std::string sdp, const std::string& participant) {
  std::vector<std::string> streams;
  for (std::size_t at = sdp.find("a=msid:"); at != std::string::npos; at = sdp.find("a=msid:", at + 1)) {
    std::size_t start = at + 7;
    std::string id = sdp.substr(start, sdp.find_first_of(" \r\n", start) - start);
    if (id.empty() || id == "-" || std::find(streams.begin(), streams.end(), id) != streams.end()) continue;
    streams.push_back(id);
  }
  for (std::size_t i = 0; i < streams.size() && i < 2; ++i) {
    const std::string name = i == 0 ? participant : participant + ".screen";
    for (std::size_t at = sdp.find(streams[i]); at != std::string::npos; at = sdp.find(streams[i], at + name.size()))
      sdp.replace(at, streams[i].size(), name);
  }
  return sdp;
}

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
  if (!first()) return stand_in_answer(offer);
  // An offer after the stand-in restarts the first joiner's connectivity
  // checks: its first answer may leave before it has gathered its relay
  // candidate. The same offer again (no restart now) gets an answer that
  // names it.
  std::optional<std::string> answer;
  for (int round = 0; round < 4 && !(answer && answer->find("a=candidate") != std::string::npos); ++round) {
    if (round > 0) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      lock.lock();
    }
    CallMember* other = first();
    if (!other) return std::nullopt;
    other->answer.clear();
    other->offers.push_back(label_streams(offer, participant));
    const std::string other_id = other->id;
    m.changed.notify_all();
    bool answered = m.changed.wait_for(lock, kAnswerWait, [&] {
      CallMember* p = first();
      return m.closing || !p || p->id != other_id || !p->answer.empty();
    });
    CallMember* p = first();
    if (!answered || !p || p->id != other_id || p->answer.empty()) return std::nullopt;
    answer = label_streams(p->answer, other_id);
  }
  return answer;
}

}  // namespace kor::orgserver
