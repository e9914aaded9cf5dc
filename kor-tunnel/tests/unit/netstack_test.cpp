// The TCP/IP stack driven through its packet interface, against a scripted
// peer: packets in with Interface::input, packets out with take_output, time
// moved on with run_timers.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <numeric>
#include <set>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "netstack.hpp"

namespace {

using namespace kor::tunnel;

constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

struct Segment {
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t wnd = 0;
  std::uint16_t sport = 0, dport = 0;
  std::vector<std::uint8_t> options, payload;
  std::uint64_t at = 0;  // the stack's clock when the peer took it
};

std::uint32_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t s = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) s += std::uint32_t(p[i]) << 8 | p[i + 1];
  if (n & 1) s += std::uint32_t(p[n - 1]) << 8;
  return s;
}
std::uint16_t fold(std::uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<std::uint16_t>(~s);
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) { return std::uint32_t(get16(p)) << 16 | get16(p + 2); }

net::Packet build(in_addr src, in_addr dst, const Segment& s) {
  std::size_t tcp_len = 20 + s.options.size() + s.payload.size();
  net::Packet p(20 + tcp_len);
  std::uint8_t* ip = p.data();
  ip[0] = 0x45;
  put16(ip + 2, static_cast<std::uint16_t>(p.size()));
  ip[8] = 64;
  ip[9] = 6;
  std::memcpy(ip + 12, &src.s_addr, 4);
  std::memcpy(ip + 16, &dst.s_addr, 4);
  put16(ip + 10, fold(sum16(ip, 20)));
  std::uint8_t* t = ip + 20;
  put16(t, s.sport);
  put16(t + 2, s.dport);
  put32(t + 4, s.seq);
  put32(t + 8, s.ack);
  t[12] = static_cast<std::uint8_t>((20 + s.options.size()) / 4 << 4);
  t[13] = s.flags;
  put16(t + 14, s.wnd);
  std::copy(s.options.begin(), s.options.end(), t + 20);
  std::copy(s.payload.begin(), s.payload.end(), t + 20 + s.options.size());
  std::uint8_t pseudo[12] = {};
  std::memcpy(pseudo, ip + 12, 8);
  pseudo[9] = 6;
  put16(pseudo + 10, static_cast<std::uint16_t>(tcp_len));
  put16(t + 16, fold(sum16(t, tcp_len, sum16(pseudo, 12))));
  return p;
}

Segment parse(const net::Packet& p) {
  EXPECT_GE(p.size(), 40u);
  EXPECT_EQ(p[9], 6);
  std::size_t ihl = (p[0] & 0xf) * 4u;
  const std::uint8_t* t = p.data() + ihl;
  std::size_t off = (t[12] >> 4) * 4u;
  Segment s;
  s.sport = get16(t);
  s.dport = get16(t + 2);
  s.seq = get32(t + 4);
  s.ack = get32(t + 8);
  s.flags = t[13];
  s.wnd = get16(t + 14);
  s.options.assign(t + 20, t + off);
  s.payload.assign(t + off, p.data() + get16(p.data() + 2));
  return s;
}

bool seq_le(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) <= 0; }

constexpr std::uint8_t kOptEnd = 0, kOptNop = 1, kOptSack = 5, kOptTimestamp = 8;

// The body (after kind and length) of the first option `kind` in `s`.
std::optional<std::vector<std::uint8_t>> option_of(const Segment& s, std::uint8_t kind) {
  const auto& o = s.options;
  for (std::size_t i = 0; i < o.size();) {
    if (o[i] == kOptEnd) break;
    if (o[i] == kOptNop) {
      ++i;
      continue;
    }
    if (i + 1 >= o.size() || o[i + 1] < 2 || i + o[i + 1] > o.size()) break;
    if (o[i] == kind) return std::vector<std::uint8_t>(o.begin() + static_cast<std::ptrdiff_t>(i + 2),
                                                       o.begin() + static_cast<std::ptrdiff_t>(i + o[i + 1]));
    i += o[i + 1];
  }
  return std::nullopt;
}

// The timestamp option's value (TSval) in `s`, if it has one.
std::optional<std::uint32_t> timestamp_of(const Segment& s) {
  auto body = option_of(s, kOptTimestamp);
  if (!body || body->size() != 8) return std::nullopt;
  return get32(body->data());
}

// The server's end of one connection, played by the test: it keeps the
// receive state of a TCP that accepts only what fits its window.
class ScriptedPeer {
 public:
  // `start`: the stack's clock to begin at (0: now), for peers that join
  // the clock of earlier ones.
  explicit ScriptedPeer(std::uint64_t start = 0) {
    inet_pton(AF_INET, "198.18.250.2", &addr_);
    inet_pton(AF_INET, "198.18.250.1", &gw_);
    net::StackLock lock;
    now_ = start ? start : net::now_ms();
    net::run_timers(now_);
  }
  ~ScriptedPeer() {
    {
      net::StackLock lock;
      sock.reset();
    }
    iface.reset();  // takes the lock itself
  }

  // Starts a connection (over `shared` if set, else over an interface of
  // its own); the stack's SYN is in `sent`.
  void start() {
    if (!shared) iface = std::make_unique<net::Interface>(addr_, gw_, 1380);
    net::StackLock lock;
    sock = net::TcpSocket::connect(nif(), 443);
    ASSERT_TRUE(sock);
    drain();
  }

  // Connects and completes the handshake with `window` (no window scaling),
  // offering timestamps if `timestamps`; the SYN-ACK comes `delay_ms` after
  // the SYN.
  void open(std::uint16_t window, bool timestamps = false, std::uint64_t delay_ms = 0) {
    ASSERT_NO_FATAL_FAILURE(start());
    net::StackLock lock;
    if (syn_lost) advance(260, 1);  // the SYN goes again after 250 ms
    advance(delay_ms, 1);
    auto& out = sent;
    ASSERT_EQ(out.size(), syn_lost ? 2u : 1u);
    const Segment& syn = out.back();
    ASSERT_EQ(syn.flags & kSyn, kSyn);
    rcv_nxt = rcv_base = syn.seq + 1;
    port_ = syn.sport;
    window_ = window;
    timestamps_ = timestamps && timestamp_of(syn).has_value();
    if (timestamps_) ts_recent = *timestamp_of(syn);
    Segment synack = reply(kSyn | kAck);
    synack.options.insert(synack.options.begin(), {2, 4, 0x05, 0x3c});  // MSS 1340
    if (wscale >= 0) synack.options.insert(synack.options.end(), {kOptNop, 3, 3, static_cast<std::uint8_t>(wscale)});
    if (sack) synack.options.insert(synack.options.end(), {kOptNop, kOptNop, 4, 2});
    deliver(synack);
    snd_nxt = iss_ + 1;
    ASSERT_EQ(sock->state(), net::TcpState::Established);
  }

  Segment reply(std::uint8_t flags) const {
    Segment s;
    s.sport = 443;
    s.dport = port_;
    s.seq = flags & kSyn ? iss_ : snd_nxt;
    s.ack = rcv_nxt;
    s.flags = flags;
    s.wnd = window_;
    if (timestamps_) {
      s.options = {kOptNop, kOptNop, kOptTimestamp, 10, 0, 0, 0, 0, 0, 0, 0, 0};
      put32(&s.options[4], static_cast<std::uint32_t>(now_));
      put32(&s.options[8], ts_recent);
    }
    return s;
  }

  // Hands a segment to the stack and takes what it sends back.
  void deliver(const Segment& s) {
    auto p = build(gw_, addr_, s);
    nif().input(p.data(), p.size());
    drain();
  }

  // Hands segments to the stack as one batch of received packets and
  // takes what it sends back.
  void deliver_batch(const std::vector<Segment>& segments) {
    {
      net::InputBatch batch;
      for (const auto& s : segments) {
        auto p = build(gw_, addr_, s);
        nif().input(p.data(), p.size());
      }
    }
    drain();
  }

  // Moves the stack's clock on by `ms`, in steps of `step` ms.
  void advance(std::uint64_t ms, std::uint64_t step = 10) {
    for (std::uint64_t t = 0; t < ms; t += step) {
      now_ += step;
      net::run_timers(now_);
      drain();
    }
  }

  // Takes the stack's output and receives it as a TCP with the current
  // window would: data beyond the window is dropped and answered with an
  // ACK, as is every segment that is not acceptable.
  std::vector<Segment> drain() {
    std::deque<net::Packet> pkts;
    nif().take_output(pkts);
    std::vector<Segment> got;
    for (const auto& p : pkts) {
      Segment s = parse(p);
      if (shared && sock && s.sport != sock->local_port()) continue;  // another peer's
      s.at = now_;
      got.push_back(s);
      sent.push_back(s);
      if (!s.payload.empty()) {
        ++data_segments;
        if (drop_data > 0 || (lose && lose(data_segments))) {  // lost on the way
          if (drop_data > 0) --drop_data;
          continue;
        }
        if (divert && divert(s)) continue;  // a path of the test's carries it
        if (hold && hold(data_segments)) {  // overtaken by later ones
          held.emplace_back(s, hold_for);
          continue;
        }
      }
      take(s);
      for (auto it = held.begin(); it != held.end();) {
        if (!s.payload.empty() && --it->second == 0) {
          take(it->first);
          it = held.erase(it);
        } else {
          ++it;
        }
      }
    }
    return got;
  }

  // Receives one segment the stack sent.
  void take(const Segment& s) {
    {
      std::uint32_t len = static_cast<std::uint32_t>(s.payload.size());
      if (auto ts = timestamp_of(s); ts && seq_le(s.seq, rcv_nxt)) ts_recent = *ts;
      if (s.flags & kSyn) return;
      // RFC 9293 3.10.7.4: with a zero window only seq == RCV.NXT is
      // acceptable; otherwise the segment must start inside the window.
      const int shift = wscale > 0 ? wscale : 0;
      const std::uint32_t wnd = std::uint32_t(window_) << shift;
      bool acceptable = wnd == 0 ? s.seq == rcv_nxt
                                 : seq_le(rcv_nxt, s.seq + (len ? len - 1 : 0)) && seq_le(s.seq, rcv_nxt + wnd - 1);
      if (len == 0 && !acceptable) ++rejected;
      if (!acceptable && !(s.flags & kRst)) return;
      if (s.flags & kAck && seq_le(s.ack, snd_nxt)) acked = s.ack;
      if (len && s.seq == rcv_nxt && wnd > 0) {
        std::uint32_t take = std::min<std::uint32_t>(len, wnd);
        received.insert(received.end(), s.payload.begin(), s.payload.begin() + take);
        rcv_nxt += take;
        window_ = static_cast<std::uint16_t>((wnd - take) >> shift);
        // What arrived ahead of it may follow now.
        for (auto it = ahead.begin(); it != ahead.end() && seq_le(it->first + rcv_base, rcv_nxt);) {
          std::uint32_t skip = rcv_nxt - (it->first + rcv_base);
          if (skip < it->second.size()) {
            received.insert(received.end(), it->second.begin() + skip, it->second.end());
            rcv_nxt += static_cast<std::uint32_t>(it->second.size()) - skip;
          }
          it = ahead.erase(it);
        }
      } else if (len && sack && seq_le(rcv_nxt, s.seq)) {
        ahead.emplace(s.seq - rcv_base, s.payload);
      }
      if (len && collect_acks) {
        Segment a = reply(kAck);
        if (sack) add_sack_blocks(a, s.seq);
        a.at = now_;
        acks.push_back(a);
      }
    }
  }

