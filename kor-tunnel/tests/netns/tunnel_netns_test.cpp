// The tunnel against a real WireGuard server (wireguard-go) in a network
// namespace, with echo, bulk and reset services on the server's tunnel address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <openssl/evp.h>

#include "echo_streams.hpp"
#include "netns.hpp"
#include "pattern.hpp"
#include "tunnel.hpp"
#include "util/bytes.hpp"

namespace {

using namespace std::chrono_literals;
using kor::testnet::Child;
using kor::testnet::TestNet;
using kor::tunnel::SocketAddr;
using kor::tunnel::Tunnel;
using Clock = std::chrono::steady_clock;

// SetUp starts a service on each of these ports and config_for asks the tunnel to forward them. A
// port that is missing from that list has no local listener, and listener() then throws.
constexpr std::uint16_t kBulkPort = 9000;
constexpr std::uint16_t kResetPort = 9001;

// Closes its descriptor exactly once: a move leaves -1 in the source, and the destructor skips
// negative values. Declaring the move constructor also removes copying and assignment, so an Fd
// cannot be pointed at another descriptor later.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Fd connect_to(const SocketAddr& addr) {
  Fd fd(::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The 30 s limits keep a stalled tunnel from hanging the test. A blocked recv or send fails
  // instead, which read_to_end reports as false and receive_hashed as clean_end left false.
  timeval tv{30, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // EXPECT, not ASSERT, because the function returns a value. After a failed connect the caller
  // still gets the socket, and its own checks on sending and receiving fail next.
  EXPECT_EQ(::connect(fd.get(), addr.sa(), addr.len), 0) << std::strerror(errno);
  return fd;
}

bool send_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a stream closed by
    // the other side into an error return; without it SIGPIPE would end the whole test process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}
bool send_all(int fd, const std::string& s) {
  return send_all(fd, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Reads until end of stream (true) or an error/time-out (false).
bool read_to_end(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r == 0) return true;
    if (r < 0) return false;
    out.append(buf, static_cast<std::size_t>(r));
  }
}

// SHA-256 of the first `n` pattern bytes, and of what arrives on fd.
std::string pattern_sha(std::uint64_t n) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<std::uint8_t> buf(1 << 16);
  for (std::uint64_t off = 0; off < n;) {
    // For n = 123457 the loop runs twice, with k = 65536 and then 57921. For n = 0 it does not
    // run, and the result is the digest of empty input, which FiftyMegabytesThroughOneStream
    // compares against.
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), n - off));
    kor::testnet::fill_pattern(buf.data(), off, k);
    EVP_DigestUpdate(ctx, buf.data(), k);
    off += k;
  }
  unsigned char md[32];
  unsigned int len;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return kor::hex_encode(md, len);
}

struct Received {
  std::uint64_t bytes = 0;
  std::string sha;
  // True only when recv returned 0, the orderly end of the stream. A reset or a time-out leaves it
  // false, so a test can tell a complete download from one that was cut off.
  bool clean_end = false;
};

// Hashes the bytes as they arrive, so a large download is never held in memory. After an error the
// digest is still finished, and bytes and sha then describe what came before the error.
Received receive_hashed(int fd) {
  Received r;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n == 0) {
      r.clean_end = true;
      break;
    }
    if (n < 0) break;
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n));
    r.bytes += static_cast<std::uint64_t>(n);
  }
  unsigned char md[32];
  unsigned int len;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  r.sha = kor::hex_encode(md, len);
  return r;
}

void send_length(int fd, std::uint64_t n) {
  std::uint8_t b[8];
  // Most significant byte first: the shift goes from 56 at i = 0 down to 0 at i = 7. 123457 is
  // 0x1E241 and goes out as 00 00 00 00 00 01 E2 41.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  ASSERT_TRUE(send_all(fd, b, 8));
}

