// Whatever a peer behind the tunnel sends, the stack writes nothing to the
// program's own output: odd packets are dropped or delivered, never reported
// on stdout or stderr.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "netstack.hpp"

namespace {

using namespace kor::tunnel;

// An IPv4 packet from `src` to `dst` with protocol `proto` and `body`, with a
// correct header checksum; `total_len` overrides the length field when set.
net::Packet ipv4(in_addr src, in_addr dst, std::uint8_t proto, const std::vector<std::uint8_t>& body,
                 int total_len = -1) {
  net::Packet p(20 + body.size());
  std::uint8_t* ip = p.data();
  ip[0] = 0x45;
  // Only the header field follows total_len, never the buffer: with 1400 the field says 1400 while
  // p holds 29 bytes (20 + 8 + 1).
  const auto len = static_cast<std::uint16_t>(total_len >= 0 ? total_len : static_cast<int>(p.size()));
  ip[2] = static_cast<std::uint8_t>(len >> 8);
  ip[3] = static_cast<std::uint8_t>(len);
  ip[8] = 64;
  ip[9] = proto;
  std::memcpy(ip + 12, &src.s_addr, 4);
  std::memcpy(ip + 16, &dst.s_addr, 4);
  std::uint32_t sum = 0;
  // Adds the header as big-endian 16-bit words. Bytes 10 and 11 must still be zero here, since the
  // checksum is computed with its own field taken as zero.
  for (int i = 0; i < 20; i += 2) sum += std::uint32_t(ip[i]) << 8 | ip[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const auto check = static_cast<std::uint16_t>(~sum);
  ip[10] = static_cast<std::uint8_t>(check >> 8);
  ip[11] = static_cast<std::uint8_t>(check);
  std::memcpy(ip + 20, body.data(), body.size());
  return p;
}

// A UDP header (checksum 0: none) to `port` with `payload`.
std::vector<std::uint8_t> udp(std::uint16_t port, const std::vector<std::uint8_t>& payload, int length = -1) {
  std::vector<std::uint8_t> u(8);
  u[0] = 0x30;
  u[1] = 0x39;  // from port 12345
  u[2] = static_cast<std::uint8_t>(port >> 8);
  u[3] = static_cast<std::uint8_t>(port);
  // As in ipv4, an override changes the field alone: three payload bytes normally give 11, while
  // 400 is written as 0x01 0x90 over the same 11 bytes.
  const auto len = static_cast<std::uint16_t>(length >= 0 ? length : static_cast<int>(8 + payload.size()));
  u[4] = static_cast<std::uint8_t>(len >> 8);
  u[5] = static_cast<std::uint8_t>(len);
  u.insert(u.end(), payload.begin(), payload.end());
  return u;
}

TEST(NetstackPeerInput, OddPacketsFromAPeerWriteNothingToTheProgramsOutput) {
  in_addr self{}, gw{};
  inet_pton(AF_INET, "198.18.251.2", &self);
  inet_pton(AF_INET, "198.18.251.1", &gw);
  net::Interface iface(self, gw, 1380);
  std::unique_ptr<net::UdpSocket> sock;
  {
    net::StackLock lock;
    net::run_timers(net::now_ms());
    sock = net::UdpSocket::bind(iface);
  }
  ASSERT_TRUE(sock);
  // The stack picks the port, so the cases can only be built after the bind.
  const std::uint16_t port = sock->local_port();

  struct Case {
    const char* what;
    net::Packet packet;
  };
  // In the all-0xf0 TCP header the data offset nibble is 15, claiming 60 bytes where 20 exist. The
  // echo request has a correct checksum (0x0800 + 0xf7ff = 0xffff), so a bad sum is no reason to
  // drop it.
  const std::vector<Case> cases = {
      {"an empty UDP datagram", ipv4(gw, self, 17, udp(port, {}))},
      {"a UDP length past the packet", ipv4(gw, self, 17, udp(port, {1, 2, 3}, 400))},
      {"a UDP length under its header", ipv4(gw, self, 17, udp(port, {1, 2, 3}, 4))},
      {"a UDP datagram to a closed port", ipv4(gw, self, 17, udp(static_cast<std::uint16_t>(port + 1), {7}))},
      {"a truncated UDP header", ipv4(gw, self, 17, {0x30, 0x39, 0x00})},
      {"an IP length past the packet", ipv4(gw, self, 17, udp(port, {1}), 1400)},
      {"an IP length under its header", ipv4(gw, self, 17, udp(port, {1}), 12)},
      {"a truncated TCP header", ipv4(gw, self, 6, {0x01, 0xbb, 0x00, 0x50, 0, 0})},
      {"a TCP header with a data offset past the packet", ipv4(gw, self, 6, std::vector<std::uint8_t>(20, 0xf0))},
      {"an unknown protocol", ipv4(gw, self, 200, {1, 2, 3, 4})},
      {"ICMP echo", ipv4(gw, self, 1, {8, 0, 0xf7, 0xff, 0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    // GoogleTest allows one capturer per stream at a time, so each round must fetch both before
    // the next begins. Taking the output inside the captured stretch also catches anything printed
    // at that step.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
      net::StackLock lock;
      iface.input(c.packet.data(), c.packet.size());
      std::deque<net::Packet> out;
      iface.take_output(out);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "") << c.what;
    EXPECT_EQ(err, "") << c.what;
  }
  // The empty datagram arrived as one, empty.
  net::StackLock lock;
  // Tells an empty datagram from none at all, and stops the test before pop when nothing is
  // queued.
  ASSERT_TRUE(sock->has_received());
  EXPECT_EQ(sock->pop().size(), 0u);
  // Destroys the socket while the lock is held. Left to the end of scope, lock would go first,
  // being declared later, and the socket would close unlocked.
  sock.reset();
}

}  // namespace