  // SACK blocks for what arrived ahead of rcv_nxt: the one holding the
  // latest arrival `latest` first (RFC 2018), then the lowest; at most three.
  void add_sack_blocks(Segment& a, std::uint32_t latest) const {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> blocks;
    for (const auto& [offset, data] : ahead) {
      std::uint32_t seq = offset + rcv_base, end = seq + static_cast<std::uint32_t>(data.size());
      if (!blocks.empty() && seq_le(seq, blocks.back().second)) {
        if (seq_le(blocks.back().second, end)) blocks.back().second = end;
      } else {
        blocks.emplace_back(seq, end);
      }
    }
    if (blocks.empty()) return;
    auto first = std::find_if(blocks.begin(), blocks.end(),
                              [&](const auto& b) { return seq_le(b.first, latest) && !seq_le(b.second, latest); });
    if (first != blocks.end()) std::rotate(blocks.begin(), first, first + 1);
    if (blocks.size() > 3) blocks.resize(3);
    a.options.insert(a.options.end(), {kOptNop, kOptNop, kOptSack, static_cast<std::uint8_t>(2 + 8 * blocks.size())});
    for (auto [l, r] : blocks) {
      a.options.resize(a.options.size() + 8);
      put32(&a.options[a.options.size() - 8], l);
      put32(&a.options[a.options.size() - 4], r);
    }
  }

  in_addr addr_{}, gw_{};
  std::uint64_t now_ = 0;
  std::unique_ptr<net::Interface> iface;
  net::Interface* shared = nullptr;  // an interface of the test's, for several peers
  net::Interface& nif() { return shared ? *shared : *iface; }
  std::unique_ptr<net::TcpSocket> sock;
  std::uint32_t iss_ = 1000000, snd_nxt = 0, rcv_nxt = 0, acked = 0;
  std::uint16_t port_ = 0, window_ = 0;
  bool timestamps_ = false;
  int wscale = -1;  // the window scale the peer offers, -1: none
  bool syn_lost = false;  // open() answers the SYN sent again, not the first
  std::uint32_t ts_recent = 0;
  int drop_data = 0;  // data segments still to lose
  // Loss and reordering by the number of the data segment (from 1): lost,
  // or held back until `hold_for` later data segments have arrived.
  std::function<bool(std::uint64_t)> lose, hold;
  // Takes a data segment off to a simulated path (true), which hands it to
  // take() when it arrives.
  std::function<bool(const Segment&)> divert;
  int hold_for = 0;
  std::uint64_t data_segments = 0;
  std::vector<std::pair<Segment, int>> held;
  bool sack = false;                                     // offers and sends SACK
  std::map<std::uint32_t, std::vector<std::uint8_t>> ahead;  // out of order, by seq - rcv_base
  std::uint32_t rcv_base = 0;                                // the first data byte's seq
  bool collect_acks = false;  // an ACK for each data segment goes to `acks`
  std::vector<Segment> acks;
  std::vector<Segment> sent;
  std::vector<std::uint8_t> received;
  int rejected = 0;
};

std::vector<std::uint8_t> numbered(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return v;
}

// A peer whose window closes while both directions carry data: the stack
// probes the closed window, and its ACKs for the peer's data must stay
// acceptable to the peer the whole time, or both ends wait for each other
// for good.
TEST(Netstack, ZeroWindowProbeKeepsAcksInsidePeerWindow) {
  ScriptedPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.open(8000));
  net::StackLock lock;
  auto data = numbered(40000);
  std::size_t queued = peer.sock->send(data.data(), data.size());
  ASSERT_EQ(queued, data.size());
  peer.sock->flush();
  peer.drain();
  // The server's application does not read: its window closes as the data
  // arrives, and everything is acknowledged with a closed window.
  for (int i = 0; i < 50 && peer.window_ > 0; ++i) {
    peer.deliver(peer.reply(kAck));
    peer.advance(100);
  }
  ASSERT_EQ(peer.received.size(), 8000u);
  peer.deliver(peer.reply(kAck));
  peer.sent.clear();
  peer.advance(3000);
  std::size_t probes = 0;
  for (const auto& s : peer.sent) probes += s.payload.size() == 1;
  EXPECT_GE(probes, 1u) << "the closed window is probed";
  // Meanwhile the server sends data of its own; the stack acknowledges it.
  for (int round = 0; round < 5; ++round) {
    Segment d = peer.reply(kAck | kPsh);
    d.payload.assign(1000, static_cast<std::uint8_t>('a' + round));
    peer.snd_nxt += 1000;
    peer.deliver(d);
    peer.advance(500);
  }
  EXPECT_EQ(peer.rejected, 0) << "ACKs outside the peer's window";
  EXPECT_EQ(peer.acked, peer.snd_nxt) << "the server's data was acknowledged";
  EXPECT_EQ(peer.sock->received_bytes(), 5000u);
  // The window opens again and the rest arrives intact.
  for (int i = 0; i < 200 && peer.received.size() < data.size(); ++i) {
    peer.window_ = 8000;
    peer.deliver(peer.reply(kAck));
    peer.advance(20);
  }
  ASSERT_EQ(peer.received.size(), data.size());
  EXPECT_TRUE(peer.received == data);
  EXPECT_EQ(peer.rejected, 0);
}

// A peer that lowers the limit on segment sizes while data waits to be sent:
// a tiny first window and a larger one later (the stack cuts segments to half
// the largest window), or an MSS option outside the SYN. The stack must keep
// taking data, keep its segment size, and deliver everything intact.
TEST(Netstack, PeerLoweringTheSegmentLimitUnderQueuedData) {
  struct Case {
    const char* what;
    std::uint16_t first_window;
    std::vector<std::uint8_t> later_options;
    std::uint16_t later_window;
  };
  const Case cases[] = {
      {"a window of 1, then 200", 1, {}, 200},
      {"an MSS of 64 in a plain ACK", 8000, {2, 4, 0, 64}, 8000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer;
    ASSERT_NO_FATAL_FAILURE(peer.open(c.first_window));
    const std::uint32_t start = peer.rcv_nxt;
    net::StackLock lock;
    auto data = numbered(30000);
    std::size_t queued = peer.sock->send(data.data(), 10000);
    ASSERT_EQ(queued, 10000u);
    peer.sock->flush();
    peer.drain();
    Segment ack = peer.reply(kAck);
    ack.options = c.later_options;
    peer.window_ = c.later_window;
    ack.wnd = c.later_window;
    peer.deliver(ack);
    peer.sent.clear();
    queued += peer.sock->send(data.data() + queued, data.size() - queued);
    ASSERT_EQ(queued, data.size());
    peer.sock->flush();
    for (int i = 0; i < 400 && peer.received.size() < data.size(); ++i) {
      peer.window_ = 8000;
      peer.deliver(peer.reply(kAck));
      peer.advance(20);
    }
    ASSERT_EQ(peer.received.size(), data.size());
    EXPECT_TRUE(peer.received == data);
    // The data queued after the change goes out in segments of the size
    // the SYN announced, not of what a later segment claimed.
    std::size_t largest = 0;
    for (const auto& s : peer.sent)
      if (s.seq - start >= 10000) largest = std::max(largest, s.payload.size());
    EXPECT_GT(largest, 64u);
  }
}

// A lost SYN (or SYN-ACK: Linux answers a repeated SYN with its SYN-ACK)
// costs a quarter of a second and then twice as much each time up to 3 s,
// not the seconds of a fixed initial time-out; the connection keeps trying
// for as long as a tunnel takes to set up a new session.
TEST(Netstack, LostSynIsSentAgainSoonWithBackoff) {
  ScriptedPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start());
  net::StackLock lock;
  peer.advance(30000);
  std::vector<std::uint64_t> syns;
  for (const auto& s : peer.sent)
    if (s.flags & kSyn) syns.push_back(s.at - peer.sent[0].at);
  ASSERT_EQ(syns.size(), 13u);
  const std::uint64_t expected[] = {0, 250, 750, 1750, 3750, 6750, 9750, 12750, 15750, 18750, 21750, 24750, 27750};
  for (std::size_t i = 0; i < syns.size(); ++i) EXPECT_NEAR(double(syns[i]), double(expected[i]), 10.0) << i;
}

// Round trips are measured in milliseconds from the timestamps the peer
// echoes, and a lost segment is sent again one smoothed round trip plus at
// least 50 ms (a delayed ACK) after it went out: neither in a fixed number
// of coarse ticks on a long path nor at once on a short one.
TEST(Netstack, RetransmissionTimeoutFollowsTheMeasuredRoundTrip) {
  for (std::uint64_t rtt : {13, 100, 200}) {
    SCOPED_TRACE(rtt);
    ScriptedPeer peer;
    ASSERT_NO_FATAL_FAILURE(peer.open(60000, true, rtt));
    ASSERT_TRUE(peer.timestamps_) << "the SYN offers timestamps";
    net::StackLock lock;
    auto data = numbered(100);
    for (int i = 0; i < 12; ++i) {
      ASSERT_EQ(peer.sock->send(data.data(), data.size()), data.size());
      peer.sock->flush();
      peer.drain();
      peer.advance(rtt, 1);
      peer.deliver(peer.reply(kAck));
    }
    ASSERT_EQ(peer.received.size(), 1200u);
    peer.drop_data = 1;
    peer.sock->send(data.data(), data.size());
    peer.sock->flush();
    peer.drain();
    ASSERT_EQ(peer.drop_data, 0);
    std::uint64_t lost_at = peer.now_;
    peer.sent.clear();
    peer.advance(2 * rtt + 300, 1);
    auto again = std::find_if(peer.sent.begin(), peer.sent.end(), [](const Segment& s) { return !s.payload.empty(); });
    ASSERT_NE(again, peer.sent.end());
    // The round trip and the least deviation term, to the millisecond (not
    // at the next tick of the TCP timer).
    EXPECT_EQ(again->at - lost_at, rtt + 50);
    EXPECT_EQ(peer.received.size(), 1300u);
  }
}