// Sends the same bytes from offset 0 that pattern_sha hashes, so pattern_sha(n) is the digest to
// expect in the bulk service's report. The offset passed to fill_pattern makes the chunks continue
// one pattern instead of restarting it.
bool send_pattern(int fd, std::uint64_t n) {
  std::vector<std::uint8_t> buf(1 << 16);
  for (std::uint64_t off = 0; off < n;) {
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), n - off));
    kor::testnet::fill_pattern(buf.data(), off, k);
    if (!send_all(fd, buf.data(), k)) return false;
    off += k;
  }
  return true;
}

// Each test gets its own server, namespace and services. The services run inside the namespace and
// listen on the server's tunnel address, while the tunnel under test runs in the test process, so
// a stream reaches them through the tunnel's local listeners.
class TunnelNetns : public ::testing::Test {
 protected:
  struct Client {
    kor::testnet::KeyPair keys;
    std::string psk;
    std::string address;
  };

  void SetUp() override {
    // A skip returns from SetUp before net_ is set, and the test body does not run. TearDown still
    // does, so it has to cope with an empty services_ and a null net_, as it does now.
    if (!kor::testnet::have_root()) GTEST_SKIP() << kor::testnet::kNeedRoot;
    net_ = std::make_unique<TestNet>();
    std::string peer = kor::testnet::peer_program();
    std::string addr = net_->server_tunnel_address();
    report_ = net_->dir() + "/bulk-report";
    services_.push_back(net_->spawn_in_ns({peer, "tcp-echo", addr, "443", "8443"}));
    services_.push_back(net_->spawn_in_ns({peer, "udp-echo", addr, "3478"}));
    services_.push_back(net_->spawn_in_ns({peer, "bulk", addr, std::to_string(kBulkPort), report_}));
    services_.push_back(net_->spawn_in_ns({peer, "reset", addr, std::to_string(kResetPort)}));
    // Spawning a program does not mean that it listens yet. Without these waits a test's first
    // stream could reach the server before the service has opened its port.
    net_->wait_listening("tcp", 8443);
    net_->wait_listening("tcp", kBulkPort);
    net_->wait_listening("tcp", kResetPort);
    net_->wait_listening("udp", 3478);
  }

  void TearDown() override {
    // The children were spawned inside the namespace that net_ manages, so their handles are
    // dropped before it.
    services_.clear();
    net_.reset();
  }

  Client add_client() {
    Client c{kor::testnet::generate_keypair(), kor::testnet::generate_psk(), net_->next_client_address()};
    // Registers the public key, preshared key and tunnel address with the server. This has to come
    // before the tunnel starts, since a WireGuard server does not complete a handshake with a key
    // it does not know.
    net_->add_peer(c.keys.public_key, c.psk, c.address);
    return c;
  }

  // Describes a tunnel straight to the server that forwards every service port. Tests change the
  // returned copy before start, for example to put a relay on the path or to drop the TCP ports.
  kor::tunnel::TunnelConfig config_for(const Client& c) {
    kor::tunnel::TunnelConfig cfg;
    cfg.endpoints = {net_->endpoint()};
    cfg.server_key = net_->server_public_key();
    cfg.private_key = c.keys.private_key;
    cfg.preshared_key = c.psk;
    cfg.tcp_ports = {443, 8443, kBulkPort, kResetPort};
    cfg.udp_ports = {3478};
    inet_pton(AF_INET, c.address.c_str(), &cfg.address);
    inet_pton(AF_INET, net_->server_tunnel_address().c_str(), &cfg.gateway);
    return cfg;
  }

  // The reference points into t.tcp, so it is valid only while that Tunnel lives. The exception
  // for an unknown port makes GoogleTest fail the test.
  static const SocketAddr& listener(const Tunnel& t, std::uint16_t port) {
    for (const auto& [p, a] : t.tcp)
      if (p == port) return a;
    throw std::runtime_error("no listener");
  }

