/*
 * Tests the tunnel from its text configuration down to the WireGuard session. The upper tests feed
 * parse_key, resolve_endpoint and start with altered copies of one valid configuration and check
 * which error or local address comes back. The lower ones check the primitives, then drive two
 * sessions by hand, passing each datagram from one to the other with no network between them.
 * Those sessions share a clock that moves only when a test moves it and one output buffer that the
 * next call may overwrite, so datagrams are copied out before they are passed on.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

#include "crypto.hpp"
#include "netstack.hpp"
#include "noise.hpp"
#include "tunnel.hpp"
#include "util/base64.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "wireguard.hpp"
#include "kor_test/error_of.hpp"

using kor::test::error_of;

namespace {

using namespace kor;
using kor::wg::Op;

std::string b64(const std::uint8_t* p, std::size_t n) { return base64::encode(p, n, base64::Alphabet::Standard, true); }

std::string key_text(std::uint8_t fill) {
  std::uint8_t k[32];
  std::memset(k, fill, sizeof k);
  return b64(k, sizeof k);
}

TEST(ParseKey, Table) {
  const std::string good = key_text(7);
  // 32 bytes encode to 44 characters with a single "=" at the end, so this cuts exactly the
  // padding and leaves 43.
  std::string unpadded = good.substr(0, good.size() - 1);
  // Encodes to well-formed base64, so the length check has to refuse it, not the decoder. The
  // empty text in the table takes the same path: it decodes to zero bytes.
  std::uint8_t sixteen[16] = {1};
  struct Case {
    std::string text;
    std::string error_prefix;  // "" = accepted
  } cases[] = {
      {good, ""},
      {"  " + good + " ", ""},
      {good + "\n", ""},
      {"\t" + good + "\r\n", ""},
      {unpadded, "server key: not base64"},
      {"*" + good.substr(1), "server key: not base64"},
      {b64(sixteen, 16), "server key: not 32 bytes"},
      {"", "server key: not 32 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.error_prefix.empty()) {
      auto k = tunnel::parse_key(c.text, "server key");
      ASSERT_EQ(k.size(), 32u);
      EXPECT_EQ(k[0], 7);
    } else {
      std::string e = error_of([&] { tunnel::parse_key(c.text, "server key"); });
      // rfind with position 0 can match only at the start, which makes it a starts-with test; the
      // rest of the message is free to vary.
      EXPECT_EQ(e.rfind(c.error_prefix, 0), 0u) << e;
    }
  }
}

// Valid in every field, with a different fill for each key, so a test that spoils one field knows
// where the error comes from.
tunnel::TunnelConfig base_config() {
  tunnel::TunnelConfig c;
  c.endpoints = {"127.0.0.1:9"};
  c.private_key = key_text(1);
  c.server_key = key_text(2);
  c.preshared_key = key_text(3);
  inet_pton(AF_INET, "198.19.250.2", &c.address);
  inet_pton(AF_INET, "198.19.250.1", &c.gateway);
  return c;
}

TEST(TunnelStart, KeyErrorsInOrder) {
  auto c = base_config();
  c.server_key = "short";
  EXPECT_EQ(error_of([&] { tunnel::start(c); }).rfind("server key: not base64", 0), 0u);
  // The server key is still bad from the step above, so an error naming the private key shows that
  // it is checked first.
  c.private_key = key_text(1).substr(0, 20) + "==";
  EXPECT_EQ(error_of([&] { tunnel::start(c); }).rfind("private key:", 0), 0u);
  c = base_config();
  // An empty preshared key is an error, not a way of asking for none.
  c.preshared_key = "";
  EXPECT_EQ(error_of([&] { tunnel::start(c); }), "preshared key: not 32 bytes");
}

// Binds to the wildcard address with port 0, so the kernel picks a free port and the probe cannot
// clash with one in use.
bool have_ipv6() {
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
  ::close(fd);
  return ok;
}

TEST(TunnelStart, EndpointResolution) {
  struct Case {
    std::vector<std::string> endpoints;
    std::vector<std::string> expect_endpoints;  // empty = failure
    std::string error_prefix;
  } cases[] = {
      {{}, {}, "no server endpoint"},
      {{"127.0.0.1:notaport", "127.0.0.1:51820"}, {"127.0.0.1:51820"}, ""},
      {{"127.0.0.1", "[::1]:51820"}, {"[::1]:51820"}, ""},
      {{"127.0.0.1:1", "127.0.0.1:2"}, {"127.0.0.1:1", "127.0.0.1:2"}, ""},
      {{"127.0.0.1:x", "nocolon"}, {}, "resolve nocolon:"},
      {{"127.0.0.1:99999"}, {}, "resolve 127.0.0.1:99999: invalid port value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoints.empty() ? "(none)" : c.endpoints.front());
    // The emptiness test must come before the [0]: failure cases have no expected endpoint to look
    // at.
    if (!have_ipv6() && !c.expect_endpoints.empty() && c.expect_endpoints[0].front() == '[') continue;
    auto cfg = base_config();
    cfg.endpoints = c.endpoints;
    if (c.expect_endpoints.empty()) {
      std::string e = error_of([&] { tunnel::start(cfg); });
      EXPECT_EQ(e.rfind(c.error_prefix, 0), 0u) << e;
    } else {
      auto t = tunnel::start(cfg);
      EXPECT_EQ(t.endpoints, c.expect_endpoints);
    }
  }
}

TEST(ResolveEndpoint, FamiliesAndPorts) {
  auto v4 = tunnel::resolve_endpoint("127.0.0.1:51820");
  ASSERT_EQ(v4.size(), 1u);
  EXPECT_EQ(v4[0].family(), AF_INET);
  EXPECT_EQ(v4[0].to_string(), "127.0.0.1:51820");
  auto v6 = tunnel::resolve_endpoint("[::1]:7");
  ASSERT_EQ(v6.size(), 1u);
  EXPECT_EQ(v6[0].family(), AF_INET6);
  EXPECT_EQ(v6[0].to_string(), "[::1]:7");
  // Without brackets the colon before the port can't be told from those of the address, so this is
  // refused, not guessed at.
  EXPECT_THROW(tunnel::resolve_endpoint("::1:7"), Error);
}

TEST(TunnelStart, LocalEntryPoints) {
  auto cfg = base_config();
  cfg.tcp_ports = {443, 8443};
  cfg.udp_ports = {3478};
  // Keeps a value inherited from the shell that runs the tests from reaching start.
  unsetenv("KORVALE_RELAY_OWN_ADDRESS");
  auto t = tunnel::start(cfg);
  ASSERT_EQ(t.tcp.size(), 2u);
  EXPECT_EQ(t.tcp[0].first, 443);
  EXPECT_EQ(t.tcp[1].first, 8443);
  for (auto& [port, addr] : t.tcp) {
    EXPECT_EQ(addr.to_string().rfind("127.0.0.1:", 0), 0u);
    EXPECT_NE(addr.port(), 0);
  }
  ASSERT_EQ(t.udp.size(), 1u);
  EXPECT_EQ(t.udp[0].first, 3478);
  EXPECT_EQ(t.udp[0].second.to_string().rfind("127.0.0.1:", 0), 0u);
  // start has returned with its entry points open although no peer has completed a handshake.
  EXPECT_FALSE(t.wait_connected(0));

  cfg.tcp_ports = {};
  cfg.udp_ports = {};
  // t is still alive here, so this also starts a second tunnel with the same keys and addresses in
  // one process.
  auto empty = tunnel::start(cfg);
  EXPECT_TRUE(empty.tcp.empty());
  EXPECT_TRUE(empty.udp.empty());
}

TEST(PortCounter, Wraps) {
  struct Case {
    // The counter stays within 49152 to 65000. A value already above the range, such as 65535,
    // goes back to 49152 too and does not overflow to 0.
    std::uint16_t in, out;
  } cases[] = {{49152, 49153}, {49153, 49154}, {64999, 65000}, {65000, 49152}, {65535, 49152}};
  for (auto c : cases) EXPECT_EQ(tunnel::net::advance_port(c.in), c.out) << c.in;
}

// A fixed vector is needed because a round trip would still pass if sealing and opening shared the
// same mistake.
TEST(Crypto, HChaCha20Vector) {
  wg::crypto::Key key;
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  auto nonce = hex_decode("000000090000004a0000000031415927");
  auto out = wg::crypto::hchacha20(key, nonce.data());
  EXPECT_EQ(hex_encode(out.data(), out.size()), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

TEST(Crypto, XChaChaRoundTrip) {
  wg::crypto::Key key{};
  key[0] = 9;
  std::uint8_t nonce[24] = {1, 2, 3};
  std::uint8_t plain[16] = {42};
  // 16 bytes of ciphertext and a 16-byte tag.
  std::uint8_t sealed[32], back[16];
  ASSERT_TRUE(wg::crypto::xaead_seal(key, nonce, plain, {}, sealed));
  ASSERT_TRUE(wg::crypto::xaead_open(key, nonce, sealed, {}, back));
  EXPECT_EQ(0, std::memcmp(plain, back, 16));
  sealed[3] ^= 1;
  EXPECT_FALSE(wg::crypto::xaead_open(key, nonce, sealed, {}, back));
}

TEST(Tai64n, RisesOnEveryCall) {
  auto prev = wg::tai64n_now();
  for (int i = 0; i < 1000; ++i) {
    auto next = wg::tai64n_now();
    // The stamp is big-endian, seconds before nanoseconds, so byte order is time order. Calls this
    // close may read the same clock value and must still give a larger stamp.
    ASSERT_GT(std::memcmp(next.data(), prev.data(), 12), 0);
    prev = next;
  }
}

TEST(ReplayWindow, AcceptsOnceWithinWindow) {
  wg::ReplayWindow w;
  EXPECT_TRUE(w.update(0));
  EXPECT_FALSE(w.update(0));
  EXPECT_TRUE(w.update(5));
  EXPECT_TRUE(w.update(3));
  EXPECT_FALSE(w.update(3));
  EXPECT_TRUE(w.update(20000));
  EXPECT_FALSE(w.update(5));                                  // too old now
  // With 20000 as the highest counter, the window covers the kBits values ending there. This one
  // is its lower edge, and the next check, one lower, falls outside.
  EXPECT_TRUE(w.update(20000 - wg::ReplayWindow::kBits + 1));  // oldest still inside
  EXPECT_FALSE(w.update(20000 - wg::ReplayWindow::kBits));
  // Ahead of everything seen so far, yet refused: the limit itself is already out of range.
  EXPECT_FALSE(w.update(wg::kRejectAfterMessages));
}

// Two sessions wired back to back, with a clock the test moves.
struct Pair {
  wg::Clock::time_point t = wg::Clock::now();
  wg::crypto::Key a_priv = wg::crypto::random_private_key();
  wg::crypto::Key b_priv = wg::crypto::random_private_key();
  wg::crypto::Key psk{};
  std::unique_ptr<wg::Session> a, b;
  // Both sessions write here, so a result lasts only until the next call that is given this
  // buffer.
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(65536);
  // Each tag is the sender's as the other side sees it: b is given src_a, a is given src_b.
  wg::SourceTag src_a{198, 18, 0, 1, 0x12, 0x34}, src_b{198, 18, 0, 2, 0xca, 0x6c};

  explicit Pair(std::size_t b_limit = 100, std::uint16_t keepalive = 0, bool wrong_psk = false) {
    psk[0] = 5;
    wg::SessionConfig ca, cb;
    ca.private_key = a_priv;
    ca.peer_public = wg::crypto::public_key(b_priv);
    ca.preshared_key = psk;
    ca.persistent_keepalive = keepalive;
    ca.index = 0x123456;
    cb.private_key = b_priv;
    cb.peer_public = wg::crypto::public_key(a_priv);
    cb.preshared_key = psk;
    // Only b's copy changes, so the two sides disagree while all their other keys still match.
    if (wrong_psk) cb.preshared_key[1] = 1;
    cb.index = 0x654321;
    cb.handshake_limit = b_limit;
    // The clock lambdas hold this and read t at each call. A Pair must therefore stay where it was
    // built; after a move they would still point at the old object.
    a = std::make_unique<wg::Session>(ca, [this] { return t; });
    b = std::make_unique<wg::Session>(cb, [this] { return t; });
  }
  // Copies the datagram out of the shared buffer, so it can be the input of a call that writes to
  // the same buffer. EXPECT is used because ASSERT cannot appear in a function that returns a
  // value.
  std::vector<std::uint8_t> take(wg::Result r) {
    EXPECT_EQ(r.op, Op::WriteToNetwork);
    return {out.begin(), out.begin() + static_cast<std::ptrdiff_t>(r.len)};
  }
  // Initiation, response, then a's first transport message. That last one is an empty keepalive,
  // so b ends with Done and nothing to deliver.
  void handshake() {
    auto init = take(a->format_handshake_initiation(out, false));
    auto resp = take(b->decapsulate(src_a, init, out));
    auto keepalive = take(a->decapsulate(src_b, resp, out));
    ASSERT_EQ(b->decapsulate(src_a, keepalive, out).op, Op::Done);
    ASSERT_TRUE(a->time_since_last_handshake());
    ASSERT_TRUE(b->time_since_last_handshake());
  }
};

// Sets just the version, header size and total length; all other bytes keep the fill, the checksum
// included.
std::vector<std::uint8_t> ipv4_packet(std::size_t len, std::uint8_t fill) {
  std::vector<std::uint8_t> p(len, fill);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(len >> 8);
  p[3] = static_cast<std::uint8_t>(len);
  return p;
}

TEST(Session, HandshakeAndTransportBothWays) {
  Pair p;
  p.handshake();
  for (auto [from, to, src] : {std::tuple{p.a.get(), p.b.get(), p.src_a}, std::tuple{p.b.get(), p.a.get(), p.src_b}}) {
    // 77 is deliberately no multiple of 16: the sender pads to 80, and the receiver must cut back
    // to the length in the IP header for the comparison to hold.
    auto pkt = ipv4_packet(77, 0xab);
    auto dgram = p.take(from->encapsulate(pkt, p.out));
    EXPECT_EQ(dgram.size() % 16, 0u);
    auto r = to->decapsulate(src, dgram, p.out);
    ASSERT_EQ(r.op, Op::WriteToTunnelV4);
    EXPECT_EQ(std::vector<std::uint8_t>(p.out.begin(), p.out.begin() + r.len), pkt);
    // The same datagram again is a replay.
    EXPECT_EQ(to->decapsulate(src, dgram, p.out).op, Op::Error);
  }
}

TEST(Session, QueuedPacketsGoOutAfterHandshake) {
  Pair p;
  // With no session yet the packet is held back and an initiation goes out in its place. The
  // second packet finds that handshake under way, so it is queued and nothing is sent.
  auto first = p.take(p.a->encapsulate(ipv4_packet(40, 1), p.out));
  EXPECT_EQ(first[0], wg::kInitiation);
  EXPECT_EQ(p.a->encapsulate(ipv4_packet(41, 2), p.out).op, Op::Done);
  auto resp = p.take(p.b->decapsulate(p.src_a, first, p.out));
  auto d1 = p.take(p.a->decapsulate(p.src_b, resp, p.out));
  // The response released one packet; an empty datagram asks for the next, until Done says the
  // queue is empty. Sizes 40 and 41 show that order is kept.
  auto d2 = p.take(p.a->decapsulate(p.src_b, {}, p.out));
  EXPECT_EQ(p.a->decapsulate(p.src_b, {}, p.out).op, Op::Done);
  auto r1 = p.b->decapsulate(p.src_a, d1, p.out);
  EXPECT_EQ(r1.op, Op::WriteToTunnelV4);
  EXPECT_EQ(r1.len, 40u);
  auto r2 = p.b->decapsulate(p.src_a, d2, p.out);
  EXPECT_EQ(r2.len, 41u);
}

TEST(Session, MalformedAndForgedDatagramsAreDropped) {
  Pair p;
  p.handshake();
  auto good = p.take(p.a->encapsulate(ipv4_packet(60, 3), p.out));
  auto init = p.take(p.a->format_handshake_initiation(p.out, true));
  std::vector<std::vector<std::uint8_t>> bad;
  for (std::size_t n = 1; n < good.size(); n += 7) bad.emplace_back(good.begin(), good.begin() + n);
  for (std::size_t n = 1; n < init.size(); n += 13) bad.emplace_back(init.begin(), init.begin() + n);
  // Hits the type, reserved bytes, receiver index, counter and ciphertext in turn. Copies spoiled
  // at 16 and 40 keep the counter of good, so marking it as seen before authentication would turn
  // the final delivery of good into a replay.
  for (std::size_t i : {0u, 1u, 4u, 8u, 16u, 40u}) {
    auto x = good;
    x[i] ^= 0x40;
    bad.push_back(x);
  }
  // One bit each in the ephemeral key, the encrypted static key, the encrypted timestamp and mac1.
  for (std::size_t i : {8u, 60u, 100u, 120u}) {
    auto x = init;
    x[i] ^= 1;
    bad.push_back(x);
  }
  bad.push_back({9, 0, 0, 0, 1, 2, 3});
  // Right size and type byte for a response, and the next line the same for a cookie reply, but
  // with nothing genuine inside.
  bad.push_back(std::vector<std::uint8_t>(92, 2));
  bad.push_back(std::vector<std::uint8_t>(64, 3));
  for (const auto& d : bad) EXPECT_EQ(p.b->decapsulate(p.src_a, d, p.out).op, Op::Error) << d.size();
  // The session still works afterwards.
  EXPECT_EQ(p.b->decapsulate(p.src_a, good, p.out).op, Op::WriteToTunnelV4);
}

TEST(Session, WrongPresharedKeyNeverConnects) {
  Pair p(100, 0, true);
  auto init = p.take(p.a->format_handshake_initiation(p.out, false));
  auto r = p.b->decapsulate(p.src_a, init, p.out);
  // The preshared key enters the handshake only with the response, so b may well answer the
  // initiation. It is a that must then notice the mismatch.
  if (r.op == Op::WriteToNetwork) {
    std::vector<std::uint8_t> resp(p.out.begin(), p.out.begin() + r.len);
    EXPECT_EQ(p.a->decapsulate(p.src_b, resp, p.out).op, Op::Error);
  }
  EXPECT_FALSE(p.a->time_since_last_handshake());
}

TEST(Session, CookieUnderLoad) {
  Pair p(0);  // the responder is always under load
  auto init = p.take(p.a->format_handshake_initiation(p.out, false));
  auto cr = p.b->decapsulate(p.src_a, init, p.out);
  EXPECT_FALSE(cr.authenticated);  // mac1 alone proves nothing about the sender
  auto cookie = p.take(cr);
  ASSERT_EQ(cookie[0], wg::kCookieReply);
  ASSERT_EQ(cookie.size(), wg::kCookieReplyLen);
  // The cookie is only stored; a sends nothing until the next initiation is asked for.
  EXPECT_EQ(p.a->decapsulate(p.src_b, cookie, p.out).op, Op::Done);
  p.t += std::chrono::milliseconds(50);
  auto again = p.take(p.a->format_handshake_initiation(p.out, true));
  // mac2 is bound to the sender's address: from elsewhere it earns another cookie.
  wg::SourceTag other{198, 18, 0, 9, 0, 1};
  EXPECT_EQ(p.b->decapsulate(other, again, p.out).op, Op::WriteToNetwork);
  EXPECT_EQ(p.out[0], wg::kCookieReply);
  // The same bytes succeed from the right address, so the attempt from the other one must not have
  // used them up.
  auto rr = p.b->decapsulate(p.src_a, again, p.out);
  EXPECT_TRUE(rr.authenticated);
  auto resp = p.take(rr);
  ASSERT_EQ(resp[0], wg::kResponse);
  p.take(p.a->decapsulate(p.src_b, resp, p.out));
  EXPECT_TRUE(p.a->time_since_last_handshake());
}

TEST(Session, Timers) {
  Pair p(100, 25);
  p.handshake();
  // One second short of the 25 s keepalive, so nothing may be sent yet.
  p.t += std::chrono::seconds(24);
  EXPECT_EQ(p.a->update_timers(p.out).op, Op::Done);
  p.t += std::chrono::seconds(1);
  auto ka = p.take(p.a->update_timers(p.out));
  EXPECT_EQ(ka.size(), 32u);  // an empty transport message
  EXPECT_EQ(p.b->decapsulate(p.src_a, ka, p.out).op, Op::Done);

  // Data sent without an answer for 15 s starts a new handshake.
  p.take(p.a->encapsulate(ipv4_packet(20, 0), p.out));
  // Counted from the packet just sent: 14 s is too early, and the next second reaches 15.
  p.t += std::chrono::seconds(14);
  EXPECT_EQ(p.a->update_timers(p.out).op, Op::Done);
  p.t += std::chrono::seconds(1);
  auto init = p.take(p.a->update_timers(p.out));
  EXPECT_EQ(init[0], wg::kInitiation);
  // Unanswered initiations are retried after 5 s (plus jitter)...
  p.t += std::chrono::milliseconds(5400);
  EXPECT_EQ(p.take(p.a->update_timers(p.out))[0], wg::kInitiation);
  // ...and given up after 90 s.
  for (int i = 0; i < 20; ++i) {
    // 20 steps of 5.4 s add 108 s, well past the 90 s limit. Results are not checked, since the
    // retries end somewhere along the way.
    p.t += std::chrono::milliseconds(5400);
    p.a->update_timers(p.out);
  }
  // A session older than three times the reject time is gone.
  p.t += std::chrono::seconds(600);
  // The reject time is 180 s, so three times that is 540 s, and the 600 s step alone exceeds it.
  p.a->update_timers(p.out);
  EXPECT_FALSE(p.a->time_since_last_handshake());
}

}  // namespace