// The stack's receive window (from its latest segment; it scales by 64).
// The window the stack announced last, scaled by the shift its SYN offered.
std::uint64_t announced_window(const ScriptedPeer& peer) {
  auto shift = option_of(peer.sent.front(), 3);
  return std::uint64_t(peer.sent.back().wnd) << (shift && shift->size() == 1 ? (*shift)[0] : 0);
}

// The application reads everything the stack holds for it, onto `read`.
void read_received(ScriptedPeer& peer, std::vector<std::uint8_t>& read) {
  std::vector<std::uint8_t> buf(1 << 16);
  while (peer.sock->has_received()) {
    std::size_t n = peer.sock->receive(buf.data(), buf.size());
    read.insert(read.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

// Sends `bytes` of data to the stack in full segments at one instant; the
// application reads everything at once.
void send_to_stack(ScriptedPeer& peer, std::uint64_t bytes, std::vector<std::uint8_t>& read) {
  for (std::uint64_t sent = 0; sent + 1340 <= bytes; sent += 1340) {
    Segment d = peer.reply(kAck);
    d.payload.resize(1340);
    for (std::size_t i = 0; i < d.payload.size(); ++i) d.payload[i] = static_cast<std::uint8_t>(peer.snd_nxt + i);
    peer.snd_nxt += 1340;
    peer.deliver(d);
    read_received(peer, read);
  }
}

// The receive window starts at 256 KiB; a peer that fills it within a round
// trip (the window limits the transfer) makes it double, up to 4 MiB, while
// a slow one leaves it as it is.
TEST(Netstack, ReceiveWindowGrowsOnlyWhereItLimits) {
  struct Case {
    const char* name;
    double share;  // of the window sent per round trip
    std::uint64_t final_window;
  } cases[] = {{"window-limited", 1.0, net::kMaxWindow}, {"slow sender", 0.25, 256u << 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    peer.wscale = 7;
    ASSERT_NO_FATAL_FAILURE(peer.open(60000, true, 20));
    net::StackLock lock;
    EXPECT_EQ(announced_window(peer), 256u << 10);
    ASSERT_TRUE(peer.timestamps_);
    std::uint32_t first = peer.snd_nxt;
    std::vector<std::uint8_t> read;
    std::uint64_t largest = 0;
    for (int round = 0; round < 8; ++round) {
      send_to_stack(peer, static_cast<std::uint64_t>(c.share * double(announced_window(peer))), read);
      peer.advance(20);
      largest = std::max(largest, announced_window(peer));
    }
    // (less what the peer sent since the last update)
    EXPECT_NEAR(double(announced_window(peer)), double(c.final_window), 3 * 1340);
    EXPECT_NEAR(double(largest), double(c.final_window), 3 * 1340);
    EXPECT_EQ(peer.acked, peer.snd_nxt);
    ASSERT_EQ(read.size(), std::size_t(peer.snd_nxt - first));
    for (std::size_t i = 0; i < read.size(); i += 997) ASSERT_EQ(read[i], static_cast<std::uint8_t>(first + i)) << i;
  }
}

// On a 20 ms path whose peer's ACKs for a whole round trip arrive at once
// (ACK compression), the sender spreads each window over the round trip
// instead of sending it in one burst, and still doubles it per round trip
// in slow start.
TEST(Netstack, SenderPacesEachWindowOverTheRoundTrip) {
  constexpr std::uint64_t kRtt = 20;
  ScriptedPeer peer;
  peer.wscale = 7;
  ASSERT_NO_FATAL_FAILURE(peer.open(0xffff, true, kRtt));
  net::StackLock lock;
  auto data = numbered(3 << 20);
  std::size_t queued = 0;
  // ACK numbers of the last round trip, with the timestamps they echo.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> to_ack;
  int rounds = 0;
  for (; rounds < 40 && peer.received.size() < data.size(); ++rounds) {
    std::size_t before = peer.sent.size();
    std::uint64_t round_start = peer.now_;
    peer.window_ = 0xffff;  // the application read it all
    for (auto [ack, ts] : to_ack) {
      peer.ts_recent = ts;
      Segment a = peer.reply(kAck);
      a.ack = ack;
      peer.deliver(a);
    }
    queued += peer.sock->send(data.data() + queued, data.size() - queued);
    peer.sock->flush();
    peer.drain();
    peer.advance(kRtt, 1);
    // What went out in this round trip, and the most in one millisecond.
    std::map<std::uint64_t, std::uint64_t> per_ms;
    std::uint64_t total = 0;
    to_ack.clear();
    for (std::size_t i = before; i < peer.sent.size(); ++i) {
      const Segment& s = peer.sent[i];
      per_ms[s.at - round_start] += s.payload.size();
      total += s.payload.size();
      if (!s.payload.empty()) to_ack.emplace_back(s.seq + static_cast<std::uint32_t>(s.payload.size()), *timestamp_of(s));
    }
    std::uint64_t most = 0;
    for (const auto& [ms, bytes] : per_ms) most = std::max(most, bytes);
    // (The last round trip sends what is left, less than the window.)
    if (total >= 64 * 1340 && peer.received.size() < data.size()) {
      EXPECT_LE(most, total / 4) << "round " << rounds << ": " << total << " bytes";
    }
  }
  ASSERT_EQ(peer.received.size(), data.size());
  EXPECT_TRUE(peer.received == data);
  // Slow start is not slowed down: 3 MiB from an initial window of ten
  // segments take about eight round trips.
  EXPECT_LE(rounds, 14);
}

// The first round trip of a connection carries ten segments (RFC 6928, as
// Linux sends), paced over it, not the three of RFC 2581.
TEST(Netstack, FirstRoundTripCarriesTenSegments) {
  constexpr std::uint64_t kRtt = 20;
  ScriptedPeer peer;
  peer.wscale = 7;
  ASSERT_NO_FATAL_FAILURE(peer.open(0xffff, true, kRtt));
  net::StackLock lock;
  auto data = numbered(40 * 1328);
  EXPECT_EQ(peer.sock->send(data.data(), data.size()), data.size());
  peer.sock->flush();
  peer.advance(kRtt - 1, 1);  // no ACK yet
  EXPECT_EQ(peer.data_segments, 10u);
  EXPECT_TRUE(std::equal(peer.received.begin(), peer.received.end(), data.begin()));
}

// Everything in flight is lost, the tail-loss probes too, and the time-out
// takes it all back to send again while the application keeps writing:
// the segments that went out before keep their size (the new bytes go in
// new segments), so that the count of what is in flight stays right - a
// count left too high kept a later time-out's single retransmission from
// fitting the window, and the stream stalled until it was given up.
TEST(Netstack, SegmentsTakenBackByATimeoutKeepTheirSize) {
  constexpr std::uint64_t kRtt = 20;
  ScriptedPeer peer;
  peer.wscale = 7;
  peer.sack = true;
  ASSERT_NO_FATAL_FAILURE(peer.open(0xffff, true, kRtt));
  net::StackLock lock;
  auto data = numbered(4 * 1328 + 800 + 500);
  ASSERT_EQ(peer.sock->send(data.data(), 4 * 1328 + 800), 4u * 1328 + 800);
  peer.sock->flush();
  // Everything is lost until the time-out has sent the first segment again
  // (that one too): the rest waits to go again.
  auto first_sent_again = [&] {
    return std::count_if(peer.sent.begin(), peer.sent.end(),
                         [&](const Segment& seg) { return seg.seq == peer.rcv_base && !seg.payload.empty(); }) > 1;
  };
  peer.lose = [&](std::uint64_t) { return true; };
  for (int ms = 0; ms < 2000 && !first_sent_again(); ++ms) peer.advance(1, 1);
  ASSERT_TRUE(first_sent_again());
  peer.lose = nullptr;
  ASSERT_EQ(peer.sock->send(data.data() + 4 * 1328 + 800, 500), 500u);
  peer.sock->flush();
  for (int ms = 0; ms < 3000 && peer.received.size() < data.size(); ++ms) {
    peer.advance(1, 1);
    if (ms % kRtt == 0) peer.deliver(peer.reply(kAck));
  }
  ASSERT_EQ(peer.received.size(), data.size());
  EXPECT_TRUE(peer.received == data);
  const std::uint32_t tail = peer.rcv_base + 4 * 1328;
  for (const auto& seg : peer.sent)
    if (seg.seq == tail && !seg.payload.empty()) { EXPECT_EQ(seg.payload.size(), 800u); }
}

// A 3 MiB upload over a 20 ms path whose peer SACKs and whose ACKs for a
// round trip arrive at its end; `impair(round, peer)` sets the loss and
// reordering of each round trip and returns how much longer than 20 ms it
// takes (a queue). Per round trip: the bytes sent, and the data segments
// sent that had been sent before.
struct UploadRounds {
  std::vector<std::uint64_t> bytes, resent;
};
// Opens a connection to a peer with a large window that SACKs, echoes
// timestamps and answers each data segment with an ACK (in `acks`).
void open_sack_peer(ScriptedPeer& peer, std::uint64_t rtt) {
  peer.wscale = 7;
  peer.sack = true;
  peer.collect_acks = true;
  peer.open(0xffff, true, rtt);
}

UploadRounds upload_through_sack_peer(const std::function<std::uint64_t(int, ScriptedPeer&)>& impair) {
  constexpr std::uint64_t kRtt = 20;
  UploadRounds r;
  ScriptedPeer peer;
  open_sack_peer(peer, kRtt);
  if (::testing::Test::HasFatalFailure()) return r;
  net::StackLock lock;
  auto data = numbered(3 << 20);
  std::size_t queued = 0;
  std::set<std::uint32_t> seen;
  for (int round = 0; round < 60 && peer.received.size() < data.size(); ++round) {
    std::size_t before = peer.sent.size();
    std::uint64_t queue = impair(round, peer);
    peer.window_ = 0xffff;  // the application reads everything
    auto acks = std::move(peer.acks);
    peer.acks.clear();
    for (auto& a : acks) {
      a.wnd = peer.window_;
      peer.deliver(a);
    }
    queued += peer.sock->send(data.data() + queued, data.size() - queued);
    peer.sock->flush();
    peer.drain();
    peer.advance(kRtt + queue, 1);
    // What is still held back arrives by the end of the round trip.
    for (auto& [s, left] : peer.held) peer.take(s);
    peer.held.clear();
    std::uint64_t bytes = 0, resent = 0;
    for (std::size_t i = before; i < peer.sent.size(); ++i) {
      const Segment& s = peer.sent[i];
      if (s.payload.empty()) continue;
      bytes += s.payload.size();
      if (!seen.insert(s.seq).second) ++resent;
    }
    r.bytes.push_back(bytes);
    r.resent.push_back(resent);
  }
  EXPECT_EQ(peer.received.size(), data.size());
  EXPECT_TRUE(peer.received == data);
  return r;
}

std::uint64_t sum(const std::vector<std::uint64_t>& v) { return std::accumulate(v.begin(), v.end(), std::uint64_t(0)); }

// What a round trip of `r` sent again, the last round trip left out: the
// peer's ACKs for a whole round trip arrive at its end, later than twice
// the smoothed round trip (which such batches shorten), so a tail-loss
// probe may go when the data ends.
std::uint64_t resent_before_the_end(const UploadRounds& r) {
  return r.resent.empty() ? 0 : sum(r.resent) - r.resent.back();
}

// Losses are found from the peer's SACK blocks and repaired, all of them,
// in the round trip after they happened: no waiting for a time-out, no
// segment sent needlessly. The sending rate is not cut for one segment in
// eight lost, whether the round trip had grown (a queue) or not: the
// congestion controller goes by the bandwidth it measures.
TEST(Netstack, SackRecoveryRepairsEveryHoleInOneRoundTrip) {
  for (std::uint64_t queue_ms : {0, 20}) {  // in the round trip of the losses
    SCOPED_TRACE(queue_ms);
    std::uint64_t lost = 0;
    auto r = upload_through_sack_peer([&](int round, ScriptedPeer& peer) -> std::uint64_t {
      peer.lose = nullptr;
      if (round != 6) return 0;
      std::uint64_t start = peer.data_segments;
      peer.lose = [start, &lost](std::uint64_t n) { return n > start && (n - start) % 8 == 0 && ++lost; };
      return queue_ms;
    });
    ASSERT_GT(r.bytes.size(), 9u);
    EXPECT_GE(lost, 8u);
    EXPECT_EQ(resent_before_the_end(r), lost) << "only the lost segments go again";
    // (A hole near the end of the round trip is found once later segments
    // were sent and SACKed, in the round trip after.)
    EXPECT_EQ(r.resent[7] + r.resent[8], lost);
    EXPECT_GE(r.resent[7], lost - 2) << "nearly all of them in the next round trip";
    EXPECT_GE(r.bytes[8], r.bytes[6]) << "the rate was not cut";
  }
}

// Many holes at once, which the peer's SACK blocks report again with every
// ACK (the block of the latest arrival, then the lowest ones): every
// segment the peer holds is taken for delivered, so what goes again is
// what was lost, once for each loss (retransmissions are lost too), and
// little else - with one data segment in three, five or nine lost for
// five round trips, and with every eleventh overtaken by four later ones.
TEST(Netstack, EveryLossAmongManyHolesGoesAgainOnce) {
  for (std::uint64_t every : {3, 5, 9}) {
    SCOPED_TRACE(every);
    std::uint64_t lost = 0;
    auto r = upload_through_sack_peer([&](int round, ScriptedPeer& peer) -> std::uint64_t {
      peer.lose = nullptr;
      peer.hold = nullptr;
      if (round < 5 || round > 9) return 0;
      peer.lose = [every, &lost](std::uint64_t n) { return n % every == 0 && ++lost; };
      peer.hold_for = 4;
      peer.hold = [every](std::uint64_t n) { return n % 11 == 0 && n % every != 0; };
      return 0;
    });
    EXPECT_GT(lost, 50u);
    // (A few of those overtaken go again too: at most one in ten.)
    EXPECT_GE(resent_before_the_end(r), lost);
    EXPECT_LE(resent_before_the_end(r), lost + lost / 10);
  }
}

// A stream the application ends while segments taken for lost wait to go
// again (everything after them sent): the end of the stream (FIN) still
// goes after its last byte. On the last of those segments it would end the
// stream at that segment, and the peer would drop everything after it.
TEST(Netstack, StreamEndedDuringARepairEndsAfterItsLastByte) {
  constexpr std::uint64_t kRtt = 20;
  ScriptedPeer peer;
  open_sack_peer(peer, kRtt);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  net::StackLock lock;
  auto data = numbered(200000);
  const std::uint32_t end = peer.rcv_base + static_cast<std::uint32_t>(data.size());
  // A window of 25 KB per round trip, whose ACKs arrive together at its
  // end; three segments in four of the stream's last 20 KB are lost the
  // first time, so that their repairs are paced over the next round trip.
  std::set<std::uint32_t> seen;
  peer.divert = [&](const Segment& s) {
    std::uint32_t offset = s.seq - peer.rcv_base;
    return seen.insert(s.seq).second && offset + 20000 >= data.size() && offset / 1328 % 4 != 0;
  };
  auto ends_at = [](const Segment& s) { return s.seq + static_cast<std::uint32_t>(s.payload.size()); };
  std::size_t queued = 0, ended_at = 0;
  bool ended = false;
  // Once the whole stream went out and the ACKs make segments go again, the
  // application ends the stream.
  auto end_during_repair = [&](std::size_t before) {
    bool all_sent = false, again = false;
    for (std::size_t i = 0; i < peer.sent.size(); ++i) {
      if (peer.sent[i].payload.empty()) continue;
      again |= i >= before && all_sent;
      all_sent |= ends_at(peer.sent[i]) == end;
    }
    if (ended || queued < data.size() || !again) return;
    ended_at = peer.sent.size();
    peer.sock->close();
    peer.drain();
    ended = true;
  };
  auto fin_sent = [&] {
    return std::any_of(peer.sent.begin(), peer.sent.end(), [](const Segment& s) { return (s.flags & kFin) != 0; });
  };
  for (int round = 0; round < 200 && (peer.received.size() < data.size() || !fin_sent()); ++round) {
    peer.window_ = 200;  // (scaled by 128)
    auto acks = std::move(peer.acks);
    peer.acks.clear();
    std::size_t before = peer.sent.size();
    for (auto& a : acks) {
      a.wnd = peer.window_;
      peer.deliver(a);
    }
    end_during_repair(before);
    queued += peer.sock->send(data.data() + queued, data.size() - queued);
    peer.sock->flush();
    peer.drain();
    peer.advance(kRtt, 1);
  }
  ASSERT_TRUE(ended) << "the stream ended during a repair";
  ASSERT_TRUE(std::any_of(peer.sent.begin() + static_cast<std::ptrdiff_t>(ended_at), peer.sent.end(),
                          [&](const Segment& s) { return !s.payload.empty() && ends_at(s) != end; }))
      << "segments lost were still waiting to go again when the stream ended";
  ASSERT_EQ(peer.received.size(), data.size());
  EXPECT_TRUE(peer.received == data);
  std::size_t fins = 0;
  for (const auto& s : peer.sent)
    if (s.flags & kFin) {
      ++fins;
      EXPECT_EQ(ends_at(s), end) << "the stream ends after byte " << ends_at(s) - peer.rcv_base << " of " << data.size();
    }
  EXPECT_GE(fins, 1u);
}

// A segment overtaken by five later ones (more than the three duplicate
// ACKs of classic fast retransmit) but arriving within the reordering
// window is not taken for lost: nothing goes twice and the window grows
// nearly as on a clean path (an ACK that covers several segments at once
// opens it by two at most).
TEST(Netstack, ReorderingWithinTheWindowIsNotTakenForLoss) {
  auto clean = upload_through_sack_peer([](int, ScriptedPeer&) -> std::uint64_t { return 0; });
  auto reordered = upload_through_sack_peer([](int round, ScriptedPeer& peer) -> std::uint64_t {
    peer.hold_for = 5;
    peer.hold = [round](std::uint64_t n) { return round >= 3 && n % 20 == 0; };
    return 0;
  });
  EXPECT_EQ(resent_before_the_end(reordered), 0u);
  EXPECT_LE(reordered.bytes.size(), clean.bytes.size() + 1);
}

// The SACK blocks of a segment the stack sent, in order.
std::vector<std::pair<std::uint32_t, std::uint32_t>> sack_blocks_of(const Segment& s) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> blocks;
  if (auto body = option_of(s, kOptSack))
    for (std::size_t b = 0; b + 8 <= body->size(); b += 8) blocks.emplace_back(get32(&(*body)[b]), get32(&(*body)[b + 4]));
  return blocks;
}

// A segment that arrives a second time is reported in the ACK's first SACK
// block (D-SACK), ahead of the blocks for data that arrived out of order,
// and only once: the server learns its retransmission was needless.
TEST(Netstack, DuplicateSegmentIsReportedOnce) {
  ScriptedPeer peer;
  peer.sack = true;
  ASSERT_NO_FATAL_FAILURE(peer.open(60000, true, 10));
  net::StackLock lock;
  auto segment = [&](std::uint32_t offset) {
    Segment d = peer.reply(kAck | kPsh);
    d.seq = peer.iss_ + 1 + offset;
    d.payload.assign(1000, static_cast<std::uint8_t>(offset / 1000));
    return d;
  };
  peer.deliver(segment(0));
  peer.deliver(segment(2000));  // ahead of a hole at 1000
  peer.sent.clear();
  peer.deliver(segment(0));  // again
  ASSERT_FALSE(peer.sent.empty());
  auto blocks = sack_blocks_of(peer.sent.back());
  std::uint32_t base = peer.iss_ + 1;
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], std::make_pair(base, base + 1000)) << "the duplicate first";
  EXPECT_EQ(blocks[1], std::make_pair(base + 2000, base + 3000));
  peer.sent.clear();
  peer.deliver(segment(2000));  // a repeat of data held out of order is merely dropped
  peer.deliver(segment(1000));
  for (const auto& s : peer.sent)
    for (auto [l, r] : sack_blocks_of(s)) EXPECT_FALSE(l == base && r == base + 1000) << "reported once";
  EXPECT_EQ(peer.sock->received_bytes(), 3000u);
}

// Data out of order waits ahead of its holes, however it comes: pieces of
// any size, shuffled, some sent twice or overlapping others (a piece that
// lies within one already held must leave all of that one's data there,
// data the ACKs have reported). Every ACK for new data ahead of a hole
// names the whole run that holds it in its first SACK block (RFC 2018), and
// once the holes are filled the application reads the stream as it was
// sent.
TEST(Netstack, OutOfOrderDataIsReportedAndPassedOnInAnyOrder) {
  constexpr std::uint32_t kStream = 50000;
  const auto data = numbered(kStream);
  std::mt19937 rng(11);
  for (int trial = 0; trial < 12; ++trial) {
    SCOPED_TRACE(trial);
    ScriptedPeer peer;
    peer.sack = true;
    ASSERT_NO_FATAL_FAILURE(peer.open(60000, true, 10));
    net::StackLock lock;
    const std::uint32_t base = peer.iss_ + 1;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pieces;  // [from, to) of the stream
    for (std::uint32_t at = 0; at < kStream;) {
      std::uint32_t len = std::uniform_int_distribution<std::uint32_t>(1, 1340)(rng);
      pieces.emplace_back(at, std::min(at + len, kStream));
      at = pieces.back().second;
    }
    for (std::size_t extra = pieces.size() / 3; extra > 0; --extra) {  // again, or across others
      std::uint32_t from = std::uniform_int_distribution<std::uint32_t>(0, kStream - 1)(rng);
      std::uint32_t len = std::uniform_int_distribution<std::uint32_t>(1, 1340)(rng);
      pieces.emplace_back(from, std::min(from + len, kStream));
    }
    std::shuffle(pieces.begin(), pieces.end(), rng);
    std::vector<bool> have(kStream);
    std::uint32_t next = 0;  // what the stack should acknowledge
    for (auto [from, to] : pieces) {
      bool new_ahead = from > next && !std::all_of(have.begin() + from, have.begin() + to, [](bool b) { return b; });
      std::fill(have.begin() + from, have.begin() + to, true);
      while (next < kStream && have[next]) ++next;
      Segment d = peer.reply(kAck);
      d.seq = base + from;
      d.payload.assign(data.begin() + from, data.begin() + to);
      std::size_t before = peer.sent.size();
      peer.deliver(d);
      if (!new_ahead) continue;
      ASSERT_GT(peer.sent.size(), before) << "out-of-order data is acknowledged at once";
      ASSERT_EQ(peer.sent.back().ack, base + next) << "piece " << from << "-" << to;
      std::uint32_t run_from = from, run_to = to;
      while (have[run_from - 1]) --run_from;
      while (run_to < kStream && have[run_to]) ++run_to;
      auto blocks = sack_blocks_of(peer.sent.back());
      ASSERT_FALSE(blocks.empty());
      ASSERT_EQ(blocks[0], std::make_pair(base + run_from, base + run_to)) << "piece " << from << "-" << to;
    }
    ASSERT_EQ(next, kStream);
    std::vector<std::uint8_t> read;
    read_received(peer, read);
    EXPECT_TRUE(read == data) << "read " << read.size() << " bytes";
  }
}

// Ahead of a hole the stack keeps at most 4096 buffers of data (and the
// receive window's worth of bytes); what comes after is dropped unreported
// and taken when the sender repeats it.
TEST(Netstack, OutOfOrderQueueStopsAtItsLimit) {
  constexpr std::uint32_t kPieces = 5000, kLimit = 4096;
  ScriptedPeer peer;
  peer.sack = true;
  ASSERT_NO_FATAL_FAILURE(peer.open(60000, true, 10));
  net::StackLock lock;
  const std::uint32_t base = peer.iss_ + 1;
  const auto data = numbered(2 * kPieces);
  auto piece = [&](std::uint32_t from, std::uint32_t to) {
    Segment d = peer.reply(kAck);
    d.seq = base + from;
    d.payload.assign(data.begin() + from, data.begin() + to);
    return d;
  };
  std::uint32_t highest = 0;  // the highest byte SACKed, as an offset
  for (std::uint32_t i = 0; i < kPieces; ++i) {  // single bytes with a gap before each
    peer.deliver(piece(2 * i + 1, 2 * i + 2));
    for (auto [l, r] : sack_blocks_of(peer.sent.back())) highest = std::max(highest, r - base);
  }
  EXPECT_EQ(highest, 2 * kLimit) << "as many pieces held as the limit allows, and reported";
  for (std::uint32_t i = 0; i < kPieces; ++i) peer.deliver(piece(2 * i, 2 * i + 1));  // the holes
  EXPECT_EQ(peer.sent.back().ack, base + 2 * kLimit + 1) << "the pieces past the limit are missing";
  for (std::uint32_t i = kLimit; i < kPieces; ++i) peer.deliver(piece(2 * i + 1, 2 * i + 2));  // sent again
  peer.advance(10);  // the last one, in order, is acknowledged at the timer's tick
  EXPECT_EQ(peer.sent.back().ack, base + 2 * kPieces);
  std::vector<std::uint8_t> read;
  read_received(peer, read);
  EXPECT_TRUE(read == data) << "read " << read.size() << " bytes";
}

// When the receiver acknowledges (RFC 5681, 4.2): every second segment, and
// at once out-of-order data, a filled hole and a pushed segment; a lone
// segment at the next tick of the TCP timer. Within a batch of received
// packets the ACKs wait for its end, but for no more than 16 segments.
TEST(Netstack, ReceiverAcknowledgesAsTheSenderNeeds) {
  constexpr std::uint32_t kLen = 1000;
  struct Step {
    std::vector<int> segments;  // by number
    bool batch = false, pushed = false;
    std::vector<std::uint32_t> acks;  // what the stack's ACKs acknowledge, in segments
    std::vector<std::uint32_t> sacked_to = {};  // the first SACK block's end, per ACK (0: none)
  };
  auto run = [](int from, int to) {
    std::vector<int> v(static_cast<std::size_t>(to - from));
    std::iota(v.begin(), v.end(), from);
    return v;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::uint32_t> after_tick;  // ACKs at the next tick
  } cases[] = {
      {"every second segment", {{{0, 1, 2, 3, 4}, false, false, {2, 4}}}, {5}},
      {"a lone segment waits for the tick", {{{0}, false, false, {}}}, {1}},
      {"a pushed segment", {{{0}, false, true, {1}}}, {}},
      {"out of order, then the hole filled",
       {{{0}, false, false, {}},
        {{2}, false, false, {1}, {3}},
        {{3}, false, false, {1}, {4}},
        {{1}, false, false, {4}, {0}}},
       {}},
      {"a batch in order", {{run(0, 40), true, false, {16, 32, 40}}}, {}},
      {"a batch out of order", {{{0}, false, false, {}}, {run(2, 12), true, false, {1}, {12}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    peer.sack = true;
    ASSERT_NO_FATAL_FAILURE(peer.open(60000, true, 10));
    net::StackLock lock;
    const std::uint32_t base = peer.iss_ + 1;
    auto segment = [&](int n, bool pushed) {
      auto k = static_cast<std::uint32_t>(n);
      Segment d = peer.reply(pushed ? kAck | kPsh : kAck);
      d.seq = base + k * kLen;
      d.payload.assign(kLen, static_cast<std::uint8_t>(k));
      return d;
    };
    auto acks_in = [&](std::size_t from) {
      std::vector<std::uint32_t> acks, sacked;
      for (std::size_t i = from; i < peer.sent.size(); ++i) {
        auto blocks = sack_blocks_of(peer.sent[i]);
        acks.push_back((peer.sent[i].ack - base) / kLen);
        sacked.push_back(blocks.empty() ? 0 : (blocks[0].second - base) / kLen);
      }
      return std::make_pair(acks, sacked);
    };
    for (const auto& step : c.steps) {
      std::size_t before = peer.sent.size();
      std::vector<Segment> segs;
      for (int n : step.segments) segs.push_back(segment(n, step.pushed));
      if (step.batch) {
        peer.deliver_batch(segs);
      } else {
        for (const auto& s : segs) peer.deliver(s);
      }
      auto [acks, sacked] = acks_in(before);
      EXPECT_EQ(acks, step.acks);
      if (!step.sacked_to.empty()) {
        EXPECT_EQ(sacked, step.sacked_to);
      }
    }
    std::size_t before = peer.sent.size();
    peer.advance(10);
    EXPECT_EQ(acks_in(before).first, c.after_tick);
  }
}

// A connection to a peer that SACKs and answers every data segment (the
// test hands the ACKs over), with a 60000-byte window and timestamps; the
// handshake takes `rtt`.
void open_acking_sack_peer(ScriptedPeer& peer, std::uint64_t rtt) {
  peer.sack = true;
  peer.collect_acks = true;
  peer.open(60000, true, rtt);
}

// Sends `bytes` more of `data` (from `queued` on), lets a round trip pass
// and hands the peer's ACKs for it to the stack: one round trip of a
// window-growing upload. Returns the data segments it sent.
std::size_t send_round_trip(ScriptedPeer& peer, const std::vector<std::uint8_t>& data, std::size_t& queued,
                            std::size_t bytes, std::uint64_t rtt) {
  std::size_t before = peer.sent.size();
  queued += peer.sock->send(data.data() + queued, std::min(bytes, data.size() - queued));
  peer.sock->flush();
  peer.drain();
  peer.advance(rtt, 1);
  auto acks = std::move(peer.acks);
  peer.acks.clear();
  for (auto& a : acks) peer.deliver(a);
  std::size_t segments = 0;
  for (std::size_t i = before; i < peer.sent.size(); ++i) segments += !peer.sent[i].payload.empty();
  return segments;
}

// Lets `ms` milliseconds pass one at a time; each of the peer's ACKs
// reaches the stack `rtt` after the peer sent it. `each_ms`, if given, runs
// after every millisecond.
void run_with_late_acks(ScriptedPeer& peer, int ms, std::uint64_t rtt, const std::function<void()>& each_ms = nullptr) {
  for (int i = 0; i < ms; ++i) {
    peer.advance(1, 1);
    std::vector<Segment> due;
    for (auto it = peer.acks.begin(); it != peer.acks.end();) {
      if (it->at + rtt <= peer.now_) {
        due.push_back(*it);
        it = peer.acks.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& a : due) peer.deliver(a);
    if (each_ms) each_ms();
  }
}

// The last two segments of a burst are lost and the ACKs stop: a probe
// sends the last one again two round trips after the last ACK, before the
// retransmission time-out (a round trip and at least 50 ms later) would;
// the peer's SACK for it shows the other lost, and the window is reduced
// as for a loss, not cut down to one segment as after a time-out. The same
// when a segment's retransmission is lost too and the ACKs stop in
// recovery: the oldest segment in flight goes again two round trips after
// the last ACK.
TEST(Netstack, TailLossIsProbedBeforeTheTimeout) {
  // Which data segments from the third round trip on (counted from one,
  // retransmissions included) the path loses: the last two of its five (the
  // tail), or the second and then its retransmission.
  struct Case {
    const char* name;
    std::uint64_t lost[2];
  } cases[] = {{"tail", {4, 5}}, {"a retransmission", {2, 6}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr std::uint64_t kRtt = 20;
    ScriptedPeer peer;
    ASSERT_NO_FATAL_FAILURE(open_acking_sack_peer(peer, kRtt));
    net::StackLock lock;
    auto data = numbered(40 * 1328);
    std::size_t queued = 0;
    auto round_trip = [&](std::size_t bytes) { return send_round_trip(peer, data, queued, bytes, kRtt); };
    round_trip(3 * 1328);
    round_trip(5 * 1328);  // the window has grown past five segments
    std::uint64_t start = peer.data_segments;
    peer.lose = [&](std::uint64_t n) { return n == start + c.lost[0] || n == start + c.lost[1]; };
    round_trip(5 * 1328);
    std::uint32_t last_sent = peer.sent.back().seq;
    std::uint64_t last_ack = peer.now_;
    std::size_t before = peer.sent.size();
    // The peer's ACKs take a round trip from now on.
    std::uint64_t complete = 0;
    run_with_late_acks(peer, 150, kRtt, [&] {
      if (!complete && peer.received.size() == 13u * 1328) complete = peer.now_ - last_ack;
    });
    peer.lose = nullptr;
    EXPECT_EQ(peer.received.size(), 13u * 1328);
    if (c.lost[0] == 4) {  // the probe: the last segment, two round trips after the last ACK
      auto again = std::find_if(peer.sent.begin() + static_cast<std::ptrdiff_t>(before), peer.sent.end(),
                                [](const Segment& s) { return !s.payload.empty(); });
      ASSERT_NE(again, peer.sent.end());
      EXPECT_NEAR(double(again->at - last_ack), 2.0 * kRtt, 5.0);
      EXPECT_EQ(again->seq, last_sent) << "the last segment";
    }
    // (A lost retransmission sent again at the time-out: after 69 ms.)
    EXPECT_LE(complete, 3 * kRtt);
    EXPECT_GE(round_trip(20 * 1328), 5u) << "the window was not cut to one segment";
  }
}

// A segment is lost, and its retransmissions too, until the time-out, and
// another one further on twice: what goes again then is only what the peer
// has not SACKed (the six other segments arrived; sent again they would take
// the place of new data), each retransmission of the hole gets at least a round trip for its
// answer before the next (the time-out counts from when the hole last went
// out, not from the last ACK of new data), and the transfer completes.
TEST(Netstack, TimeoutSendsAgainOnlyWhatThePeerHasNotSacked) {
  constexpr std::uint64_t kRtt = 20;
  ScriptedPeer peer;
  ASSERT_NO_FATAL_FAILURE(open_acking_sack_peer(peer, kRtt));
  net::StackLock lock;
  auto data = numbered(40 * 1328);
  std::size_t queued = 0;
  auto round_trip = [&](std::size_t bytes) { send_round_trip(peer, data, queued, bytes, kRtt); };
  round_trip(3 * 1328);
  round_trip(8 * 1328);  // the window has grown past eight segments
  std::size_t before = peer.sent.size();
  std::uint32_t hole = peer.rcv_nxt;  // everything sent so far arrived
  int hole_losses = 0, second_losses = 0;
  // The hole and each of its copies are lost until one went 200 ms in; a
  // second hole further on loses its first two copies, so it is open too
  // when the time-out comes.
  std::uint64_t start = peer.now_;
  const std::uint32_t second = hole + 4 * 1328;
  peer.divert = [&](const Segment& s) {
    if (s.payload.empty()) return false;
    if (s.seq == second && second_losses < 2) return ++second_losses > 0;
    if (s.seq != hole || peer.now_ >= start + 200) return false;
    ++hole_losses;
    return true;
  };
  queued += peer.sock->send(data.data() + queued, 8 * 1328);
  peer.sock->flush();
  peer.drain();
  run_with_late_acks(peer, 600, kRtt);
  peer.divert = nullptr;
  EXPECT_EQ(peer.received.size(), queued);
  EXPECT_GE(hole_losses, 3) << "recovery, the probe and the time-out each sent the hole again";
  std::map<std::uint32_t, int> sends;
  std::vector<std::uint64_t> hole_sends;
  for (std::size_t i = before; i < peer.sent.size(); ++i) {
    const auto& s = peer.sent[i];
    if (s.payload.empty()) continue;
    ++sends[s.seq];
    if (s.seq == hole) hole_sends.push_back(s.at);
  }
  for (const auto& [seq, n] : sends) {
    if (seq != hole && seq != second) {
      EXPECT_EQ(n, 1) << "segment at +" << seq - hole << " went again though the peer SACKed it";
    }
  }
  for (std::size_t i = 1; i < hole_sends.size(); ++i)
    EXPECT_GE(hole_sends[i] - hole_sends[i - 1], kRtt) << "retransmission " << i << " of the hole";
}

// A queue on a short path has drained: the ACKs come back in 2 ms while
// the smoothed round trip still says 20. A burst at the end of the stream
// loses its fifth segment and its last ten. The repair of the fifth comes
// back at once, and its ACK echoes the repair's own send: the last ten went
// before it, so they are lost, and they go again together: the stream is
// complete 7 ms after the burst. (Taken for a late first copy's ACK because
// it came sooner than half the smoothed round trip, it showed nothing; the
// ten went one at a time, each at the probe a round trip after the last
// ACK: 262 ms.)
TEST(Netstack, RepairAnsweredAtOnceShowsTheLossesSentBeforeIt) {
  constexpr std::uint64_t kRtt = 2, kQueued = 20;
  ScriptedPeer peer;
  ASSERT_NO_FATAL_FAILURE(open_acking_sack_peer(peer, kRtt));
  net::StackLock lock;
  auto data = numbered(300 * 1328);
  std::size_t queued = 0;
  auto reads_all = [&] { peer.window_ = 0xffff; };  // the application reads everything
  send_round_trip(peer, data, queued, 10 * 1328, kRtt);
  for (int i = 0; i < 8; ++i) {  // behind the queue
    reads_all();
    send_round_trip(peer, data, queued, 30 * 1328, kQueued);
  }
  run_with_late_acks(peer, 100, kQueued, reads_all);
  ASSERT_EQ(peer.received.size(), queued);
  std::set<std::uint32_t> first_copy_lost;
  const std::uint32_t base = peer.rcv_nxt;  // everything sent so far arrived
  first_copy_lost.insert(base + 4 * 1328);
  for (std::uint32_t k = 30; k < 40; ++k) first_copy_lost.insert(base + k * 1328);
  std::set<std::uint32_t> lost = first_copy_lost;
  peer.divert = [&](const Segment& s) { return !s.payload.empty() && first_copy_lost.erase(s.seq) > 0; };
  std::size_t before = peer.sent.size();
  queued += peer.sock->send(data.data() + queued, 40 * 1328);
  peer.sock->flush();
  // The whole burst goes out before the first of its ACKs is back.
  for (int i = 0; i < 100 && peer.sent.back().seq != base + 39 * 1328; ++i) peer.advance(1, 1);
  ASSERT_EQ(peer.sent.back().seq, base + 39 * 1328);
  ASSERT_TRUE(first_copy_lost.empty());
  const std::uint64_t burst_sent = peer.now_;
  std::uint64_t complete = 0;
  run_with_late_acks(peer, 400, kRtt, [&] {
    reads_all();
    if (!complete && peer.received.size() == queued) complete = peer.now_ - burst_sent;
  });
  peer.divert = nullptr;
  ASSERT_EQ(peer.received.size(), queued);
  EXPECT_LE(complete, kQueued) << "ms from the burst to its last byte";
  std::map<std::uint32_t, int> sends;
  for (std::size_t i = before; i < peer.sent.size(); ++i)
    if (!peer.sent[i].payload.empty()) ++sends[peer.sent[i].seq];
  for (const auto& [seq, n] : sends)
    EXPECT_EQ(n, lost.count(seq) ? 2 : 1) << "segment " << (seq - base) / 1328;
}

// Needless retransmissions reported together (a burst of D-SACKs within one
// round trip, as after a burst of reordered segments) widen the reordering
// window once, not once each: a segment lost afterwards is still sent again
// about a round trip and a quarter after it went, not two round trips.
TEST(Netstack, ABurstOfDuplicateReportsWidensTheReorderingWindowOnce) {
  constexpr std::uint64_t kRtt = 20;
  ScriptedPeer peer;
  ASSERT_NO_FATAL_FAILURE(open_acking_sack_peer(peer, kRtt));
  net::StackLock lock;
  auto data = numbered(60 * 1328);
  std::size_t queued = 0;
  auto round_trip = [&](std::size_t bytes) { send_round_trip(peer, data, queued, bytes, kRtt); };
  round_trip(3 * 1328);
  round_trip(10 * 1328);
  round_trip(10 * 1328);
  // Ten reports, each of a different segment the peer got twice.
  std::uint32_t first = peer.rcv_nxt - 10 * 1328;
  for (std::uint32_t i = 0; i < 10; ++i) {
    Segment a = peer.reply(kAck);
    std::uint32_t l = first + i * 1328, r = l + 1328;
    a.options.insert(a.options.end(), {kOptNop, kOptNop, kOptSack, 10, 0, 0, 0, 0, 0, 0, 0, 0});
    put32(&a.options[a.options.size() - 8], l);
    put32(&a.options[a.options.size() - 4], r);
    peer.deliver(a);
  }
  // The next flight loses its third segment; the ACKs take a round trip.
  std::uint32_t lost = peer.rcv_nxt + 2 * 1328;
  bool dropped = false;
  peer.divert = [&](const Segment& s) {
    if (dropped || s.seq != lost || s.payload.empty()) return false;
    dropped = true;
    return true;
  };
  std::size_t before = peer.sent.size();
  queued += peer.sock->send(data.data() + queued, 10 * 1328);
  peer.sock->flush();
  peer.drain();
  run_with_late_acks(peer, 200, kRtt);
  peer.divert = nullptr;
  EXPECT_EQ(peer.received.size(), queued);
  std::vector<std::uint64_t> sends;
  for (std::size_t i = before; i < peer.sent.size(); ++i)
    if (peer.sent[i].seq == lost && !peer.sent[i].payload.empty()) sends.push_back(peer.sent[i].at);
  ASSERT_GE(sends.size(), 2u);
  EXPECT_LE(sends[1] - sends[0], kRtt + kRtt / 2) << "the loss waited out a widened reordering window";
}

// An upload over a path with a bottleneck link: the stack's data segments
// wait in the link's queue (at most `queue_limit` bytes, more is dropped),
// leave it at `rate(ms)` bytes per millisecond, are lost on the link with
// `loss` percent (seeded) and take half of `rtt` each way, as do the
// peer's ACKs (one per segment, with SACK blocks; with `ack_batch_ms`,
// held back and let go together every that many milliseconds, as by a
// receiver that works through its packets in batches; while `acks_held(ms)`,
// kept back and let go together after it, as by a peer that stalls). The
// application writes without pause and reads everything. At each
// millisecond from the start:
// the bytes the peer received in order so far, and the bytes waiting at
// the bottleneck. `hitches` adds what else may go wrong on the way. Also:
// how many data segments the link lost, and how many the stack sent again.
struct Hitches {
  // The n-th data segment to leave the link takes that many milliseconds
  // longer to reach the peer (overtaken by the ones behind it).
  std::function<std::uint64_t(std::uint64_t)> late;
  bool syn_lost = false;  // the stack's first SYN
};
struct BottleneckRun {
  std::vector<std::uint64_t> received, queued;
  std::uint64_t lost = 0, resent = 0;
  std::uint64_t rate_between(std::uint64_t from, std::uint64_t to) const {
    return (received[to] - received[from]) / (to - from);
  }
  std::uint64_t most_queued_between(std::uint64_t from, std::uint64_t to) const {
    return *std::max_element(queued.begin() + static_cast<std::ptrdiff_t>(from),
                             queued.begin() + static_cast<std::ptrdiff_t>(to));
  }
};
BottleneckRun upload_through_bottleneck(const std::function<std::uint64_t(std::uint64_t)>& rate, double loss,
                                        std::uint64_t queue_limit, std::uint64_t duration_ms,
                                        std::uint64_t ack_batch_ms = 0,
                                        const std::function<bool(std::uint64_t)>& acks_held = nullptr,
                                        std::uint64_t rtt = 20, const Hitches& hitches = {}) {
  BottleneckRun run;
  ScriptedPeer peer;
  peer.syn_lost = hitches.syn_lost;
  open_sack_peer(peer, rtt);
  if (::testing::Test::HasFatalFailure()) return run;
  net::StackLock lock;
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> percent(0, 100);
  std::deque<Segment> link;
  std::uint64_t link_bytes = 0, budget = 0;
  std::deque<Segment> to_peer, to_stack;  // in order of arrival (`at`: when)
  std::uint64_t left_link = 0;
  std::set<std::uint32_t> sent_before;
  peer.divert = [&](const Segment& s) {
    if (!s.payload.empty() && !sent_before.insert(s.seq).second) ++run.resent;
    if (link_bytes + s.payload.size() <= queue_limit) {
      link.push_back(s);
      link_bytes += s.payload.size();
    }
    return true;
  };
  auto data = numbered(32 << 20);
  std::size_t queued = 0;
  run.received.push_back(0);
  run.queued.push_back(0);
  for (std::uint64_t ms = 0; ms < duration_ms; ++ms) {
    queued += peer.sock->send(data.data() + queued, data.size() - queued);
    peer.sock->flush();
    peer.advance(1, 1);
    budget = link.empty() ? 0 : budget + rate(ms);
    while (!link.empty() && link.front().payload.size() <= budget) {
      Segment s = std::move(link.front());
      link.pop_front();
      budget -= s.payload.size();
      link_bytes -= s.payload.size();
      if (percent(rng) < loss) {
        ++run.lost;
        continue;
      }
      s.at = peer.now_ + rtt / 2 + (hitches.late ? hitches.late(++left_link) : 0);
      auto at = std::upper_bound(to_peer.begin(), to_peer.end(), s.at,
                                 [](std::uint64_t t, const Segment& q) { return t < q.at; });
      to_peer.insert(at, std::move(s));
    }
    if (link.empty()) budget = 0;  // a link that idles does not send faster later
    while (!to_peer.empty() && to_peer.front().at <= peer.now_) {
      peer.take(to_peer.front());
      to_peer.pop_front();
    }
    if ((ack_batch_ms == 0 || ms % ack_batch_ms == 0) && !(acks_held && acks_held(ms))) {
      for (auto& a : peer.acks) {
        a.at = peer.now_ + rtt / 2;
        to_stack.push_back(std::move(a));
      }
      peer.acks.clear();
    }
    peer.window_ = 0xffff;  // the application reads everything
    while (!to_stack.empty() && to_stack.front().at <= peer.now_) {
      Segment a = std::move(to_stack.front());
      to_stack.pop_front();
      a.wnd = peer.window_;
      peer.deliver(a);
    }
    run.received.push_back(peer.received.size());
    run.queued.push_back(link_bytes);
  }
  EXPECT_TRUE(std::equal(peer.received.begin(), peer.received.end(), data.begin())) << "intact";
  return run;
}
// Startup on a long fast path with some loss: the send buffer fills with
// data waiting for repairs and holds the sender back while the application
// has more. That is not the application running dry: startup must see the
// pipe full and end, and the queue it built at the bottleneck drain, rather
// than go on at startup's gain (which kept the queue full and overflowing).
TEST(Netstack, StartupEndsWhenTheSendBufferHoldsTheSenderBack) {
  constexpr std::uint64_t kRate = 20000, kRtt = 100, kQueue = 1 << 20;
  auto run = upload_through_bottleneck([](std::uint64_t) { return kRate; }, 0.5, kQueue, 2000, 0, nullptr, kRtt);
  // (Without the buffer counted as such, startup went on to 1.7 s with the
  // queue at its limit.)
  EXPECT_LT(run.most_queued_between(1300, 1700), kQueue / 2);
  EXPECT_GT(run.rate_between(1300, 2000), kRate / 2);
}

// Random loss on a long path (2% of the data segments, a round trip of
// 100 ms): the send buffer holds what the peer SACKed beyond each hole
// until its repair arrives, two round trips and more after the hole went,
// beside what is in flight. The sender keeps sending through the repairs at
// nearly the path's rate. (With all of a 4 MiB buffer allowed in flight,
// the holes filled it and stopped the sender until their repairs came: 76%
// of the rate.)
TEST(Netstack, SenderKeepsGoingThroughRepairsOnALongPath) {
  constexpr std::uint64_t kRate = 12000, kRtt = 100;  // bytes per ms: 12 MB/s
  auto run = upload_through_bottleneck([](std::uint64_t) { return kRate; }, 2.0, 1 << 20, 2500, 0, nullptr, kRtt);
  ASSERT_EQ(run.received.size(), 2501u);
  EXPECT_GE(run.rate_between(1000, 2500), kRate * 85 / 100);
}

// Random loss (2%) on a path whose bottleneck keeps a queue (its rate
// swings between 4 and 12 MB/s), and one data segment in 400 overtaken on
// the way by the ones of the next 40 ms: each of these goes again,
// needlessly, and its first copy arrives long before the retransmission,
// which waits behind the queue. The peer SACKs it, as it holds earlier
// holes. That SACK says nothing of when the retransmission went: taken for
// its delivery, everything sent before the retransmission and still in the
// queue looked lost at once and went again (about 1 900 segments sent again
// for some 230 lost and 28 overtaken, at 84% of the path's rate).
TEST(Netstack, ALateFirstCopyDoesNotMakeTheQueueLookLost) {
  constexpr std::uint64_t kRate = 8000;  // bytes per ms, on average
  std::uint64_t late = 0;
  auto run = upload_through_bottleneck(
      [](std::uint64_t ms) -> std::uint64_t { return (ms / 10) % 2 ? kRate * 3 / 2 : kRate / 2; }, 2.0, 1 << 20, 2000,
      0, nullptr, 20, {.late = [&](std::uint64_t n) -> std::uint64_t {
        if (n % 400 != 0) return 0;
        ++late;
        return 40;
      }});
  ASSERT_EQ(run.received.size(), 2001u);
  EXPECT_GT(late, 10u);
  EXPECT_GT(run.lost, 100u);
  // (What was lost goes again, retransmissions are lost too, and the
  // overtaken ones go again once.)
  EXPECT_LE(run.resent, (run.lost + late) * 12 / 10) << run.lost << " lost, " << late << " overtaken";
  EXPECT_GE(run.rate_between(500, 2000), kRate * 9 / 10);
}

// Random loss on a short path (a round trip of 2 ms, 8 MB/s): each lost
// segment goes again once, and nothing else does. The clock counts whole
// milliseconds, so a retransmission often goes in the millisecond of new
// data sent just before it; taken for sent before that data (it ends below
// it), it looked lost as soon as the data was SACKed, a millisecond ahead
// of its own SACK, and went again (105, 182 and 378 segments sent again for
// 95, 177 and 355 lost).
TEST(Netstack, OnAShortPathOnlyWhatIsLostGoesAgain) {
  for (double loss : {0.5, 1.0, 2.0}) {
    SCOPED_TRACE(loss);
    auto run = upload_through_bottleneck([](std::uint64_t) -> std::uint64_t { return 8000; }, loss, 1 << 20, 3000, 0,
                                         nullptr, 2);
    ASSERT_EQ(run.received.size(), 3001u);
    EXPECT_GT(run.lost, 50u);
    EXPECT_GE(run.resent, run.lost);
    EXPECT_LE(run.resent, run.lost + run.lost / 50);
  }
}

// Random loss on a 20 ms path (2% of the data segments, as on a poor Wi-Fi
// link) costs the retransmissions only: the sender keeps sending at nearly
// the rate of the path's bottleneck. (A sender that halves its window per
// loss reaches about a third of it.)
TEST(Netstack, SenderKeepsItsRateUnderRandomLoss) {
  constexpr std::uint64_t kRate = 2000;  // bytes per ms: 2 MB/s
  auto run = upload_through_bottleneck([](std::uint64_t) { return kRate; }, 2.0, 2 * kRate * 20, 3000);
  ASSERT_EQ(run.received.size(), 3001u);
  EXPECT_GE(run.rate_between(1000, 3000), kRate * 85 / 100);
}

// Startup on a 20 ms and a 50 ms path whose ACKs come one by one as the
// data arrives: the rate doubles per round trip from the first, so that the
// path (8000 bytes/ms) is full after a few. In its first seven round trips
// the peer gets at least 70% of what doubling from ten segments would bring
// (a first bandwidth sample of the first ACK alone paced the second round
// trip at a few segments: 54% on the 20 ms path; per-ACK rates taken into
// the model only at the end of each sample interval, a round trip later:
// 53% on the 50 ms path).
TEST(Netstack, StartupFillsThePathInAFewRoundTrips) {
  constexpr std::uint64_t kRate = 8000;  // bytes per ms
  for (std::uint64_t rtt : {20u, 50u}) {
    SCOPED_TRACE(rtt);
    auto first_seven_round_trips = [&](bool syn_lost) {
      auto run = upload_through_bottleneck([](std::uint64_t) { return kRate; }, 0, 4 * kRate * rtt, 7 * rtt, 0, nullptr,
                                           rtt, {.late = nullptr, .syn_lost = syn_lost});
      EXPECT_EQ(run.received.size(), 7 * rtt + 1);
      return run.received.empty() ? 0 : run.received.back();
    };
    std::uint64_t doubling = 0;
    for (std::uint64_t round = 0, flight = 10 * 1340; round < 7; ++round, flight *= 2)
      doubling += std::min(flight, kRate * rtt);
    std::uint64_t received = first_seven_round_trips(false);
    EXPECT_GE(received, doubling * 7 / 10);
    // A SYN lost on the way (sent again after 250 ms) says nothing of the
    // path: startup fills it as fast. (The handshake's time-out ended
    // startup before it began, and the rate grew from the least pace by a
    // quarter per gain cycle: 75 KB in seven round trips of 20 ms.)
    EXPECT_GE(first_seven_round_trips(true), received * 9 / 10) << "the first SYN lost";
  }
}

// A path slower than four segments per round trip (150 bytes/ms on a 20 ms
// path, as each of many connections sharing one sees it): the least pace
// is four segments per round trip with the queue, so the standing queue
// stays at six segments (per round trip without it: eight, and 200
// connections starting together overflowed the server's socket buffer).
TEST(Netstack, SlowPathIsNotOverrunByThePacingFloor) {
  constexpr std::uint64_t kRate = 150;
  auto run = upload_through_bottleneck([](std::uint64_t) { return kRate; }, 0, 1 << 20, 4000);
  ASSERT_EQ(run.received.size(), 4001u);
  EXPECT_GE(run.rate_between(2000, 4000), kRate * 95 / 100);
  EXPECT_LE(run.most_queued_between(2000, 4000), 6u * 1328);
}

// A receiver that lets its ACKs go in batches (every 5 or 10 ms on a 20 ms
// path): the sender's per-ACK delivery rates span at least the time the
// delivered data took to send, so a batch of ACKs arriving at once does
// not pass for a faster path - the sender keeps the path's rate without a
// standing queue beyond two round trips.
TEST(Netstack, BatchedAcksPassForNoFasterPath) {
  constexpr std::uint64_t kRate = 2000;  // bytes per ms
  for (std::uint64_t batch : {5u, 10u}) {
    SCOPED_TRACE(batch);
    auto run = upload_through_bottleneck([](std::uint64_t) { return kRate; }, 0, 4 << 20, 3000, batch);
    ASSERT_EQ(run.received.size(), 3001u);
    EXPECT_GE(run.rate_between(1000, 3000), kRate * 90 / 100);
    // Two round trips of the rate at most wait at the bottleneck.
    EXPECT_LE(run.most_queued_between(1000, 3000), 2 * kRate * 20);
  }
}

// The peer's ACKs stop for 300 ms while all data arrives (a peer or a
// tunnel server that is busy elsewhere), longer than the retransmission
// time-out: the first ACK after it echoes a segment sent before the
// time-out, so the time-out was needless and the sender goes on at the
// path's rate at once, with its window and model as they were, instead of
// from one segment and 70% of the rate.
TEST(Netstack, NeedlessTimeoutIsUndone) {
  constexpr std::uint64_t kRate = 2000;  // bytes per ms
  auto stalled = [](std::uint64_t ms) { return ms >= 1000 && ms < 1300; };
  auto run = upload_through_bottleneck([](std::uint64_t) { return kRate; }, 0, 4 << 20, 1700, 0, stalled);
  ASSERT_EQ(run.received.size(), 1701u);
  // (From one segment and 70% of the rate: 71% in these 300 ms.)
  EXPECT_GE(run.rate_between(1350, 1650), kRate * 90 / 100);
}

// The path's bandwidth falls to a quarter and rises again: the sending rate
// and the window follow it - down within a few hundred milliseconds, with
// no standing queue of the old rate's size at the bottleneck (its queue is
// large and drops nothing, so only the model can tell), and back up by the
// gain cycle's probing.
TEST(Netstack, SenderFollowsABandwidthChange) {
  constexpr std::uint64_t kHigh = 2000, kLow = 500;  // bytes per ms
  auto rate = [](std::uint64_t ms) { return ms >= 1200 && ms < 2800 ? kLow : kHigh; };
  auto run = upload_through_bottleneck(rate, 0, 4 << 20, 4800);
  ASSERT_EQ(run.received.size(), 4801u);
  EXPECT_GE(run.rate_between(600, 1200), kHigh * 85 / 100);
  EXPECT_GE(run.rate_between(1800, 2800), kLow * 90 / 100);
  // Two round trips of the low rate at most wait at the bottleneck.
  EXPECT_LE(run.most_queued_between(1800, 2800), 2 * kLow * 20);
  EXPECT_GE(run.rate_between(3800, 4800), kHigh * 85 / 100);
}

// Many connections over one interface (a tunnel) start uploading together
// through one bottleneck with a small queue (the socket buffer of a server,
// `queue_limit` bytes; more is dropped) that leaves at `rate` bytes per ms,
// on a path of `rtt` ms (20 unless given); each peer SACKs and answers
// every data segment. With `stall` given, the bottleneck stops for
// stall.length ms every stall.every ms (a server whose reading thread is
// not scheduled). Per millisecond from the start: the bytes all peers
// received in order, and the data segments the queue dropped so far; at
// the end, what each peer received.
struct SharedRun {
  std::vector<std::uint64_t> received, dropped, each;
};
struct Stall {
  std::uint64_t every = 0, length = 0;
};
SharedRun upload_together(int connections, std::uint64_t rate, std::uint64_t queue_limit, std::uint64_t duration_ms,
                          std::uint64_t rtt = 20, Stall stall = {}) {
  SharedRun run;
  in_addr addr{}, gw{};
  inet_pton(AF_INET, "198.18.250.2", &addr);
  inet_pton(AF_INET, "198.18.250.1", &gw);
  net::Interface tunnel(addr, gw, 1380);
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  std::map<std::uint16_t, ScriptedPeer*> by_port;
  for (int i = 0; i < connections; ++i) {
    peers.push_back(std::make_unique<ScriptedPeer>(i == 0 ? 0 : peers.back()->now_));
    ScriptedPeer& peer = *peers.back();
    peer.shared = &tunnel;
    open_sack_peer(peer, rtt);
    if (::testing::Test::HasFatalFailure()) return run;
    by_port[peer.port_] = &peer;
  }
  std::uint64_t now = peers.back()->now_;
  net::StackLock lock;
  auto data = numbered(8 << 20);
  std::vector<std::size_t> queued(peers.size());
  std::deque<Segment> link, to_peer, to_stack;
  std::uint64_t link_bytes = 0, budget = 0, dropped = 0;
  run.received.push_back(0);
  run.dropped.push_back(0);
  for (std::uint64_t ms = 0; ms < duration_ms; ++ms) {
    now += 1;
    net::run_timers(now);
    for (std::size_t i = 0; i < peers.size(); ++i) {
      queued[i] += peers[i]->sock->send(data.data() + queued[i], data.size() - queued[i]);
      peers[i]->sock->flush();
    }
    std::deque<net::Packet> out;
    tunnel.take_output(out);
    for (const auto& p : out) {
      Segment s = parse(p);
      if (s.payload.empty()) continue;
      if (link_bytes + s.payload.size() > queue_limit) {
        ++dropped;
        continue;
      }
      link_bytes += s.payload.size();
      link.push_back(std::move(s));
    }
    const bool stalled = stall.every != 0 && ms % stall.every < stall.length;
    budget = link.empty() || stalled ? 0 : budget + rate;
    while (!link.empty() && link.front().payload.size() <= budget) {
      Segment s = std::move(link.front());
      link.pop_front();
      budget -= s.payload.size();
      link_bytes -= s.payload.size();
      s.at = now + rtt / 2;
      to_peer.push_back(std::move(s));
    }
    while (!to_peer.empty() && to_peer.front().at <= now) {
      ScriptedPeer& peer = *by_port.at(to_peer.front().sport);
      peer.now_ = now;
      peer.window_ = 0xffff;  // the application reads everything
      peer.take(to_peer.front());
      to_peer.pop_front();
      for (auto& a : peer.acks) {
        a.at = now + rtt / 2;
        to_stack.push_back(std::move(a));
      }
      peer.acks.clear();
    }
    {
      net::InputBatch batch;
      while (!to_stack.empty() && to_stack.front().at <= now) {
        Segment a = std::move(to_stack.front());
        to_stack.pop_front();
        a.wnd = 0xffff;  // the application reads everything
        auto p = build(gw, addr, a);
        tunnel.input(p.data(), p.size());
      }
    }
    std::uint64_t received = 0;
    for (const auto& peer : peers) received += peer->received.size();
    run.received.push_back(received);
    run.dropped.push_back(dropped);
  }
  for (const auto& peer : peers) {
    EXPECT_TRUE(std::equal(peer->received.begin(), peer->received.end(), data.begin())) << "intact";
    run.each.push_back(peer->received.size());
  }
  for (auto& peer : peers) peer->sock.reset();
  by_port.clear();
  return run;
}

// Fifty connections over one tunnel start together on a path of 4000
// bytes per ms with a queue of 60 segments in front of it: paced within
// one budget for the tunnel, they fill the path but send together no more
// than it delivers, so the queue drops next to nothing once the start is
// over (each pacing alone, at least four segments per round trip, the
// queue dropped a third as many segments as the path carried). Each gets
// a fair part of the path: none less than half of the mean.
TEST(Netstack, ConnectionsOfOneTunnelShareOnePacingBudget) {
  constexpr std::uint64_t kRate = 4000;
  auto run = upload_together(50, kRate, 60 * 1340, 3000);
  ASSERT_EQ(run.received.size(), 3001u);
  std::uint64_t carried = (run.received[3000] - run.received[1000]) / 2000;
  EXPECT_GE(carried, kRate * 85 / 100);
  std::uint64_t dropped = run.dropped[3000] - run.dropped[1000];
  EXPECT_LE(dropped * 1340, (run.received[3000] - run.received[1000]) / 100) << dropped << " segments dropped";
  EXPECT_GE(*std::min_element(run.each.begin(), run.each.end()) * 2 * run.each.size(), run.received.back());
}

// Two hundred connections over one tunnel start together on the path of
// the test above, each with its initial window ready at once: they join the
// tunnel's budget as they start, so their initial windows do not overflow
// the queue (each sending its own at once, the queue dropped 930 segments
// in the first 100 ms), and a startup that overflows it ends there, so that
// within a second they carry most of what the path can (without both, 40%
// of it; the tunnel's shared window, which they keep to once they are out
// of startup, costs about a percent of that second as they come out).
TEST(Netstack, ManyConnectionsStartingTogetherKeepWithinTheQueue) {
  constexpr std::uint64_t kRate = 4000;
  auto run = upload_together(200, kRate, 60 * 1340, 1000);
  ASSERT_EQ(run.received.size(), 1001u);
  EXPECT_LE(run.dropped[100], 10u);
  EXPECT_GE(run.received[1000], kRate * 1000 * 7 / 10);
}

// Two hundred connections over one tunnel to a server on the same machine
// (a 2 ms path, 47 000 bytes per ms) whose socket buffer holds 92
// segments, and whose reading thread is not scheduled for 5 ms every 50 ms:
// paced at the rate the path delivers, they would go on sending into the
// stalled buffer (each within a window of its own, at least four segments)
// and overflow it at every stall (about 64 segments each time); sharing one
// window for the tunnel, they stop once it is full and lose next to nothing,
// and carry as much as they did (three quarters of the path's rate, which
// stops a tenth of the time).
TEST(Netstack, ManyConnectionsStopAtOneWindowWhileTheServerStalls) {
  constexpr std::uint64_t kRate = 47000;
  auto run = upload_together(200, kRate, 92 * 1340, 1500, 2, Stall{50, 5});
  ASSERT_EQ(run.received.size(), 1501u);
  std::uint64_t dropped = run.dropped[1500] - run.dropped[500];
  EXPECT_LE(dropped, 20u) << dropped << " segments dropped";
  EXPECT_GE((run.received[1500] - run.received[500]) / 1000, kRate * 7 / 10);
}

}  // namespace