  // One echo round trip on a fresh stream, closed from our side first.
  static void expect_echo(const Tunnel& t, std::uint16_t port, const std::string& text) {
    // The whole text is sent before anything is read, so the echo of a long text has to wait in
    // buffers along the way. Shutting down our sending side lets the service see the end and
    // close, which read_to_end needs in order to return true.
    Fd fd = connect_to(listener(t, port));
    ASSERT_TRUE(send_all(fd.get(), text));
    ::shutdown(fd.get(), SHUT_WR);
    std::string back;
    EXPECT_TRUE(read_to_end(fd.get(), back));
    EXPECT_EQ(back, text);
  }

  // The report line of the bulk service for the next finished upload.
  std::string wait_report(std::size_t line) {
    // The file is opened afresh in every round, so lines added since the last look are seen. Line
    // numbers start at 0. After 60 s without the line the result is an empty string, which matches
    // no expected report.
    auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
      std::ifstream f(report_);
      std::string l;
      for (std::size_t i = 0; std::getline(f, l); ++i)
        if (i == line) return l;
      std::this_thread::sleep_for(20ms);
    }
    return "";
  }

  std::unique_ptr<TestNet> net_;
  std::vector<Child> services_;
  std::string report_;
};

TEST_F(TunnelNetns, HandshakeAndEchoOnEveryPort) {
  auto c = add_client();
  auto t = kor::tunnel::start(config_for(c));
  ASSERT_TRUE(t.wait_connected(10));
  EXPECT_EQ(t.shared->active.load(), 0u);
  expect_echo(t, 443, "hello through 443");
  // With kMtu at 1380, 100000 bytes cannot cross the tunnel in one packet, so this covers
  // splitting and reassembly, which the short text does not.
  expect_echo(t, 8443, std::string(100000, 'x'));
  // A local client that connects and closes at once.
  { Fd quick = connect_to(listener(t, 443)); }
  expect_echo(t, 443, "still fine");
}

TEST_F(TunnelNetns, ServerClosesFirstAndClientKeepsSending) {
  auto c = add_client();
  auto t = kor::tunnel::start(config_for(c));
  ASSERT_TRUE(t.wait_connected(10));
  Fd fd = connect_to(listener(t, kBulkPort));
  // There is no shutdown after the length: the client's direction has to stay open so that the
  // upload below can follow the server's end of stream.
  send_length(fd.get(), 123457);
  // The server's stream ends after its bytes; ours is still open.
  Received got = receive_hashed(fd.get());
  EXPECT_TRUE(got.clean_end);
  EXPECT_EQ(got.bytes, 123457u);
  EXPECT_EQ(got.sha, pattern_sha(123457));
  ASSERT_TRUE(send_pattern(fd.get(), 300000));
  ::shutdown(fd.get(), SHUT_WR);
  // A report line is the byte count, a space and the hex digest. The count covers only the upload,
  // without the 8 length bytes sent first.
  EXPECT_EQ(wait_report(0), "300000 " + pattern_sha(300000));
}

TEST_F(TunnelNetns, FiftyMegabytesThroughOneStream) {
  constexpr std::uint64_t kSize = 50ull << 20;
  auto c = add_client();
  auto t = kor::tunnel::start(config_for(c));
  ASSERT_TRUE(t.wait_connected(10));
  Fd fd = connect_to(listener(t, kBulkPort));
  send_length(fd.get(), kSize);
  Received got = receive_hashed(fd.get());
  EXPECT_TRUE(got.clean_end);
  EXPECT_EQ(got.bytes, kSize);
  EXPECT_EQ(got.sha, pattern_sha(kSize));
  ::shutdown(fd.get(), SHUT_WR);
  // Nothing follows the length here, so the service reports 0 bytes and the digest of empty input.
  EXPECT_EQ(wait_report(0), "0 " + pattern_sha(0));
}

TEST_F(TunnelNetns, ServerResetStillDeliversReceivedBytes) {
  auto c = add_client();
  auto t = kor::tunnel::start(config_for(c));
  ASSERT_TRUE(t.wait_connected(10));
  Fd fd = connect_to(listener(t, kResetPort));
  send_length(fd.get(), 200000);
  Received got = receive_hashed(fd.get());
  EXPECT_EQ(got.bytes, 200000u);
  EXPECT_EQ(got.sha, pattern_sha(200000));
  // The reset on the server's side must not reach the local client as one: after the last byte,
  // recv has to return 0 rather than fail.
  EXPECT_TRUE(got.clean_end);
}

TEST_F(TunnelNetns, RelayUdpRoundTrip) {
  auto c = add_client();
  auto t = kor::tunnel::start(config_for(c));
  ASSERT_TRUE(t.wait_connected(10));
  ASSERT_EQ(t.udp.size(), 1u);
  const SocketAddr& relay = t.udp[0].second;
  // Two local senders each get their own answers.
  for (int sender = 0; sender < 2; ++sender) {
    // A new socket for each sender means a new source address for the relay, which keeps one
    // RelayPeer per sender.
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    timeval tv{0, 500000};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (int i = 0; i < 5; ++i) {
      std::string msg = "datagram " + std::to_string(sender) + "/" + std::to_string(i) + std::string(800, 'd');
      std::string back;
      // UDP may lose a datagram in either direction, so the message is sent again after each 500
      // ms without an answer, up to ten times. The first answer ends the loop.
      for (int attempt = 0; attempt < 10 && back.empty(); ++attempt) {
        ::sendto(fd.get(), msg.data(), msg.size(), 0, relay.sa(), relay.len);
        char buf[2048];
        ssize_t r = ::recv(fd.get(), buf, sizeof buf, 0);
        if (r > 0) back.assign(buf, static_cast<std::size_t>(r));
      }
      EXPECT_EQ(back, msg);
    }
  }
}

TEST_F(TunnelNetns, ServerRestartMidSession) {
  auto c = add_client();
  auto t = kor::tunnel::start(config_for(c));
  ASSERT_TRUE(t.wait_connected(10));
  expect_echo(t, 443, "before the restart");
  net_->restart_wireguard(false);
  // The server lost the session: our side notices the silence and handshakes
  // again, and a new stream goes through.
  Fd fd = connect_to(listener(t, 443));
  // The connection goes to the tunnel's local listener, so connecting and sending can succeed
  // while the session is dead. The bytes have to be kept until a new handshake is done.
  ASSERT_TRUE(send_all(fd.get(), "after the restart"));
  ::shutdown(fd.get(), SHUT_WR);
  std::string back;
  // The 30 s receive limit from connect_to bounds the whole recovery: noticing the silence, the
  // new handshake and the first echoed byte.
  EXPECT_TRUE(read_to_end(fd.get(), back));
  EXPECT_EQ(back, "after the restart");
}

TEST_F(TunnelNetns, ServerRestartThenServerInitiatesHandshake) {
  auto c = add_client();
  auto t = kor::tunnel::start(config_for(c));
  ASSERT_TRUE(t.wait_connected(10));
  expect_echo(t, 443, "before");
  net_->restart_wireguard(true);
  // The new server starts the handshake itself; we answer it.
  auto deadline = Clock::now() + 15s;
  while (net_->latest_handshake(c.keys.public_key) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  // 0 means that the restarted server has seen no handshake with this client. The poll above gives
  // up after 15 s, and the echo that follows then shows that the new session carries data.
  ASSERT_NE(net_->latest_handshake(c.keys.public_key), 0);
  expect_echo(t, 8443, "answered the server's handshake");
}

TEST_F(TunnelNetns, LossAndReorderingKeepStreamsIntact) {
  auto c = add_client();
  auto cfg = config_for(c);
  // Declared before the tunnel and therefore destroyed after it, so the relay stays on the path
  // for as long as the tunnel uses it.
  std::unique_ptr<kor::testnet::ImpairedRelay> relay;
  if (!net_->set_netem(5, 25)) {
    // This kernel has no netem: impair the datagrams in a relay on the path instead.
    relay = std::make_unique<kor::testnet::ImpairedRelay>(net_->endpoint(), 5, 25);
    cfg.endpoints = {relay->endpoint()};
  }
  auto t = kor::tunnel::start(cfg);
  ASSERT_TRUE(t.wait_connected(30));
  constexpr std::uint64_t kDown = 512 << 10, kUp = 256 << 10;
  Fd fd = connect_to(listener(t, kBulkPort));
  send_length(fd.get(), kDown);
  Received got = receive_hashed(fd.get());
  EXPECT_EQ(got.bytes, kDown);
  EXPECT_EQ(got.sha, pattern_sha(kDown));
  ASSERT_TRUE(send_pattern(fd.get(), kUp));
  ::shutdown(fd.get(), SHUT_WR);
  EXPECT_EQ(wait_report(0), std::to_string(kUp) + " " + pattern_sha(kUp));
  expect_echo(t, 443, std::string(200000, 'e'));
}

// Many full-duplex streams at once fill windows in both directions, so the
// stack has to probe closed windows while it acknowledges the server's
// data. Several rounds, since a stall there used to hit only some runs.
TEST_F(TunnelNetns, TwoHundredFullDuplexStreamsAllFinish) {
  auto c = add_client();
  auto t = kor::tunnel::start(config_for(c));
  ASSERT_TRUE(t.wait_connected(10));
  const SocketAddr& to = listener(t, 443);
  for (int round = 0; round < 3; ++round) {
    // Each round echoes 200 streams of 262144 bytes, 50 MiB in each direction. The message lists
    // failed and unfinished streams separately, which tells broken streams from stalled ones.
    auto run = kor::testnet::run_echo_streams(to.sa(), to.len, 200, 256 << 10, 70s);
    EXPECT_EQ(run.intact, 200) << "round " << round << ": " << run.failed << " failed, " << run.unfinished
                               << " unfinished after " << run.seconds << " s";
  }
}

TEST_F(TunnelNetns, TwentyMegabytesUnderLossAndReordering) {
  auto c = add_client();
  auto cfg = config_for(c);
  // 2% loss and 10% reordering each way, in a relay on the path.
  kor::testnet::ImpairedRelay relay(net_->endpoint(), 2, 10, 7);
  cfg.endpoints = {relay.endpoint()};
  auto t = kor::tunnel::start(cfg);
  ASSERT_TRUE(t.wait_connected(30));
  constexpr std::uint64_t kSize = 20'000'000;
  Fd fd = connect_to(listener(t, kBulkPort));
  send_length(fd.get(), kSize);
  Received got = receive_hashed(fd.get());
  EXPECT_TRUE(got.clean_end);
  EXPECT_EQ(got.bytes, kSize);
  EXPECT_EQ(got.sha, pattern_sha(kSize));
  ASSERT_TRUE(send_pattern(fd.get(), kSize));
  ::shutdown(fd.get(), SHUT_WR);
  // send_pattern returns once the local socket has taken the bytes, while many may still be inside
  // the tunnel. The wait for the report covers the rest of the transfer.
  EXPECT_EQ(wait_report(0), std::to_string(kSize) + " " + pattern_sha(kSize));
}

TEST_F(TunnelNetns, TwoTunnelsAtOnce) {
  auto c1 = add_client();
  auto c2 = add_client();
  // Held by pointer so that the test can stop this tunnel halfway while t2 lives on to the end of
  // the scope.
  auto t1 = std::make_unique<Tunnel>(kor::tunnel::start(config_for(c1)));
  auto t2 = kor::tunnel::start(config_for(c2));
  ASSERT_TRUE(t1->wait_connected(10));
  ASSERT_TRUE(t2.wait_connected(10));
  // A stream of the second tunnel is open while the first one stops.
  Fd open = connect_to(listener(t2, 443));
  ASSERT_TRUE(send_all(open.get(), "part one "));
  expect_echo(*t1, 443, "first tunnel");
  expect_echo(t2, 8443, "second tunnel");
  Fd doomed = connect_to(listener(*t1, 443));
  ASSERT_TRUE(send_all(doomed.get(), "x"));
  t1.reset();
  // The first tunnel's local stream ends at once...
  std::string rest;
  // The result is not checked: a clean end and an error are both acceptable, and the echoed byte
  // may or may not have arrived. The call only has to see the stream end.
  read_to_end(doomed.get(), rest);
  // ...and the second tunnel's stream goes on.
  ASSERT_TRUE(send_all(open.get(), "part two"));
  ::shutdown(open.get(), SHUT_WR);
  std::string back;
  EXPECT_TRUE(read_to_end(open.get(), back));
  EXPECT_EQ(back, "part one part two");
  expect_echo(t2, 443, "second tunnel again");
}

TEST_F(TunnelNetns, StopWithOpenStreamsReturnsPromptly) {
  auto c = add_client();
  auto t = std::make_unique<Tunnel>(kor::tunnel::start(config_for(c)));
  ASSERT_TRUE(t->wait_connected(10));
  Fd a = connect_to(listener(*t, 443));
  Fd b = connect_to(listener(*t, kBulkPort));
  // Nobody reads from b, so the download of 1 GiB backs up, and the tunnel has to stop while it
  // still holds undelivered data.
  send_length(b.get(), 1ull << 30);  // a long download in progress
  ASSERT_TRUE(send_all(a.get(), "pending"));
  std::this_thread::sleep_for(200ms);
  t.reset();
  std::string rest;
  // Fails only when the stream ended cleanly after a wrong or partial echo, such as "pend". An
  // error, an empty result and the full "pending" all pass, since the stop may come before or
  // after the echo.
  EXPECT_FALSE(read_to_end(a.get(), rest) && rest != "pending" && !rest.empty());
}

TEST_F(TunnelNetns, GarbageDatagramsAreDroppedWithoutHarm) {
  auto c = add_client();
  auto t = kor::tunnel::start(config_for(c));
  ASSERT_TRUE(t.wait_connected(10));
  expect_echo(t, 443, "before");
  // The server knows where our endpoint socket is.
  auto ep = net_->peer_endpoint(c.keys.public_key);
  ASSERT_TRUE(ep);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // Takes the digits after the last colon, the port. The server's view of the address is not used:
  // the garbage goes to that port over loopback.
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(ep->substr(ep->rfind(':') + 1))));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  std::uint32_t x = 12345;
  std::vector<std::uint8_t> d(1500);
  for (int i = 0; i < 3000; ++i) {
    // A fixed seed makes each run send the same bytes. The unsigned arithmetic wraps at 32 bits by
    // definition, and the shift picks bits 16 to 23 because the low bits of such a generator
    // repeat quickly.
    for (auto& b : d) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
    std::size_t len = i % 200 + (i % 7 == 0 ? 0 : 1);
    // The type cycles with i % 6 and the size with i % 7. As 6 and 7 share no factor, any 42
    // consecutive datagrams pair every type value with every size slot.
    d[0] = static_cast<std::uint8_t>(i % 6);  // every message type and some unknown ones
    if (i % 3 == 0) d[1] = d[2] = d[3] = 0;
    std::size_t sizes[] = {len, 148, 92, 64, 32, 48, 1500};  // len is 0 now and then
    // len is chosen only when i % 7 is 0, and is then i % 200: i = 7 sends 7 bytes, and i = 0,
    // 1400 and 2800 send empty datagrams.
    std::size_t n = sizes[i % 7];
    ::sendto(fd.get(), d.data(), n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  expect_echo(t, 8443, "after the garbage");
  // Only authentic datagrams choose the active endpoint: nothing of the
  // tunnel's traffic came to the sender of the garbage.
  EXPECT_EQ(t.shared->active.load(), 0u);
  char buf[2048];
  // Checked after the echo, because misdirected traffic would be that echo's datagrams.
  // MSG_DONTWAIT makes recv fail at once when nothing is queued.
  EXPECT_LT(::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT), 0);
  EXPECT_EQ(net_->peer_endpoint(c.keys.public_key), ep);
}

TEST_F(TunnelNetns, SecondEndpointAnswers) {
  auto c = add_client();
  auto cfg = config_for(c);
  // The first endpoint swallows everything.
  kor::testnet::ImpairedRelay dead(net_->endpoint(), 100, 0);
  // The dead endpoint comes first, so the tunnel connects only if it also tries the second. active
  // holds the position in this list, hence the 1 below.
  cfg.endpoints = {dead.endpoint(), net_->endpoint()};
  auto t = kor::tunnel::start(cfg);
  ASSERT_EQ(t.endpoints.size(), 2u);
  ASSERT_TRUE(t.wait_connected(10));
  EXPECT_EQ(t.shared->active.load(), 1u);
  expect_echo(t, 443, "through the second endpoint");
}

// Runs f on a thread that lives in the test namespace (sockets, and the
// tunnel thread it starts, belong to that namespace).
template <class F>
void in_namespace(const TestNet& net, F f) {
  // setns moves only the calling thread, and threads started from it inherit the namespace, so the
  // rest of the test process stays where it was. A failed ASSERT leaves just this lambda: f does
  // not run, but the failure is recorded.
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + net.ns_name()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    f();
  });
  t.join();
}

TEST_F(TunnelNetns, OwnAddressRelaySocket) {
  auto c = add_client();
  auto cfg = config_for(c);
  cfg.tcp_ports = {};
  in_namespace(*net_, [&] {
    ::setenv("KORVALE_RELAY_OWN_ADDRESS", "", 1);
    // Without a default route there is no own address, and no error.
    {
      // The inner scope ends this tunnel before the next one starts with the same key and address.
      auto t = kor::tunnel::start(cfg);
      EXPECT_EQ(t.udp.size(), 1u);
      // Let its handshake finish: the server refuses a second initiation of
      // the same key that follows within 20 ms.
      EXPECT_TRUE(t.wait_connected(10));
    }
    // The default route gives the tunnel an own address to find: the second start opens another
    // relay socket for the same UDP port, on the namespace's side of the link.
    ASSERT_EQ(net_->exec_in_ns({"ip", "route", "add", "default", "via", net_->host_veth_address()}).status, 0);
    auto t = kor::tunnel::start(cfg);
    ::unsetenv("KORVALE_RELAY_OWN_ADDRESS");
    ASSERT_EQ(t.udp.size(), 2u);
    // rfind with position 0 can match only at the start of the string, so a result of 0 means that
    // the text begins with this prefix. The loopback socket comes first in t.udp, the own-address
    // one second.
    EXPECT_EQ(t.udp[0].second.to_string().rfind("127.0.0.1:", 0), 0u);
    EXPECT_EQ(t.udp[1].second.to_string().rfind(net_->ns_veth_address() + ":", 0), 0u);
    ASSERT_TRUE(t.wait_connected(10));
    // A datagram from the machine itself to the own-address socket is relayed.
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    timeval tv{0, 500000};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const SocketAddr& own = t.udp[1].second;
    std::string back;
    for (int attempt = 0; attempt < 10 && back.empty(); ++attempt) {
      ::sendto(fd.get(), "own", 3, 0, own.sa(), own.len);
      char buf[64];
      ssize_t r = ::recv(fd.get(), buf, sizeof buf, 0);
      if (r > 0) back.assign(buf, static_cast<std::size_t>(r));
    }
    EXPECT_EQ(back, "own");
  });
}

}  // namespace
